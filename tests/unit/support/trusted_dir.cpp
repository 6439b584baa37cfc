/*
 * Checks the directories from /run up to the root, then makes a new one with a random suffix that
 * goes with its object.
 */
#include "tests/unit/support/trusted_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kelo_unit
{

namespace
{

constexpr const char base[] = "/run";

void check_root_only(const std::string &dir)
{
    struct stat st;
    // For "/run" this looks at "/run", then at the empty rest, which stands for "/", and stops
    // there.
    for (std::string d = dir;; d = d.substr(0, d.rfind('/'))) {
        const std::string here = d.empty() ? "/" : d;
        // lstat does not follow a symbolic link, so a link is refused as no directory.
        if (lstat(here.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            throw std::runtime_error(here + " is not a directory root's alone: no place for "
                                            "files kelo must trust");
        if (d.empty()) return;
    }
}

} // namespace

trusted_dir::trusted_dir(const std::string &stem) : owner_(getpid())
{
    if (geteuid() != 0) throw std::runtime_error("a trusted directory needs root");
    check_root_only(base);
    std::string tmpl = std::string(base) + "/" + stem + "-XXXXXX";
    // mkdtemp writes the final name over the X's in place and makes the directory with mode 0700.
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("cannot make a directory below " + std::string(base));
    path_ = tmpl;
    /* Others may have to enter it (a command run as another user), never write it. */
    if (chmod(path_.c_str(), 0755) != 0) throw std::runtime_error("chmod " + path_);
}

trusted_dir::~trusted_dir()
{
    if (getpid() != owner_) return;
    // With an error code remove_all reports a failure there and does not throw it out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace kelo_unit
