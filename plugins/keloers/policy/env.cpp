/*
 * The command's environment, built from the caller's as the policy says.
 *
 * Security invariants:
 *  - with "env_reset" (the default) nothing of the caller's reaches the
 *    command but TERM, PATH, what "env_keep" names and what passes
 *    "env_check"; HOME, SHELL, LOGNAME, USER, USERNAME and MAIL are the
 *    target's, unless "env_keep" names one of them, which is the
 *    administrator's choice. Without "env_reset", everything but what
 *    "env_delete" names, which init_envtables fills with every variable
 *    known to change how programs load or run;
 *  - a value in "env_check" holding "/" or "%" is dropped in both modes;
 *    a variable whose name is not letters, digits and "_" (exported shell
 *    functions among them) and a value starting with "()" are dropped
 *    unless "env_keep" names them;
 *  - the values the policy sets itself (PATH under "secure_path", HOME,
 *    SHELL, LOGNAME, USER, USERNAME, MAIL) are set after the caller's
 *    environment is taken, so neither -E nor "env_keep" replaces them;
 *  - VAR=value from the command line is accepted without SETENV only for a
 *    variable the caller's environment could have passed and the policy
 *    does not set; with SETENV it may replace what the policy sets, but it
 *    is held to the rules of -E ("env_delete", "env_check", names, "()");
 *    PATH under "secure_path" is never the caller's;
 *  - the PAM session's variables join only where nothing is set yet and
 *    under the rules of the caller's environment (env_admits).
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <paths.h>
#include <pwd.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/fileops.h"
#include "common/gettext.h"
#include "common/trust.h"
#include "common/unique_fd.h"
#include "compat/compat.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/hooks.h"
#include "plugins/keloers/policy/policy.h"
#include "plugins/keloers/trust/trust_text.h"

namespace
{

/*
 * Variables that change how programs load, link, find their code or run
 * commands of their own: the dynamic loader and the C library, shells,
 * the interpreters, runtimes and tools Debian ships that read code,
 * plug-ins, drivers or options from the environment, the commands programs
 * run for their user (pagers, editors, remote shells), the directories
 * programs read their configuration from (which holds such commands), and
 * the sanitizer and profiling options that name files to write. A trailing
 * "*" stands for any ending.
 */
