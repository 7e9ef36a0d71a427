// Cluster-simulation files: the "#" header lines and one row per
// simulation.
#include <cstdio>
#include <cstring>

#include "fuzz_samples.h"
#include "volcluster.h"

namespace {

// Reads each input as a cluster-simulation file and frees the record if there is one. The seeds
// are made by filling a record by hand and passing it to CSDwriteRows, once as "volume" with six
// rows and once as "surface" with five.
const std::vector<kqfuzz::FileName> kNames = {{"sim.csd", nullptr}};

kqfuzz::Bytes written(const char *anattype, int nreps) {
  CSD *csd = CSDcreate();
  std::strcpy(csd->simtype, "perm");
  std::strcpy(csd->anattype, anattype);
  std::strcpy(csd->subject, "subj01");
  std::strcpy(csd->hemi, "lh");
  std::strcpy(csd->contrast, "c1");
  csd->seed = 1234567;
  csd->thresh = 2;
  csd->threshsign = 1;
  csd->nullfwhm = 5;
  csd->varfwhm = -1;
  csd->searchspace = 1000;
  csd->nreps = nreps;
  // Must follow the setting of nreps, as the call takes no row count of its own and the loop below
  // fills nreps rows.
  CSDallocRows(csd);
  for (int r = 0; r < nreps; r++) {
    csd->nClusters[r] = r % 4;
    csd->MaxClustSize[r] = 10.5 * r;
    csd->MaxSig[r] = 2 + r / 8.0;
    csd->MaxStat[r] = 1 + r / 16.0;
  }
  kqfuzz::Bytes b = kqfuzz::writtenBy("sim.csd", [&](const char *path) {
    FILE *fp = std::fopen(path, "wb");
    if (!fp) return -1;
    int rc = CSDwriteRows(fp, csd);
    // Buffered output may reach the disk only on closing, so a failed close counts as a failed
    // write.
    if (std::fclose(fp) != 0) rc = -1;
    return rc;
  });
  CSDfree(&csd);
  return b;
}

std::vector<kqfuzz::Sample> samples() {
  return {{"volume", 0, written("volume", 6), {}}, {"surface", 0, written("surface", 5), {}}};
}

}  // namespace

KQ_FUZZ_TARGET(csd, kNames, samples) {
  const std::string path = kqfuzz::writeInput(data, size, kNames, nullptr);
  CSD *csd = CSDread(path.c_str());
  if (csd) CSDfree(&csd);
}
