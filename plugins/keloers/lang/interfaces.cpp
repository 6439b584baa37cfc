/*
 * The host's network interfaces, as address/netmask pairs for the
 * network-address members of host lists.
 */
#include "plugins/keloers/lang/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <cstdlib>
#include <cstring>

#include "common/alloc.h"

// Builds a linked list of address and netmask pairs, either from text or from the running system.
// set_interfaces and load_interfaces both empty the list first, then add each accepted pair
// through push_interface, which puts it at the head, so the order is the reverse of the input.
// Addresses and masks are stored in network byte order. The list owns its nodes, and pointers into
// it become invalid at the next set, load or free.
struct interface *interfaces;

namespace
{

// Any family but AF_INET is copied as IPv6, so callers must pass only these two. The bytes are
// copied, and the caller's buffers may go away afterwards.
void push_interface(int family, const void *addr, const void *mask)
{
    auto *ifp = static_cast<struct interface *>(emalloc(sizeof(struct interface)));
    memset(ifp, 0, sizeof(*ifp));
    ifp->family = family;
    if (family == AF_INET) {
        memcpy(&ifp->addr.ip4, addr, sizeof(ifp->addr.ip4));
        memcpy(&ifp->netmask.ip4, mask, sizeof(ifp->netmask.ip4));
    } else {
        memcpy(&ifp->addr.ip6, addr, sizeof(ifp->addr.ip6));
        memcpy(&ifp->netmask.ip6, mask, sizeof(ifp->netmask.ip6));
    }
    ifp->next = interfaces;
    interfaces = ifp;
}

/* One "address/mask" pair; the mask is an address or a prefix length. */
bool parse_pair(const char *pair, size_t len)
{
    // Room for two IPv6 texts of the greatest length plus the slash. A longer pair is refused, not
    // cut.
    char buf[INET6_ADDRSTRLEN * 2 + 2];
    if (len >= sizeof(buf)) return false;
    // The pair is a piece of a longer text, so it needs its own terminator, and the slash is
    // overwritten below to split it.
    memcpy(buf, pair, len);
    buf[len] = '\0';
    char *slash = strchr(buf, '/');
    if (slash == nullptr) return false;
    *slash++ = '\0';

    unsigned char addr[16], mask[16] = {};
    int family = inet_pton(AF_INET6, buf, addr) == 1  ? AF_INET6
                 : inet_pton(AF_INET, buf, addr) == 1 ? AF_INET
                                                      : 0;
    if (family == 0) return false;
    if (inet_pton(family, slash, mask) != 1) {
        unsigned int bits = family == AF_INET ? 32 : 128, prefix = 0;
        // Digits only, and at most three, so signs are refused and strtoul cannot overflow.
        if (*slash == '\0' || strspn(slash, "0123456789") != strlen(slash) || strlen(slash) > 3)
            return false;
        prefix = static_cast<unsigned int>(strtoul(slash, nullptr, 10));
        if (prefix > bits) return false;
        // Sets bits from the top of each byte: prefix 20 gives ff ff f0 00. The zeroed mask
        // supplies the remaining bits, and prefix 0 leaves it all zero.
        for (unsigned int i = 0; i < prefix; i++)
            mask[i / 8] = static_cast<unsigned char>(mask[i / 8] | (0x80U >> (i % 8)));
    }
    push_interface(family, addr, mask);
    return true;
}

} // namespace

void free_interfaces(void)
{
    while (struct interface *ifp = interfaces) {
        // The head moves on before the node is freed, and ends up null.
        interfaces = ifp->next;
        efree(ifp);
    }
}

int set_interfaces(const char *addrs)
{
    free_interfaces();
    int n = 0;
    for (const char *cp = addrs;;) {
        cp += strspn(cp, " \t");
        if (*cp == '\0') break;
        size_t len = strcspn(cp, " \t");
        n += parse_pair(cp, len) ? 1 : 0;
        cp += len;
    }
    return n;
}

int load_interfaces(void)
{
    free_interfaces();
    struct ifaddrs *ifa;
    // On failure the old list is already gone, so the result is an empty list and 0.
    if (getifaddrs(&ifa) != 0) return 0;
    int n = 0;
    for (struct ifaddrs *cur = ifa; cur != nullptr; cur = cur->ifa_next) {
        // getifaddrs may report entries without an address or netmask. Interfaces that are down
        // and loopback ones are left out.
        if (cur->ifa_addr == nullptr || cur->ifa_netmask == nullptr ||
            (cur->ifa_flags & IFF_UP) == 0 || (cur->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        if (cur->ifa_addr->sa_family == AF_INET) {
            push_interface(AF_INET,
                           &reinterpret_cast<struct sockaddr_in *>(cur->ifa_addr)->sin_addr,
                           &reinterpret_cast<struct sockaddr_in *>(cur->ifa_netmask)->sin_addr);
            n++;
        } else if (cur->ifa_addr->sa_family == AF_INET6) {
            push_interface(AF_INET6,
                           &reinterpret_cast<struct sockaddr_in6 *>(cur->ifa_addr)->sin6_addr,
                           &reinterpret_cast<struct sockaddr_in6 *>(cur->ifa_netmask)->sin6_addr);
            n++;
        }
    }
    // The nodes hold copies, so the system's list can be released.
    freeifaddrs(ifa);
    return n;
}
