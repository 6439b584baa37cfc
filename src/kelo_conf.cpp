/*
 * The front end's configuration file and plugin loading.
 *
 * Security invariants:
 *  - the configuration is used only when it is a regular file read whole
 *    that passes the trust check (common/trust.h): it names the code kelo
 *    loads as root and the library preloaded into commands; the defaults
 *    replace it only when it does not exist;
 *  - a plugin passes the same checks, directories included, since a name
 *    in a directory others may write could be made to point at any
 *    root-owned object, whose constructor would then run as root; it is
 *    loaded from the very descriptor that was checked, so the file cannot
 *    be swapped between the check and dlopen.
 */
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "common/alloc.h"
#include "common/fileops.h"
#include "common/gettext.h"
#include "src/kelo.h"
#include "src/kelo_conf.h"
#include "common/kelo_config.h"
#include "common/kelo_error.h"
#include "common/list.h"
#include "common/trust.h"
#include "common/unique_fd.h"

namespace
{
const char *const default_noexec = _PATH_KELO_NOEXEC;
}

/*
 * The configuration's "Path askpass" and "Path noexec" lines; only this
 * file sets them. A policy's "noexec_file=" goes into the command's
 * details instead (exec_prepare.cpp decides between them).
 */
const char *askpass_path;
const char *noexec_path = default_noexec;

namespace
{

constexpr size_t PATH_BUF = 1024;

/* False once the configuration file exists but could not be read or trusted. */
bool conf_trusted = true;

/* A later "Path" line replaces an earlier one; the compiled-in default is not ours to free. */
void set_path(const char **slot, const char *value)
{
    if (*slot != default_noexec) efree(const_cast<char *>(*slot));
    *slot = estrdup(value);
}

void add_plugin(struct plugin_info_list *list, const char *symbol, const char *path)
{
    auto *info = static_cast<struct plugin_info *>(emalloc(sizeof(struct plugin_info)));
    info->symbol_name = estrdup(symbol);
    info->path = estrdup(path);
    list_init(info);
    tq_append(list, info);
}

/* The first two blank- or tab-separated words of text; false when there are fewer. */
bool two_words(char *text, char **first, char **second)
{
    char *save = nullptr;
    *first = strtok_r(text, " \t", &save);
    *second = *first ? strtok_r(nullptr, " \t", &save) : nullptr;
    return *second != nullptr;
}

/* Says why the trust check refused a file of the front end's. */
void warn_untrusted(const trust_report &r)
{
    switch (r.fault) {
    case trust_fault::owner:
        warningx(_("%s must be owned by uid %d"), r.shown, 0);
        return;
    case trust_fault::writable:
        warningx(_("%s must be only be writable by owner"), r.shown);
        return;
    case trust_fault::not_regular:
        warningx(_("%s: not a regular file"), r.shown);
        return;
    case trust_fault::relative:
        warningx(_("%s: not an absolute path"), r.shown);
        return;
    case trust_fault::not_directory:
        errno = ENOTDIR;
        break;
    case trust_fault::missing:
        errno = ENOENT;
        break;
    case trust_fault::link:
    case trust_fault::too_many_links:
        errno = ELOOP;
        break;
    case trust_fault::none:
    case trust_fault::system:
        errno = r.err;
        break;
    }
    warning("%s", r.shown);
}

/* The shared object's full path in buf; false after a warning when it does not fit. */
bool full_plugin_path(const char *path, char *buf, size_t size)
{
    if (path[0] == '/') {
        if (strlen(path) >= size) {
            warningx(_("%s: %s"), path, strerror(ENAMETOOLONG));
            return false;
        }
        memcpy(buf, path, strlen(path) + 1);
        return true;
    }
    int n = snprintf(buf, size, "%s%s", _PATH_KELO_PLUGIN_DIR, path);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        warningx(_("%s%s: %s"), _PATH_KELO_PLUGIN_DIR, path, strerror(ENAMETOOLONG));
        return false;
    }
    return true;
}

/*
 * Opens, checks and loads one shared object; null after a warning. The
 * descriptor stays open (close-on-exec) for the life of the process: the
 * loader knows the object by its /proc/self/fd name, and a reused number
 * would make it hand back the earlier object for a later plugin.
 */
void *load_object(const char *path)
{
    trust_report r;
    unique_fd fd = trust_open_file(path, r);
    if (!fd) {
        warn_untrusted(r);
        return nullptr;
    }
    /* Load what was checked: the descriptor, not the name. */
    char fdpath[64];
    snprintf(fdpath, sizeof(fdpath), "/proc/self/fd/%d", fd.get());
    void *handle = dlopen(fdpath, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        warningx(_("unable to dlopen %s: %s"), path, why ? why : "");
        return nullptr;
    }
    (void)fd.release();
    return handle;
}

} // namespace

