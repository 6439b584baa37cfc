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

/* Why an edited copy must not be installed without the administrator's word. */
enum class edit_doubt {
    none,
    editor_failed, /* the editor exited non-zero or was killed after changing the copy */
    looks_cut,     /* the copy shrank, or lost the final newline the live file had */
};

/* One policy file under edit: the main file or one it includes. */
struct keloersfile {
    std::string path;      /* as written: the main file's path or an include's */
    std::string tpath;     /* the private copy, path + ".tmp"; empty while there is none */
    std::string xpath;     /* a temporary name beside path while a copy crosses file systems */
    unique_fd fd;          /* the live file, open for the life of the process */
    unique_fd lockfd;      /* the file whose lock keeps other editors out (policy_lock.h) */
    bool modified = false; /* the copy differs from the live file and is to be installed */
    bool doedit = false;   /* offered for editing in the first pass */
    bool readonly = false; /* opened for reading only (check-only mode); never edited */
    edit_doubt doubt = edit_doubt::none; /* what the last edit left to be settled */
    /* The live file as the copy was taken, to notice another program changing it. */
    struct stat orig {
    };
};

/* The editor that was chosen and checked; every edit runs this very file. */
struct editor_choice {
    std::string path; /* as it was named, for messages and its argv[0] */
    unique_fd fd;     /* the file that was checked (O_PATH), executed through this */
    std::string args; /* its argument text, or empty */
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

/*
 * 1 edited, 0 failed (the file unchanged); lineno > 0 starts the editor
 * there. An edit whose result is in doubt (sp->doubt) is settled with
 * the administrator before anything else happens: on a terminal the
 * "What now?" question, without one an editor that failed ends the
 * program with status 1 and the live file as it was.
 */
int edit_keloers(struct keloersfile *sp, const editor_choice &editor, int lineno);
/* Parses the copies until they are accepted; asks what to do about errors. */
void reparse_keloers(const editor_choice &editor, bool strict, bool quiet);
/* "What now? ": the answer e, x or Q (end of input counts as x). */
int whatnow(void);
/* 1 installed, 0 not; oldperms keeps the live file's owner and mode. */
int install_keloers(struct keloersfile *sp, bool oldperms);
/* Removes every copy; also the user and group caches when gotsignal is 0. */
void cleanup(int gotsignal);

/* The editor to run, checked, with its argument text; no usable editor is fatal. */
void get_editor(editor_choice &editor);
/* Ends cmnd at its first blank; the text after the blanks, or null. */
char *get_args(char *cmnd);

/* run_command's result when the program could not be executed (it said why). */
inline constexpr int RUN_NOT_STARTED = -2;
/*
 * Runs the program, through exec_fd when it is not -1 (else by path),
 * with argv and waits: its wait status, RUN_NOT_STARTED, or -1 when
 * waiting failed.
 */
int run_command(const char *path, int exec_fd, char *const argv[]);

/* "press return to edit %s: " and a line of standard input. */
void press_return(const char *path);

/* Check-only mode: 0 when the file is in order, else 1. */
int check_syntax(const char *keloers_path, bool quiet, bool strict);

#endif
