/*
 * Network-address members of host lists: an address names an interface
 * of this host, or the network one is on; with "/" and a mask or prefix
 * length it names a network that an interface must be in.
 */
#include "plugins/keloers/lang/match.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/alloc.h"

namespace
{

/* IPv6 if it reads as such, else IPv4 in any form inet_addr accepts. */
int parse_addr(const char *s, union kelo_in_addr_un *addr)
{
    // The family returned tells the caller which member of the union was filled; 0 means neither
    // was.
    if (inet_pton(AF_INET6, s, &addr->ip6) == 1) return AF_INET6;
    if (inet_aton(s, &addr->ip4) != 0) return AF_INET;
    return 0;
}

/* A prefix length: decimal digits only, at most max. */
bool parse_prefix(const char *s, unsigned int max, unsigned int *out)
{
    // strtoul would accept leading blanks and a sign, so the first character must be a digit; this
    // also rejects an empty string.
    if (*s < '0' || *s > '9') return false;
    // strtoul leaves errno alone on success, so an old ERANGE would otherwise be taken for an
    // overflow.
    errno = 0;
    char *ep;
    unsigned long v = strtoul(s, &ep, 10);
    if (*ep != '\0' || errno == ERANGE || v > max) return false;
    *out = static_cast<unsigned int>(v);
    return true;
}

bool masked_equal6(const struct in6_addr &ifaddr, const struct in6_addr &mask,
                   const struct in6_addr &addr)
{
    // Only the interface's side is masked, so an addr with bits set outside the mask never
    // matches.
    for (int i = 0; i < 16; i++)
        if ((ifaddr.s6_addr[i] & mask.s6_addr[i]) != addr.s6_addr[i]) return false;
    return true;
}

int addr_matches_if(const char *n)
{
    union kelo_in_addr_un addr;
    int family = parse_addr(n, &addr);
    if (family == 0) return 0;
    for (const struct interface *ifp = interfaces; ifp != nullptr; ifp = ifp->next) {
        if (ifp->family != family) continue;
        if (family == AF_INET) {
            if (ifp->addr.ip4.s_addr == addr.ip4.s_addr ||
                (ifp->addr.ip4.s_addr & ifp->netmask.ip4.s_addr) == addr.ip4.s_addr)
                return 1;
        } else {
            if (memcmp(&ifp->addr.ip6, &addr.ip6, sizeof(addr.ip6)) == 0 ||
                masked_equal6(ifp->addr.ip6, ifp->netmask.ip6, addr.ip6))
                return 1;
        }
    }
    return 0;
}

int addr_matches_if_netmask(const char *n, const char *m)
{
    union kelo_in_addr_un addr, mask;
    int family = parse_addr(n, &addr);
    if (family == 0) return 0;

    unsigned int prefix;
    if (family == AF_INET) {
        // A dot marks a mask written as an address; without one the text must be a prefix length,
        // so "255" fails as above 32.
        if (strchr(m, '.') != nullptr) {
            if (inet_aton(m, &mask.ip4) == 0) return 0;
        } else {
            if (!parse_prefix(m, 32, &prefix)) return 0;
            mask.ip4.s_addr = prefix == 0 ? 0 : htonl(0xffffffffU << (32 - prefix));
        }
    } else if (inet_pton(AF_INET6, m, &mask.ip6) != 1) {
        if (!parse_prefix(m, 128, &prefix)) return 0;
        // The mask is filled byte by byte. For prefix 20, bytes 0 and 1 become 0xff, byte 2 is
        // 0xff00 >> 4 cut to 0xf0, and the rest are 0.
        for (unsigned int i = 0; i < 16; i++) {
            if (prefix <= 8 * i)
                mask.ip6.s6_addr[i] = 0;
            else if (prefix >= 8 * i + 8)
                mask.ip6.s6_addr[i] = 0xff;
            else
                mask.ip6.s6_addr[i] = static_cast<unsigned char>(0xff00U >> (prefix - 8 * i));
        }
    }

    for (const struct interface *ifp = interfaces; ifp != nullptr; ifp = ifp->next) {
        if (ifp->family != family) continue;
        if (family == AF_INET) {
            if ((ifp->addr.ip4.s_addr & mask.ip4.s_addr) == addr.ip4.s_addr) return 1;
        } else if (masked_equal6(ifp->addr.ip6, mask.ip6, addr.ip6)) {
            return 1;
        }
    }
    return 0;
}

} // namespace

int addr_matches(const char *n)
{
    const char *slash = strchr(n, '/');
    if (slash == nullptr) return addr_matches_if(n);
    // The part before the slash is copied because the parsers need a terminated string and n is
    // const.
    char *addr = estrndup(n, static_cast<size_t>(slash - n));
    int rc = addr_matches_if_netmask(addr, slash + 1);
    efree(addr);
    return rc;
}
