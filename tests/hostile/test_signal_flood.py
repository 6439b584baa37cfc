"""Signals the caller sends: any signal, any number of times, at any moment,
to its own kelo (the real user id is the caller's). None of them may wedge
kelo, its monitor or the command's process: every run must end within a
bound, with a status the signals explain.

The race harness (flood, below, run as the caller) starts kelo again and
again in parallel workers and, while each run goes on, sends it bursts of
signals as fast as it can, starting at a moment that varies from run to
run (before the policy decides, while the command is set up, while it
runs), then SIGCONT. A run that does not end within the deadline is a
hang: the harness shows where each process of it sleeps, kills it and
counts it. Each case floods one signal, or all catchable ones mixed, in
three ways of running the command as another user: directly, in
pseudo-terminal mode without a terminal (pipes) and on a pseudo-terminal
of the caller's (the harness gives every run a terminal of its own).
"""

from __future__ import annotations

import collections
import os
import signal
from pathlib import Path

import pytest

from caller import proc_status, run_hostile
from kelotest.exec_probe import build
from pty_support import wait_until
from table import Case, table

# flood [-t] [-w WORKERS] [-n RUNS] [-b BURSTS] [-k KILLS] [-d DEADLINE_MS] -s SIG,... -- ARGV
# Runs ARGV RUNS times in each of WORKERS processes. During each run it
# sends BURSTS bursts of KILLS signals (cycling through the list) to the
# pid as fast as it can, the first after a random delay of up to 18 ms, the
# others after pauses of up to 5 ms, then SIGCONT; a run it sees stopped is
# continued. With -t each run gets a pseudo-terminal of its own as its
# controlling terminal and descriptors 0 to 2 (its output is drained),
# otherwise 0 and 1 are /dev/null; either way each run is a process group
# of its own, as a shell's job is. Prints "status N" (exit code) or
# "status -N" (killing signal) per run, and "hang ..." with the state of
# the run's processes for every run that did not end within DEADLINE_MS.
FLOOD = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static void pause_us(long us)
{
    struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
    nanosleep(&ts, NULL);
}

/* The process's state and what it waits in, and the same for its children. */
static void show(pid_t pid, FILE *out, int depth)
{
    char path[64], buf[512];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE *f = fopen(path, "r");
    if (f != NULL && fgets(buf, sizeof(buf), f) != NULL) {
        char *after = strrchr(buf, ')');
        fprintf(out, " [pid %d: %.1s", pid, after != NULL ? after + 2 : "?");
    }
    if (f != NULL) fclose(f);
    snprintf(path, sizeof(path), "/proc/%d/wchan", pid);
    f = fopen(path, "r");
    if (f != NULL && fgets(buf, sizeof(buf), f) != NULL) fprintf(out, " in %s", buf);
    if (f != NULL) fclose(f);
    fprintf(out, "]");
    snprintf(path, sizeof(path), "/proc/%d/task/%d/children", pid, pid);
    f = fopen(path, "r");
    if (f != NULL && depth < 4 && fgets(buf, sizeof(buf), f) != NULL) {
        for (char *p = strtok(buf, " \n"); p != NULL; p = strtok(NULL, " \n"))
            show(atoi(p), out, depth + 1);
    }
    if (f != NULL) fclose(f);
}

