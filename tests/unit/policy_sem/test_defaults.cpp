/*
 * The option table: every kind of store with its warnings, list operators
 * and their storage order, re-initialisation, application by binding and
 * the two printers.
 */
#include <gtest/gtest.h>

#include <pwd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/alloc.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/parse.h"
#include "tests/unit/policy_sem/policy_fixture.h"

using namespace policy_test;

namespace
{

// Compares names exactly, including case, and stops at the row whose name is null. The result is
// -1 for a name the table does not have.
int row_of(const char *name)
{
    for (int i = 0; kelo_defs_table[i].name != nullptr; i++)
        if (strcmp(kelo_defs_table[i].name, name) == 0) return i;
    return -1;
}

/* The stored value of a row, written the way the cases below state it. */
std::string value_of(const char *name)
{
    // The index is used as it comes, so the name must be one from the table.
    int i = row_of(name);
    const kelo_defs_types &d = kelo_defs_table[i];
    char buf[64];
    // The mask drops the modifier bits: lecture_file, whose type is DEF_STRING | DEF_BOOLEAN |
    // DEF_PATH, is handled as a plain string.
    switch (d.type & DEF_KIND_MASK) {
    case DEF_FLAG:
    case DEF_INT:
    case DEF_UINT:
    case DEF_LOGFAC:
    case DEF_LOGPRI:
        return std::to_string(d.sd_un.ival);
    case DEF_FLOAT:
        // %g drops trailing zeros, so the cases state 5 and 2.5 rather than 5.000000 and 2.500000.
        snprintf(buf, sizeof(buf), "%g", d.sd_un.fval);
        return buf;
    case DEF_MODE:
        // The literal 0 in front makes the text octal as a policy would write it: the mode 022
        // comes out as "022", not "22".
        snprintf(buf, sizeof(buf), "0%o", static_cast<unsigned>(d.sd_un.mode));
        return buf;
    case DEF_TUPLE:
        return std::to_string(static_cast<int>(d.sd_un.tuple));
    case DEF_STRING:
        // A null string is shown as "(unset)" so that it can be told from an empty one.
        return d.sd_un.str != nullptr ? d.sd_un.str : "(unset)";
    case DEF_LIST: {
        std::string out;
        // Walks from the head, so the text shows the order in which the list is stored.
        for (const list_member *m = d.sd_un.list; m != nullptr; m = m->next)
            out += (out.empty() ? "" : ",") + std::string(m->value);
        return out;
    }
    }
    return "?";
}

// Collects what capture_printf is given across calls; a test has to clear it before it starts a
// printer.
std::string printed;

// Declared apart from its definition because GCC takes no attribute after the parameters of a
// definition. The attribute lets the compiler check the arguments against the format, as it does
// for printf.
int capture_printf(int msg_type, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int capture_printf(int msg_type, const char *fmt, ...)
{
    EXPECT_EQ(msg_type, CONV_INFO);
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 1023 characters in one call would be cut in the buffer, while n still gives the
    // full length, as printf's result would.
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    printed += buf;
    return n;
}

class DefaultsTest : public ::testing::Test
{
  protected:
    // The option table is global to the process, so it is put back to its defaults before each
    // test whatever the one before it stored.
    void SetUp() override { init_defaults(); }
};

// One call of set_default and what must come of it. The operator is 1 for a plain setting, 0 for a
// negated one, and the character '+' or '-' for adding and removing.
struct store_case {
    const char *var;
    const char *val;
    int op;
    int result;
    const char *warning; /* exact warning text after "progname: ", or "" */
    const char *stored;  /* value_of(var) afterwards */
};

// A refused value must leave the default in place, so the failing rows state the default as
// stored: passwd_tries stays 3 after "99999999999", which is neither cut down nor wrapped.
// Negation is accepted by some options and refused by others; where accepted it stores the
// option's own off value, such as 0 for loglinelen but 0777 for umask. The syslog numbers are the
// platform's facility codes: auth is 4 << 3 = 32, and local3 is 19 << 3 = 152.
const store_case store_cases[] = {
    {"passwd_tries", "-1", 1, 0, "value `-1' is invalid for option `passwd_tries'", "3"},
    {"passwd_tries", "5", 1, 1, "", "5"},
    {"passwd_tries", nullptr, 0, 0, "no value specified for `passwd_tries'", "3"},
    {"passwd_tries", "", 1, 0, "value `' is invalid for option `passwd_tries'", "3"},
    {"passwd_tries", "99999999999", 1, 0,
     "value `99999999999' is invalid for option `passwd_tries'", "3"},
    {"passwd_tries", "4x", 1, 0, "value `4x' is invalid for option `passwd_tries'", "3"},
    {"closefrom", "-1", 1, 1, "", "-1"},
    {"closefrom", "99999999999", 1, 0, "value `99999999999' is invalid for option `closefrom'",
     "3"},
    {"closefrom", "-99999999999", 1, 0, "value `-99999999999' is invalid for option `closefrom'",
     "3"},
    {"closefrom", nullptr, 0, 0, "no value specified for `closefrom'", "3"},
    {"loglinelen", nullptr, 0, 1, "", "0"},
    {"loglinelen", nullptr, 1, 0, "no value specified for `loglinelen'", "80"},
    {"umask", "0777", 1, 1, "", "0777"},
    {"umask", "077", 1, 1, "", "077"},
    {"umask", "0778", 1, 0, "value `0778' is invalid for option `umask'", "022"},
    {"umask", "1000", 1, 0, "value `1000' is invalid for option `umask'", "022"},
    {"umask", "-1", 1, 0, "value `-1' is invalid for option `umask'", "022"},
    {"umask", nullptr, 0, 1, "", "0777"},
    {"timestamp_timeout", "2.5", 1, 1, "", "2.5"},
    {"timestamp_timeout", "2.5min", 1, 0,
     "value `2.5min' is invalid for option `timestamp_timeout'", "5"},
    {"timestamp_timeout", nullptr, 0, 1, "", "0"},
    {"editor", "vi", 1, 0, "values for `editor' must start with a '/'", "/usr/bin/vi"},
    {"editor", "/bin/ed", 1, 1, "", "/bin/ed"},
    {"editor", nullptr, 0, 0, "no value specified for `editor'", "/usr/bin/vi"},
    {"logfile", nullptr, 0, 1, "", "(unset)"},
    {"logfile", nullptr, 1, 0, "no value specified for `logfile'", "(unset)"},
    {"lecture_file", "lecture.txt", 1, 0, "values for `lecture_file' must start with a '/'",
     "(unset)"},
    {"mailto", nullptr, 0, 1, "", "(unset)"},
    /* log_format's values are log_text (5), log_json (6) and log_both (7) */
    {"log_format", "json", 1, 1, "", "6"},
    {"log_format", "both", 1, 1, "", "7"},
    {"log_format", "JSON", 1, 0, "value `JSON' is invalid for option `log_format'", "5"},
    {"log_format", nullptr, 1, 0, "no value specified for `log_format'", "5"},
    {"log_format", nullptr, 0, 0, "no value specified for `log_format'", "5"},
    {"log_stream", nullptr, 1, 1, "", "1"},
    {"log_stream", "yes", 1, 0, "option `log_stream' does not take a value", "0"},
    {"log_socket", "events.sock", 1, 0, "values for `log_socket' must start with a '/'",
     "/run/kelo/events.sock"},
    {"log_socket", "/run/rsyslog/kelo.sock", 1, 1, "", "/run/rsyslog/kelo.sock"},
    {"mailsub", nullptr, 0, 0, "no value specified for `mailsub'",
     "*** SECURITY information for %h ***"},
    {"runas_default", "operator", '+', 1, "", "operator"},
    {"runas_default", "operator", '-', 1, "", "operator"},
    {"requiretty", "yes", 1, 0, "option `requiretty' does not take a value", "0"},
    {"requiretty", nullptr, 1, 1, "", "1"},
    {"authenticate", nullptr, 0, 1, "", "0"},
    {"syslog", nullptr, 0, 1, "", "0"},
    {"syslog", nullptr, 1, 0, "no value specified for `syslog'", "32"},
    {"syslog", "AUTH", 1, 0, "value `AUTH' is invalid for option `syslog'", "32"},
    {"syslog", "local3", 1, 1, "", "152"},
    {"syslog_goodpri", nullptr, 0, 0, "no value specified for `syslog_goodpri'", "5"},
    {"syslog_goodpri", "debug", 1, 1, "", "7"},
    {"syslog_badpri", "loud", 1, 0, "value `loud' is invalid for option `syslog_badpri'", "1"},
    {"lecture", nullptr, 1, 1, "", "1"},
    {"lecture", nullptr, 0, 1, "", "0"},
    {"lecture", "always", 1, 1, "", "2"},
    {"lecture", "sometimes", 1, 0, "value `sometimes' is invalid for option `lecture'", "1"},
    {"listpw", "all", 1, 1, "", "4"},
    {"verifypw", "any", 1, 1, "", "3"},
    {"verifypw", "once", 1, 0, "value `once' is invalid for option `verifypw'", "4"},
    {"env_keep", nullptr, 1, 0, "no value specified for `env_keep'", ""},
    {"no_such_option", "1", 1, 0, "unknown defaults entry `no_such_option'", nullptr},
    {"Requiretty", nullptr, 1, 0, "unknown defaults entry `Requiretty'", nullptr},
};

TEST_F(DefaultsTest, StoresAndWarnings)
{
    for (const store_case &c : store_cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + (c.val ? c.val : "(none)") + " op " +
                     std::to_string(c.op));
        // Reset for each row, so the rows do not depend on their order and a refused value can be
        // checked against the default.
        init_defaults();
        // Captures around the one call alone, so that an expected empty text really means
        // set_default wrote nothing.
        testing::internal::CaptureStderr();
        int rc = set_default(c.var, c.val, c.op);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.result);
        if (*c.warning == '\0') {
            EXPECT_EQ(err, "");
        } else {
            // The program's name depends on how the test binary is called, so the text up to the
            // first ": " is skipped and the rest is compared in full, with its newline. A warning
            // that lacks the prefix stops the test here.
            size_t sep = err.find(": ");
            ASSERT_NE(sep, std::string::npos) << err;
            EXPECT_EQ(err.substr(sep + 2), std::string(c.warning) + "\n");
        }
        // The rows for unknown options give no stored value, because there is no table row that
        // value_of could read.
        if (c.stored != nullptr) {
            EXPECT_EQ(value_of(c.var), c.stored);
        }
    }
}

