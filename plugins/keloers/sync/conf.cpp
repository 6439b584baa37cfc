/*
 * The configuration file and the password file. Both are root's: a file
 * anyone else could write would let them point the host at a directory
 * of their own, and a password others could read would let them read
 * the rules of every host.
 */
#include "plugins/keloers/sync/conf.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/gettext.h"
#include "common/kelo_config.h"
#include "common/unique_fd.h"

namespace
{

constexpr size_t CONF_MAX = 64 * 1024;

// The bytes are taken as unsigned, so those of 0x80 and above, as in a UTF-8 DN, pass; as negative
// signed chars they would count as below 0x20. A tab is reported too, which is why parse_sync_conf
// looks again at such a line.
bool has_control(std::string_view s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Accepts decimal digits only, from 1 up to max, and writes *out only on success. At most 12
// digits are read, so n stays below 10^12 and cannot overflow before the comparison with max.
// "0015" gives 15.
bool parse_count(std::string_view v, unsigned long long max, unsigned long long *out)
{
    if (v.empty() || v.size() > 12) return false;
    unsigned long long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > max) return false;
    *out = n;
    return true;
}

bool uri_scheme_ok(std::string_view uri)
{
    for (std::string_view scheme : {"ldaps://", "ldap://", "ldapi://"})
        if (uri.substr(0, scheme.size()) == scheme) return true;
    return false;
}

/* Reads a small root-owned regular file through one descriptor. */
bool read_root_file(const char *path, mode_t forbidden, size_t max, std::string *text,
                    std::string *error)
{
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the
    // open of a FIFO from waiting for a writer. The checks below use fstat on this descriptor, so
    // they hold for the very file that is read, even if the path is replaced meanwhile.
    unique_fd fd = open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat sb;
    if (!fd || fstat(fd.get(), &sb) != 0) {
        *error = std::string(path) + ": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(sb.st_mode)) {
        *error = std::string(path) + ": " + _("not a regular file");
        return false;
    }
    if (sb.st_uid != 0) {
        *error = std::string(path) + ": " + _("not owned by root");
        return false;
    }
    // The caller chooses the mask: a configuration file of mode 0644 passes, while a password file
    // of mode 0640 fails on S_IRGRP.
    if ((sb.st_mode & forbidden) != 0) {
        *error = std::string(path) + ": " +
                 ((forbidden & S_IRGRP) != 0 ? _("readable or writable by group or others")
                                             : _("writable by group or others"));
        return false;
    }
    text->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::string(path) + ": " + strerror(errno);
            return false;
        }
        if (n == 0) break;
        text->append(buf, static_cast<size_t>(n));
        // Counting what was read, not st_size, bounds a file that grows during the loop.
        if (text->size() > max) {
            *error = std::string(path) + ": " + _("file too large");
            return false;
        }
    }
    return true;
}

} // namespace

