/*
 * The host's network addresses for the "network_addrs" setting: IPv4
 * interfaces that are up and not loopback, as "address/netmask" pairs in
 * the order the kernel lists them. It lists one entry per address; an
 * entry of the same interface name as the one taken just before it (a
 * second address of that interface) is passed over, so each interface
 * gives its first address.
 *
 * They come from the interface configuration requests on one datagram
 * socket (the list, then each interface's flags and netmask), which read
 * only the IPv4 addresses. getifaddrs would dump every link of the host
 * with its statistics and every IPv6 address besides, over netlink, which
 * costs more than the rest of the start-up's look-ups together on a host
 * with many links; and this runs on every request.
 */
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "common/unique_fd.h"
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

/*
 * The IPv4 interface list, grown until the kernel's answer leaves room to
 * spare (a full buffer may have been cut short). Null when it cannot be had.
 */
struct ifreq *interface_list(int sock, size_t *count)
{
    for (size_t room = 32;; room *= 2) {
        if (room > 65536) return nullptr;
        auto *reqs = static_cast<struct ifreq *>(emalloc2(room, sizeof(struct ifreq)));
        struct ifconf ifc = {};
        ifc.ifc_len = static_cast<int>(room * sizeof(struct ifreq));
        ifc.ifc_req = reqs;
        if (ioctl(sock, SIOCGIFCONF, &ifc) == -1) {
            efree(reqs);
            return nullptr;
        }
        const size_t got = static_cast<size_t>(ifc.ifc_len) / sizeof(struct ifreq);
        if (got < room) {
            *count = got;
            return reqs;
        }
        efree(reqs);
    }
}

} // namespace

int get_net_ifs(char **addrinfo)
{
    unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) error(1, _("unable to open socket"));
    size_t n = 0;
    struct ifreq *reqs = interface_list(sock.get(), &n);
    if (reqs == nullptr) error(1, _("unable to open socket"));
    if (n == 0) {
        efree(reqs);
        return 0;
    }

    size_t size = n * ROOM_PER_IF;
    char *list = static_cast<char *>(emalloc(size));
    size_t len = 0;
    list[0] = '\0';
    int count = 0;
    const char *previous = "";

    for (size_t i = 0; i < n; i++) {
        struct ifreq *ifr = &reqs[i];
        if (ifr->ifr_addr.sa_family != AF_INET) continue;
        struct in_addr addr = reinterpret_cast<struct sockaddr_in *>(&ifr->ifr_addr)->sin_addr;
        if (addr.s_addr == INADDR_ANY) continue;
        if (strncmp(ifr->ifr_name, previous, IFNAME_CMP) == 0) continue;

        /* The flags and the netmask come back in a request of their own, by name. */
        struct ifreq q;
        memcpy(&q, ifr, sizeof(q));
        if (ioctl(sock.get(), SIOCGIFFLAGS, &q) == -1) continue;
        if (!(q.ifr_flags & IFF_UP) || (q.ifr_flags & IFF_LOOPBACK)) continue;

        struct in_addr mask;
        memcpy(&q, ifr, sizeof(q));
        if (ioctl(sock.get(), SIOCGIFNETMASK, &q) == 0 && q.ifr_netmask.sa_family == AF_INET)
            mask = reinterpret_cast<struct sockaddr_in *>(&q.ifr_netmask)->sin_addr;
        else
            mask.s_addr = htonl(0xffffff00U);

        char addrbuf[INET_ADDRSTRLEN], maskbuf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addr, addrbuf, sizeof(addrbuf));
        inet_ntop(AF_INET, &mask, maskbuf, sizeof(maskbuf));
        if (!append(list, size, &len, count == 0, addrbuf, maskbuf)) {
            warningx(_("load_interfaces: overflow detected"));
            break;
        }
        previous = ifr->ifr_name;
        count++;
    }

    /* The names point into the request list; keep it for "previous" until here. */
    efree(reqs);
    if (count == 0) {
        efree(list);
        return 0;
    }
    *addrinfo = list;
    return count;
}
