// Stand-ins for the hips image library routines.
#include "hips.h"

#include <cstring>

int hips_rtocplx = 0;
int hips_cplxtor = 0;

namespace {

// Shared body of the stubs below. Its message on stderr is the only sign of the call, since 0 is
// also what h_copy returns after copying.
int notSupported() {
  std::fputs("error: hips is not supported\n", stderr);
  std::fflush(stderr);
  return 0;
}

} // namespace

// Copies pixel bytes only, no header fields; dst->pixels must already have room for them.
int h_copy(IMAGE *src, IMAGE *dst) {
  // The cast comes first so that the product is formed in 64 bits.
  const uint64_t n = static_cast<uint64_t>(src->npixels) * src->bytes_per_pixel;
  // An empty image skips the call, so its pixel pointers may be null; memmove also allows
  // overlapping buffers.
  if (n)
    std::memmove(dst->pixels, src->pixels, n);
  return 0;
}

int fread_header(FILE *, IMAGE *, const char *) { return notSupported(); }
int fread_image(FILE *, IMAGE *, int, const char *) { return notSupported(); }
int fwrite_header(FILE *, IMAGE *, const char *) { return notSupported(); }
int fwrite_image(FILE *, IMAGE *, int, const char *) { return notSupported(); }
int findparam(IMAGE *, const char *) { return notSupported(); }
int getparam(IMAGE *, ...) { return notSupported(); }
int setparam(IMAGE *, ...) { return notSupported(); }
int clearparam(IMAGE *, const char *) { return notSupported(); }
int h_tob(IMAGE *, IMAGE *) { return notSupported(); }
int h_toi(IMAGE *, IMAGE *) { return notSupported(); }
int h_tof(IMAGE *, IMAGE *) { return notSupported(); }
int h_toc(IMAGE *, IMAGE *) { return notSupported(); }
int h_tod(IMAGE *, IMAGE *) { return notSupported(); }
int h_todc(IMAGE *, IMAGE *) { return notSupported(); }
int h_invert(IMAGE *, IMAGE *) { return notSupported(); }
