/*
 * Decision time of the policy matcher against generated policies of
 * growing size, with aliases, host and run-as lists and command globs in
 * every rule. Every rule names the requesting user (through an alias),
 * so the host, run-as and command lists of each rule are evaluated.
 *
 *   bench_match [rules ...]      (default: 1000 100000)
 *
 * For each size it prints the parse time, the median time of one
 * decision for a request decided by the last rule of the file (found
 * first), by the first rule (every rule examined) and by no rule, the
 * time per rule examined, and how many stat and glob calls one decision
 * made: rules whose command base names cannot match must cost none. Last,
 * the time of one decision by a directory rule for /usr/bin.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <dlfcn.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/keloers_match.h"
#include "plugins/keloers/lang/match.h"

namespace
{
long stat_calls, glob_calls;
} // namespace

extern "C" int stat(const char *path, struct stat *sb)
{
    static auto real =
        reinterpret_cast<int (*)(const char *, struct stat *)>(dlsym(RTLD_NEXT, "stat"));
    stat_calls++;
    return real(path, sb);
}

extern "C" int glob(const char *pattern, int flags, int (*errfunc)(const char *, int),
                    glob_t *pglob)
{
    static auto real =
        reinterpret_cast<int (*)(const char *, int, int (*)(const char *, int), glob_t *)>(
            dlsym(RTLD_NEXT, "glob"));
    glob_calls++;
    return real(pattern, flags, errfunc, pglob);
}

namespace
{

void write_policy(const std::string &path, long rules)
{
    std::ofstream out(path, std::ios::trunc);
    out << "Defaults env_reset\n"
           "Defaults:ADMINS !lecture\n"
           "Defaults@web* passwd_tries=5\n"
           "User_Alias ADMINS = op1, op2, root\n"
           "Host_Alias WEB = db*, web*, 10.0.0.0/8\n"
           "Runas_Alias SVC = svc1, svc2, #0\n";
    for (int k = 0; k < 100; k++)
        out << "Cmnd_Alias CMDS" << k << " = /opt/kelobench/*/helper" << k
            << ", /opt/kelobench/sbin/svc" << k << " [a-z]*\n";
    for (long i = 1; i <= rules; i++) {
        out << "u" << i << ", ADMINS WEB, h" << i << " = (SVC) /opt/kelobench/bin/tool" << i
            << " -[a-z] *, /opt/kelobench/*/cmd" << i << ", !/opt/kelobench/sbin/tool" << i
            << ", CMDS" << i % 100;
        if (i == 1) out << ", /usr/bin/true";
        if (i == rules) out << ", /usr/bin/env";
        out << "\n";
    }
}

double now_us()
{
    using namespace std::chrono;
    return static_cast<double>(
               duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count()) /
           1000.0;
}

struct figure {
    double median_us;
    long stats, globs;
    int verdict, rule;
};

figure measure(const char *cmnd, int reps)
{
    match_request req;
    req.user = "root";
    req.host = "web7.example.com";
    req.argv = {cmnd, "-v"};
    req.interfaces = "10.1.2.3/255.255.0.0";
    match_parsed(req); /* warm the user and group caches */

    std::vector<double> times;
    figure f{};
    for (int r = 0; r < reps; r++) {
        long s0 = stat_calls, g0 = glob_calls;
        double t0 = now_us();
        match_outcome out = match_parsed(req);
        times.push_back(now_us() - t0);
        f.stats = stat_calls - s0;
        f.globs = glob_calls - g0;
        f.verdict = out.verdict;
        f.rule = out.userspec;
    }
    std::sort(times.begin(), times.end());
    f.median_us = times[times.size() / 2];
    return f;
}

} // namespace

int main(int argc, char *argv[])
{
    std::vector<long> sizes;
    for (int i = 1; i < argc; i++)
        sizes.push_back(strtol(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {1000, 100000};

    char tmpl[] = "/tmp/bench_match.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::string policy = std::string(tmpl) + "/policy";

    printf("%-8s %-10s %10s %12s %10s %7s %7s %s\n", "rules", "decided by", "parse ms",
           "decision us", "ns/rule", "stat()", "glob()", "verdict");
    std::vector<double> full_scan;
    for (long n : sizes) {
        write_policy(policy, n);
        std::string error;
        double t0 = now_us();
        if (!match_parse(policy.c_str(), &error)) {
            fprintf(stderr, "bench_match: %s\n", error.c_str());
            return 1;
        }
        double parse_ms = (now_us() - t0) / 1000.0;
        int reps = n >= 100000 ? 11 : 101;
        struct {
            const char *label, *cmnd;
        } cases[] = {{"last rule", "/usr/bin/env"},
                     {"first rule", "/usr/bin/true"},
                     {"no rule", "/usr/bin/false"}};
        for (const auto &c : cases) {
            figure f = measure(c.cmnd, reps);
            bool scans_all = c.cmnd != std::string("/usr/bin/env");
            printf("%-8ld %-10s %10.1f %12.1f %10.1f %7ld %7ld %s (rule %d)\n", n, c.label,
                   parse_ms, f.median_us,
                   scans_all ? f.median_us * 1000.0 / static_cast<double>(n) : 0.0, f.stats,
                   f.globs,
                   f.verdict == MATCH_ALLOW  ? "ALLOW"
                   : f.verdict == MATCH_DENY ? "DENY"
                                             : "NONE",
                   f.rule);
            if (c.cmnd == std::string("/usr/bin/false")) full_scan.push_back(f.median_us);
        }
    }
    /*
     * A directory rule reads the directory when the command is in it; a
     * command that is not there costs one stat.
     */
    for (const char *dir : {"/usr/bin/", "/usr/sbin/"}) {
        std::ofstream(policy, std::ios::trunc) << "root ALL = (ALL) " << dir << "\n";
        std::string error;
        if (!match_parse(policy.c_str(), &error)) {
            fprintf(stderr, "bench_match: %s\n", error.c_str());
            return 1;
        }
        size_t entries = 0;
        for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir))
            entries++;
        figure f = measure("/usr/bin/env", 101);
        printf("directory rule %s (%zu entries), /usr/bin/env: %.1f us a decision, %ld stat(), "
               "%s\n",
               dir, entries, f.median_us, f.stats, f.verdict == MATCH_ALLOW ? "ALLOW" : "NONE");
    }
    if (full_scan.size() >= 2)
        printf("growth of a full scan, %ld -> %ld rules: x%.1f time for x%.0f rules\n",
               sizes.front(), sizes.back(), full_scan.back() / full_scan.front(),
               static_cast<double>(sizes.back()) / static_cast<double>(sizes.front()));
    struct rusage ru {
    };
    getrusage(RUSAGE_SELF, &ru);
    printf("peak resident memory: %ld MiB\n", ru.ru_maxrss / 1024);
    match_release();
    std::filesystem::remove_all(tmpl);
    return 0;
}
