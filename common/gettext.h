/*
 * Message translation. Each target compiles with KELO_TEXT_DOMAIN set to
 * the catalogue its messages live in ("kelo" or "keloers"), so that code
 * linked into another program (the policy plugin inside kelo) still finds
 * its own translations. The shared library always uses "kelo".
 */
#ifndef KELO_GETTEXT_H
#define KELO_GETTEXT_H

#include <libintl.h>
#include <locale.h>

#ifndef KELO_TEXT_DOMAIN
#define KELO_TEXT_DOMAIN "kelo"
#endif

#define _(s) dgettext(KELO_TEXT_DOMAIN, s)
#define N_(s) s
#define U_(s) dgettext("kelo", s)

#endif
