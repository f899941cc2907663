/*
 * Prints a failed assertion's expression and location to stderr, then aborts the process.
 */
#include "p2p/p2p_assert.h"

#include <cstdio>
#include <cstdlib>

void ravu_p2p_assert_fail(const char* expr, const char* file, int line, const char* func)
{
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, expr);
    fflush(stderr);
    abort();
}
