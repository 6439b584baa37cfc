/*
 * Fuzzes the expansion of "iolog_dir" and "iolog_file": the first line of
 * the input is the template, the rest the values of the escapes. Whatever
 * is accepted is a path with no "." or ".." component, no empty component
 * and no control character.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/keloers/io/io_expand.h"

namespace
{
bool is_safe(const std::string &path)
{
    if (path.empty()) return false;
    std::size_t start = path[0] == '/' ? 1 : 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string comp = path.substr(start, end - start);
        if (comp.empty() || comp == "." || comp == "..") return false;
        start = end + 1;
    }
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    std::size_t nl = in.find('\n');
    std::string tmpl = in.substr(0, nl);
    std::string values = nl == std::string::npos ? "" : in.substr(nl + 1);

    io_escapes esc;
    std::string *fields[] = {&esc.user,        &esc.group,    &esc.runas_user,
                             &esc.runas_group, &esc.hostname, &esc.command};
    std::size_t pos = 0;
    for (std::string *f : fields) {
        std::size_t end = values.find('\n', pos);
        if (end == std::string::npos) end = values.size();
        if (pos <= values.size()) *f = values.substr(pos, end - pos);
        pos = end + 1;
    }
    esc.seq = "00/00/01";
    esc.when.tm_year = 124;
    esc.when.tm_mday = 1;

    std::string out, why;
    if (io_expand(tmpl, esc, out, why) && !is_safe(out)) __builtin_trap();
    (void)io_wants_seq(tmpl);
    return 0;
}
