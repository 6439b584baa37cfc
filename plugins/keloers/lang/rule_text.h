/*
 * The rules of the parse tree as text, the way listings, log lines and the
 * developer tools show them. Only the tree and the Defaults table are read.
 */
#ifndef KELOERS_RULE_TEXT_H
#define KELOERS_RULE_TEXT_H

#include <string>

#include "plugins/keloers/lang/parse.h"

/* One member as written, "!" included. */
std::string member_text(const struct member *m);
/* The run-as part of an entry, "(users : groups)"; the default target when it names none. */
std::string runas_text(const struct cmndspec *cs);
/* The tags of an entry, each followed by ": ". */
std::string tags_text(const struct cmndtag &t);
/* A command entry's time window as written, "START=...: END=...: ", or empty. */
std::string window_text(const struct cmndspec *cs);
/* Where a rule starts, "file:line". */
std::string rule_where(const struct userspec *us);
/* A command entry with its run-as lists, tags and window, as written. */
std::string cmndspec_text(const struct cmndspec *cs);
/* The setting of a Defaults entry without its binding: "!var", "var", "var=value", "var+=value". */
std::string defaults_setting_text(const struct defaults *d);

#endif
