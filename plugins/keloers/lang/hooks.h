/*
 * What a program linking the policy language must supply. The library
 * calls these and nothing else of its host; each host (the policy plugin,
 * the editor, the developer tools and tests) defines all of them, plus the
 * cleanup hook that every program of the toolset supplies (common/kelo_error.h).
 */
#ifndef KELOERS_LANG_HOOKS_H
#define KELOERS_LANG_HOOKS_H

#include <cstdio>

struct passwd;

/*
 * A readable stream on path, or null after saying why. doedit: the file is
 * to be edited (the editor locks and registers it). *keepopen set true
 * tells the lexer not to close the stream when it is done with it.
 */
FILE *open_keloers(const char *path, bool doedit, bool *keepopen);

/*
 * The directory of an "#includedir", opened for listing and for opening
 * its files below it: a descriptor (the lexer closes it), or -1 with errno
 * set, ENOENT when the directory does not exist, which is no error.
 */
int open_keloers_dir(const char *path);

/*
 * A file of that directory: name below dirfd, whose whole path is path;
 * otherwise as open_keloers with doedit false. Null with errno ENOENT,
 * and nothing said, for a file to be passed over.
 */
FILE *open_keloers_at(int dirfd, const char *name, const char *path, bool *keepopen);

/* Called at the end of every init_defaults, to fill the environment lists. */
void init_envtables(void);

/*
 * 1 if user is in a group that the group database does not know (a group
 * plugin), else 0; a host without a group plugin answers 0.
 */
int group_plugin_query(const char *user, const char *group, const struct passwd *pw);

#endif
