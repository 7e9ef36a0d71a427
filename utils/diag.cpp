#include "diag.h"

unsigned long Gdiag = 0;
int Gdiag_no = -1;
