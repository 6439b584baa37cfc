/*
 * Fuzzes network addresses on both sides of a match. The first input line
 * is the host's interface list as the front end hands it to the policy
 * ("network_addrs": blank-separated address/netmask pairs); every further
 * line is an address member of a host list ("10.0.0.1", "10.0.0.0/8",
 * "fe80::/64", "10.0.0.0/255.0.0.0"). Besides staying inside its buffers,
 * the reading must keep one promise of the language: an address that
 * names one of the host's interfaces matches.
 */
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "plugins/keloers/lang/hooks.h"
#include "plugins/keloers/lang/interfaces.h"
#include "plugins/keloers/lang/match.h"

void cleanup(int) {}
void init_envtables(void) {}
int group_plugin_query(const char *, const char *, const struct passwd *)
{
    return 0;
}
FILE *open_keloers(const char *, bool, bool *keepopen)
{
    *keepopen = false;
    return nullptr;
}

namespace
{

[[noreturn]] void fail(const char *what, const std::string &text)
{
    fprintf(stderr, "fuzz_addrs: %s: \"%s\"\n", what, text.c_str());
    __builtin_trap();
}

int count_interfaces()
{
    int n = 0;
    for (const struct interface *ifp = interfaces; ifp != nullptr; ifp = ifp->next)
        n++;
    return n;
}

/* Every interface read, written back as an address, must be matched by it. */
void check_own_addresses()
{
    for (const struct interface *ifp = interfaces; ifp != nullptr; ifp = ifp->next) {
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(ifp->family, &ifp->addr, text, sizeof(text)) == nullptr)
            fail("interface of no family", "");
        if (addr_matches(text) != 1) fail("own address does not match", text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    size_t end = input.find('\n');
    if (end == std::string_view::npos) end = input.size();
    std::string list(input.substr(0, end));
    list.resize(strlen(list.c_str()));

    const int n = set_interfaces(list.c_str());
    if (n != count_interfaces()) fail("count differs from the list", list);
    check_own_addresses();

    for (size_t start = end + 1; start < input.size();) {
        end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        std::string member(input.substr(start, end - start));
        member.resize(strlen(member.c_str()));
        const int rc = addr_matches(member.c_str());
        if (rc != 0 && rc != 1) fail("neither match nor no match", member);
        start = end + 1;
    }
    free_interfaces();
    return 0;
}
