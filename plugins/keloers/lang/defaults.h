/*
 * The table of run-time options that "Defaults" lines set, and the
 * machinery that checks, stores, applies and prints their values.
 *
 * Code reads an option by its fixed row (the I_ names below), through the
 * def_* accessors. Every string value in the table is an owned copy, so
 * init_defaults can free them all the same way before a re-parse.
 */
#ifndef KELOERS_DEFAULTS_H
#define KELOERS_DEFAULTS_H

#include <sys/types.h>

#include "include/kelo_plugin.h"

/* A word of a list-valued option; the most recently added comes first. */
struct list_member {
    char *value;
    struct list_member *next;
};

/* "delete" is reserved in C++, hence the trailing underscore. */
enum class list_ops { add = 0, delete_ = 1, freeall = 2 };

/* The numbers of the named values of tuple options. */
enum def_tuple {
    never = 0,
    once = 1,
    always = 2,
    any = 3,
    all = 4,
    /* "log_format" */
    log_text = 5,
    log_json = 6,
    log_both = 7,
};

struct def_values {
    const char *sval;
    enum def_tuple ival;
};

union def_value {
    int flag;
    int ival;
    double fval;
    enum def_tuple tuple;
    char *str;
    mode_t mode;
    struct list_member *list;
};

struct kelo_defs_types {
    const char *name; /* null in the terminating row */
    int type;         /* kind in DEF_KIND_MASK, plus DEF_BOOLEAN / DEF_PATH */
    const char *desc; /* untranslated; for most kinds a format for the value */
    const struct def_values *values;
    int (*callback)(const char *);
    union def_value sd_un;
};

/* Kinds, in the low 8 bits of the type. */
#define DEF_KIND_MASK 0xff
#define DEF_INT 1
#define DEF_UINT 2
#define DEF_STRING 3
#define DEF_FLAG 4
#define DEF_MODE 5
#define DEF_LIST 6
#define DEF_LOGFAC 7
#define DEF_LOGPRI 8
#define DEF_TUPLE 9
#define DEF_FLOAT 16
/* Flags. */
#define DEF_BOOLEAN 0x100 /* may also be used negated and without a value */
#define DEF_PATH 0x200    /* a value must start with "/" */

/* Selectors of update_defaults. */
#define BIND_GENERIC 0x01
#define BIND_HOST 0x02
#define BIND_USER 0x04
#define BIND_RUNAS 0x08
#define BIND_CMND 0x10

/* Row numbers of the options; the table holds them in this order. */
enum def_row {
    I_SYSLOG,
    I_SYSLOG_GOODPRI,
    I_SYSLOG_BADPRI,
    I_LONG_OTP_PROMPT,
    I_IGNORE_DOT,
    I_MAIL_ALWAYS,
    I_MAIL_BADPASS,
    I_MAIL_NO_USER,
    I_MAIL_NO_HOST,
    I_MAIL_NO_PERMS,
    I_TTY_TICKETS,
    I_LECTURE,
    I_LECTURE_FILE,
    I_AUTHENTICATE,
    I_ROOT_KELO,
    I_LOG_HOST,
    I_LOG_YEAR,
    I_SHELL_NOARGS,
    I_SET_HOME,
    I_ALWAYS_SET_HOME,
    I_PATH_INFO,
    I_FQDN,
    I_INSULTS,
    I_REQUIRETTY,
    I_ENV_EDITOR,
    I_ROOTPW,
    I_RUNASPW,
    I_TARGETPW,
    I_USE_LOGINCLASS,
    I_SET_LOGNAME,
    I_STAY_SETUID,
    I_PRESERVE_GROUPS,
    I_LOGLINELEN,
    I_TIMESTAMP_TIMEOUT,
    I_PASSWD_TIMEOUT,
    I_PASSWD_TRIES,
    I_UMASK,
    I_LOGFILE,
    I_MAILERPATH,
    I_MAILERFLAGS,
    I_MAILTO,
    I_MAILFROM,
    I_MAILSUB,
    I_BADPASS_MESSAGE,
    I_TIMESTAMPDIR,
    I_TIMESTAMPOWNER,
    I_EXEMPT_GROUP,
    I_PASSPROMPT,
    I_PASSPROMPT_OVERRIDE,
    I_RUNAS_DEFAULT,
    I_SECURE_PATH,
    I_EDITOR,
    I_LISTPW,
    I_VERIFYPW,
    I_NOEXEC,
    I_NOEXEC_FILE,
    I_IGNORE_LOCAL_KELOERS,
    I_CLOSEFROM,
    I_CLOSEFROM_OVERRIDE,
    I_SETENV,
    I_ENV_RESET,
    I_ENV_CHECK,
    I_ENV_DELETE,
    I_ENV_KEEP,
    I_ROLE,
    I_TYPE,
    I_ENV_FILE,
    I_KELOERS_LOCALE,
    I_VISIBLEPW,
    I_PWFEEDBACK,
    I_FAST_GLOB,
    I_UMASK_OVERRIDE,
    I_LOG_INPUT,
    I_LOG_OUTPUT,
    I_COMPRESS_IO,
    I_USE_PTY,
    I_GROUP_PLUGIN,
    I_IOLOG_DIR,
    I_IOLOG_FILE,
    I_SET_UTMP,
    I_UTMP_RUNAS,
    I_REPLICA_MAX_AGE,
    I_LOG_FORMAT,
    I_LOG_STREAM,
    I_LOG_SOCKET,
    NUM_DEFAULTS /* the terminating row */
};
static_assert(I_UTMP_RUNAS == 80, "the rows keep the numbers of the design's table");

extern struct kelo_defs_types kelo_defs_table[NUM_DEFAULTS + 1];

#define def_flag(i) (kelo_defs_table[(i)].sd_un.flag)
#define def_ival(i) (kelo_defs_table[(i)].sd_un.ival)
#define def_fval(i) (kelo_defs_table[(i)].sd_un.fval)
#define def_mode(i) (kelo_defs_table[(i)].sd_un.mode)
#define def_str(i) (kelo_defs_table[(i)].sd_un.str)
#define def_list(i) (kelo_defs_table[(i)].sd_un.list)
#define def_tval(i) (kelo_defs_table[(i)].sd_un.tuple)

/* Syslog names and their numbers. */
struct strmap {
    const char *name;
    int num;
};

void init_defaults(void);
/* 1 if stored, 0 after a warning */
int set_default(const char *var, const char *val, int op);
/* 1 if every applied entry was stored */
int update_defaults(int what);
/*
 * Whether update_defaults(what) applies d to the request in kelo_user:
 * its kind is selected and its binding matches (the matchers run).
 */
struct defaults;
bool defaults_applies(const struct defaults *d, int what);
void list_options(void);
void dump_defaults(void);

const char *logfac2str(int n);
const char *logpri2str(int n);

/* Where list_options and dump_defaults print (CONV_INFO); the program sets it. */
extern kelo_printf_t kelo_printf;

#endif
