/*
 * Include files: "#include" suspends the current file and reads the named
 * one to its end; "#includedir" reads the regular files of a directory in
 * byte order of their names, skipping names with a "." or ending in "~".
 * Files are opened only through the program's hooks: open_keloers for a
 * named file, open_keloers_dir for a directory and open_keloers_at for each
 * of its files, by name below the directory's own descriptor, so that the
 * directory the program checked is the one whose files are read.
 *
 * The stream of the main file belongs to the caller and is never closed
 * here; an included file's stream is closed when the lexer is done with it,
 * unless the hook asked to keep it open.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/gettext.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/toke.h"

namespace
{

struct path_list {
    char *path;
    struct path_list *next;
};

struct include_stack {
    YY_BUFFER_STATE bs;
    char *path;
    struct path_list *more; /* files of the include directory still to read */
    int dirfd;              /* that directory, while files of it remain; else -1 */
    int lineno;
    bool keepopen;
    bool line_open; /* lexer_line_open of the suspended file */
};

/* 128 saved levels plus the 16 a last growth adds: the 145th is refused. */
constexpr unsigned MAX_SAVED_LEVELS = 128;
constexpr unsigned STACK_STEP = 16;

struct include_stack *istack;
unsigned idepth, istacksize;
bool keepopen;

std::vector<parse_source> sources;

struct stand_in {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name; /* empty: none */
} listing_stand_in;

/* Whether the directory on dirfd is the one the stand-in is listed in. */
bool holds_stand_in(int dirfd)
{
    if (listing_stand_in.name.empty()) return false;
    struct stat sb;
    return fstat(dirfd, &sb) == 0 && sb.st_dev == listing_stand_in.dev &&
           sb.st_ino == listing_stand_in.ino;
}

/* The list is for the host; a failure to grow it ends the parse like any other. */
bool note_source(const char *path, bool directory)
{
    try {
        sources.push_back({path, directory});
        return true;
    } catch (...) {
        yyerror(_("unable to allocate memory"));
        return false;
    }
}

void nomem(void)
{
    yyerror(_("unable to allocate memory"));
}

/* "%s: %s" with path and the error text, through yyerror. */
void report_errno(const char *path, int errnum)
{
    char *msg = nullptr;
    if (asprintf(&msg, "%s: %s", path, strerror(errnum)) == -1) {
        nomem();
        return;
    }
    yyerror(msg);
    free(msg);
}

void free_path_list(struct path_list *pl)
{
    while (pl != nullptr) {
        struct path_list *next = pl->next;
        free(pl->path);
        free(pl);
        pl = next;
    }
}

bool skip_name(const char *name)
{
    size_t len = strlen(name);
    return len == 0 || name[len - 1] == '~' || strchr(name, '.') != nullptr;
}

int pl_compare(const void *v1, const void *v2)
{
    const auto *p1 = *static_cast<struct path_list *const *>(v1);
    const auto *p2 = *static_cast<struct path_list *const *>(v2);
    return strcmp(p1->path, p2->path);
}

/* The include directory's descriptor goes once none of its files is left to read. */
void close_dir(struct include_stack *entry)
{
    if (entry->dirfd >= 0) close(entry->dirfd);
    entry->dirfd = -1;
}

/* A file of the include directory by its name below the directory's descriptor. */
FILE *open_entry(const struct include_stack *entry, const char *path, bool *keep)
{
    const char *slash = strrchr(path, '/');
    return open_keloers_at(entry->dirfd, slash != nullptr ? slash + 1 : path, path, keep);
}

/*
 * The regular files of dirpath, sorted; the first is returned, the rest
 * go to entry->more, and entry->dirfd holds the directory. A missing
 * directory is silently skipped. Symbolic links are kept for the hook to
 * follow or refuse; the kernel is not asked to follow them here.
 */
