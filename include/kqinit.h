// Process start-up shared by the programs.
#pragma once

// Sets the numeric locale (so decimal numbers read and print with a point;
// skipped when KQ_DISABLE_LANG is set, a warning when no such locale exists),
// uses one OpenMP thread unless OMP_NUM_THREADS is set, and makes a failed
// allocation through new end the process with "error: out of memory" on
// stderr and the status of ERROR_OUT_OF_MEMORY (254), as the library's own
// allocation failures do, instead of an uncaught exception's abort. No
// once-guard: every call repeats the steps. Returns 0.
int KQinit();
