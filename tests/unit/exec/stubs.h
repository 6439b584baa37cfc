/* Knobs of the stubbed units the exec tests run against. */
#ifndef KELO_TEST_EXEC_STUBS_H
#define KELO_TEST_EXEC_STUBS_H

#include <string>
#include <vector>

/* exec_setup fails with this errno when it is not 0. */
extern int stub_exec_setup_errno;
/* Pids terminate_child was called with. */
extern std::vector<int> stub_terminated;

/* A fresh directory below /tmp, removed with everything in it at exit. */
std::string scratch_dir();
/* Writes text to path with the given mode. */
void write_file(const std::string &path, const std::string &text, unsigned mode);

#endif
