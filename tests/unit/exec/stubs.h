/* Knobs of the stubbed units the exec tests run against. */
#ifndef KELO_TEST_EXEC_STUBS_H
#define KELO_TEST_EXEC_STUBS_H

#include <string>
#include <vector>

/* The policy's session hook, and so the command's set-up, fails with this errno when not 0. */
extern int stub_session_errno;

/* A fresh directory below /tmp, removed with everything in it at exit. */
std::string scratch_dir();
/* Writes text to path with the given mode. */
void write_file(const std::string &path, const std::string &text, unsigned mode);

#endif
