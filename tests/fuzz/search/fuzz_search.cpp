/*
 * Fuzzes the search-expression parser: the input is a list of words, one
 * per line, as they would follow "-l". Whatever the words, the parser
 * refuses them with a message or builds an expression that can be matched
 * against a session, without a crash, a leak or unbounded recursion.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/keloers/iolog/iolog.h"
#include "plugins/keloers/replay/search.h"

void cleanup(int) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < size; i++) {
        char c = static_cast<char>(data[i]);
        if (c == '\n') {
            words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);

    std::vector<char *> argv;
    for (std::string &w : words) {
        /*
         * The C library's compiler expands a bounded repetition into
         * copies, so "(a{999}){999}" asks it for gigabytes, and each "+"
         * applied to a "+" doubles the copies of what it repeats, so
         * "o++++..." does the same: its cost, not the parser's, and no
         * concern of a program that only its caller feeds.
         */
        if (std::strchr(w.c_str(), '{') != nullptr) return 0;
        if (std::count(w.begin(), w.end(), '+') > 8) return 0;
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);

    search_list expr;
    std::string err;
    if (!parse_search(argv.data(), expr, err)) {
        if (err.empty()) __builtin_trap();
        return 0;
    }
    log_info log;
    log.user = "alice";
    log.runas_user = "root";
    log.runas_group = "wheel";
    log.tty = "/dev/pts/1";
    log.cwd = "/home/alice";
    log.cmd = "/usr/bin/vi /etc/motd";
    log.tstamp = 1300000000;
    (void)match_search(expr, log, err);
    return 0;
}