// The steps run on one list without a reset between them, so each row starts from what the row
// above left, and a new row in the middle changes the expectations below it.
TEST_F(DefaultsTest, ListOperatorsKeepNewestFirst)
{
    // New words go to the front and known ones stay where they are. "A B" gives B,A; adding "B C"
    // finds B present and puts C in front, giving C,B,A; removing B leaves C,A. Removing Z, which
    // is not there, still succeeds. A plain setting drops the old words first, so "Q" replaces
    // Y,X, while a negated one without a value empties the list.
    struct step {
        const char *val;
        int op;
        const char *after;
    } steps[] = {
        {"A B", 1, "B,A"},
        {"B C", '+', "C,B,A"},
        {"B", '-', "C,A"},
        {"Z", '-', "C,A"},
        {nullptr, 0, ""},
        {" \tX  Y\t ", '+', "Y,X"},
        {"Q", 1, "Q"},
        {"Q Q R", '+', "R,Q"},
        {"Q R", '-', ""},
        /* Filling an empty list: a repeated word is kept once, where it first came. */
        {"D E D F E", '+', "F,E,D"},
        {"G G", 1, "G"},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(std::string(s.val ? s.val : "(none)") + " op " + std::to_string(s.op));
        EXPECT_EQ(set_default("env_keep", s.val, s.op), 1);
        EXPECT_EQ(value_of("env_keep"), s.after);
    }
}

