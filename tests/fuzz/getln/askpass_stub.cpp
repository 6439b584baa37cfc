/*
 * The harness never runs an askpass program: the replies it reads come
 * through a pipe it fills itself. The child half of kelo_askpass is
 * therefore left out, and reaching it is a fault of the harness.
 */
#include <cstdlib>

#include "src/exec_child.h"

void prepare_child_texts(void) {}

void exec_askpass(const char *, const char *, int)
{
    abort();
}
