/*
 * The chain file: one line naming the newest seal of a log directory.
 */
#include "plugins/keloers/io/io_chain.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/caller_shield.h"
#include "common/gettext.h"
#include "plugins/keloers/io/io_files.h"

namespace
{
/* Far more than one line of an identifier and a digest needs. */
constexpr std::size_t chain_max = 4096;

bool write_all(int fd, const std::string &text, off_t at)
{
    std::size_t off = 0;
    while (off < text.size()) {
        ssize_t n = pwrite(fd, text.data() + off, text.size() - off, at + static_cast<off_t>(off));
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

/* The lock goes with the descriptor's last close or with an explicit unlock. */
void unlock(int fd)
{
    struct flock lk {
    };
    lk.l_type = F_UNLCK;
    lk.l_whence = SEEK_SET;
    (void)fcntl(fd, F_OFD_SETLK, &lk);
}

bool seal_locked(int chain, const std::string &path, const std::string &id, iolog_seal &seal,
                 const std::string &log_text, int log_fd, std::string &why)
{
    char buf[chain_max];
    ssize_t n;
    do {
        n = pread(chain, buf, sizeof buf, 0);
    } while (n == -1 && errno == EINTR);
    if (n == -1) {
        why = io_errno_text(path, errno);
        return false;
    }
    seal.prev_id.clear();
    seal.prev_sha256.clear();
    if (n > 0 && (static_cast<std::size_t>(n) == sizeof buf ||
                  !iolog_chain_parse(std::string_view(buf, static_cast<std::size_t>(n)),
                                     seal.prev_id, seal.prev_sha256))) {
        why = path + ": " + _("damaged chain file");
        return false;
    }

    seal.log_size = log_text.size();
    std::string line;
    if (!iolog_seal_prefix(seal, line)) {
        why = io_errno_text(path, errno);
        return false;
    }
    seal.sha256 = iolog_seal_digest(log_text, line);
    if (seal.sha256.empty()) {
        why = path + ": " + _("unable to compute a digest");
        return false;
    }
    line += seal.sha256;
    line += '\n';
    if (!write_all(log_fd, line, static_cast<off_t>(log_text.size())) || fdatasync(log_fd) != 0) {
        why = io_errno_text(id + iolog_log_name, errno);
        /* A seal cut short would be taken for a damaged one: leave none. */
        if (ftruncate(log_fd, static_cast<off_t>(log_text.size())) != 0) {
            /* Nothing more can be done: the verifier will call it damaged. */
        }
        return false;
    }

    const std::string head = iolog_chain_format(id, seal.sha256);
    if (!write_all(chain, head, 0) || ftruncate(chain, static_cast<off_t>(head.size())) != 0 ||
        fdatasync(chain) != 0) {
        why = io_errno_text(path, errno);
        return false;
    }
    return true;
}
} // namespace

bool io_chain_seal(int chain_fd, const std::string &dir, const std::string &id, iolog_seal &seal,
                   const std::string &log_text, int log_fd, std::string &why)
{
    const std::string path = dir + "/" + iolog_chain_name;
    if (!caller_shield::time_to_spare()) {
        why = path + ": " + _("too little processor time left for a seal");
        return false;
    }
    caller_shield shield;
    if (!io_lock(chain_fd, path, why)) return false;
    const bool ok = seal_locked(chain_fd, path, id, seal, log_text, log_fd, why);
    unlock(chain_fd);
    return ok;
}
