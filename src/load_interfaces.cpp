/*
 * The host's network addresses for the "network_addrs" setting: IPv4
 * interfaces that are up and not loopback, as "address/netmask" pairs in
 * the order the kernel lists them, through getifaddrs. It lists one entry
 * per address; an entry of the same interface name as the one taken just
 * before it (a second address of that interface) is passed over, so each
 * interface gives its first address.
 */
#include <sys/socket.h>
#include <sys/types.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "src/parse_args.h"

namespace
{

/*
 * Room for one entry: a blank, two dotted quads of at most 15 characters
 * and the "/" between them, with much to spare.
 */
constexpr size_t ROOM_PER_IF = 2 * INET6_ADDRSTRLEN;

/* Interface names compare in their first 15 characters, as the kernel keeps them. */
constexpr size_t IFNAME_CMP = IFNAMSIZ - 1;

/* Appends one "address/netmask" entry; false, leaving the list as it was, when it does not fit. */
bool append(char *list, size_t size, size_t *len, bool first, const char *addr, const char *mask)
{
    int n = snprintf(list + *len, size - *len, "%s%s/%s", first ? "" : " ", addr, mask);
    if (n < 0 || static_cast<size_t>(n) >= size - *len) {
        list[*len] = '\0';
        return false;
    }
    *len += static_cast<size_t>(n);
    return true;
}

} // namespace

int get_net_ifs(char **addrinfo)
{
    struct ifaddrs *ifaddrs;
    if (getifaddrs(&ifaddrs) == -1) error(1, _("unable to open socket"));

    size_t n = 0;
    for (struct ifaddrs *ifa = ifaddrs; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET) n++;
    }
    if (n == 0) {
        freeifaddrs(ifaddrs);
        return 0;
    }

    size_t size = n * ROOM_PER_IF;
    char *list = static_cast<char *>(emalloc(size));
    size_t len = 0;
    list[0] = '\0';
    int count = 0;
    const char *previous = "";

    for (struct ifaddrs *ifa = ifaddrs; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        struct in_addr addr = reinterpret_cast<struct sockaddr_in *>(ifa->ifa_addr)->sin_addr;
        if (addr.s_addr == INADDR_ANY) continue;
        if (strncmp(ifa->ifa_name, previous, IFNAME_CMP) == 0) continue;
        if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;

        struct in_addr mask;
        if (ifa->ifa_netmask != nullptr && ifa->ifa_netmask->sa_family == AF_INET)
            mask = reinterpret_cast<struct sockaddr_in *>(ifa->ifa_netmask)->sin_addr;
        else
            mask.s_addr = htonl(0xffffff00U);

        char addrbuf[INET_ADDRSTRLEN], maskbuf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addr, addrbuf, sizeof(addrbuf));
        inet_ntop(AF_INET, &mask, maskbuf, sizeof(maskbuf));
        if (!append(list, size, &len, count == 0, addrbuf, maskbuf)) {
            warningx(_("load_interfaces: overflow detected"));
            break;
        }
        previous = ifa->ifa_name;
        count++;
    }

    /* The names point into the list; keep it for "previous" until here. */
    freeifaddrs(ifaddrs);
    if (count == 0) {
        efree(list);
        return 0;
    }
    *addrinfo = list;
    return count;
}
