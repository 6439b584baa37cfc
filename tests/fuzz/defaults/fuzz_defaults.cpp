/*
 * Fuzzes the option stores. Each input line is one Defaults entry, written
 * as after the word Defaults ("name", "!name", "name=value", "name+=value",
 * "name-=value", and the "!name=value" that no policy file can produce);
 * the entries are applied through update_defaults as a parsed file would
 * be. The value is passed unchanged, so every byte but NUL and the line
 * end reaches the stores, beyond what the lexer would let through.
 *
 * After the walk every row must hold a value of its kind, the printer runs
 * over the whole table, and a second init_defaults must give back every
 * string and list (the leak checker sees what it misses).
 */
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/alloc.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/parse.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace
{

[[noreturn]] void fail(const char *what, const kelo_defs_types &def)
{
    fuzz_fail("fuzz_defaults", what, def.name);
}

int print_nowhere(int, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Formats like the real printers do, so that format and argument must agree. */
int print_nowhere(int, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return n;
}

/* One line as the grammar would record it. */
void add_entry(std::string_view line)
{
    int op = 1;
    if (!line.empty() && line.front() == '!') {
        op = 0;
        line.remove_prefix(1);
    }
    const size_t eq = line.find('=');
    std::string_view name = line.substr(0, eq);
    char *val = nullptr;
    if (eq != std::string_view::npos) {
        if (op != 0 && !name.empty() && (name.back() == '+' || name.back() == '-')) {
            op = name.back();
            name.remove_suffix(1);
        }
        std::string_view v = line.substr(eq + 1);
        val = estrndup(v.data(), v.size());
    }
    char *var = estrndup(name.data(), name.size());
    add_defaults(DEFAULTS, nullptr, new_default(var, val, op));
}

bool in_values(const kelo_defs_types &def)
{
    /* A bare tuple option stores once, which not every value table names. */
    if (def.sd_un.tuple == once) return true;
    for (const def_values *v = def.values; v != nullptr && v->sval != nullptr; v++)
        if (v->ival == def.sd_un.tuple) return true;
    return false;
}

void check_row(const kelo_defs_types &def)
{
    switch (def.type & DEF_KIND_MASK) {
    case DEF_UINT:
        if (def.sd_un.ival < 0) fail("negative", def);
        break;
    case DEF_MODE:
        if (def.sd_un.mode > 0777) fail("mode above 0777", def);
        break;
    case DEF_STRING:
        if ((def.type & DEF_PATH) && def.sd_un.str != nullptr && def.sd_un.str[0] != '/')
            fail("relative path", def);
        break;
    case DEF_LIST:
        for (const list_member *m = def.sd_un.list; m != nullptr; m = m->next) {
            if (m->value[0] == '\0' || strpbrk(m->value, " \t") != nullptr)
                fail("list word empty or with a blank", def);
            for (const list_member *o = m->next; o != nullptr; o = o->next)
                if (strcmp(m->value, o->value) == 0) fail("list word twice", def);
        }
        break;
    case DEF_LOGFAC:
        if (def.sd_un.ival != 0 && logfac2str(def.sd_un.ival) == nullptr)
            fail("unknown facility", def);
        break;
    case DEF_LOGPRI:
        if (logpri2str(def.sd_un.ival) == nullptr) fail("unknown priority", def);
        break;
    case DEF_TUPLE:
        if (!in_values(def)) fail("tuple value outside its table", def);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        kelo_printf = print_nowhere;
        return true;
    }();
    (void)once;

    init_defaults();
    init_parser(nullptr, true);
    /* A value is a C string: it ends at the first NUL, as any caller's would. */
    for_each_piece(data, size, '\n', [](std::string_view line) { add_entry(c_string_part(line)); });
    update_defaults(BIND_GENERIC | BIND_HOST | BIND_USER | BIND_RUNAS | BIND_CMND);

    for (const kelo_defs_types *def = kelo_defs_table; def->name != nullptr; def++)
        check_row(*def);
    dump_defaults();

    init_parser(nullptr, true);
    init_defaults();
    return 0;
}
