/*
 * The parse tree: its globals, the constructors the grammar calls, and the
 * teardown that frees a finished tree (and the partial values the parser
 * discards while recovering from an error).
 *
 * Shared lists are freed exactly once: sharing only links an entry with the
 * one built just before it, so an entry whose list ends in the same element
 * as the neighbour freed just before it owns nothing of its own.
 */
#include "plugins/keloers/lang/parse.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "plugins/keloers/lang/alias.h"
#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "plugins/keloers/lang/toke.h"

struct kelo_user kelo_user;
struct userspec_list userspecs;
struct defaults_list defaults;

/*
 * The records of the tree and their texts come from an arena that lives
 * from one init_parser to the next. A large policy is millions of small
 * records; carving them out of big blocks instead of calling malloc for
 * each saves malloc's header and rounding per record (a quarter of the
 * tree), most of the allocation time, and with the memory the page faults
 * of touching it. Freeing a record therefore gives back only what it holds
 * outside its block (a name stored by other means, free_member); the
 * blocks themselves go in free_parse_tree (which init_parser calls), after
 * which no pointer into the old tree may be used.
 */
namespace
{
struct tree_block {
    struct tree_block *next;
};

/* Each block is as large as all before it, within these bounds. */
constexpr size_t TREE_BLOCK_MIN = 64 * 1024;
constexpr size_t TREE_BLOCK_MAX = 1024 * 1024;
constexpr size_t TREE_ALIGN = alignof(void *); /* the strictest any record needs */

/*
 * Under the address sanitizer every record is an allocation of its own, in
 * a block of one: the sanitizer then sees each record's bounds, and a
 * record freed by tree_rewind or free_parse_tree is freed memory to it, so
 * a pointer kept into a dropped statement or an old tree is reported where
 * it is used instead of reading whatever the arena put there since.
 */
#if defined(__SANITIZE_ADDRESS__)
constexpr bool TREE_RECORDS_APART = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool TREE_RECORDS_APART = true;
#else
constexpr bool TREE_RECORDS_APART = false;
#endif
#else
constexpr bool TREE_RECORDS_APART = false;
#endif

struct tree_block *tree_blocks; /* every block, the newest first */
char *tree_start;               /* the newest packed block's first record */
char *tree_next;                /* free room of the newest packed block */
char *tree_end;
size_t tree_packed; /* bytes in packed blocks so far */

/* Where the arena stood when it last kept something (tree_commit). */
struct tree_block *kept_blocks;
char *kept_next;
} // namespace

const struct parse_sink *parse_sink = nullptr;

static struct tree_block *tree_block_new(size_t size)
{
    if (size > SIZE_MAX - sizeof(struct tree_block))
        errorx(1, "%s", U_("unable to allocate memory"));
    auto *b = static_cast<struct tree_block *>(emalloc(sizeof(struct tree_block) + size));
    b->next = tree_blocks;
    tree_blocks = b;
    return b;
}

/*
 * A new packed block is about to be written from start to end, so its
 * pages are faulted in by one call rather than one fault each, which was
 * most of the kernel's share of a large parse. It is advice: a kernel
 * without MADV_POPULATE_WRITE refuses it and the pages fault in as usual.
 */
static void tree_prefault(void *start, size_t len)
{
#ifdef MADV_POPULATE_WRITE
    static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t lo = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
    uintptr_t hi = (reinterpret_cast<uintptr_t>(start) + len) & ~(page - 1);
    if (hi > lo) (void)madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_POPULATE_WRITE);
#else
    (void)start;
    (void)len;
#endif
}

void *tree_alloc(size_t size)
{
    /* A record too big to pack gets a block of its own; the current one stays open. */
    if (TREE_RECORDS_APART || size > TREE_BLOCK_MIN / 8) return tree_block_new(size) + 1;
    size = (size + TREE_ALIGN - 1) & ~(TREE_ALIGN - 1);
    if (static_cast<size_t>(tree_end - tree_next) < size) {
        size_t len = std::clamp(tree_packed, TREE_BLOCK_MIN, TREE_BLOCK_MAX);
        tree_next = reinterpret_cast<char *>(tree_block_new(len) + 1);
        tree_start = tree_next;
        tree_end = tree_next + len;
        /*
         * The first blocks are left to fault in as they fill: a small policy,
         * or a parse whose statements are consumed, uses only part of them.
         */
        if (tree_packed >= TREE_BLOCK_MAX) tree_prefault(tree_next, len);
        tree_packed += len;
    }
    void *p = tree_next;
    tree_next += size;
    return p;
}

