/*
 * The recording test I/O plugins. Each table below has its own name and
 * state; every call appends a record to the log named in the control file
 * (TEST_IO_CTL), chunks with their bytes in hex. Keys may be given for all
 * tables ("refuse=ttyout:3") or for one ("test_io_b.refuse=ttyout:3").
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "include/kelo_plugin.h"
#include "tests/plugins/testlib.h"

#ifndef TEST_IO_CTL
#error TEST_IO_CTL must name the control file
#endif

/* The order counts: these values index both stream_names and io_state.chunks, so a new stream
   needs the same position in both lists, and NSTREAMS must stay last because it sizes the arrays. */
enum stream { TTYIN, TTYOUT, STDIN, STDOUT, STDERR, NSTREAMS };
static const char *const stream_names[NSTREAMS] = {"ttyin", "ttyout", "stdin", "stdout", "stderr"};

/* What one table keeps between calls. The name goes into each record as "plugin" and is also the
   prefix of that table's own control keys. The tables fill this struct by position, so reordering
   the fields means changing those initializers too. */
struct io_state {
    const char *name;
    /* Only text for the records and the version line; the version number in the table is set
       separately. */
    const char *iface;
    unsigned long chunks[NSTREAMS];
    /* Set by do_open, and NULL until then, which do_show_version has to allow for. */
    kelo_printf_t plugin_printf;
};

/* Shared by all tables here, unlike io_state: one control file steers them together, and the key
   prefix tells them apart. */
static struct ctl ctl;
static bool ctl_loaded;
/* Points into the entries of ctl and is not a copy, so those entries must stay allocated as long
   as records are written. */
static const char *log_path;

/* Reads the control file at the first open of whichever table comes first; later opens reuse it,
   so edits made in between are not seen. Only do_open calls this. Before any open, ctl is empty
   and log_path is NULL, so the other entry points use their defaults and record nothing. */
static void load(void)
{
    if (!ctl_loaded) {
        ctl_load(&ctl, TEST_IO_CTL);
        log_path = ctl_get(&ctl, "log");
        ctl_loaded = true;
    }
}

/* Common body of the open entries. has_command_info separates interface 1.0, which has no such
   argument and gets no field, from a later interface that passed NULL, which is recorded as
   "command_info#!". */
static int do_open(struct io_state *st, unsigned int version, kelo_printf_t pprintf,
                   char *const settings[], char *const user_info[], char *const command_info[],
                   bool has_command_info, int argc, char *const argv[], char *const user_env[])
{
    struct rec r;
    load();
    st->plugin_printf = pprintf;
    rec_begin(&r, "open");
    rec_str(&r, "plugin", st->name);
    rec_str(&r, "iface", st->iface);
    rec_int(&r, "version", version);
    rec_vec(&r, "settings", settings);
    rec_vec(&r, "user_info", user_info);
    if (has_command_info) rec_vec(&r, "command_info", command_info);
    rec_int(&r, "argc", argc);
    /* Uses the given argc instead of looking for the NULL, so a mismatch between the two would
       show in the log. */
    rec_vecn(&r, "argv", argv, argc);
    rec_vec(&r, "user_env", user_env);
    /* "test_io_b.result.open=0" applies to that table alone, "result.open=0" to every table
       without its own key; with neither, the answer is 1. */
    int result = (int)ctl_long(&ctl, st->name, "result.open", 1);
    rec_int(&r, "result", result);
    rec_write(&r, log_path);
    return result;
}

static void do_close(struct io_state *st, int exit_status, int error)
{
    struct rec r;
    rec_begin(&r, "close");
    rec_str(&r, "plugin", st->name);
    rec_int(&r, "exit_status", exit_status);
    rec_int(&r, "error", error);
    rec_write(&r, log_path);
}

static int do_show_version(struct io_state *st, int verbose)
{
    struct rec r;
    rec_begin(&r, "show_version");
    rec_str(&r, "plugin", st->name);
    rec_int(&r, "verbose", verbose);
    rec_write(&r, log_path);
    /* NULL when show_version comes without an earlier open; the call is then still recorded, but
       nothing is printed. */
    if (st->plugin_printf != NULL) {
        char line[128];
        snprintf(line, sizeof(line), "%s: test I/O plugin, interface %s\n", st->name, st->iface);
        st->plugin_printf(CONV_INFO, "%s", line);
    }
    return (int)ctl_long(&ctl, st->name, "result.show_version", 1);
}

