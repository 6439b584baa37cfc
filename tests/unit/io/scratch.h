/*
 * A private directory for one test: created under /run (root's, 0755, so
 * that the plugin's checks of every directory above a log pass) and
 * removed with everything in it afterwards. The tests that need it run as
 * root, as the plugin does.
 */
#ifndef KELO_TEST_IO_SCRATCH_H
#define KELO_TEST_IO_SCRATCH_H

#include <string>

class scratch
{
  public:
    scratch();
    ~scratch();
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;

    const std::string &path() const { return path_; }
    /* path() "/" rel */
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

  private:
    std::string path_;
};

/* The whole content of a file, gzip-compressed or not (zlib reads both). */
std::string read_stream(const std::string &path);
/* True when zlib reads the file to its end without finding it cut short. */
bool gzip_complete(const std::string &path);
/* The whole content of a file as stored. */
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);

#endif