static void tree_release(void)
{
    while (tree_blocks != nullptr) {
        struct tree_block *next = tree_blocks->next;
        efree(tree_blocks);
        tree_blocks = next;
    }
    tree_start = tree_next = tree_end = nullptr;
    tree_packed = 0;
    kept_blocks = nullptr;
    kept_next = nullptr;
}

void tree_commit(void)
{
    kept_blocks = tree_blocks;
    kept_next = tree_next;
}

/*
 * Everything allocated since the last tree_commit belongs to the statement
 * just consumed (or to erroneous ones before it, already discarded), so
 * it is dropped. Blocks taken since then are freed, except the packed
 * block in use, which is kept and reused from its start: a statement that
 * crossed into a new block would otherwise have every later one allocate
 * and free that block again.
 */
void tree_rewind(void)
{
    auto in_current = [](const struct tree_block *b) {
        auto start = reinterpret_cast<uintptr_t>(b + 1);
        auto next = reinterpret_cast<uintptr_t>(tree_next);
        return next >= start && next <= reinterpret_cast<uintptr_t>(tree_end);
    };
    struct tree_block *current = nullptr;
    while (tree_blocks != kept_blocks) {
        struct tree_block *b = tree_blocks;
        tree_blocks = b->next;
        if (current == nullptr && in_current(b))
            current = b;
        else
            efree(b);
    }
    if (current != nullptr) {
        current->next = tree_blocks;
        tree_blocks = current;
        tree_next = reinterpret_cast<char *>(current + 1);
    } else {
        tree_next = kept_next;
    }
    tree_commit();
}

char *tree_strdup(char *s)
{
    if (s == nullptr) return nullptr;
    size_t len = std::strlen(s) + 1;
    auto *copy = static_cast<char *>(std::memcpy(tree_alloc(len), s, len));
    efree(s);
    return copy;
}

/*
 * A member holds its text (for a command, the kelo_command record and both
 * its strings) right behind itself; free_member tells that from a name
 * stored by other means, which it frees.
 */
static char *member_tail(struct member *m)
{
    return reinterpret_cast<char *>(m + 1);
}

static struct member *command_member(struct kelo_command c)
{
    size_t clen = c.cmnd != nullptr ? std::strlen(c.cmnd) + 1 : 0;
    size_t alen = c.args != nullptr ? std::strlen(c.args) + 1 : 0;
    auto *m = static_cast<struct member *>(
        tree_alloc(sizeof(struct member) + sizeof(struct kelo_command) + clen + alen));
    auto *copy = reinterpret_cast<struct kelo_command *>(member_tail(m));
    auto *text = reinterpret_cast<char *>(copy + 1);

    copy->cmnd = c.cmnd != nullptr ? static_cast<char *>(std::memcpy(text, c.cmnd, clen)) : nullptr;
    copy->args =
        c.args != nullptr ? static_cast<char *>(std::memcpy(text + clen, c.args, alen)) : nullptr;
    efree(c.cmnd);
    efree(c.args);
    m->name = reinterpret_cast<char *>(copy);
    return m;
}

struct member *new_member(char *name, int type)
{
    struct member *m;
    if (name == nullptr) {
        m = static_cast<struct member *>(tree_alloc(sizeof(struct member)));
        m->name = nullptr;
    } else if (type == COMMAND) {
        auto *c = reinterpret_cast<struct kelo_command *>(name);
        m = command_member(*c);
        efree(c);
    } else {
        size_t len = std::strlen(name) + 1;
        m = static_cast<struct member *>(tree_alloc(sizeof(struct member) + len));
        m->name = static_cast<char *>(std::memcpy(member_tail(m), name, len));
        efree(name);
    }
    m->type = static_cast<short>(type);
    m->negated = 0;
    list_init(m);
    return m;
}

