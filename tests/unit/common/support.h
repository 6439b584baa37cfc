/*
 * What the library's tests share: the cleanup hook the library requires of
 * every program, and a capture of everything written to stderr.
 */
#ifndef KELO_TEST_COMMON_SUPPORT_H
#define KELO_TEST_COMMON_SUPPORT_H

#include <string>

/* When set, the hook itself fails fatally (errorx with status 2). */
extern bool cleanup_fails;

/*
 * While alive, stderr is a stream that keeps what is written to it and
 * sets errno to EIO after every write, so that a formatter that reads
 * errno late reports the wrong error.
 */
class stderr_capture
{
  public:
    stderr_capture();
    ~stderr_capture();
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;
    const std::string &text() const { return text_; }

  private:
    std::string text_;
    FILE *saved_;
};

#endif