const char initial_env_delete[] =
    /* the dynamic loader and the C library */
    "LD_* GCONV_PATH GETCONF_DIR GLIBC_TUNABLES GMON_OUT_PREFIX HOSTALIASES LOCALDOMAIN LOCPATH "
    "MALLOC_* MEMUSAGE_* NIS_PATH NLSPATH RESOLV_* RES_OPTIONS TMPDIR TMP TEMP TZDIR "
    /* shells */
    "IFS CDPATH ENV BASH_* BASHOPTS SHELLOPTS PS0 PS1 PS2 PS4 PROMPT_COMMAND GLOBIGNORE "
    "EXECIGNORE FPATH ZDOTDIR MODULE_PATH HISTFILE INPUTRC MAILPATH FCEDIT TEXTDOMAIN "
    "TEXTDOMAINDIR "
    /* interpreters, runtimes and their package managers */
    "PERL* PYTHON* RUBY* GEM_HOME GEM_PATH BUNDLE_* NODE_OPTIONS NODE_PATH "
    "NODE_REPL_EXTERNAL_MODULE NPM_CONFIG_* npm_config_* LUA_* TCLLIBPATH TCL_LIBRARY TK_LIBRARY "
    "PHPRC PHP_INI_SCAN_DIR JAVA_TOOL_OPTIONS _JAVA_OPTIONS JDK_JAVA_OPTIONS JAVA_OPTS JAVA_HOME "
    "JDK_HOME CLASSPATH MAVEN_OPTS GRADLE_OPTS ANT_OPTS DOTNET_* COMPlus_* CORECLR_* COR_* "
    "GUILE_* AWKPATH AWKLIBPATH EMACS* ERL_* R_* JULIA_* OCAMLPATH CAML_LD_LIBRARY_PATH "
    "GHC_PACKAGE_PATH GHC_ENVIRONMENT SBCL_HOME GOENV GOFLAGS GOPATH GOPROXY GOROOT GOTOOLCHAIN "
    "CARGO_* RUSTC* RUSTDOC* RUSTFLAGS RUSTUP_* PIP_* "
    /* compilers and build tools */
    "CC CXX CPP LD AR AS CFLAGS CXXFLAGS CPPFLAGS LDFLAGS MAKEFILES MAKEFLAGS MFLAGS GNUMAKEFLAGS "
    "GCC_EXEC_PREFIX COMPILER_PATH LIBRARY_PATH CPATH C_INCLUDE_PATH CPLUS_INCLUDE_PATH "
    "PKG_CONFIG_* CMAKE_* CCACHE_* DISTCC_* VALGRIND_LIB "
    /* sanitizers and profiling, which write files where they are told */
    "ASAN_* LSAN_* MSAN_* TSAN_* UBSAN_* HWASAN_* LLVM_PROFILE_FILE LLVM_SYMBOLIZER_PATH "
    "GCOV_PREFIX GCOV_PREFIX_STRIP "
    /* commands run for the user: pagers, editors, browsers, remote shells, askpass */
    "PAGER MANPAGER MANOPT MANROFFOPT GROFF_* LESS LESSOPEN LESSCLOSE LESSKEY LESSKEYIN "
    "LESSKEY_SYSTEM MORE SYSTEMD_* EDITOR VISUAL BROWSER PSQL_PAGER PSQL_EDITOR SSH_ASKPASS "
    "SSH_ASKPASS_REQUIRE KELO_ASKPASS RSYNC_RSH RSYNC_CONNECT_PROG CVS_RSH CVS_SERVER SVN_* "
    "HGRCPATH HGEDITOR TAR_OPTIONS "
    /* where programs take their configuration (and the commands in it) from */
    "XDG_* GNUPGHOME WGETRC SYSTEM_WGETRC CURL_HOME APT_CONFIG DPKG_ADMINDIR DPKG_ROOT "
    "DEBCONF_SYSTEMRC SCREENRC SYSSCREENRC SCREENDIR TMUX TMUX_TMPDIR TEXMF* shell_escape "
    "shell_escape_commands openout_any "
    /* libraries: Kerberos, LDAP, TLS, terminal descriptions, editors' start-up */
    "KRB5* LDAPCONF LDAPRC LDAPNOINIT OPENSSL_CONF OPENSSL_ENGINES OPENSSL_MODULES SSLKEYLOGFILE "
    "TERMINFO TERMINFO_DIRS TERMPATH TERMCAP VIMINIT EXINIT GVIMINIT MYVIMRC MYGVIMRC VIMRUNTIME "
    "GIT_* SASL_PATH SASL_CONF_PATH DBUS_* "
    /* plug-ins, modules and drivers of the desktop, graphics and sound libraries */
    "GTK_* GTK2_* GTK3_* GIO_* GSETTINGS_* GDK_PIXBUF_* QT_* QML_* QML2_* GST_* LIBGL_* MESA_* "
    "__EGL_* __GLX_* EGL_* GBM_* VK_* LIBVA_* VDPAU_* OCL_ICD_* OPENCL_VENDOR_PATH SDL_* "
    "ALSA_CONFIG_PATH ALSA_CONFIG_DIR ALSA_PLUGIN_DIR PIPEWIRE_* SPA_* PULSE_* LADSPA_PATH "
    "LV2_PATH "
    "DSSI_PATH JACK_DRIVER_DIR MAGICK_* GEGL_PATH BABL_PATH SANE_CONFIG_DIR PX_MODULE_PATH "
    "CAMLIBS IOLIBS CUPS_SERVERBIN CUPS_SERVERROOT XLOCALEDIR XENVIRONMENT XFILESEARCHPATH "
    "XUSERFILESEARCHPATH XAPPLRESDIR";

/* Variables kept only while their values hold no "/" and no "%". */
const char initial_env_check[] = "COLORTERM LANG LANGUAGE LC_* LINGUAS TERM TZ";

/*
 * What "env_reset" takes from the caller besides "env_keep" and "env_check".
 * HOME, SHELL and the names are the target's then (policy_values): a root
 * command that reads $HOME (a shell, an editor, git) would otherwise take
 * the caller's configuration, and with it the caller's commands.
 */
