/*
 * Recording sessions with the plugin's own session object, as the plugin
 * does inside kelo, for the tests of sessions and of their verification.
 */
#ifndef KELO_TEST_IO_SESSION_HELPER_H
#define KELO_TEST_IO_SESSION_HELPER_H

#include <string>
#include <utility>
#include <vector>

#include "plugins/keloers/io/io_conf.h"

struct session_spec {
    std::string iolog_dir;
    std::string iolog_file = "%{seq}";
    bool compress = true;
    bool log_input = true;
    bool log_output = true;
    std::vector<std::string> argv = {"ls", "-l"};
};

/* The configuration open would read for spec, as the policy and kelo would send it. */
io_conf conf_for(const session_spec &spec);

/* One chunk: stream index and bytes. */
using chunk = std::pair<int, std::string>;

/* Records a whole session; its path below iolog_dir, or "" (and a test failure). */
std::string record(const session_spec &spec, const std::vector<chunk> &chunks);

/* The timing file's records: index, bytes (delays not kept). */
std::vector<std::pair<int, std::size_t>> timing_of(const std::string &session);

#endif
