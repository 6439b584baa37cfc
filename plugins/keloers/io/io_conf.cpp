/*
 * Reading open's vectors. Everything here comes from the caller (user
 * information, the argument vector) or from the policy; none of it is
 * trusted to fit a path or a line of the "log" file until io_expand and
 * io_log_safe have made it so.
 */
#include "plugins/keloers/io/io_conf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>

#include "common/kelo_config.h"
#include "common/kelo_util.h"

namespace
{
/* The value of "key=" (given with its "=") in vec, or null. */
const char *value(char *const vec[], const char *key)
{
    const std::size_t len = std::strlen(key);
    for (std::size_t i = 0; vec != nullptr && vec[i] != nullptr; i++)
        if (std::strncmp(vec[i], key, len) == 0) return vec[i] + len;
    return nullptr;
}

std::string text(char *const vec[], const char *key, const char *fallback = "")
{
    const char *v = value(vec, key);
    return v != nullptr && *v != '\0' ? v : fallback;
}

bool flag(char *const vec[], const char *key, bool fallback)
{
    int b = atobool(value(vec, key));
    return b == -1 ? fallback : b == 1;
}

/* An id as the front end and the policy write it; false for anything else. */
bool id_of(const char *s, unsigned long *id)
{
    if (s == nullptr || *s == '\0' || *s == '-') return false;
    char *end;
    errno = 0;
    *id = std::strtoul(s, &end, 0);
    return errno == 0 && *end == '\0';
}

std::string group_name(const char *gid_text)
{
    unsigned long gid;
    if (!id_of(gid_text, &gid)) return "";
    const struct group *gr = getgrgid(static_cast<gid_t>(gid));
    return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

std::string user_name(const char *uid_text)
{
    unsigned long uid;
    if (!id_of(uid_text, &uid)) return "";
    const struct passwd *pw = getpwuid(static_cast<uid_t>(uid));
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string base_name(const std::string &path)
{
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
} // namespace

std::string io_log_safe(std::string_view in, bool colon)
{
    std::string out;
    for (unsigned char c : in) {
        if (c < 0x20 || c == 0x7f || (colon && c == ':')) {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void io_conf_read(io_conf &conf, char *const settings[], char *const user_info[],
                  char *const command_info[], int argc, char *const argv[])
{
    conf.log_input = flag(command_info, IOLOG_KEY_LOG_INPUT, false);
    conf.log_output = flag(command_info, IOLOG_KEY_LOG_OUTPUT, false);
    conf.compress = flag(command_info, IOLOG_KEY_COMPRESS, true);
    conf.required = flag(command_info, io_key_required, true);
    conf.iolog_dir = text(command_info, IOLOG_KEY_DIR, _PATH_KELO_IO_LOGDIR);
    conf.iolog_file = text(command_info, IOLOG_KEY_FILE, io_default_file);
    conf.progname = text(settings, "progname=", PACKAGE_NAME);

    io_escapes &esc = conf.esc;
    esc.user = text(user_info, "user=");
    esc.group = group_name(value(user_info, "gid="));
    esc.runas_user = text(command_info, IOLOG_KEY_RUNAS_USER);
    if (esc.runas_user.empty()) esc.runas_user = user_name(value(command_info, "runas_uid="));
    std::string selected_group = text(command_info, IOLOG_KEY_RUNAS_GROUP);
    esc.runas_group = selected_group;
    if (esc.runas_group.empty()) esc.runas_group = group_name(value(command_info, "runas_gid="));
    esc.hostname = text(user_info, "host=");

    std::string command = text(command_info, "command=");
    if (command.empty() && argc > 0 && argv != nullptr && argv[0] != nullptr) command = argv[0];
    esc.command = base_name(command);

    log_info &info = conf.info;
    info.user = io_log_safe(esc.user, true);
    info.runas_user = io_log_safe(esc.runas_user, true);
    /* The group column says which group was asked for; empty when none was. */
    info.runas_group = io_log_safe(selected_group, true);
    info.tty = io_log_safe(text(user_info, "tty=", "unknown"), false);
    info.cwd = io_log_safe(text(user_info, "cwd=", "unknown"), false);
    std::string cmd = command;
    for (int i = 1; argv != nullptr && i < argc && argv[i] != nullptr; i++) {
        cmd += ' ';
        cmd += argv[i];
    }
    info.cmd = io_log_safe(cmd, false);
}
