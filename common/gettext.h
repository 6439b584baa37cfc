/*
 * Message translation. Each target compiles with KELO_TEXT_DOMAIN set to
 * the catalogue its messages live in ("kelo" or "keloers"), so that code
 * linked into another program (the policy plugin inside kelo) still finds
 * its own translations. The shared library always uses "kelo".
 * po/extract.cmake knows these macros (and only these) as the markers of
 * translatable messages; debug traces are never marked.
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
/* the singular or the plural form for the count n, as the language has them */
#define P_(s, p, n) dngettext(KELO_TEXT_DOMAIN, s, p, n)

#endif
