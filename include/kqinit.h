// Process start-up shared by the programs.
#pragma once

// Sets the numeric locale (so decimal numbers read and print with a point;
// skipped when KQ_DISABLE_LANG is set, a warning when no such locale exists)
// and uses one OpenMP thread unless OMP_NUM_THREADS is set. No once-guard:
// every call repeats both steps. Returns 0.
int KQinit();
