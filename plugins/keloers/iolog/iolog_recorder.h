/*
 * Who records a session that is not sealed yet: a "recorder" file in the
 * session's directory, made before the session's "log" appears and removed
 * once the session is closed, naming the recording process as
 *
 *     <pid> <start time in clock ticks since boot> <boot id>
 *
 * A session without a seal is still being recorded only while that process
 * runs: the same pid started at the same moment of the same boot. Without
 * the file, or with its process gone, the session ended without its seal
 * (its kelo was killed, the machine went down, or the record failed).
 */
#ifndef KELOERS_IOLOG_RECORDER_H
#define KELOERS_IOLOG_RECORDER_H

#include <string>
#include <string_view>
#include <sys/types.h>

inline constexpr const char *iolog_recorder_name = "recorder";

/* The line that names this process; false with errno when /proc cannot tell. */
bool iolog_recorder_line(std::string &out);

/* The line that names pid, read from /proc; false when it is not running. */
bool iolog_recorder_of(pid_t pid, std::string &out);

/* Whether the process a recorder file names (its whole text) still runs. */
bool iolog_recorder_alive(std::string_view text);

#endif