/* Whether key ("STREAM:N") names this, the Nth chunk (counted from 1) of STREAM. */
static bool chunk_named(struct io_state *st, const char *key, enum stream s)
{
    /* The table's own key hides the general one completely, and the last of several equal keys
       counts, so a key names at most one chunk per table. */
    const char *spec = ctl_get2(&ctl, st->name, key);
    size_t len = strlen(stream_names[s]);
    /* The colon test makes sure the whole stream name matched. With "ttyout:3" the number starts
       at spec + 7 and must equal the count. A missing number reads as 0 and matches nothing, since
       counting starts at 1. */
    return spec != NULL && strncmp(spec, stream_names[s], len) == 0 && spec[len] == ':' &&
           strtoul(spec + len + 1, NULL, 10) == st->chunks[s];
}

/*
 * Leaves the process no memory to allocate: no data segment beyond what it
 * has (the stack may still grow), and nothing free in the heap.
 */
static void starve(void)
{
    /* Stays 0 if the file cannot be opened or has no VmData line; the function then returns
       without touching any limit. */
    unsigned long data_kb = 0;
    char line[128];
    FILE *f = fopen("/proc/self/status", "r");
    if (f != NULL) {
        while (fgets(line, sizeof(line), f) != NULL && sscanf(line, "VmData: %lu", &data_kb) != 1) {
        }
        fclose(f);
    }
    if (data_kb == 0) return;
    /* The kernel reports VmData in kB and the limit is in bytes, hence the factor 1024. Both the
       soft and the hard limit are set to what is already in use, leaving no room to grow. */
    struct rlimit rl = {data_kb * 1024, data_kb * 1024};
    /* Without the limit the malloc loop below would go on eating memory from the system, so a
       failure has to end here. */
    if (setrlimit(RLIMIT_DATA, &rl) != 0) return;
    /* Uses up what the heap still has free, from 1 MiB down to 8 bytes. Each size is requested
       until it fails, then halved, so that ever smaller gaps are filled as well. The blocks are
       leaked on purpose: freeing them would undo the effect. */
    for (size_t size = (size_t)1 << 20; size >= 8; size /= 2) {
        while (malloc(size) != NULL) {
        }
    }
}

/* Common body of the log entries: counts the chunk, settles the answer, records both and only then
   starves the process if asked to. */
static int do_log(struct io_state *st, enum stream s, const char *buf, unsigned int len)
{
    struct rec r;
    char entry[32];
    /* Must come before chunk_named, which compares with the count including this chunk. Refused
       chunks are counted too. */
    st->chunks[s]++;
    /* "starve=STREAM:N": the Nth chunk is refused, and the host left without memory. */
    const bool starving = chunk_named(st, "starve", s);
    /* A named chunk is refused whatever "accept" says. With "refuse=ttyout:3" the third ttyout
       chunk gets 0 and the fourth is again answered by "accept", or by 1 if that is not set. */
    int result =
        chunk_named(st, "refuse", s) || starving ? 0 : (int)ctl_long(&ctl, st->name, "accept", 1);
    snprintf(entry, sizeof(entry), "log_%s", stream_names[s]);
    rec_begin(&r, entry);
    rec_str(&r, "plugin", st->name);
    rec_int(&r, "n", (long long)st->chunks[s]);
    rec_int(&r, "len", len);
    /* A chunk is raw bytes with a length and need not end in a null byte, so it cannot go through
       rec_str. */
    rec_hex(&r, "data", buf, len);
    rec_int(&r, "result", result);
    rec_write(&r, log_path);
    /* Last, because building a record allocates, and testlib aborts the process when an allocation
       fails. */
    if (starving) starve();
    return result;
}

