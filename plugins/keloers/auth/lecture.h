/*
 * The lecture: a few words shown before the caller's first password
 * prompt ("lecture" once), before every prompt (always), or never.
 */
#ifndef KELOERS_AUTH_LECTURE_H
#define KELOERS_AUTH_LECTURE_H

#include <string>

struct auth_options;
struct auth_io;
class ts_store;

/*
 * Shows it if the options and the store's memory of the caller say so,
 * and remembers that it was shown. A lecture_file that cannot be read,
 * or fails the trust check, gives the built-in text (and the caller is
 * told why, unless the file is not there at all). False (errno set) when
 * that it was shown could not be remembered.
 */
bool show_lecture(const auth_options &opts, const ts_store &store, const std::string &user,
                  const auth_io &io);

/*
 * The text shown: the lecture file's contents, or the built-in lecture,
 * with *why saying what was wrong with the file when there is one.
 */
std::string lecture_text(const std::string &lecture_file, std::string *why = nullptr);

#endif