struct member *new_command(struct kelo_command cmnd)
{
    struct member *m = command_member(cmnd);
    m->type = COMMAND;
    m->negated = 0;
    list_init(m);
    return m;
}

struct defaults *new_default(char *var, char *val, int op)
{
    auto *d = static_cast<struct defaults *>(tree_alloc(sizeof(struct defaults)));
    d->var = tree_strdup(var);
    d->val = tree_strdup(val);
    tq_init(&d->binding);
    d->type = 0;
    d->op = op;
    list_init(d);
    return d;
}

static void free_privilege(struct privilege *p);

void add_defaults(int type, struct member *binding, struct defaults *defs)
{
    struct member_list head;

    list2tq(&head, binding);
    for (struct defaults *d = defs; d != nullptr; d = d->next) {
        d->type = type;
        d->binding = head;
    }
    if (parse_sink != nullptr && parse_sink->defaults != nullptr && parse_sink->defaults(defs)) {
        free_defaults_chain(defs);
        tree_rewind();
        return;
    }
    tq_append(&defaults, defs);
    tree_commit();
}

/*
 * The names of the files rules come from. They are kept apart from the
 * arena: a rule's records go back to it when the sink consumes the rule,
 * but the name may be shared with the rules of the same file that are
 * kept. The newest name is reused while the rules of one file follow one
 * another, so there is one copy per stretch of a file, and free_parse_tree
 * releases them with the rest of the tree.
 */
namespace
{
struct rule_file {
    struct rule_file *next;
    /* the name follows */
};
struct rule_file *rule_files; /* the newest first */

const char *rule_file_name(const struct rule_file *f)
{
    return reinterpret_cast<const char *>(f + 1);
}

const char *intern_rule_file(void)
{
    const char *name = keloers != nullptr ? keloers : "";
    if (rule_files == nullptr || std::strcmp(rule_file_name(rule_files), name) != 0) {
        size_t len = std::strlen(name) + 1;
        if (len > SIZE_MAX - sizeof(struct rule_file))
            errorx(1, "%s", U_("unable to allocate memory"));
        auto *f = static_cast<struct rule_file *>(emalloc(sizeof(struct rule_file) + len));
        std::memcpy(f + 1, name, len);
        f->next = rule_files;
        rule_files = f;
    }
    return rule_file_name(rule_files);
}

void release_rule_files(void)
{
    while (rule_files != nullptr) {
        struct rule_file *next = rule_files->next;
        efree(rule_files);
        rule_files = next;
    }
}
} // namespace

void add_userspec(struct member *users, struct privilege *privs)
{
    auto *u = static_cast<struct userspec *>(tree_alloc(sizeof(struct userspec)));
    list2tq(&u->users, users);
    list2tq(&u->privileges, privs);
    u->file = intern_rule_file();
    u->lineno = stmt_lineno;
    list_init(u);
    if (parse_sink != nullptr && parse_sink->userspec != nullptr && parse_sink->userspec(u)) {
        free_members(&u->users);
        struct privilege *priv;
        while ((priv = static_cast<struct privilege *>(tq_pop(&u->privileges))) != nullptr)
            free_privilege(priv);
        tree_rewind();
        return;
    }
    tq_append(&userspecs, u);
    tree_commit();
}