/* One set of entry points per table, each bound to its own state. */
#define IO_FUNCS(NAME, IFACE)                                                                      \
    static struct io_state NAME##_state = {#NAME, IFACE, {0}, NULL};                               \
    static int NAME##_open(unsigned int version, kelo_conv_t conv, kelo_printf_t pprintf,          \
                           char *const settings[], char *const user_info[],                        \
                           char *const command_info[], int argc, char *const argv[],               \
                           char *const user_env[])                                                 \
    {                                                                                              \
        (void)conv;                                                                                \
        return do_open(&NAME##_state, version, pprintf, settings, user_info, command_info, true,   \
                       argc, argv, user_env);                                                      \
    }                                                                                              \
    static void NAME##_close(int exit_status, int error)                                           \
    {                                                                                              \
        do_close(&NAME##_state, exit_status, error);                                               \
    }                                                                                              \
    static int NAME##_show_version(int verbose)                                                    \
    {                                                                                              \
        return do_show_version(&NAME##_state, verbose);                                            \
    }                                                                                              \
    LOG_FUNCS(NAME)

/* STREAM is used only next to ##, so it is pasted as written even where stdio.h defines stdin,
   stdout and stderr as macros. The unused attribute is for tables that leave some of the functions
   out, like test_io_sparse. */
#define LOG_FUNC(NAME, STREAM, S)                                                                  \
    __attribute__((unused)) static int NAME##_log_##STREAM(const char *buf, unsigned int len)      \
    {                                                                                              \
        return do_log(&NAME##_state, S, buf, len);                                                 \
    }
/* Kept apart from IO_FUNCS so that the 1.0 table, whose open has other arguments, can use it too.
   NAME_state must be defined before this is expanded. */
#define LOG_FUNCS(NAME)                                                                            \
    LOG_FUNC(NAME, ttyin, TTYIN)                                                                   \
    LOG_FUNC(NAME, ttyout, TTYOUT)                                                                 \
    LOG_FUNC(NAME, stdin, STDIN)                                                                   \
    LOG_FUNC(NAME, stdout, STDOUT)                                                                 \
    LOG_FUNC(NAME, stderr, STDERR)

/* Filled by position, so the order here has to follow struct io_plugin. The functions must already
   exist through IO_FUNCS with the same NAME. */
#define IO_TABLE(NAME, VERSION)                                                                    \
    struct io_plugin NAME = {                                                                      \
        PLUGIN_TYPE_IO,      VERSION,          NAME##_open,       NAME##_close,                    \
        NAME##_show_version, NAME##_log_ttyin, NAME##_log_ttyout, NAME##_log_stdin,                \
        NAME##_log_stdout,   NAME##_log_stderr}

/* The name also becomes the key prefix. Keys are compared whole, so "test_io.refuse" does not
   affect test_io_b. */
IO_FUNCS(test_io, "1.1")
IO_TABLE(test_io, PLUGIN_API_VERSION);

/* A second, independent 1.1 plugin, to see the order and the dropping of chunks. */
IO_FUNCS(test_io_b, "1.1")
IO_TABLE(test_io_b, PLUGIN_API_VERSION);

/* A later minor version: must be called like 1.1. */
IO_FUNCS(test_io_1_5, "1.5")
IO_TABLE(test_io_1_5, PLUGIN_API_MKVERSION(1, 5));

/* Only log_ttyout and log_stdout: the missing entries must be skipped. */
IO_FUNCS(test_io_sparse, "1.1")
struct io_plugin test_io_sparse = {PLUGIN_TYPE_IO,
                                   PLUGIN_API_VERSION,
                                   test_io_sparse_open,
                                   test_io_sparse_close,
                                   test_io_sparse_show_version,
                                   NULL,
                                   test_io_sparse_log_ttyout,
                                   NULL,
                                   test_io_sparse_log_stdout,
                                   NULL};

/* Interface 1.0: open has no command_info. */
static struct io_state test_io_1_0_state = {"test_io_1_0", "1.0", {0}, NULL};
static int test_io_1_0_open(unsigned int version, kelo_conv_t conv, kelo_printf_t pprintf,
                            char *const settings[], char *const user_info[], int argc,
                            char *const argv[], char *const user_env[])
{
    (void)conv;
    /* NULL and false together keep the command_info field out of the record. */
    return do_open(&test_io_1_0_state, version, pprintf, settings, user_info, NULL, false, argc,
                   argv, user_env);
}
static void test_io_1_0_close(int exit_status, int error)
{
    do_close(&test_io_1_0_state, exit_status, error);
}
static int test_io_1_0_show_version(int verbose)
{
    return do_show_version(&test_io_1_0_state, verbose);
}
/* Works with the hand-written test_io_1_0_state above, because its name follows the NAME_state
   pattern the macro expects. */
LOG_FUNCS(test_io_1_0)
struct io_plugin_1_0 test_io_1_0 = {
    PLUGIN_TYPE_IO,           PLUGIN_API_VERSION_1_0, test_io_1_0_open,       test_io_1_0_close,
    test_io_1_0_show_version, test_io_1_0_log_ttyin,  test_io_1_0_log_ttyout, test_io_1_0_log_stdin,
    test_io_1_0_log_stdout,   test_io_1_0_log_stderr};