char *switch_dir(struct include_stack *entry, char *dirpath)
{
    struct path_list *first = nullptr, **sorted = nullptr;
    size_t count = 0;
    char *result = nullptr;
    struct dirent *dent;
    DIR *dir = nullptr;

    const int dirfd = open_keloers_dir(dirpath);
    if (dirfd < 0) {
        if (errno != ENOENT) report_errno(dirpath, errno);
        free(dirpath);
        return nullptr;
    }
    const int listfd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (listfd < 0 || (dir = fdopendir(listfd)) == nullptr) {
        report_errno(dirpath, errno);
        if (listfd >= 0) close(listfd);
        close(dirfd);
        free(dirpath);
        return nullptr;
    }
    /* The stand-in is listed once, whatever is there under its name. */
    bool stand_in = holds_stand_in(dirfd) && !skip_name(listing_stand_in.name.c_str());
    for (bool listed_stand_in = false;;) {
        const char *name;
        if ((dent = readdir(dir)) != nullptr) {
            name = dent->d_name;
            struct stat sb;
            if (skip_name(name)) continue;
            if (stand_in && listing_stand_in.name == name) {
                if (listed_stand_in) continue;
                listed_stand_in = true;
            } else if (fstatat(dirfd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0 ||
                       !(S_ISREG(sb.st_mode) || S_ISLNK(sb.st_mode))) {
                continue;
            }
        } else if (stand_in && !listed_stand_in) {
            name = listing_stand_in.name.c_str();
            listed_stand_in = true;
        } else {
            break;
        }
        char *path = nullptr;
        if (asprintf(&path, "%s/%s", dirpath, name) == -1) goto bad;
        auto *pl = static_cast<struct path_list *>(malloc(sizeof(struct path_list)));
        if (pl == nullptr) {
            free(path);
            goto bad;
        }
        pl->path = path;
        pl->next = first;
        first = pl;
        count++;
    }
    closedir(dir);
    dir = nullptr;

    if (count > 0) {
        /* An array of pointers: each element is one (what the check takes for a slip). */
        // NOLINTNEXTLINE(bugprone-sizeof-expression)
        sorted = static_cast<struct path_list **>(calloc(count, sizeof(*sorted)));
        if (sorted == nullptr) goto bad;
        size_t i = 0;
        for (struct path_list *pl = first; pl != nullptr; pl = pl->next)
            sorted[i++] = pl;
        qsort(sorted, count, sizeof(*sorted), pl_compare); // NOLINT(bugprone-sizeof-expression)
        for (i = 0; i + 1 < count; i++)
            sorted[i]->next = sorted[i + 1];
        sorted[count - 1]->next = nullptr;
        result = sorted[0]->path;
        entry->more = sorted[0]->next;
        entry->dirfd = dirfd;
        free(sorted[0]);
        free(sorted);
    } else {
        close(dirfd);
    }
    free(dirpath);
    return result;

bad:
    nomem();
    if (dir != nullptr) closedir(dir);
    close(dirfd);
    free_path_list(first);
    free(dirpath);
    return nullptr;
}

/* The next file of entry->more that opens, or null; failures are dropped. */
FILE *open_next(struct include_stack *entry, char **pathp)
{
    while (entry->more != nullptr) {
        struct path_list *pl = entry->more;
        entry->more = pl->next;
        char *path = pl->path;
        free(pl);
        FILE *fp = open_entry(entry, path, &keepopen);
        if (fp != nullptr) {
            *pathp = path;
            /* Listed, it is the policy's even if the note fails; the parse ends then. */
            (void)note_source(path, false);
            return fp;
        }
        free(path);
    }
    close_dir(entry);
    return nullptr;
}

} // namespace

char *keloers = nullptr;

void set_listing_stand_in(dev_t dev, ino_t ino, const std::string &name)
{
    listing_stand_in.dev = dev;
    listing_stand_in.ino = ino;
    listing_stand_in.name = name;
}

const std::vector<parse_source> &parse_sources(void)
{
    return sources;
}

void forget_parse_sources(void)
{
    sources.clear();
}

char *parse_include(const char *base, size_t len, size_t *giveback)
{
    size_t start = base[9] == 'i' ? 12 : 9;
    start += strspn(base + start, " \t");
    size_t end = start;
    while (end < len && strchr(" \t\n\r\v\f", base[end]) == nullptr)
        end++;
    /* A NUL byte in the path would hide the rest of it; ends it there. */
    size_t plen = strnlen(base + start, end - start);
    *giveback = end;

    const char *shost = kelo_user.shost != nullptr ? kelo_user.shost : "";
    size_t shostlen = strlen(shost);
    size_t nhost = 0;
    for (size_t i = start; i + 1 < start + plen; i++) {
        if (base[i] == '%' && base[i + 1] == 'h') nhost++;
    }

    char *path = static_cast<char *>(malloc(plen + nhost * shostlen + 1));
    if (path == nullptr) {
        nomem();
        return nullptr;
    }
    char *dst = path;
    for (size_t i = start; i < start + plen; i++) {
        if (base[i] == '%' && i + 1 < start + plen && base[i + 1] == 'h') {
            memcpy(dst, shost, shostlen);
            dst += shostlen;
            i++;
        } else {
            *dst++ = base[i];
        }
    }
    *dst = '\0';
    return path;
}

