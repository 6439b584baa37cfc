/*
 * Fuzzes the reading of time-stamp records: whatever bytes a record's file
 * holds, a record is honoured only when it is whole and every field says
 * so, and anything else counts as no record.
 *
 * The first input byte chooses the case: bits 0-1 the binding (global,
 * terminal, session, another terminal), bit 2 a group-writable file, bit 3
 * a second hard link to it, bit 4 invalidating the user's records after
 * the look-up. The second byte is the time-out: 0 never honours, 255
 * honours any age, else a quarter minute per unit. The rest is laid over a
 * record made now for the caller (exclusive or, byte by byte; bytes past
 * the record are written as they are), so that an input of one record's
 * worth of zero bytes is a fresh record, and the fuzzer damages valid
 * records instead of searching for one.
 */
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "plugins/keloers/auth/timestamp.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace
{

constexpr uid_t caller = 4242;
constexpr uid_t auth_uid = 0;
const std::string user = "fuzz";

[[noreturn]] void fail(const char *what)
{
    fuzz_fail("fuzz_timestamp", what);
}

/* One store in a private directory for the whole run. */
struct fixture {
    std::string top;
    std::string user_dir;
    ts_store store;

    fixture()
    {
        /*
         * Below /run, which only root may change: the store is used only when
         * every directory above it is root's, so the harness runs as root.
         */
        if (geteuid() != 0) fail("must run as root");
        char tmpl[] = "/run/fuzz_timestamp.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) fail("no scratch directory");
        top = tmpl;
        std::string why;
        if (!store.open(top + "/ts", geteuid(), &why)) fail("store does not open");
        ts_record rec{};
        if (!store.write_record(user, "global", rec)) fail("user directory not made");
        user_dir = top + "/ts/" + user;
        atexit([] { (void)!system(("rm -rf " + the().top).c_str()); });
    }

    static fixture &the()
    {
        static fixture *f = new fixture;
        return *f;
    }
};

ts_binding binding(unsigned which)
{
    ts_binding b;
    switch (which & 3) {
    case 0:
        b.kind = ts_kind::global;
        break;
    case 1:
        b = {ts_kind::tty, 0x8801, 1234, 5678};
        break;
    case 2:
        b = {ts_kind::session, 0, 1234, 5678};
        break;
    default:
        b = {ts_kind::tty, 0x8802, 4321, 8765};
        break;
    }
    return b;
}

int64_t nanos(const struct timespec &t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

/* Whether rec, read from a file of size bytes, deserves to be honoured. */
bool may_honour(const ts_record &rec, size_t size, const ts_binding &b, double timeout,
                const struct timespec &before)
{
    uint8_t boot[16];
    if (size != sizeof(ts_record) || rec.version != ts_version || rec.size != sizeof(ts_record) ||
        (rec.flags & ts_disabled) || rec.kind != static_cast<uint16_t>(b.kind) ||
        rec.uid != caller || rec.auth_uid != auth_uid || !ts_boot_id(boot) ||
        memcmp(boot, rec.boot_id, sizeof(boot)) != 0 || timeout == 0)
        return false;
    if (b.kind != ts_kind::global &&
        (rec.tty != b.tty || rec.sid != b.sid || rec.sid_start != b.sid_start))
        return false;
    if (rec.sec < 0 || rec.nsec < 0 || rec.nsec >= 1000000000 || rec.sec > before.tv_sec + 1)
        return false;
    /* The look-up came after before, so the record was at least this old. */
    const int64_t age = nanos(before) - (rec.sec * 1000000000LL + rec.nsec);
    return timeout < 0 || static_cast<double>(age) < timeout * 60e9;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    fixture &f = fixture::the();
    const ts_binding b = binding(data[0]);
    const bool group_writable = (data[0] & 4) != 0;
    const bool second_link = (data[0] & 8) != 0;
    const bool invalidate = (data[0] & 16) != 0;
    const double timeout = data[1] == 0 ? 0 : data[1] == 255 ? -1 : data[1] / 4.0;
    const uint8_t *delta = data + 2;
    const size_t len = size - 2;

    ts_record fresh;
    if (!ts_fill(&fresh, caller, auth_uid, b)) fail("no record of now");
    std::string content(len, '\0');
    bool untouched = len == sizeof(fresh);
    for (size_t i = 0; i < len; i++) {
        const uint8_t under = i < sizeof(fresh) ? reinterpret_cast<const uint8_t *>(&fresh)[i] : 0;
        content[i] = static_cast<char>(under ^ delta[i]);
        untouched = untouched && delta[i] == 0;
    }
    ts_record rec{};
    memcpy(&rec, content.data(), std::min(len, sizeof(rec)));

    const std::string path = f.user_dir + "/" + ts_key(b);
    const std::string link_path = f.user_dir + "/extra";
    (void)unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd == -1 || fchmod(fd, group_writable ? 0620 : 0600) == -1 ||
        write(fd, content.data(), len) != static_cast<ssize_t>(len) || close(fd) == -1)
        fail("record not planted");
    if (second_link && link(path.c_str(), link_path.c_str()) == -1) fail("no second link");

    struct timespec before;
    clock_gettime(CLOCK_BOOTTIME, &before);
    const bool honoured = f.store.honoured(user, caller, auth_uid, b, timeout);
    const bool planted_badly = group_writable || second_link;
    if (honoured && (planted_badly || !may_honour(rec, len, b, timeout, before)))
        fail("damaged record honoured");
    if (!honoured && untouched && !planted_badly && timeout != 0) fail("fresh record refused");

    if (second_link) (void)unlink(link_path.c_str());
    if (invalidate) {
        f.store.invalidate(user, false);
        if (f.store.honoured(user, caller, auth_uid, b, -1)) fail("invalidated record honoured");
    }
    return 0;
}