int main(int argc, char **argv)
{
    int tty = 0, workers = 1, runs = 10, bursts = 1, kills = 1000, deadline = 20000;
    int sigs[128], nsigs = 0, opt;
    while ((opt = getopt(argc, argv, "tw:n:b:k:d:s:")) != -1) {
        switch (opt) {
        case 't': tty = 1; break;
        case 'w': workers = atoi(optarg); break;
        case 'n': runs = atoi(optarg); break;
        case 'b': bursts = atoi(optarg); break;
        case 'k': kills = atoi(optarg); break;
        case 'd': deadline = atoi(optarg); break;
        case 's':
            for (char *t = strtok(optarg, ","); t != NULL && nsigs < 128; t = strtok(NULL, ","))
                sigs[nsigs++] = atoi(t);
            break;
        default: return 2;
        }
    }
    char **cmd = argv + optind;
    if (cmd[0] == NULL || nsigs == 0) return 2;
    signal(SIGPIPE, SIG_IGN);
    fflush(stdout);
    for (int w = 0; w < workers; w++) {
        if (fork() != 0) continue;
        setvbuf(stdout, NULL, _IOLBF, 0);
        srand((unsigned)getpid());
        for (int r = 0; r < runs; r++) {
            int master = -1;
            char slave[64] = "";
            if (tty) {
                master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
                if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
                    ptsname_r(master, slave, sizeof(slave)) != 0)
                    _exit(4);
            }
            const pid_t pid = fork();
            if (pid == 0) {
                int fd;
                if (tty) {
                    setsid();
                    fd = open(slave, O_RDWR);
                    if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) _exit(126);
                    dup2(fd, 2);
                } else {
                    /* A job of its own, as a shell with job control starts it. */
                    setpgid(0, 0);
                    fd = open("/dev/null", O_RDWR);
                }
                dup2(fd, 0);
                dup2(fd, 1);
                if (fd > 2) close(fd);
                execv(cmd[0], cmd);
                _exit(127);
            }
            int k = 0;
            for (int b = 0; b < bursts; b++) {
                const long wait_us = b == 0 ? rand() % 18000 : rand() % 5000;
                if (wait_us > 500) pause_us(wait_us - 500);
                for (int i = 0; i < kills; i++, k++)
                    if (kill(pid, sigs[k % nsigs]) != 0) break;
            }
            kill(pid, SIGCONT);
            const long long end = now_ms() + deadline;
            int status = 0, done = 0;
            char junk[4096];
            while (now_ms() < end) {
                const pid_t got = waitpid(pid, &status, WNOHANG | WUNTRACED);
                if (got == pid && WIFSTOPPED(status)) {
                    kill(pid, SIGCONT);
                    continue;
                }
                if (got == pid) {
                    done = 1;
                    break;
                }
                struct pollfd p = {master, POLLIN, 0};
                if (master >= 0 && poll(&p, 1, 1) > 0 && (p.revents & POLLIN))
                    (void)!read(master, junk, sizeof(junk));
                else
                    pause_us(1000);
            }
            if (!done) {
                printf("hang of run %d:", r);
                show(pid, stdout, 0);
                printf("\n");
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            } else if (WIFEXITED(status)) {
                printf("status %d\n", WEXITSTATUS(status));
            } else {
                printf("status -%d\n", WTERMSIG(status));
            }
            if (master >= 0) close(master);
        }
        _exit(0);
    }
    while (wait(NULL) > 0) {
    }
    return 0;
}
"""

# How long one run may take: kelo with PAM and the command take a few
# milliseconds; a termination's grace period is two seconds.
DEADLINE_MS = 10_000

CATCHABLE = sorted(set(signal.Signals) - {signal.SIGKILL, signal.SIGSTOP},
                   key=lambda s: s.value)
# Stops, which the harness answers with SIGCONT, and what is ignored by default.
STOPS = {signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU}
HARMLESS = {signal.SIGCHLD, signal.SIGCONT, signal.SIGURG, signal.SIGWINCH}
# A command kelo ends on a time-out's signal is hung up, terminated or killed.
ENDED = {signal.SIGHUP, signal.SIGTERM, signal.SIGKILL}

MODES = {
    "direct": ("", False),
    "pty-pipes": ("Defaults use_pty\n", False),
    "pty-terminal": ("", True),
}


@pytest.fixture(scope="module")
def flood(build_dir) -> Path:
    return build(build_dir, "flood", FLOOD)


def explained(status: int, sent: set[int]) -> bool:
    """Whether the signals sent explain the status: the command's own 0,
    the command or kelo killed by a signal sent (kelo by one it had no
    handler for yet), or the ending of a time-out, which SIGALRM asks for."""
    if status == 0:
        return True
    by = {s for s in sent if s not in STOPS | HARMLESS}
    if signal.SIGALRM in sent:
        by |= ENDED
    return -status in by or (status > 128 and status - 128 in by)


def flooding(stage, keloers, users, flood, mode, signals, workers, runs, bursts):
    caller, target = users.create(), users.create()
    defaults, terminal = MODES[mode]
    keloers.write(defaults + f"{caller.name} ALL = ({target.name}) NOPASSWD: /usr/bin/id\n")
    keloers.alone()
    sent = {int(s) for s in signals}
    r = run_hostile(caller, [flood, *(["-t"] if terminal else []), "-w", workers, "-n", runs,
                             "-b", bursts, "-k", 1000, "-d", DEADLINE_MS, "-s",
                             ",".join(str(int(s)) for s in signals), "--", stage.kelo, "-n",
                             "-u", target.name, "/usr/bin/id"],
                    timeout=runs * DEADLINE_MS / 1000 + 60)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    hangs = [line for line in lines if line.startswith("hang")]
    statuses = collections.Counter(int(line.split()[1]) for line in lines
                                   if line.startswith("status "))
    assert sum(statuses.values()) + len(hangs) == workers * runs, r.stdout
    assert not hangs, f"{len(hangs)} of {workers * runs} runs hung:\n" + "\n".join(hangs[:5])
    wrong = {s: n for s, n in statuses.items() if not explained(s, sent)}
    assert not wrong, f"statuses the signals do not explain: {wrong}"
    # Whatever kelo was doing when it was hit, nothing of the target's is left running.
    wait_until(lambda: not [p for p in os.listdir("/proc") if p.isdigit() and
                            owned_by(int(p), target.uid)],
               timeout=10, what="the end of every process of the target")
    return f"{workers * runs} runs ended; " + ", ".join(
        f"{n}x {'exit' if s >= 0 else 'signal'} {abs(s)}" for s, n in sorted(statuses.items()))


def owned_by(pid: int, uid: int) -> bool:
    """Whether PID's real user is UID (its /proc files are root's once it changed ids)."""
    try:
        return int(proc_status(pid, "Uid").split()[0]) == uid
    except (FileNotFoundError, ProcessLookupError):
        return False


CASES = [
    *[Case(f"signal-flood/{mode}-{s.name}",
           f"1000 {s.name} sent to kelo -u other /usr/bin/id ({mode}) as fast as possible, "
           "from before the decision to the command's end; 104 runs in 8 workers",
           "every run ends within 10 s, with the command's status or one the signal explains",
           flooding, mode=mode, signals=(s,), workers=8, runs=13, bursts=1)
      for mode in MODES for s in CATCHABLE],
    *[Case(f"signal-flood/{mode}-mixed-bursts",
           f"every catchable signal mixed, in three bursts of 1000 per run ({mode}); 1008 runs "
           "in 16 workers",
           "every run ends within 10 s, with a status the signals explain; nothing of the "
           "target's is left", flooding, mode=mode, signals=tuple(CATCHABLE), workers=16,
           runs=63, bursts=3)
      for mode in MODES],
    *[Case(f"signal-flood/{mode}-SIGALRM-1000-runs",
           f"1000 SIGALRM per run, the time-out's own signal ({mode}); 1008 runs in 16 workers",
           "every run ends within 10 s: the command's status, or it was ended (hang-up, "
           "terminate, kill)", flooding, mode=mode, signals=(signal.SIGALRM,), workers=16,
           runs=63, bursts=1)
      for mode in MODES],
]

test_signal_flood = table(CASES)
