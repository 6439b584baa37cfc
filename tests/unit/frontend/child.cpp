/*
 * Runs a callback in a forked child whose standard output, standard error and result descriptor
 * are unlinked scratch files opened before the fork. Parent and child share the file offsets, so
 * the parent waits for the child, rewinds all three and only then reads them to the end.
 */
#include "tests/unit/frontend/child.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace
{

std::string slurp(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

/* Temporary files rather than pipes: the parent reads only after the child ended. */
int scratch()
{
    char name[] = "/tmp/kelo-unit-XXXXXX";
    int fd = mkstemp(name);
    if (fd == -1) {
        perror("mkstemp");
        abort();
    }
    unlink(name);
    return fd;
}

} // namespace

void put_line(int fd, const std::string &s)
{
    std::string line = s + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(99);
}

child_result run_in_child(const std::function<void(int)> &fn)
{
    int out = scratch(), err = scratch(), data = scratch();
    // Text still buffered here would be duplicated by fork and flushed again by the child, into
    // its captured output.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        fn(data);
        fflush(stdout);
        fflush(stderr);
        exit(0);
    }
    child_result r;
    int status;
    waitpid(pid, &status, 0);
    // Code that calls exit itself keeps its own status; 99 can come from a short write in
    // put_line.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    for (int fd : {out, err, data})
        lseek(fd, 0, SEEK_SET);
    r.out = slurp(out);
    r.err = slurp(err);
    r.data = slurp(data);
    return r;
}