TEST_F(DefaultsTest, SecondInitRestoresEveryDefault)
{
    std::vector<std::string> fresh;
    // The snapshot holds text, not pointers into the table, so it stays valid when the reset
    // replaces strings and lists.
    for (int i = 0; kelo_defs_table[i].name != nullptr; i++)
        fresh.push_back(value_of(kelo_defs_table[i].name));
    // A new option changes this number and also the newline count that the test of list_options
    // expects.
    ASSERT_EQ(fresh.size(), 85u); /* the 81 of the table, replica_max_age and the three of events */

    // Covers different kinds of storage: lists, strings with and without a default, a mode, a flag
    // turned on and one turned off, a log facility and a float. Each call must succeed, or the
    // reset would have nothing to undo.
    ASSERT_EQ(set_default("env_keep", "HOME PATH", 1), 1);
    ASSERT_EQ(set_default("env_delete", "IFS", '+'), 1);
    ASSERT_EQ(set_default("editor", "/bin/ed", 1), 1);
    ASSERT_EQ(set_default("logfile", "/var/log/kelo", 1), 1);
    ASSERT_EQ(set_default("mailsub", "hello", 1), 1);
    ASSERT_EQ(set_default("umask", "077", 1), 1);
    ASSERT_EQ(set_default("fast_glob", nullptr, 1), 1);
    ASSERT_EQ(set_default("env_reset", nullptr, 0), 1);
    ASSERT_EQ(set_default("syslog", nullptr, 0), 1);
    ASSERT_EQ(set_default("timestamp_timeout", "0.5", 1), 1);

    init_defaults();
    for (int i = 0; kelo_defs_table[i].name != nullptr; i++)
        EXPECT_EQ(value_of(kelo_defs_table[i].name), fresh[static_cast<size_t>(i)])
            << kelo_defs_table[i].name;
    // Read by row number as well: after the reset the empty list is a null pointer, and so is the
    // string that has no default.
    EXPECT_EQ(def_list(I_ENV_KEEP), nullptr);
    EXPECT_EQ(def_str(I_LOGFILE), nullptr);
}

