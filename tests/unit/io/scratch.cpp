/*
 * Makes and removes a test's directory, and reads and writes whole files in it. Readers come in
 * two kinds: through zlib, for content, and raw, for the bytes on disk.
 */
#include "tests/unit/io/scratch.h"

#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <iterator>
#include <stdexcept>
#include <unistd.h>
#include <zlib.h>

scratch::scratch()
{
    char tmpl[] = "/run/kelo-io-unit-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

scratch::~scratch()
{
    // FTW_DEPTH visits the contents before their directory, which remove() could not delete while
    // full; FTW_PHYS removes links themselves instead of following them.
    nftw(
        path_.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::string read_stream(const std::string &path)
{
    gzFile gz = gzopen(path.c_str(), "rb");
    if (gz == nullptr) return "<unable to open " + path + ">";
    std::string out;
    char buf[65536];
    int n;
    // An error ends the loop as the end does, so a damaged file gives the bytes decoded until
    // then.
    while ((n = gzread(gz, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    gzclose(gz);
    return out;
}

bool gzip_complete(const std::string &path)
{
    gzFile gz = gzopen(path.c_str(), "rb");
    if (gz == nullptr) return false;
    char buf[4096];
    while (gzread(gz, buf, sizeof buf) > 0) {
    }
    // The state has to be asked for before gzclose frees it.
    int err;
    gzerror(gz, &err);
    gzclose(gz);
    return err == Z_OK;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}