bool parse_sync_conf(std::string_view text, sync_conf *conf, std::string *error)
{
    // Settings are gathered in c and moved to *conf only at the end, so a failed parse leaves the
    // caller's settings untouched.
    sync_conf c;
    std::vector<std::string> seen;
    int lineno = 0;
    auto fail = [&](const char *why) {
        *error = std::string(_("line ")) + std::to_string(lineno) + ": " + why;
        return false;
    };
    while (!text.empty()) {
        lineno++;
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        // '#' starts a comment only as the first character that is not blank. Later it belongs to
        // the value: "timeout 15 # s" is refused for its blanks, and in a base it would become
        // part of the DN.
        if (line.empty() || line.front() == '#') continue;
        if (has_control(line)) {
            /* Tabs separate key and value; no other control character belongs here. */
            for (unsigned char ch : line)
                if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return fail(_("control character"));
        }
        size_t sep = line.find_first_of(" \t");
        if (sep == std::string_view::npos) return fail(_("a key without a value"));
        std::string key(line.substr(0, sep));
        // Trailing blanks are already gone, so value cannot end up empty. The value.front() and
        // v.back() calls below depend on this.
        std::string_view value = line.substr(sep);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        /* A tab separates; inside a value (a DN may hold spaces) it is a control character. */
        if (value.find('\t') != std::string_view::npos) return fail(_("control character"));
        if (value.find(' ') != std::string_view::npos && key != "base" && key != "binddn")
            return fail(_("a value with blanks"));
        // Each uri line adds a server, in file order; a second use of another key is an error, not
        // an override.
        if (key != "uri") {
            for (const std::string &k : seen)
                if (k == key) return fail(_("a key given twice"));
            seen.push_back(key);
        }
        unsigned long long n;
        if (key == "uri") {
            if (!uri_scheme_ok(value))
                return fail(_("a server must be named by an ldaps://, ldap:// or ldapi:// URI"));
            c.uris.emplace_back(value);
        } else if (key == "base") {
            c.base = value;
        } else if (key == "binddn") {
            c.binddn = value;
        } else if (key == "bindpw_file" || key == "ca_file" || key == "cert_file" ||
                   key == "key_file" || key == "replica" || key == "policy") {
            if (value.front() != '/') return fail(_("a path must be absolute"));
            std::string v(value);
            if (key == "bindpw_file") c.bindpw_file = v;
            if (key == "ca_file") c.ca_file = v;
            if (key == "cert_file") c.cert_file = v;
            if (key == "key_file") c.key_file = v;
            if (key == "policy") c.policy = v;
            if (key == "replica") {
                if (v.back() == '/') return fail(_("the replica must name a file"));
                c.replica = v;
            }
        } else if (key == "max_entries" || key == "max_value_size") {
            if (!parse_count(value, 100000000, &n)) return fail(_("not a positive number"));
            (key == "max_entries" ? c.max_entries : c.max_value_size) = n;
        } else if (key == "timeout" || key == "probe_interval" || key == "backoff_max") {
            // The limit of one day also keeps timeout in milliseconds, at most 86400000, within
            // the int that connect_problem passes to poll.
            if (!parse_count(value, 86400, &n)) return fail(_("not a positive number"));
            unsigned v = static_cast<unsigned>(n);
            if (key == "timeout") c.timeout = v;
            if (key == "probe_interval") c.probe_interval = v;
            if (key == "backoff_max") c.backoff_max = v;
        } else {
            return fail(_("unknown key"));
        }
    }
    if (c.policy.empty()) c.policy = _PATH_KELOERS;
    lineno = 0;
    auto missing = [&](const char *key) {
        *error = std::string(_("missing key: ")) + key;
        return false;
    };
    if (c.uris.empty()) return missing("uri");
    if (c.base.empty()) return missing("base");
    if (c.replica.empty()) return missing("replica");
    bool need_tls = false;
    for (const std::string &u : c.uris)
        need_tls = need_tls || u.rfind("ldapi://", 0) != 0;
    if (need_tls && c.ca_file.empty()) return missing("ca_file");
    if (!c.binddn.empty() && c.bindpw_file.empty()) return missing("bindpw_file");
    if (c.cert_file.empty() != c.key_file.empty()) {
        *error = _("cert_file and key_file go together");
        return false;
    }
    *conf = std::move(c);
    return true;
}

bool load_sync_conf(const char *path, sync_conf *conf, std::string *error)
{
    std::string text;
    if (!read_root_file(path, S_IWGRP | S_IWOTH, CONF_MAX, &text, error)) return false;
    // parse_sync_conf skips comment lines before it looks for control characters, so a NUL in a
    // comment is caught only here.
    if (text.find('\0') != std::string::npos) {
        *error = std::string(path) + ": " + _("control character");
        return false;
    }
    if (!parse_sync_conf(text, conf, error)) {
        *error = std::string(path) + ": " + *error;
        return false;
    }
    return true;
}

// Text after the first line is ignored but counts towards the 4096 bytes allowed. One carriage
// return at the end is dropped; blanks stay part of the password. An empty password is refused
// because a simple bind with a DN and no password is an unauthenticated bind, which a server may
// report as a success.
bool read_password(const std::string &path, std::string *password, std::string *error)
{
    std::string text;
    if (!read_root_file(path.c_str(), S_IRWXG | S_IRWXO, 4096, &text, error)) return false;
    size_t nl = text.find('\n');
    *password = text.substr(0, nl);
    if (!password->empty() && password->back() == '\r') password->pop_back();
    if (password->empty() || password->find('\0') != std::string::npos) {
        *error = path + ": " + _("no password on its first line");
        return false;
    }
    return true;
}
