// Registration files: register.dat words and LTA-named transform arrays.
#include "registerio.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "matrix.h"
#include "mri2.h"
#include "transform.h"
#include "utils.h"

namespace {

// The text after the last "." of the name (empty when there is none).
std::string extension(const char *name) {
  const char *dot = std::strrchr(name, '.');
  return dot ? std::string(dot + 1) : std::string();
}

int readLta(const char *regfile, char **subject, float *inplaneres, float *betplaneres,
            float *intensity, MATRIX **R, int *float2int) {
  std::printf("regio_read_register: loading lta\n");
  LTA *lta = LTAread(regfile);
  if (!lta)
    return 1;
  if (!lta->subject[0])
    std::snprintf(lta->subject, sizeof lta->subject, "subject-unknown");
  *subject = strcpyalloc(lta->subject);
  *intensity = lta->fscale;
  *float2int = FLT2INT_ROUND;
  *inplaneres = lta->xforms[0].src.xsize;
  *betplaneres = lta->xforms[0].src.zsize;
  *R = TransformLTA2RegDat(lta);
  LTAfree(&lta);
  return 0;
}

// Reports a missing or unreadable word and closes the file; 1. The system's
// error text only for a read error: at the end of the file or at a word
// that is no number errno says nothing ("Success").
int failed(FILE *fp, const std::string &what, const char *regfile) {
  if (std::ferror(fp))
    std::perror("regio_read_register()");
  else if (std::feof(fp) && std::ftell(fp) == 0)
    std::fprintf(stderr, "regio_read_register(): %s is empty\n", regfile);
  else if (std::feof(fp))
    std::fprintf(stderr, "regio_read_register(): %s ends before its %s\n", regfile, what.c_str());
  else
    std::fprintf(stderr, "regio_read_register(): %s: the %s is not a number\n", regfile,
                 what.c_str());
  std::fprintf(stderr, "Error reading %s from %s\n", what.c_str(), regfile);
  std::fclose(fp);
  return 1;
}

} // namespace

int regio_read_register(const char *regfile, char **subject, float *inplaneres, float *betplaneres,
                        float *intensity, MATRIX **R, int *float2int) {
  *R = nullptr;
  if (strcasecmp(extension(regfile).c_str(), "LTA") == 0)
    return readLta(regfile, subject, inplaneres, betplaneres, intensity, R, float2int);
  FILE *fp = std::fopen(regfile, "r");
  if (!fp) {
    std::perror("regio_read_register()");
    std::fprintf(stderr, "Could not open %s\n", regfile);
    return 1;
  }
  char word[1000];
  if (std::fscanf(fp, "%999s", word) != 1)
    return failed(fp, "subject", regfile);
  *subject = strcpyalloc(word);
  if (std::fscanf(fp, "%f", inplaneres) != 1)
    return failed(fp, "inplaneres", regfile);
  if (std::fscanf(fp, "%f", betplaneres) != 1)
    return failed(fp, "betplaneres", regfile);
  if (std::fscanf(fp, "%f", intensity) != 1)
    return failed(fp, "intensity", regfile);
  *R = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  if (!*R) {
    std::fprintf(stderr, "regio_read_register(): could not alloc R\n");
    std::fclose(fp);
    return 1;
  }
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++) {
      float v;
      // A matrix that is cut short or holds a word that is no finite
      // number is no matrix: nothing of it is handed back.
      if (std::fscanf(fp, "%f", &v) != 1 || !std::isfinite(v)) {
        MatrixFree(R);
        char what[64];
        std::snprintf(what, sizeof what, "R[%d][%d]", r, c);
        return failed(fp, what, regfile);
      }
      (*R)->rptr[r + 1][c + 1] = v;
    }
  const bool method = std::fscanf(fp, "%999s", word) == 1;
  std::fclose(fp);
  if (!method) {
    *float2int = FLT2INT_VWREG;
    return 0;
  }
  *float2int = float2int_code(word);
  if (*float2int == -1) {
    std::printf("ERROR: regio_read_register(): float2int method %s from file %s, match not found\n",
                word, regfile);
    return 1;
  }
  return 0;
}
