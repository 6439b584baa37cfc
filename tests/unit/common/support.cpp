#include "tests/unit/common/support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "common/kelo_error.h"

bool cleanup_fails = false;

/* The fatal error functions end with "[cleanup 0]" on stderr, so tests see the hook run. */
void cleanup(int gotsignal)
{
    std::fprintf(stderr, "[cleanup %d]\n", gotsignal);
    if (cleanup_fails) errorx(2, "cleanup failed");
}

#if defined(__SANITIZE_ADDRESS__)
/* The allocator's exhaustion path must be reachable under ASan too. */
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

namespace
{
ssize_t capture_write(void *cookie, const char *buf, size_t size)
{
    static_cast<std::string *>(cookie)->append(buf, size);
    errno = EIO;
    return static_cast<ssize_t>(size);
}
} // namespace

stderr_capture::stderr_capture() : saved_(stderr)
{
    cookie_io_functions_t io{};
    io.write = capture_write;
    FILE *fp = fopencookie(&text_, "w", io);
    if (fp == nullptr) std::abort();
    setvbuf(fp, nullptr, _IONBF, 0);
    stderr = fp;
}

stderr_capture::~stderr_capture()
{
    std::fclose(stderr);
    stderr = saved_;
}
