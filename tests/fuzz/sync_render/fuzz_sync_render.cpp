/*
 * Fuzzes the path from a directory's entries to the replica: the input is
 * a list of entries (a DN line, then "attribute: value" lines, a blank
 * line between entries; "\n" in a value written as \n, so a value can
 * carry any byte), as hostile as a server could send. Whatever is
 * rendered must be text without a control character but newlines, whose
 * rules are exactly those written, and nothing may crash or leak.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/sync/entries.h"
#include "plugins/keloers/sync/render.h"

namespace
{
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            out += '\n';
            i++;
        } else {
            out += s[i];
        }
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<dir_entry> entries;
    dir_entry *cur = nullptr;
    size_t at = 0;
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() + 1 : nl + 1;
        if (line.empty()) {
            cur = nullptr;
            continue;
        }
        if (cur == nullptr) {
            entries.emplace_back();
            cur = &entries.back();
            cur->dn = unescape(line);
            continue;
        }
        size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char &c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        cur->attrs[name].push_back(unescape(line.substr(colon + 2)));
    }
    std::vector<policy_entry> checked;
    std::string error;
    entry_limits limits{200, 1024};
    if (!read_entries(entries, limits, &checked, &error)) return 0;
    render_options opts;
    opts.source = "ldaps://fuzz/ ou=kelo";
    render_result r;
    if (render_policy(checked, opts, &r, &error)) {
        for (unsigned char c : r.text)
            if ((c < 0x20 && c != '\n') || c == 0x7f) __builtin_trap();
        if (r.rules_written != r.rules) __builtin_trap();
    }
    init_parser(nullptr, true);
    return 0;
}
