// Diagnostic switches, assertions and logic-problem reports.
#pragma once

#define DIAG_WRITE 0x00000001L
#define DIAG_SHOW 0x00000002L
#define DIAG_MOVIE 0x00000004L
#define DIAG_DUMPFILES 0x00000008L
#define DIAG_DETAIL 0x00000040L
#define DIAG_VERBOSE 0x10000000L

extern unsigned long Gdiag;
extern int Gdiag_no;
