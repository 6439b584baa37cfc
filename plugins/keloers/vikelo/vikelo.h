/*
 * vikelo, the editor of the policy file: the files under edit, the edit,
 * check and install cycle, and the checks it shares with check-only mode.
 *
 * Invariant: a live policy file is only ever replaced by rename(2) of a
 * complete copy that has been written, closed and synced, and the rename
 * is synced through the directory, so after a crash at any point each
 * live file holds either its old or its new content.
 */
#ifndef KELOERS_VIKELO_H
#define KELOERS_VIKELO_H

#include <cstdio>
#include <list>
#include <string>

#include <sys/stat.h>

#include "common/trust.h"
#include "common/unique_fd.h"

/* The default policy file, the fixed owner and mode of an installed one. */
#define KELOERS_UID 0
#define KELOERS_GID 0
#define KELOERS_MODE 0440

/* One policy file under edit: the main file or one it includes. */
struct keloersfile {
    std::string path;      /* as written: the main file's path or an include's */
    std::string tpath;     /* the private copy, path + ".tmp"; empty while there is none */
    std::string xpath;     /* a temporary name beside path while a copy crosses file systems */
    unique_fd fd;          /* the live file, open for the life of the process; carries the lock */
    bool modified = false; /* the copy differs from the live file and is to be installed */
    bool doedit = false;   /* offered for editing in the first pass */
    bool readonly = false; /* check-only mode could not open it for writing; never edited */
    /* The live file as the copy was taken, to notice another program changing it. */
    struct stat orig {
    };
};

/* Every file opened, in the order the parses met them. */
extern std::list<keloersfile> keloerslist;

/* Check-only mode: files that cannot be opened for writing are read without a lock. */
extern bool check_only;

/*
 * Every file of the policy stays open (its descriptor holds its lock), so
 * a large include directory needs more descriptors than the usual soft
 * limit: it is raised to the hard limit at start, and the editor's process
 * gets the old one back (one system call, safe between fork and exec).
 */
void raise_open_files_limit(void);
void restore_open_files_limit(void);

/*
 * Check-only mode on the policy kelo reads (kelo_trust.cpp): every file
 * must pass kelo's trust check as well.
 */
extern bool check_trust;
/* Whether path names the policy file kelo reads. */
bool is_kelos_policy(const char *path);
/* False, after a parse error saying so, when fd is not the file that was checked. */
bool kelo_reads(const char *path, int fd, const unique_fd &trusted);
/*
 * For an include kelo would refuse: a parse error naming it and why, and
 * an empty stream in its place so that the check goes on; null (errno
 * ENOENT) for a missing one, which the lexer reports.
 */
FILE *kelo_refuses(const trust_report &r, const char *path);

/* The file named by path, or null. */
struct keloersfile *find_keloersfile(const char *path);

/* 1 edited, 0 failed (the file unchanged); lineno > 0 starts the editor there. */
int edit_keloers(struct keloersfile *sp, const char *editor, const char *args, int lineno);
/* Parses the copies until they are accepted; asks what to do about errors. */
void reparse_keloers(const char *editor, const char *args, bool strict, bool quiet);
/* 1 installed, 0 not; oldperms keeps the live file's owner and mode. */
int install_keloers(struct keloersfile *sp, bool oldperms);
/* Removes every copy; also the user and group caches when gotsignal is 0. */
void cleanup(int gotsignal);

/* The editor to run and its argument text (null when none). */
const char *get_editor(const char **args);
/* Ends cmnd at its first blank; the text after the blanks, or null. */
char *get_args(char *cmnd);
/* Runs path with argv and waits: its exit status, or -1 (killed, or waiting failed). */
int run_command(const char *path, char *const argv[]);

/* "press return to edit %s: " and a line of standard input. */
void press_return(const char *path);

/* Check-only mode: 0 when the file is in order, else 1. */
int check_syntax(const char *keloers_path, bool quiet, bool strict);

#endif
