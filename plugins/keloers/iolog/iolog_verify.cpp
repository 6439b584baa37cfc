/*
 * The chain verifier. It reads what root (or an intruder) may have
 * edited, so it trusts no size, name or line of it: files are read through
 * descriptors opened without following links, the "log" text is bounded,
 * and a seal that does not parse exactly is a finding, not an error.
 */
#include "plugins/keloers/iolog/iolog_verify.h"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <unistd.h>

#include "common/gettext.h"
#include "common/unique_fd.h"
#include "plugins/keloers/iolog/iolog_recorder.h"
#include "plugins/keloers/iolog/iolog.h"
#include "plugins/keloers/iolog/iolog_seal.h"

namespace
{
/* A "log" file larger than this cannot be one the plugin wrote. */
constexpr std::size_t log_max = 16 << 20;

struct session {
    bool sealed = false;
    bool parsed = false; /* the seal line parsed; seal is valid */
    iolog_seal seal;
    std::vector<std::string> followers;
    bool is_head = false;
    bool running = false;    /* unsealed, and its recording kelo still holds the "log" */
    bool after_head = false; /* sealed after the chain file was read: judged next time */
};

/* The "chain" file as read before the walk. */
struct chain_state {
    bool present = false; /* opened */
    bool read = false;    /* read whole */
    std::string text, head_id, head_sha;
};

struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};

/*
 * Sessions are sealed while the verifier reads them: it judges the chain
 * as the "chain" file stood before the walk, a snapshot. Every session
 * sealed before that is complete when the walk sees it; one sealed after
 * it follows the head of then, through seals the walk may have seen
 * sealed, still open or not at all; such a session is judged by its own
 * seal alone, and its place in the chain by the next run.
 */
struct verifier {
    iolog_verify_result &res;
    std::map<std::string, session> sessions;
    std::string why;
    int top = -1;
    chain_state chain;

    // Records a finding and lets the checks go on, so one session can collect several. Notes pass
    // false for tampered.
    void find(const std::string &id, std::string what, bool tampered = true)
    {
        res.findings.push_back({id, std::move(what), tampered});
    }

