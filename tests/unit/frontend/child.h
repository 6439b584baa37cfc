/*
 * Runs a piece of code in a forked child and collects what it wrote and
 * how it ended, so that code which keeps static state or calls exit can be
 * tested case by case.
 */
#ifndef KELO_TEST_CHILD_H
#define KELO_TEST_CHILD_H

#include <functional>
#include <string>

struct child_result {
    int status = -1;  /* exit code, or -1 when killed */
    std::string out;  /* standard output */
    std::string err;  /* standard error */
    std::string data; /* what the code wrote to the result descriptor */
};

/* fn gets a descriptor for its result; it runs in a child that exits 0 after it. */
child_result run_in_child(const std::function<void(int)> &fn);

/* Writes s and a newline to fd. */
void put_line(int fd, const std::string &s);

#endif
