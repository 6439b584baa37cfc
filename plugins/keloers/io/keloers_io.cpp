/*
 * The entry points of keloers_io, the I/O plugin: records the sessions the policy plugin
 * asks for (see io_conf.h for what it is told) under the log directory, in
 * the layout keloreplay reads.
 *
 * Nothing here ends the process or lets an exception out (each entry runs
 * inside guarded(), plugins/keloers/plugin/guarded.h): a failure becomes a
 * refusal or a warning returned to the front end, reported once to the
 * caller and to syslog.
 */
#include <sys/resource.h>
#include <csignal>
#include <optional>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "common/gettext.h"
#include "common/kelo_config.h"
#include "common/kelo_util.h"
#include "include/kelo_plugin.h"
#include "plugins/keloers/io/io_conf.h"
#include "plugins/keloers/io/io_entry.h"
#include "plugins/keloers/io/io_fleet.h"
#include "plugins/keloers/io/io_session.h"
#include "plugins/keloers/plugin/guarded.h"

namespace
{
kelo_printf_t plugin_printf;
std::optional<io_conf> conf;
std::optional<io_session> session;
/* The session's copy for the fleet, when the policy asked for events. */
std::optional<io_fleet> fleet;
bool fleet_reported;
/* The soft file-size limit is the caller's: past it, writes must fail, not signal. */
bool fsize_limited;

/* Once the relay has the terminal in raw mode a newline no longer returns the carriage. */
const char *line_end()
{
    return isatty(STDERR_FILENO) ? "\r\n" : "\n";
}

void say(const std::string &text)
{
    const char *prog = conf ? conf->progname.c_str() : PACKAGE_NAME;
    if (plugin_printf != nullptr)
        plugin_printf(CONV_ERROR, "%s: %s%s", prog, text.c_str(), line_end());
    const char *user = conf ? conf->esc.user.c_str() : "";
    syslog(LOG_AUTH | LOG_ERR, "%s : %s", user, text.c_str());
}

/* SIGXFSZ ignored for one scope, so that a write past the limit fails with EFBIG. */
class fsize_guard
{
  public:
    fsize_guard()
    {
        if (!fsize_limited) return;
        struct sigaction sa {
        };
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        active_ = sigaction(SIGXFSZ, &sa, &old_) == 0;
    }
    ~fsize_guard()
    {
        if (active_) (void)sigaction(SIGXFSZ, &old_, nullptr);
    }
    fsize_guard(const fsize_guard &) = delete;
    fsize_guard &operator=(const fsize_guard &) = delete;

  private:
    bool active_ = false;
    struct sigaction old_ {
    };
};

/* What a chunk gets when it cannot be recorded: a refusal only when logging was required. */
int unrecorded()
{
    return conf && conf->required ? 0 : 1;
}

/* One chunk: 0 (refused, the front end ends the command) only when logging was required. */
int chunk(int index, const char *buf, unsigned int len)
{
    return guarded(
        unrecorded(),
        [&] {
            if (!session) return 1;
            if (session->failed()) return unrecorded();
            fsize_guard guard;
            if (session->log(index, buf, len)) {
                if (!fleet || !fleet->failed() || fleet_reported) return 1;
                fleet_reported = true;
                say((conf->required
                         ? _("unable to send the session's events, ending the command: ")
                         : _("unable to send the session's events, the rest is not sent: ")) +
                    fleet->error());
                return unrecorded();
            }
            say((conf->required ? _("unable to record the session, ending the command: ")
                                : _("unable to record the session, the rest is not logged: ")) +
                session->error());
            return unrecorded();
        },
        [](plugin_failure) { return unrecorded(); });
}

/* An open that failed part-way: nothing is recorded, and a required log refuses the command. */
int not_opened(plugin_failure why)
{
    session.reset();
    if (why != plugin_failure::fatal)
        say(why == plugin_failure::no_memory
                ? _("unable to record the session: out of memory")
                : _("unable to record the session: an internal error stopped the I/O plugin"));
    return conf && !conf->required ? 0 : -1;
}

} // namespace

int keloers_io_open(unsigned int version, kelo_conv_t, kelo_printf_t pprintf,
                    char *const settings[], char *const user_info[], char *const command_info[],
                    int argc, char *const argv[], char *const[]) noexcept
{
    plugin_printf = pprintf;
    return guarded(
        -1,
        [&] {
            /* Loaded without the policy plugin of this build, it binds the catalogue itself. */
            kelo_bind_textdomain("keloers", false);
            if ((version >> 16) != PLUGIN_API_VERSION_MAJOR) {
                say(_("incompatible plugin interface version"));
                return -1;
            }
            /* Opened for its version only. */
            if (command_info == nullptr) return 1;
            conf.emplace();
            io_conf_read(*conf, settings, user_info, command_info, argc, argv);
            if (!conf->log_input && !conf->log_output) return 0;

            struct rlimit rl;
            fsize_limited = getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY;
            fsize_guard guard;
            session.emplace();
            session->note_terminals();
            std::string why;
            if (session->open(*conf, why)) {
                io_fleet_conf fc = io_fleet_read(user_info, command_info);
                if (fc.socket.empty()) return 1;
                fleet.emplace(std::move(fc));
                if (fleet->start(*conf, *session, why)) {
                    session->set_tap(&*fleet);
                    return 1;
                }
                fleet.reset();
                if (!conf->required) {
                    say(_("unable to send the session's events, running the command without: ") +
                        why);
                    return 1;
                }
                session->discard();
                session.reset();
                say(_("unable to send the session's events: ") + why);
                return -1;
            }
            session.reset();
            if (conf->required) {
                say(_("unable to record the session: ") + why);
                return -1;
            }
            say(_("unable to record the session, running the command unlogged: ") + why);
            return 0;
        },
        not_opened);
}

void keloers_io_close(int exit_status, int error) noexcept
{
    if (!session) return;
    (void)guarded(
        0,
        [&] {
            fsize_guard guard;
            std::string why;
            bool sealed = false;
            if (!session->failed()) {
                sealed = session->close(why);
                if (!sealed) say(_("unable to seal the session log: ") + why);
            }
            session->set_tap(nullptr);
            if (fleet && !fleet->finish(*session, sealed, exit_status, error, why) &&
                !fleet_reported)
                say(_("unable to send the session's end: ") + why);
            return 0;
        },
        [](plugin_failure) { return 0; });
    session->discharge();
    fleet.reset();
    session.reset();
}

int keloers_io_show_version(int) noexcept
{
    return guarded(
        1,
        [] {
            if (plugin_printf != nullptr)
                plugin_printf(CONV_INFO, _("Kelo I/O plugin version %s\n"), PACKAGE_VERSION);
            return 1;
        },
        [](plugin_failure) { return 1; });
}

int keloers_io_log_ttyin(const char *buf, unsigned int len) noexcept
{
    return chunk(IOFD_TTYIN, buf, len);
}
int keloers_io_log_ttyout(const char *buf, unsigned int len) noexcept
{
    return chunk(IOFD_TTYOUT, buf, len);
}
int keloers_io_log_stdin(const char *buf, unsigned int len) noexcept
{
    return chunk(IOFD_STDIN, buf, len);
}
int keloers_io_log_stdout(const char *buf, unsigned int len) noexcept
{
    return chunk(IOFD_STDOUT, buf, len);
}
int keloers_io_log_stderr(const char *buf, unsigned int len) noexcept
{
    return chunk(IOFD_STDERR, buf, len);
}