    // Appends to out from the descriptor's current offset. A file of exactly max bytes is
    // accepted. With max 4096, a read that returns 5000 bytes fails with EFBIG before anything is
    // appended, so out cannot outgrow the limit.
    bool read_all(int fd, std::size_t max, std::string &out)
    {
        char buf[8192];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n == -1 && errno == EINTR) continue;
            if (n == -1) return false;
            if (n == 0) return true;
            if (out.size() + static_cast<std::size_t>(n) > max) {
                errno = EFBIG;
                return false;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

    void check_files(int sfd, const std::string &id, const iolog_seal &seal)
    {
        // The seal stores its entries in io_fnames order, so the same index selects the name and
        // the sealed values.
        for (int i = 0; i < IOFD_MAX; i++) {
            const char *name = io_fnames[i] + 1;
            // O_NONBLOCK keeps the open from hanging on a FIFO put in the file's place, and
            // O_NOCTTY keeps a terminal from becoming the controlling one. A symbolic link fails
            // here with ELOOP and is reported through strerror.
            unique_fd fd = openat_fd(sfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
            struct stat sb;
            iolog_file_seal now;
            if (!fd) {
                find(id, errno == ENOENT ? std::string(name) + _(" removed")
                                         : std::string(name) + ": " + std::strerror(errno));
                continue;
            }
            // The type is tested before the digest is taken, so a device or FIFO is not read at
            // all.
            if (fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode) ||
                !iolog_file_digest(fd.get(), now)) {
                find(id, std::string(name) + _(" is not a readable file"));
                continue;
            }
            const iolog_file_seal &then = seal.files[i];
            // Sizes are compared first to give the more telling message. For a sealed size of 500,
            // a file of 480 bytes is truncated and one of 520 grew; the digest decides only when
            // the file still has 500.
            if (now.size < then.size)
                find(id, _("truncated (") + std::string(name) + ")");
            else if (now.size > then.size)
                find(id, _("changed (") + std::string(name) + _(" grew)"));
            else if (now.sha256 != then.sha256)
                find(id, _("changed (") + std::string(name) + ")");
        }
    }

    void check_session(int sfd, int logfd, const std::string &id)
    {
        session &s = sessions[id];
        std::string text;
        if (!read_all(logfd, log_max, text)) {
            s.sealed = true;
            find(id, _("changed (log unreadable: ") + std::string(std::strerror(errno)) + ")");
            return;
        }
        std::size_t at = iolog_seal_find(text);
        if (at == std::string::npos) {
            s.running = iolog_is_running(logfd);
            res.unsealed++;
            std::string recorder;
            unique_fd rfd = openat_fd(sfd, iolog_recorder_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
            if (rfd && read_all(rfd.get(), 256, recorder) && iolog_recorder_alive(recorder))
                find(id, _("not sealed (still running)"), false);
            else
                find(id, _("not sealed (its kelo ended without sealing it)"));
            return;
        }
        s.sealed = true;
        res.sealed++;
        std::size_t nl = text.find('\n', at);
        std::string_view line(text.data() + at, nl - at);
        std::size_t covered = 0;
        if (!iolog_seal_parse(line, s.seal, &covered)) {
            find(id, _("changed (damaged seal)"));
            return;
        }
        s.parsed = true;
        if (s.seal.log_size != at || nl + 1 != text.size() ||
            iolog_seal_digest(std::string_view(text.data(), at), line.substr(0, covered)) !=
                s.seal.sha256)
            find(id, _("changed (log)"));
        check_files(sfd, id, s.seal);
    }

    /* Sessions below the directory dfd, which is rel below the top. */
    bool walk(unique_fd dfd, const std::string &rel)
    {
        std::unique_ptr<DIR, dir_closer> dir(fdopendir(dfd.get()));
        if (!dir) {
            why = (rel.empty() ? "." : rel) + ": " + std::strerror(errno);
            return false;
        }
        // Ownership passes to the DIR only after fdopendir has succeeded; before that, dfd still
        // closes the descriptor on the error path. The number stays usable for openat as long as
        // dir lives.
        const int fd = dfd.release(); /* closedir closes it */
        while (struct dirent *dp = readdir(dir.get())) {
            const std::string name = dp->d_name;
            // Some file systems report DT_UNKNOWN for everything, so such entries are kept and the
            // O_DIRECTORY open below decides.
            if (name == "." || name == ".." || (dp->d_type != DT_DIR && dp->d_type != DT_UNKNOWN))
                continue;
            const std::string path = rel.empty() ? name : rel + "/" + name;
            unique_fd sub = openat_fd(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (!sub) {
                // The entry is no directory or is a symbolic link, so it is skipped. Other errors
                // end the whole walk, since a subtree left unread would make its sessions look
                // removed.
                if (errno == ENOTDIR || errno == ELOOP) continue;
                why = path + ": " + std::strerror(errno);
                return false;
            }
            unique_fd log =
                openat_fd(sub.get(), iolog_log_name + 1, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
            struct stat sb;
            // A regular log file is what makes a directory a session, and the walk does not
            // descend into it. When its path does not convert to an identifier, the path itself
            // serves as the key.
            if (log && fstat(log.get(), &sb) == 0 && S_ISREG(sb.st_mode)) {
                char id[IOLOG_ID_LEN + 1];
                check_session(sub.get(), log.get(), iolog_path_to_id(path, id) ? id : path);
                continue;
            }
            if (fstatat(sub.get(), iolog_chain_name, &sb, AT_SYMLINK_NOFOLLOW) == 0) {
                find(path, _("holds a chain of its own: verify it on its own"), false);
                continue;
            }
            if (!walk(std::move(sub), path)) return false;
        }
        return true;
    }

    /*
     * Sessions that the handing out of identifiers cannot account for: a
     * six-character identifier above the last number the "seq" file gave,
     * when that file can be believed (root's alone, well formed), unless
     * the chain of seals holds the session (one sealed before the numbers
     * wrapped around is not planted) or a kelo is recording it now. The
     * file is written after the number is taken, and not always: two
     * sessions starting together can leave it at the lower number while
     * the higher one runs, and a write that fails leaves it where it was.
     * All that knows how identifiers are handed out is here.
     */
    void check_handed_out(int dfd)
    {
        unique_fd fd = openat_fd(dfd, iolog_seq_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        struct stat sb;
        std::string text;
        if (!fd || fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != 0 ||
            (sb.st_mode & 022) != 0 || !read_all(fd.get(), 16, text))
            return;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        long last = seq_value(text);
        if (last < 0) return;
        for (auto &[id, s] : sessions) {
            long n = seq_value(id);
            bool in_chain = s.parsed && (s.is_head || s.after_head || !s.followers.empty());
            if (n > last && !in_chain && !s.running)
                find(id, _("never handed out (the sequence file is at ") + text + ")");
        }
    }

    /* The number of six base-36 digits (0-9, A-Z) as the "seq" file writes them, or -1. */
    static long seq_value(const std::string &digits)
    {
        if (digits.size() != IOLOG_ID_LEN) return -1;
        long v = 0;
        for (char c : digits) {
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : -1;
            if (d < 0) return -1;
            v = v * 36 + d;
        }
        return v;
    }

    chain_state read_chain(int dfd)
    {
        chain_state c;
        unique_fd fd = openat_fd(dfd, iolog_chain_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        c.present = static_cast<bool>(fd);
        c.read = fd && read_all(fd.get(), 4096, c.text);
        if (c.read && !c.text.empty() && !iolog_chain_parse(c.text, c.head_id, c.head_sha))
            c.head_id.clear();
        return c;
    }

    /* Reads the session id again, by its place below the top: the walk may have passed it early. */
    session *revisit(const std::string &id)
    {
        std::string rel = id;
        if (id.size() == IOLOG_ID_LEN && id.find('/') == std::string::npos)
            rel = id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id.substr(4, 2);
        unique_fd sub = openat_fd(top, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!sub) return nullptr;
        unique_fd log =
            openat_fd(sub.get(), iolog_log_name + 1, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        struct stat sb;
        if (!log || fstat(log.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return nullptr;
        /* What the walk said of it no longer holds. */
        auto it = sessions.find(id);
        if (it != sessions.end()) {
            if (it->second.sealed) return &it->second;
            res.unsealed--;
            res.findings.erase(
                std::remove_if(res.findings.begin(), res.findings.end(),
                               [&](const iolog_finding &f) { return f.id == id && !f.tampered; }),
                res.findings.end());
            sessions.erase(it);
        }
        check_session(sub.get(), log.get(), id);
        return &sessions[id];
    }

    /*
     * Whether the sealed session id follows the head of the snapshot: its
     * predecessors lead there, through sessions that are sealed now (read
     * again where the walk saw them open or missing).
     */
    bool follows_head(const std::string &id)
    {
        const std::string &head = chain.head_id;
        std::string at = id;
        for (std::size_t steps = 0; steps <= sessions.size() + 1; steps++) {
            auto it = sessions.find(at);
            session *s = it != sessions.end() && it->second.parsed ? &it->second : revisit(at);
            if (s == nullptr || !s->parsed || s->seal.prev_id.empty()) return false;
            if (s->seal.prev_id == head) return true;
            at = s->seal.prev_id;
        }
        return false;
    }

    void check_chain(int dfd)
    {
        const bool read = chain.read;
        const std::string &text = chain.text, &head_id = chain.head_id, &head_sha = chain.head_sha;
        if (chain.present && read && !text.empty() && !head_id.empty()) {
            std::vector<std::string> ids;
            for (auto &[id, s] : sessions)
                if (s.parsed && id != head_id) ids.push_back(id);
            for (const std::string &id : ids)
                if (follows_head(id)) sessions[id].after_head = true;
        }
        /* A session makes the file when it starts, and names itself in it when sealed. */
        if (!chain.present || (read && text.empty())) {
            /* The first seals came while the walk ran: nothing is judged against the start yet. */
            chain_state now = read_chain(dfd);
            if (now.read && !now.text.empty()) {
                for (auto &[id, s] : sessions)
                    if (s.parsed) s.after_head = true;
            } else if (res.sealed > 0) {
                find(iolog_chain_name, _("removed, though sessions are sealed"));
            }
        } else if (!read || head_id.empty()) {
            find(iolog_chain_name, _("damaged"));
        } else if (auto it = sessions.find(head_id); it == sessions.end()) {
            find(head_id, _("removed (the chain file names it)"));
        } else {
            it->second.is_head = true;
            if (!it->second.parsed || it->second.seal.sha256 != head_sha)
                find(head_id, _("changed (the chain file recorded another seal for it)"));
        }

        for (auto &[id, s] : sessions) {
            if (!s.parsed || s.seal.prev_id.empty()) continue;
            if (sessions.find(s.seal.prev_id) == sessions.end()) revisit(s.seal.prev_id);
            auto it = sessions.find(s.seal.prev_id);
            if (it == sessions.end()) {
                find(s.seal.prev_id, _("removed (") + id + _(" names it as its predecessor)"));
                continue;
            }
            it->second.followers.push_back(id);
            if (!it->second.parsed || it->second.seal.sha256 != s.seal.prev_sha256)
                find(s.seal.prev_id, _("changed (") + id + _(" recorded another seal for it)"));
        }
        check_handed_out(dfd);
        for (auto &[id, s] : sessions) {
            if (!s.sealed) continue;
            if (s.followers.size() > 1)
                find(id, _("followed by both ") + s.followers[0] + _(" and ") + s.followers[1] +
                             _(" (the chain was cut back and continued)"));
            else if (s.followers.empty() && !s.is_head && !s.after_head)
                find(id,
                     _("not in the chain (neither a later session nor the chain file names it)"));
        }
    }
};
} // namespace

bool iolog_verify(const char *dir, iolog_verify_result &result, std::string &why)
{
    try {
        verifier v{result, {}, {}, -1, {}};
        unique_fd top = open_fd(dir, O_RDONLY | O_DIRECTORY);
        if (!top) {
            why = std::string(dir) + ": " + std::strerror(errno);
            return false;
        }
        v.top = top.get();
        v.chain = v.read_chain(top.get());
        unique_fd again = dup_fd(top.get());
        if (!again || !v.walk(std::move(again), "")) {
            why = std::string(dir) + "/" + v.why;
            return false;
        }
        v.check_chain(top.get());
        std::stable_sort(
            result.findings.begin(), result.findings.end(),
            [](const iolog_finding &a, const iolog_finding &b) { return a.id < b.id; });
        return true;
    } catch (const std::bad_alloc &) {
        why = std::strerror(ENOMEM);
        return false;
    }
}
