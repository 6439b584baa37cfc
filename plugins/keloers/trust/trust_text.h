/*
 * A refusal of the trust check (common/trust.h) as the policy plugin and
 * the editor tell it: the file, what is wrong, and where when that is a
 * directory on the way.
 */
#ifndef KELOERS_TRUST_TEXT_H
#define KELOERS_TRUST_TEXT_H

#include <string>

#include "common/trust.h"

/* What is wrong: "owned by uid 1000, should be 0", "writable by group or others", ... */
std::string trust_why(const trust_report &r);

/*
 * "file: why", or "file: directory: why" when a directory on the way is
 * at fault, saying so when a symbolic link led there.
 */
std::string trust_text(const trust_report &r, const std::string &file);

/*
 * Whether an "#includedir" file that the check refused is passed over, as
 * the directory's other non-files are, rather than breaking the policy: a
 * file gone since the listing, or root's link to no file or to something
 * that is not a regular file.
 */
bool trust_passed_over(const trust_report &r);

#endif