struct member *member_detach(struct member *m)
{
    const struct kelo_command *c =
        m->type == COMMAND && m->name != nullptr ? member_command(m) : nullptr;
    size_t clen = 0, alen = 0, tail = 0;
    if (c != nullptr) {
        clen = c->cmnd != nullptr ? std::strlen(c->cmnd) + 1 : 0;
        alen = c->args != nullptr ? std::strlen(c->args) + 1 : 0;
        tail = sizeof(struct kelo_command) + clen + alen;
    } else if (m->name != nullptr) {
        tail = std::strlen(m->name) + 1;
    }
    auto *copy = static_cast<struct member *>(emalloc(sizeof(struct member) + tail));
    copy->type = m->type;
    copy->negated = m->negated;
    copy->name = nullptr;
    if (c != nullptr) {
        auto *cc = reinterpret_cast<struct kelo_command *>(member_tail(copy));
        auto *text = reinterpret_cast<char *>(cc + 1);
        cc->cmnd =
            c->cmnd != nullptr ? static_cast<char *>(std::memcpy(text, c->cmnd, clen)) : nullptr;
        cc->args = c->args != nullptr ? static_cast<char *>(std::memcpy(text + clen, c->args, alen))
                                      : nullptr;
        copy->name = reinterpret_cast<char *>(cc);
    } else if (m->name != nullptr) {
        copy->name = static_cast<char *>(std::memcpy(member_tail(copy), m->name, tail));
    }
    list_init(copy);
    free_member(m);
    return copy;
}

void free_member(struct member *m)
{
    /* A name outside the member's block came from elsewhere and is freed on its own. */
    if (m->name != member_tail(m)) {
        if (m->type == COMMAND) {
            struct kelo_command *c = member_command(m);
            efree(c->cmnd);
            efree(c->args);
        }
        efree(m->name);
    }
}

void free_members(struct member_list *list)
{
    struct member *m;
    while ((m = static_cast<struct member *>(tq_pop(list))) != nullptr)
        free_member(m);
}

void free_member_chain(struct member *chain)
{
    while (chain != nullptr) {
        struct member *next = chain->next;
        free_member(chain);
        chain = next;
    }
}

/* Frees list unless it ends where the one freed just before it ended. */
static void free_unshared(struct member_list *list, const struct member **prevlast)
{
    const struct member *last = list->last;
    if (last != *prevlast) free_members(list);
    *prevlast = last;
}

static void free_cmndspec(struct cmndspec *cs, const struct member **prevuser,
                          const struct member **prevgroup)
{
    free_unshared(&cs->runasuserlist, prevuser);
    free_unshared(&cs->runasgrouplist, prevgroup);
    free_member(cs->cmnd);
}

static void free_cmndspecs(struct cmndspec_list *list)
{
    const struct member *prevuser = nullptr, *prevgroup = nullptr;
    struct cmndspec *cs;
    while ((cs = static_cast<struct cmndspec *>(tq_pop(list))) != nullptr)
        free_cmndspec(cs, &prevuser, &prevgroup);
}

void free_cmndspec_chain(struct cmndspec *chain)
{
    const struct member *prevuser = nullptr, *prevgroup = nullptr;
    while (chain != nullptr) {
        struct cmndspec *next = chain->next;
        free_cmndspec(chain, &prevuser, &prevgroup);
        chain = next;
    }
}

static void free_privilege(struct privilege *p)
{
    free_members(&p->hostlist);
    free_cmndspecs(&p->cmndlist);
}

void free_privilege_chain(struct privilege *chain)
{
    while (chain != nullptr) {
        struct privilege *next = chain->next;
        free_privilege(chain);
        chain = next;
    }
}

static void free_default(struct defaults *d, const struct member **prevlast)
{
    free_unshared(&d->binding, prevlast);
}

void free_defaults_chain(struct defaults *chain)
{
    const struct member *prevlast = nullptr;
    while (chain != nullptr) {
        struct defaults *next = chain->next;
        free_default(chain, &prevlast);
        chain = next;
    }
}

void free_parse_tree(void)
{
    struct userspec *us;
    while ((us = static_cast<struct userspec *>(tq_pop(&userspecs))) != nullptr) {
        free_members(&us->users);
        struct privilege *priv;
        while ((priv = static_cast<struct privilege *>(tq_pop(&us->privileges))) != nullptr)
            free_privilege(priv);
    }
    tq_init(&userspecs);

    const struct member *prevlast = nullptr;
    struct defaults *d;
    while ((d = static_cast<struct defaults *>(tq_pop(&defaults))) != nullptr)
        free_default(d, &prevlast);
    tq_init(&defaults);

    init_aliases();
    init_lexer();
    tree_release();
    release_rule_files();
}
