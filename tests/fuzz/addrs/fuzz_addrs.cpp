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

#include "plugins/keloers/lang/interfaces.h"
#include "plugins/keloers/lang/match.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace
{

[[noreturn]] void fail(const char *what, const std::string &text)
{
    fuzz_fail("fuzz_addrs", what, text);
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
    bool first = true;
    for_each_piece(data, size, '\n', [&first](std::string_view line) {
        const std::string text(c_string_part(line));
        if (first) {
            first = false;
            const int n = set_interfaces(text.c_str());
            if (n != count_interfaces()) fail("count differs from the list", text);
            check_own_addresses();
            return;
        }
        const int rc = addr_matches(text.c_str());
        if (rc != 0 && rc != 1) fail("neither match nor no match", text);
    });
    free_interfaces();
    return 0;
}
