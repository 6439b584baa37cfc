/*
 * The front end's own configuration file and the loading of the plugins it
 * names.
 */
#ifndef KELO_KELO_CONF_H
#define KELO_KELO_CONF_H

#include <cstdio>

#include "src/kelo.h"

/* One "Plugin" line: the table's symbol and the shared object's path. */
struct plugin_info {
    struct plugin_info *prev;
    struct plugin_info *next;
    const char *path;
    const char *symbol_name;
};

struct plugin_info_list {
    struct plugin_info *first;
    struct plugin_info *last;
};

/*
 * Reads conf_file and returns its plugin list, or the default policy and
 * I/O plugins when it names none (so never an empty list). Sets
 * askpass_path and noexec_path.
 */
struct plugin_info_list *kelo_read_conf(const char *conf_file);

/*
 * Adds the "Plugin" lines of an open configuration file to list and applies
 * its "Path" lines; the caller has already decided to trust the file.
 */
void kelo_parse_conf(FILE *fp, struct plugin_info_list *list);

/*
 * Loads every plugin of the configuration into policy and io. True when
 * exactly one policy plugin with a check_policy entry was loaded and
 * nothing failed; false after a warning naming the problem.
 */
bool kelo_load_plugins(const char *conf_file, struct plugin_container *policy,
                       struct plugin_container_list *io);

#endif