bool _push_include(char *path, bool isdir)
{
    FILE *fp;
    bool newkeep = false;

    if (idepth >= istacksize) {
        if (idepth > MAX_SAVED_LEVELS) {
            yyerror(_("too many levels of includes"));
            free(path);
            return false;
        }
        void *p = reallocarray(istack, istacksize + STACK_STEP, sizeof(*istack));
        if (p == nullptr) {
            nomem();
            free(path);
            return false;
        }
        istack = static_cast<struct include_stack *>(p);
        istacksize += STACK_STEP;
    }
    struct include_stack *entry = &istack[idepth];
    entry->more = nullptr;
    entry->dirfd = -1;
    bool oldkeep = keepopen;
    if (isdir) {
        if (!note_source(path, true)) {
            free(path);
            return false;
        }
        char *file = switch_dir(entry, path);
        if (file == nullptr) return false;
        while ((fp = open_entry(entry, file, &newkeep)) == nullptr) {
            free(file);
            file = nullptr;
            if (entry->more == nullptr) {
                close_dir(entry);
                return false;
            }
            struct path_list *pl = entry->more;
            entry->more = pl->next;
            file = pl->path;
            free(pl);
        }
        path = file;
        if (!note_source(path, false)) {
            if (!newkeep) fclose(fp);
            free(path);
            free_path_list(entry->more);
            entry->more = nullptr;
            return false;
        }
    } else {
        if ((fp = open_keloers(path, true, &newkeep)) == nullptr) {
            report_errno(path, errno);
            free(path);
            return false;
        }
        if (!note_source(path, false)) {
            if (!newkeep) fclose(fp);
            free(path);
            return false;
        }
    }
    entry->path = keloers;
    entry->bs = lexer_current_buffer();
    entry->lineno = kelolineno;
    entry->keepopen = oldkeep;
    entry->line_open = lexer_line_open();
    idepth++;

    keloers = path;
    kelolineno = 1;
    stmt_start = true;
    keepopen = newkeep;
    lexer_switch_to_file(fp);
    lexer_set_line_open(false);
    return true;
}

bool pop_include(void)
{
    if (idepth == 0) return false;

    YY_BUFFER_STATE done = lexer_current_buffer();
    if (!keepopen) fclose(lexer_buffer_stream(done));
    lexer_delete_buffer(done);

    struct include_stack *entry = &istack[idepth - 1];
    char *path = nullptr;
    FILE *fp = open_next(entry, &path);
    if (fp != nullptr) {
        free(keloers);
        keloers = path;
        kelolineno = 1;
        stmt_start = true;
        lexer_switch_to_file(fp);
        lexer_set_line_open(false);
        return true;
    }

    idepth--;
    free(keloers);
    keloers = entry->path;
    kelolineno = entry->lineno;
    keepopen = entry->keepopen;
    lexer_switch_to_buffer(entry->bs);
    lexer_set_line_open(entry->line_open);
    return true;
}

void init_lexer(void)
{
    /*
     * The main file's stream is the caller's: it may have been set before
     * init_parser, so it outlives the reset (which forgets yyin) and the
     * next parse reads it rather than standard input. Below any included
     * files it is the stream of the bottom saved level.
     */
    FILE *main_stream = idepth > 0 ? lexer_buffer_stream(istack[0].bs) : yyin;

    /* A parse abandoned inside an included file leaves that file open. */
    if (idepth > 0 && !keepopen) fclose(lexer_buffer_stream(lexer_current_buffer()));
    while (idepth > 0) {
        idepth--;
        struct include_stack *entry = &istack[idepth];
        free_path_list(entry->more);
        close_dir(entry);
        free(entry->path);
        if (idepth > 0 && !entry->keepopen) fclose(lexer_buffer_stream(entry->bs));
        lexer_delete_buffer(entry->bs);
    }
    free(istack);
    istack = nullptr;
    idepth = istacksize = 0;
    keepopen = false;
    lexer_reset();
    yyin = main_stream;
}
