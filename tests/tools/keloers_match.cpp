/*
 * keloers_match: which rule of a policy file decides a request.
 *
 *   keloers_match [-c] [-H host] [-u user] [-g group] [-i "addr/mask ..."] [-T time]
 *                 policy user command [args ...]
 *
 * Prints the verdict, the deciding user rule, privilege and
 * command entry (numbered from 1 in file order) and the rule's file and
 * line, their tags, the command the rule certified and the Defaults
 * entries that apply. With -c only the rules that can be the user's are
 * kept while parsing, as the policy plugin keeps them. Exit status 0 for
 * ALLOW, 1 for DENY or no decision, 2 for a usage or parse error.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/tools/keloers_match.h"
#include "plugins/keloers/lang/timewin.h"
#include "plugins/keloers/lang/match.h"

namespace
{

[[noreturn]] void usage()
{
    fprintf(stderr,
            "usage: keloers_match [-c] [-H host] [-u user] [-g group] [-i addrs] [-T time] policy "
            "user command [args ...]\n");
    exit(2);
}

} // namespace

int main(int argc, char *argv[])
{
    match_request req;
    req.interfaces = "host";
    int ch;
    while ((ch = getopt(argc, argv, "+cH:u:g:i:T:")) != -1) {
        switch (ch) {
        case 'c':
            req.caller_rules_only = true;
            break;
        case 'H':
            req.host = optarg;
            break;
        case 'u':
            req.runas_user = optarg;
            break;
        case 'g':
            req.runas_group = optarg;
            break;
        case 'i':
            req.interfaces = optarg;
            break;
        case 'T':
            /* The time the windows of rules are judged at, YYYYMMDDHHMMSSZ. */
            if (!policy_time_parse(optarg, &req.now)) usage();
            break;
        default:
            usage();
        }
    }
    if (argc - optind < 3) usage();
    const char *policy = argv[optind++];
    req.user = argv[optind++];
    for (int i = optind; i < argc; i++)
        req.argv.emplace_back(argv[i]);

    match_outcome out = match_policy(policy, req);
    fputs(format_outcome(out).c_str(), stdout);
    if (!out.ok) return 2;
    return out.verdict == MATCH_ALLOW ? 0 : 1;
}
