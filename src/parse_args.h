/*
 * The front end's command line: options into the mode word, the settings
 * handed to every plugin, the caller's VAR=value assignments and the
 * argument vector of the command.
 */
#ifndef KELO_PARSE_ARGS_H
#define KELO_PARSE_ARGS_H

/*
 * Returns kelo_mode (action | flags). Stores the command's argument count
 * and vector, the null-terminated settings vector and the null-terminated
 * environment additions. Ends the program on every usage error and for -h.
 * Everything it hands out stays allocated for the life of the process.
 */
int parse_args(int argc, char *argv[], int *nargc, char ***nargv, char ***settingsp,
               char ***env_addp);

/* The usage lines, to standard error and exit(1) when fatal, else to standard output. */
void usage(int fatal);
void usage_excl(int fatal);

/*
 * The host's IPv4 interfaces that are up and not loopback, as blank-separated
 * "address/netmask" pairs in *addrinfo; returns how many were listed (0:
 * nothing usable was stored).
 */
int get_net_ifs(char **addrinfo);

#endif