TEST_F(DefaultsTest, EveryChangeOfAListIsUndoneByTheNextReset)
{
    /* Resets with nothing changed in between keep the lists; any change is undone. */
    init_defaults();
    // SetUp has already reset the table once, so these are resets with no change between them.
    init_defaults();
    EXPECT_EQ(value_of("env_keep"), "");
    // After the reset the list is empty, so "A" is added to nothing, "B" is set, and "C" is
    // removed from a list that no longer has it. The last one changes no word, yet it must succeed
    // and leave the list empty after the resets that follow.
    const std::pair<const char *, int> changes[] = {{"A", '+'}, {"B", 1}, {"C", '-'}};
    for (const auto &[val, op] : changes) {
        SCOPED_TRACE(val);
        // Fills the list and resets it first, so that the change under test meets a list that has
        // been in use before.
        ASSERT_EQ(set_default("env_keep", "C", 1), 1);
        init_defaults();
        ASSERT_EQ(set_default("env_keep", val, op), 1);
        init_defaults();
        EXPECT_EQ(value_of("env_keep"), "");
        // A second reset with nothing changed since the first must not bring back any word.
        init_defaults();
        EXPECT_EQ(value_of("env_keep"), "");
    }
}

TEST_F(DefaultsTest, TableShapeAndFixedRows)
{
    // The terminating row sits at index NUM_DEFAULTS, so the constant has to grow with the table;
    // the loops over the table rely on that null name to stop.
    EXPECT_EQ(kelo_defs_table[NUM_DEFAULTS].name, nullptr);
    /* The rows other units read by number. */
    EXPECT_STREQ(kelo_defs_table[I_SYSLOG].name, "syslog");
    EXPECT_STREQ(kelo_defs_table[I_EDITOR].name, "editor");
    EXPECT_STREQ(kelo_defs_table[I_ENV_EDITOR].name, "env_editor");
    EXPECT_STREQ(kelo_defs_table[I_FAST_GLOB].name, "fast_glob");
    EXPECT_STREQ(kelo_defs_table[I_RUNAS_DEFAULT].name, "runas_default");
    EXPECT_STREQ(kelo_defs_table[I_GROUP_PLUGIN].name, "group_plugin");
    EXPECT_STREQ(kelo_defs_table[I_UTMP_RUNAS].name, "utmp_runas");
    EXPECT_STREQ(kelo_defs_table[I_LOG_FORMAT].name, "log_format");
    EXPECT_STREQ(kelo_defs_table[I_LOG_STREAM].name, "log_stream");
    EXPECT_STREQ(kelo_defs_table[I_LOG_SOCKET].name, "log_socket");
    // Compares the whole type and not just its kind, so losing or gaining a modifier bit fails
    // here.
    EXPECT_EQ(kelo_defs_table[I_LECTURE_FILE].type, DEF_STRING | DEF_BOOLEAN | DEF_PATH);
    EXPECT_EQ(kelo_defs_table[I_TIMESTAMP_TIMEOUT].type, DEF_FLOAT | DEF_BOOLEAN);
}