const char *const reset_keep[] = {"TERM", "PATH"};

bool in_list(int row, std::string_view name)
{
    for (const struct list_member *m = def_list(row); m != nullptr; m = m->next) {
        std::string_view word = m->value;
        if (!word.empty() && word.back() == '*') {
            if (name.substr(0, word.size() - 1) == word.substr(0, word.size() - 1)) return true;
        } else if (name == word) {
            return true;
        }
    }
    return false;
}

/* Named in "env_keep" word for word: a pattern that happens to match is no such choice. */
bool kept_by_name(std::string_view name)
{
    for (const struct list_member *m = def_list(I_ENV_KEEP); m != nullptr; m = m->next)
        if (name == m->value) return true;
    return false;
}

bool valid_name(std::string_view name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    return true;
}

bool passes_check(std::string_view name, std::string_view value)
{
    return !in_list(I_ENV_CHECK, name) || value.find_first_of("/%") == std::string_view::npos;
}

/* Whether the caller's variable may reach the command on its own. */
bool keep_callers(std::string_view name, std::string_view value, bool reset)
{
    bool kept = in_list(I_ENV_KEEP, name);
    if (!kept && (!valid_name(name) || value.substr(0, 2) == "()")) return false;
    if (!passes_check(name, value)) return false;
    if (!reset) return kept || !in_list(I_ENV_DELETE, name);
    if (kept || in_list(I_ENV_CHECK, name)) return true;
    for (const char *k : reset_keep)
        if (name == k) return true;
    return false;
}

/* The mode of the last environment built: variables of the PAM session obey it too. */
bool last_reset = true;

/* The environment under construction: order of first setting, one entry per name. */
class environment
{
  public:
    void set(std::string_view name, std::string_view value, bool overwrite = true)
    {
        auto it = index_.find(std::string(name));
        if (it != index_.end()) {
            if (overwrite) entries_[it->second] = std::string(name) + "=" + std::string(value);
            return;
        }
        index_.emplace(std::string(name), entries_.size());
        entries_.push_back(std::string(name) + "=" + std::string(value));
    }
    std::vector<std::string> take() { return std::move(entries_); }

  private:
    std::vector<std::string> entries_;
    std::unordered_map<std::string, size_t> index_;
};

/*
 * "env_file": NAME=value lines of a file that passes the trust check,
 * added where the name is not set yet.
 */
void read_env_file(environment *env)
{
    const char *path = def_str(I_ENV_FILE);
    if (path == nullptr) return;
    trust_report r;
    unique_fd fd = trust_open_file(path, r);
    if (!fd) {
        say_error(_("%s: %s: env_file ignored\n"), getprogname(), trust_text(r, path).c_str());
        return;
    }
    FILE *fp = fdopen(fd.get(), "r");
    if (fp == nullptr) return;
    (void)fd.release();
    while (char *line = kelo_parseln(fp)) {
        std::string_view l = line;
        if (l.substr(0, 7) == "export ") l.remove_prefix(7);
        size_t eq = l.find('=');
        if (eq == std::string_view::npos || !valid_name(l.substr(0, eq))) continue;
        std::string_view value = l.substr(eq + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        env->set(l.substr(0, eq), value, false);
    }
    fclose(fp);
}

/*
 * What the policy sets itself for this request, in the order it sets it.
 * With reset (env_reset, or -i) HOME, SHELL, the names and MAIL are always
 * the target's, but for one "env_keep" names; the options that set them
 * ("always_set_home", "set_home", "set_logname", -H, -i) then only matter
 * without reset or for a variable kept so.
 */
std::vector<std::pair<std::string, std::string>>
policy_values(const policy_settings &s, const struct passwd *target, bool reset)
{
    auto targets = [&](const char *name, bool asked) {
        return asked || (reset && !kept_by_name(name));
    };
    std::vector<std::pair<std::string, std::string>> v;
    if (const char *path = secure_path(); path != nullptr) v.emplace_back("PATH", path);
    if (targets("HOME", def_flag(I_ALWAYS_SET_HOME) || s.set_home || s.login_shell ||
                            (def_flag(I_SET_HOME) && s.run_shell)))
        v.emplace_back("HOME", target->pw_dir != nullptr ? target->pw_dir : "/");
    const bool set_logname = def_flag(I_SET_LOGNAME) || s.login_shell;
    for (const char *name : {"LOGNAME", "USER", "USERNAME"})
        if (targets(name, set_logname)) v.emplace_back(name, target->pw_name);
    if (targets("SHELL", s.login_shell))
        v.emplace_back("SHELL", target->pw_shell != nullptr && *target->pw_shell != '\0'
                                    ? target->pw_shell
                                    : _PATH_BSHELL);
    if (targets("MAIL", s.login_shell))
        v.emplace_back("MAIL", std::string("/var/mail/") + target->pw_name);
    return v;
}

/*
 * Whether the caller may set NAME=value on the command line. With SETENV
 * it may replace what the policy sets, as it may keep its environment
 * with -E, and under the same rules as -E; without, only what its
 * environment could have passed anyway. PATH under "secure_path" is the
 * policy's in every case: the command was looked up along it.
 */
bool may_set(std::string_view name, std::string_view value, bool setenv, bool reset,
             const std::vector<std::pair<std::string, std::string>> &set_by_policy)
{
    if (!valid_name(name)) return false;
    if (name == "PATH" && secure_path() != nullptr) return false;
    if (setenv) return keep_callers(name, value, false);
    for (const auto &set : set_by_policy)
        if (name == set.first) return false;
    return keep_callers(name, value, reset);
}

} // namespace

