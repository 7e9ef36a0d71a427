// Registration files: register.dat words read by the registration reader
// and through the transform readers' registration row.
#include <cstdlib>

#include "fuzz_samples.h"
#include "matrix.h"
#include "registerio.h"
#include "transform.h"

namespace {

using kqfuzz::Sample;

const std::vector<kqfuzz::FileName> kNames = {{"register.dat", nullptr}, {"reg.dat", nullptr}};
// Values are indexes into kNames, so both lists must keep the same order: writeInput takes the
// first input byte modulo 2, and a byte of 3 thus selects reg.dat and the LTAreadEx route.
enum { kDirect, kTransform };

std::vector<Sample> samples() {
  const std::string words = "subj01\n0.9375\n1.25\n0.15\n"
                            "0.99 -0.1 0.02 1.5\n0.1 0.99 0 -2.25\n-0.02 0 1.01 0.5\n0 0 0 1\n";
  return {
      {"register-dat", kDirect, kqfuzz::textBytes(words + "round\n"), {}},
      {"register-dat-no-method", kTransform, kqfuzz::textBytes(words), {}},
  };
}

} // namespace

KQ_FUZZ_TARGET(register, kNames, samples) {
  size_t entry = 0;
  const std::string path = kqfuzz::writeInput(data, size, kNames, &entry);
  if (entry == kDirect) {
    // Subject and R start as null because the outcome of the read is not checked: if it sets
    // neither, free gets a null pointer, which does nothing, and the test on R skips MatrixFree.
    char *subject = nullptr;
    float inplane, between, intensity;
    MATRIX *R = nullptr;
    int method;
    regio_read_register(path.c_str(), &subject, &inplane, &between, &intensity, &R, &method);
    std::free(subject);
    if (R)
      MatrixFree(&R);
    return;
  }
  LTA *lta = LTAreadEx(path.c_str());
  if (lta)
    LTAfree(&lta);
}
