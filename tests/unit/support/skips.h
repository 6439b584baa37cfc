/*
 * What every unit test binary shares: a skip counts as one only when the
 * test asked for it, with its reason.
 *
 * ctest marks a test skipped when GoogleTest printed "[  SKIPPED ]",
 * whatever the exit status, and GoogleTest prints that also for every
 * test of a suite whose SetUpTestSuite failed (and of a program whose
 * environment failed to set up): a fixture that could not make its users
 * would read as a few skips in a run that passed. The listener ends such
 * a run at the first test, failed, before anything reads as a skip; and
 * at the end of a run that passed it prints "kelo-skip: TEST: REASON" for
 * each skip, for scripts/test.sh to count.
 */
#ifndef KELO_TEST_SKIPS_H
#define KELO_TEST_SKIPS_H

namespace kelo_unit
{

/*
 * Installs the listener. Every binary that links the support library has
 * it from the start; a main of its own may still call this (it does
 * nothing the second time).
 */
void report_skips();

} // namespace kelo_unit

#endif