void kelo_parse_conf(FILE *fp, struct plugin_info_list *list)
{
    char *line;
    while ((line = kelo_parseln(fp)) != nullptr) {
        if (*line == '\0') continue;
        char *first, *second;
        if (strncasecmp(line, "Path", 4) == 0) {
            if (!two_words(line + 4, &first, &second)) continue;
            if (strcasecmp(first, "askpass") == 0)
                set_path(&askpass_path, second);
            else if (strcasecmp(first, "noexec") == 0)
                set_path(&noexec_path, second);
        } else if (strncasecmp(line, "Plugin", 6) == 0) {
            if (two_words(line + 6, &first, &second)) add_plugin(list, first, second);
        }
    }
}

struct plugin_info_list *kelo_read_conf(const char *conf_file)
{
    static struct plugin_info_list pil;

    trust_report r;
    unique_fd fd = trust_open_file(conf_file, r);
    FILE *fp = fd ? fdopen(fd.get(), "r") : nullptr;
    if (fp != nullptr) {
        (void)fd.release();
        kelo_parse_conf(fp, &pil);
        /* A file read only in part is not the configuration either. */
        if (ferror(fp)) {
            warning("%s", conf_file);
            conf_trusted = false;
        }
        fclose(fp);
    } else if (fd) {
        warning("%s", conf_file);
        conf_trusted = false;
    } else if (r.fault != trust_fault::missing && r.fault != trust_fault::not_directory) {
        /*
         * Only a file that is not there means the defaults: a caller who
         * can make the open fail (descriptor or memory limits) must not
         * be able to swap the configured plugins for the default ones.
         */
        warn_untrusted(r);
        conf_trusted = false;
    }
    if (tq_empty(&pil)) {
        add_plugin(&pil, "keloers_policy", "keloers.so");
        add_plugin(&pil, "keloers_io", "keloers.so");
    }
    return &pil;
}

bool kelo_load_plugins(const char *conf_file, struct plugin_container *policy,
                       struct plugin_container_list *io)
{
    struct plugin_info_list *plugins = kelo_read_conf(conf_file);
    if (!conf_trusted) return false;

    /*
     * The object the last line loaded, by full path: the default
     * configuration names one object for both tables, and the second is
     * taken from the object already checked and loaded rather than by
     * walking and opening the path again.
     */
    char last_path[PATH_BUF] = "";
    void *last_handle = nullptr;
    struct plugin_info *info;
    tq_foreach_fwd(plugins, info)
    {
        char path[PATH_BUF];
        if (!full_plugin_path(info->path, path, sizeof(path))) return false;
        void *handle = last_handle != nullptr && strcmp(path, last_path) == 0 ? last_handle
                                                                              : load_object(path);
        if (handle == nullptr) return false;
        memcpy(last_path, path, sizeof(path));
        last_handle = handle;
        auto *table = static_cast<struct generic_plugin *>(dlsym(handle, info->symbol_name));
        if (table == nullptr) {
            warningx(_("%s: unable to find symbol %s"), path, info->symbol_name);
            return false;
        }
        if (table->type != PLUGIN_TYPE_POLICY && table->type != PLUGIN_TYPE_IO) {
            warningx(_("%s: unknown policy type %d"), path, static_cast<int>(table->type));
            return false;
        }
        int major = static_cast<int>(table->version >> 16);
        if (major != PLUGIN_API_VERSION_MAJOR) {
            warningx(_("%s: incompatible policy major version %d, expected %d"), path, major,
                     PLUGIN_API_VERSION_MAJOR);
            return false;
        }
        if (table->type == PLUGIN_TYPE_POLICY) {
            if (policy->handle != nullptr) {
                warningx(_("%s: only a single policy plugin may be loaded"), conf_file);
                return false;
            }
            policy->handle = handle;
            policy->name = info->symbol_name;
            policy->u.generic = table;
        } else {
            auto *container =
                static_cast<struct plugin_container *>(emalloc(sizeof(struct plugin_container)));
            memset(container, 0, sizeof(*container));
            list_init(container);
            container->handle = handle;
            container->name = info->symbol_name;
            container->u.generic = table;
            tq_append(io, container);
        }
    }
    if (policy->handle == nullptr) {
        warningx(_("%s: at least one policy plugin must be specified"), conf_file);
        return false;
    }
    if (policy->u.policy->check_policy == nullptr) {
        warningx(_("policy plugin %s does not include a check_policy method"), policy->name);
        return false;
    }
    return true;
}
