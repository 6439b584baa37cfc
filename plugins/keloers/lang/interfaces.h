/*
 * The local network interfaces that address patterns in the policy are
 * compared with. The list is empty unless the program fills it (the
 * editor leaves it empty, so addresses never match there).
 */
#ifndef KELOERS_INTERFACES_H
#define KELOERS_INTERFACES_H

#include <netinet/in.h>

union kelo_in_addr_un {
    struct in_addr ip4;
    struct in6_addr ip6;
};

struct interface {
    int family; /* AF_INET or AF_INET6 */
    union kelo_in_addr_un addr;
    union kelo_in_addr_un netmask;
    struct interface *next;
};

extern struct interface *interfaces;

/*
 * Replaces the list with the blank-separated "address/netmask" pairs of
 * addrs (IPv4 dotted quads or IPv6, the mask as an address or a prefix
 * length). Pairs that do not parse are skipped; returns how many were kept.
 */
int set_interfaces(const char *addrs);
/* Replaces the list with the host's configured addresses. */
int load_interfaces(void);
void free_interfaces(void);

#endif
