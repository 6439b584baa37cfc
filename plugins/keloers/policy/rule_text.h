/*
 * Rules as text for listings and log lines (rule_text.cpp). rule_where and
 * cmndspec_text are declared with the rest of the plugin in policy.h.
 */
#ifndef KELOERS_POLICY_RULE_TEXT_H
#define KELOERS_POLICY_RULE_TEXT_H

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

#endif
