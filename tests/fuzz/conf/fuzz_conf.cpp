/*
 * Fuzzes the reader of kelo's configuration file: any text must be read
 * without a crash, an overrun or a leak, whatever its lines look like.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/alloc.h"
#include "src/kelo_conf.h"

void cleanup(int) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* Taken before any input has replaced it. */
    static const char *const compiled_in_noexec = noexec_path;
    if (size == 0) return 0;
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (fp == nullptr) return 0;
    struct plugin_info_list list = {nullptr, nullptr};
    kelo_parse_conf(fp, &list);
    fclose(fp);

    for (struct plugin_info *p = list.first, *next; p != nullptr; p = next) {
        next = p->next;
        /* Whatever was read is two non-empty words without blanks. */
        if (*p->path == '\0' || *p->symbol_name == '\0' || strpbrk(p->path, " \t") ||
            strpbrk(p->symbol_name, " \t"))
            __builtin_trap();
        efree(const_cast<char *>(p->path));
        efree(const_cast<char *>(p->symbol_name));
        efree(p);
    }
    efree(const_cast<char *>(askpass_path));
    askpass_path = nullptr;
    if (noexec_path != compiled_in_noexec) {
        efree(const_cast<char *>(noexec_path));
        noexec_path = compiled_in_noexec;
    }
    return 0;
}
