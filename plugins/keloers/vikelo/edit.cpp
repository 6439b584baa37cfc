/*
 * Editing one file: its private copy, the editor run on it, and what the
 * edit left.
 *
 * An edit can leave a copy that must not reach the live file unseen: the
 * editor failed (a full disk, a crash) after it had written, or the copy
 * looks cut (smaller than the live file, or without the final newline the
 * live file had). A rule cut after a directory allows every command in
 * it, so such a copy is installed only on the administrator's word: on a
 * terminal vikelo says what it saw and asks; without one, a failed
 * editor ends the run with status 1, the live file as it was and the
 * copy left for the administrator, and a copy that merely looks cut is
 * reported before it is installed.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/alloc.h"
#include "common/fileops.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "plugins/keloers/vikelo/signals.h"
#include "plugins/keloers/vikelo/vikelo.h"

namespace
{
constexpr size_t COPY_BUFSIZE = 2048;

void write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            error(1, "%s", _("write error"));
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
}

/* The copy, written whole from the live file, ending in a newline. */
void make_copy(keloersfile &sp, const struct stat &live)
{
    sp.tpath = sp.path + ".tmp";
    /* A copy left by a run that was killed is replaced, never written through. */
    if (unlink(sp.tpath.c_str()) != 0 && errno != ENOENT) error(1, "%s", sp.tpath.c_str());
    unique_fd out = open_fd(sp.tpath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!out) error(1, "%s", sp.tpath.c_str());
    sp.orig = live;

    char buf[COPY_BUFSIZE];
    char last = '\n';
    off_t pos = 0;
    for (;;) {
        ssize_t n = pread(sp.fd.get(), buf, sizeof(buf), pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error(1, _("unable to read %s"), sp.path.c_str());
        if (n == 0) break;
        write_all(out.get(), buf, static_cast<size_t>(n));
        last = buf[n - 1];
        pos += n;
    }
    if (last != '\n') write_all(out.get(), "\n", 1);
    if (out.close() != 0) error(1, "%s", _("write error"));
}

bool same_mtime(const struct stat &a, const struct stat &b)
{
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec / 1000 == b.st_mtim.tv_nsec / 1000;
}

/* The editor touched the copy: a new file, or new content or times. */
bool copy_changed(const struct stat &before, const struct stat &after)
{
    return before.st_ino != after.st_ino || before.st_dev != after.st_dev ||
           before.st_size != after.st_size || before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
           before.st_mtim.tv_nsec != after.st_mtim.tv_nsec ||
           before.st_ctim.tv_sec != after.st_ctim.tv_sec ||
           before.st_ctim.tv_nsec != after.st_ctim.tv_nsec;
}

/* Whether the file at path ends in a newline (an empty file does not). */
bool ends_in_newline(int fd, off_t size)
{
    char c;
    return size > 0 && pread(fd, &c, 1, size - 1) == 1 && c == '\n';
}

/* Reports what makes a copy look cut; true if anything does. */
bool looks_cut(const keloersfile &sp, const struct stat &live, const struct stat &copy)
{
    bool cut = false;
    if (copy.st_size < live.st_size) {
        warningx(_("%s: the edited copy is smaller than the installed file (%jd bytes, was %jd)"),
                 sp.path.c_str(), static_cast<intmax_t>(copy.st_size),
                 static_cast<intmax_t>(live.st_size));
        cut = true;
    }
    unique_fd fd = open_fd(sp.tpath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd && ends_in_newline(sp.fd.get(), live.st_size) &&
        !ends_in_newline(fd.get(), copy.st_size)) {
        warningx(_("%s: the edited copy does not end with a newline, though the installed file "
                   "does"),
                 sp.path.c_str());
        cut = true;
    }
    return cut;
}

/* Runs the editor on the copy: its wait status, or RUN_NOT_STARTED or -1. */
int run_editor(const keloersfile &sp, const editor_choice &editor, int lineno)
{
    std::vector<char *> argv;
    const char *slash = strrchr(editor.path.c_str(), '/');
    argv.push_back(const_cast<char *>(slash != nullptr ? slash + 1 : editor.path.c_str()));
    char linearg[64];
    if (lineno > 0) {
        snprintf(linearg, sizeof(linearg), "+%d", lineno);
        argv.push_back(linearg);
    }
    char *words = editor.args.empty() ? nullptr : estrdup(editor.args.c_str());
    for (char *w = words != nullptr ? strtok(words, " \t") : nullptr; w != nullptr;
         w = strtok(nullptr, " \t"))
        argv.push_back(w);
    argv.push_back(const_cast<char *>(sp.tpath.c_str()));
    argv.push_back(nullptr);

    int rc = run_command(editor.path.c_str(), editor.fd.get(), argv.data());
    efree(words);
    return rc;
}

/* One edit of sp, without settling what it left. */
int edit_once(keloersfile &sp, const editor_choice &editor, int lineno)
{
    sp.doubt = edit_doubt::none;
    struct stat live;
    if (fstat(sp.fd.get(), &live) != 0) error(1, _("unable to stat %s"), sp.path.c_str());

    if (sp.tpath.empty()) make_copy(sp, live);
    check_signals();

    /* An untouched copy keeps the live file's time, which is how it is recognised. */
    struct timeval tv = {live.st_mtim.tv_sec, live.st_mtim.tv_nsec / 1000};
    (void)touch(-1, sp.tpath.c_str(), &tv);
    struct stat before {
    };
    (void)stat(sp.tpath.c_str(), &before);

    int status = run_editor(sp, editor, lineno);
    const char *ed = editor.path.c_str();
    if (status == -1) {
        warningx(_("editor (%s) failed, %s unchanged"), ed, sp.path.c_str());
        return 0;
    }

    struct stat copy;
    if (stat(sp.tpath.c_str(), &copy) != 0) {
        warningx(_("unable to stat temporary file (%s), %s unchanged"), sp.tpath.c_str(),
                 sp.path.c_str());
        return 0;
    }
    bool changed = copy_changed(before, copy);
    bool failed = status != RUN_NOT_STARTED && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (failed && !changed) {
        /* It wrote nothing: there is nothing to doubt, only to say. */
        if (WIFSIGNALED(status)) {
            warningx(_("editor (%s) failed, %s unchanged"), ed, sp.path.c_str());
            return 0;
        }
        warningx(_("editor (%s) exited with status %d"), ed, WEXITSTATUS(status));
    }
    if (copy.st_size == 0 && live.st_size != 0) {
        warningx(_("zero length temporary file (%s), %s unchanged"), sp.tpath.c_str(),
                 sp.path.c_str());
        sp.modified = false;
        return 0;
    }
    if (copy.st_size == live.st_size && same_mtime(copy, live))
        warningx(_("%s unchanged"), sp.tpath.c_str());
    else
        sp.modified = true;

    if (failed && changed) {
        if (WIFSIGNALED(status))
            warningx(_("editor (%s) was killed by signal %d: the edit of %s may be incomplete"), ed,
                     WTERMSIG(status), sp.path.c_str());
        else
            warningx(_("editor (%s) exited with status %d: the edit of %s may be incomplete"), ed,
                     WEXITSTATUS(status), sp.path.c_str());
        sp.doubt = edit_doubt::editor_failed;
    } else if (changed && sp.modified && looks_cut(sp, live, copy)) {
        sp.doubt = edit_doubt::looks_cut;
    }
    return 1;
}
} // namespace

int edit_keloers(struct keloersfile *sp, const editor_choice &editor, int lineno)
{
    int rc = edit_once(*sp, editor, lineno);
    while (sp->doubt != edit_doubt::none) {
        if (!isatty(STDIN_FILENO)) {
            if (sp->doubt == edit_doubt::looks_cut) break; /* said; it goes on */
            /* Nobody to ask: leave the live file, and the edit for the administrator. */
            warningx(_("%s unchanged; the edit is left in %s"), sp->path.c_str(),
                     sp->tpath.c_str());
            sp->tpath.clear();
            cleanup(0);
            exit(1);
        }
        switch (whatnow()) {
        case 'e':
            rc = edit_once(*sp, editor, lineno);
            continue;
        case 'x':
            cleanup(0);
            exit(0);
        default: /* Q: the administrator's word */
            break;
        }
        break;
    }
    sp->doubt = edit_doubt::none;
    return rc;
}
