/*
 * A scratch directory for files a test needs trusted as kelo trusts its
 * own: owned by root, and every directory above it root's alone.
 *
 * The build tree cannot hold them: a clone in /tmp or /var/tmp lies below
 * a directory that everybody may write, and kelo rightly refuses what is
 * there. The directory is made below /run, root's on every system, and
 * removed with everything in it when the object goes, in the process that
 * made it only: a forked child that exits must not take it along.
 */
#ifndef KELO_TEST_TRUSTED_DIR_H
#define KELO_TEST_TRUSTED_DIR_H

#include <sys/types.h>

#include <string>

namespace kelo_unit
{

class trusted_dir
{
  public:
    /* Throws std::runtime_error when it cannot be made (not root, /run not root's). */
    explicit trusted_dir(const std::string &stem);
    ~trusted_dir();
    trusted_dir(const trusted_dir &) = delete;
    trusted_dir &operator=(const trusted_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

  private:
    std::string path_;
    pid_t owner_;
};

} // namespace kelo_unit

#endif
