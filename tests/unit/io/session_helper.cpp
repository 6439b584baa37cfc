/*
 * Turns a short description of a session into a recorded one and reads its timing back. conf_for
 * builds the string lists a plugin is given and has io_conf_read parse them; record opens a
 * session with that result, logs the chunks in order and closes it. timing_of takes the directory
 * of such a session. Failures on the way are reported to the running test.
 */
#include "tests/unit/io/session_helper.h"

#include <sstream>

#include <gtest/gtest.h>

#include "plugins/keloers/io/io_session.h"
#include "tests/unit/io/scratch.h"

io_conf conf_for(const session_spec &spec)
{
    std::vector<std::string> info = {"command=/bin/" + spec.argv[0],
                                     "runas_uid=0",
                                     "runas_gid=0",
                                     "runas_user=root",
                                     "iolog_dir=" + spec.iolog_dir,
                                     "iolog_file=" + spec.iolog_file,
                                     std::string("iolog_compress=") +
                                         (spec.compress ? "true" : "false")};
    if (spec.log_input) info.push_back("log_input=true");
    if (spec.log_output) info.push_back("log_output=true");
    std::vector<std::string> user = {"user=alice",     "uid=1000", "gid=0",    "cwd=/home/alice",
                                     "tty=/dev/pts/9", "host=box", "lines=24", "cols=80"};
    // The pointers lead into the strings of v, so v has to outlive the result and stay unchanged;
    // the null at the end closes the list.
    auto vec = [](std::vector<std::string> &v) {
        std::vector<char *> out;
        for (auto &s : v)
            out.push_back(s.data());
        out.push_back(nullptr);
        return out;
    };
    std::vector<std::string> args = spec.argv;
    auto ci = vec(info), ui = vec(user), av = vec(args);
    io_conf conf;
    io_conf_read(conf, nullptr, ui.data(), ci.data(), static_cast<int>(args.size()), av.data());
    return conf;
}

std::string record(const session_spec &spec, const std::vector<chunk> &chunks)
{
    io_conf conf = conf_for(spec);
    io_session session;
    // Comes before open, so that terminals already there can be told from the command's own.
    session.note_terminals();
    std::string why;
    if (!session.open(conf, why)) {
        ADD_FAILURE() << "open: " << why;
        return "";
    }
    for (const auto &[index, bytes] : chunks)
        EXPECT_TRUE(session.log(index, bytes.data(), static_cast<unsigned>(bytes.size())));
    EXPECT_TRUE(session.close(why)) << why;
    // Cuts the directory and the slash after it: "/run/x/logs/00/00/01" with iolog_dir
    // "/run/x/logs" gives "00/00/01".
    return session.path().substr(spec.iolog_dir.size() + 1);
}

std::vector<std::pair<int, std::size_t>> timing_of(const std::string &session)
{
    std::istringstream in(read_stream(session + "/timing"));
    std::vector<std::pair<int, std::size_t>> out;
    std::string line;
    while (std::getline(in, line)) {
        int index;
        struct timespec delay;
        std::size_t n;
        if (!parse_timing(line.c_str(), ".", &index, &delay, &n)) {
            ADD_FAILURE() << "bad timing line: " << line;
            continue;
        }
        out.emplace_back(index, n);
    }
    return out;
}