/* A Defaults line's entries, all sharing one binding, as the grammar makes them. */
void add_line(int type, std::initializer_list<elem> binding,
              std::initializer_list<std::vector<const char *>> settings)
{
    // Each setting is a triple of name, value and operator sign. The first entry made stands for
    // the whole list, and the later ones are appended to it in the order written.
    struct defaults *defs = nullptr;
    for (const auto &s : settings) {
        // Turns the sign into the operator set_default takes: "!" becomes 0, "+" and "-" stay as
        // characters, and anything else, here "=", becomes 1.
        int op = s[2][0] == '!' ? 0 : s[2][0] == '+' ? '+' : s[2][0] == '-' ? '-' : 1;
        struct defaults *d = new_default(estrdup(s[0]), estrdup(s[1]), op);
        if (defs == nullptr)
            defs = d;
        else
            list_append(defs, d);
    }
    // One chain is built for the whole line, however many settings it has; a line without a
    // binding passes a null pointer.
    add_defaults(type, binding.size() ? chain(binding) : nullptr, defs);
}

// Builds a small policy in memory for the user alice on host web1 and applies it with chosen kinds
// of binding, then once more with the generic lines alone.
TEST_F(DefaultsTest, UpdateAppliesSelectedBindingsInFileOrder)
{
    passwd me{};
    me.pw_name = const_cast<char *>("alice");
    me.pw_uid = 4321;
    // kelo_user is a global that now points at a local variable, so it has to be cleared before
    // the test returns.
    kelo_user.pw = &me;
    kelo_user.name = me.pw_name;
    kelo_user.host = const_cast<char *>("web1.example.com");
    kelo_user.shost = const_cast<char *>("web1");

    add_line(DEFAULTS, {}, {{"passwd_tries", "4", "="}, {"env_keep", "A", "="}});
    // web1 is the short host name set above, so this line applies, while the db* line below does
    // not and umask keeps 022.
    add_line(DEFAULTS_HOST, {word("web1")}, {{"loglinelen", "100", "="}});
    add_line(DEFAULTS_HOST, {word("db*")}, {{"umask", "077", "="}});
    // The second name matches, so both settings of the line take effect: lecture becomes 0, and B
    // goes in front of the A from the first line, giving B,A.
    add_line(DEFAULTS_USER, {word("bob"), word("alice")},
             {{"lecture", nullptr, "!"}, {"env_keep", "B", "+"}});
    // ALL takes in alice, but the negated entry after it takes her out again, so insults stays 0.
    add_line(DEFAULTS_USER, {every(), word("alice", true)}, {{"insults", nullptr, "="}});
    // These two bindings would match anything, yet the call below does not ask for their kinds, so
    // targetpw and noexec must stay 0.
    add_line(DEFAULTS_RUNAS, {every()}, {{"targetpw", nullptr, "="}});
    add_line(DEFAULTS_CMND, {every()}, {{"noexec", nullptr, "="}});
    // The unknown option stands between two good ones, to show that the entry after it is still
    // applied.
    add_line(DEFAULTS, {},
             {{"passwd_tries", "6", "="}, {"bogus", nullptr, "="}, {"mailto", "ops", "="}});

    testing::internal::CaptureStderr();
    // The result is 0 because one entry failed, although the other selected entries were stored.
    EXPECT_EQ(update_defaults(BIND_GENERIC | BIND_HOST | BIND_USER), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("unknown defaults entry `bogus'"), std::string::npos) << err;

    EXPECT_EQ(value_of("passwd_tries"), "6"); /* later line wins */
    EXPECT_EQ(value_of("mailto"), "ops");     /* a failing entry does not stop the walk */
    EXPECT_EQ(value_of("loglinelen"), "100");
    EXPECT_EQ(value_of("umask"), "022");
    EXPECT_EQ(value_of("lecture"), "0");
    EXPECT_EQ(value_of("env_keep"), "B,A");
    EXPECT_EQ(value_of("insults"), "0");
    EXPECT_EQ(value_of("targetpw"), "0");
    EXPECT_EQ(value_of("noexec"), "0");

    // From fresh defaults with generic lines alone, the host and user lines leave no trace:
    // loglinelen is back at 80 and lecture at 1. The unknown option fails here too, hence the
    // result 0 and the captured warning that is thrown away.
    init_defaults();
    testing::internal::CaptureStderr();
    EXPECT_EQ(update_defaults(BIND_GENERIC), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(value_of("loglinelen"), "80");
    EXPECT_EQ(value_of("lecture"), "1");

    // The lines were added to the global parse tree; left there, they would still be in it for
    // later tests.
    free_parse_tree();
    kelo_user = {};
}

// The table's descriptions also serve dump_defaults, which prints a value after the last colon.
// The list of options must end before that: the dump shows "Umask to use or 0777 to use user's:
// 022", the list only the part up to the apostrophe and s.
TEST_F(DefaultsTest, ListOptionsCutsDescriptionsAtTheLastColon)
{
    // The printers write through this global function pointer. It is put back before the checks,
    // so that later output does not end up in the captured text.
    kelo_printf_t saved = kelo_printf;
    kelo_printf = capture_printf;
    printed.clear();
    list_options();
    kelo_printf = saved;

    // rfind with position 0 can match at the start alone, so the heading must be the very first
    // text.
    EXPECT_EQ(printed.rfind("Available options in a keloers ``Defaults'' line:\n\n", 0), 0u);
    // The newline at both ends makes these whole lines. It works for the first option too, since
    // the heading ends in an empty line.
    for (const char *line :
         {"\nsyslog: Syslog facility if syslog is being used for logging\n",
          "\nfqdn: Require fully-qualified hostnames in the keloers file\n",
          "\nenv_keep: Environment variables to preserve\n",
          "\numask: Umask to use or 0777 to use user's\n",
          "\ngroup_plugin: Plugin for non-Unix group support\n",
          "\npassprompt_override: If set, passprompt will override system prompt in all cases.\n",
          "\ntimestamp_timeout: Authentication timestamp timeout\n"})
        EXPECT_NE(printed.find(line), std::string::npos) << line;
    // Two newlines come from the heading and one from each of the 85 options, 87 in all, so a
    // missing, doubled or split line is noticed.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2 + 85);
}

TEST_F(DefaultsTest, DumpPrintsCurrentValues)
{
    // Two steps, so that the printed list shows the storage order: B,A first, then C in front,
    // which the dump must print as C, B, A.
    ASSERT_EQ(set_default("env_keep", "A B", 1), 1);
    ASSERT_EQ(set_default("env_keep", "C", '+'), 1);
    ASSERT_EQ(set_default("logfile", "/var/log/kelo.log", 1), 1);
    kelo_printf_t saved = kelo_printf;
    kelo_printf = capture_printf;
    printed.clear();
    dump_defaults();
    kelo_printf = saved;

    // Different kinds print differently: a flag that is on shows its description alone, a float
    // has one decimal and its unit, and a list puts its words on lines of their own after a tab.
    for (const char *line :
         {"Syslog facility if syslog is being used for logging: auth\n",
          "Syslog priority to use when user authenticates successfully: notice\n",
          "Send mail if the user is not in keloers\n",
          "Lecture user the first time they run kelo\n",
          "Length at which to wrap log file lines (0 for no wrap): 80\n",
          "Authentication timestamp timeout: 5.0 minutes\n",
          "Umask to use or 0777 to use user's: 022\n", "Path to log file: /var/log/kelo.log\n",
          "When to require a password for 'list' pseudocommand: any\n",
          "When to require a password for 'verify' pseudocommand: all\n",
          "File descriptors >= 3 will be closed before executing a command\n",
          "Environment variables to preserve:\n\tC\n\tB\n\tA\n"})
        EXPECT_NE(printed.find(line), std::string::npos) << line;
    /* Off flags, unset strings and empty lists are left out. */
    for (const char *absent :
         {"Ignore '.' in $PATH", "Address to send mail from", "Environment variables to remove"})
        EXPECT_EQ(printed.find(absent), std::string::npos) << absent;

    // Changes values so that they have no name to print: syslog turned off, and tuples at a number
    // outside their named values.
    ASSERT_EQ(set_default("syslog", nullptr, 0), 1);
    ASSERT_EQ(set_default("lecture", nullptr, 0), 1);
    ASSERT_EQ(set_default("listpw", nullptr, 1), 1); /* 1 has no name for listpw */
    kelo_printf = capture_printf;
    // Emptied again, or the lines of the first dump would defeat the checks for absent text.
    printed.clear();
    dump_defaults();
    kelo_printf = saved;
    EXPECT_EQ(printed.find("Syslog facility"), std::string::npos);
    /* A tuple always ends its line, named value or not. */
    EXPECT_NE(printed.find("\nLecture user the first time they run kelo\n"), std::string::npos);
    // With no name for its value, listpw prints nothing but its newline. That leaves the empty
    // line which the next check expects right before the verifypw line.
    EXPECT_EQ(printed.find("'list' pseudocommand"), std::string::npos);
    EXPECT_NE(printed.find("\n\nWhen to require a password for 'verify'"), std::string::npos);
}

} // namespace