void init_envtables(void)
{
    set_default("env_delete", initial_env_delete, '+');
    set_default("env_check", initial_env_check, '+');
}

const char *caller_getenv(const char *name)
{
    size_t len = strlen(name);
    for (const std::string &e : policy.caller.env)
        if (e.size() > len && e[len] == '=' && e.compare(0, len, name) == 0)
            return e.c_str() + len + 1;
    return nullptr;
}

bool env_admits(const char *name_value)
{
    std::string_view e = name_value;
    size_t eq = e.find('=');
    if (eq == std::string_view::npos) return false;
    return keep_callers(e.substr(0, eq), e.substr(eq + 1), last_reset);
}

bool build_environment(const policy_decision &d, char *const env_add[],
                       std::vector<std::string> *out)
{
    const policy_settings &s = policy.settings;
    const struct passwd *target = kelo_user._runas_pw;
    bool reset = s.login_shell || (def_flag(I_ENV_RESET) && !(s.preserve_environment && d.setenv));
    last_reset = reset;
    const std::vector<std::pair<std::string, std::string>> set_by_policy =
        policy_values(s, target, reset);

    /* What the caller asks to set, checked before anything is built. */
    std::string refused;
    for (char *const *ep = env_add; ep != nullptr && *ep != nullptr; ep++) {
        std::string_view e = *ep;
        size_t eq = e.find('=');
        std::string_view name = e.substr(0, eq);
        if (eq == std::string_view::npos ||
            !may_set(name, e.substr(eq + 1), d.setenv, reset, set_by_policy))
            refused += (refused.empty() ? "" : ", ") + std::string(name);
    }
    if (!refused.empty()) {
        say_error(_("%s: sorry, you are not allowed to set the following environment variables: "
                    "%s\n"),
                  getprogname(), refused.c_str());
        return false;
    }

    environment env;
    for (const std::string &e : policy.caller.env) {
        size_t eq = e.find('=');
        if (eq == std::string::npos) continue;
        std::string_view name(e.data(), eq), value(e.data() + eq + 1, e.size() - eq - 1);
        if (keep_callers(name, value, reset)) env.set(name, value);
    }
    /* After the caller's: neither -E nor env_keep replaces them. */
    for (const auto &[name, value] : set_by_policy)
        env.set(name, value);
    read_env_file(&env);
    /* Last: only what may_set let through, and what the policy sets only under SETENV. */
    for (char *const *ep = env_add; ep != nullptr && *ep != nullptr; ep++) {
        std::string_view e = *ep;
        size_t eq = e.find('=');
        env.set(e.substr(0, eq), e.substr(eq + 1));
    }
    *out = env.take();
    return true;
}
