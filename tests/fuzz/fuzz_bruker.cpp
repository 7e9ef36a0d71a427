// Bruker ParaVision scans through the read dispatch: one file of the scan
// directory comes from the input, the others are those of a small valid
// scan.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_samples.h"
#include "mri.h"
#include "mriio.h"

namespace {

using kqfuzz::Bytes;
using kqfuzz::Sample;

// A file's position here is its entry number. scan() must return its contents in the same order,
// and samples() uses the same index, so a change to one list has to be made in the others.
const std::vector<kqfuzz::FileName> kNames = {{"scan/pdata/1/reco", nullptr},
                                              {"scan/pdata/1/d3proc", nullptr},
                                              {"scan/acqp", nullptr},
                                              {"scan/pdata/1/2dseq", nullptr},
                                              {"scan/method", nullptr}};

// The files of a 4 x 3 x 2 scan of 16-bit voxels, in the order of kNames.
std::vector<Bytes> scan() {
  // Each voxel is two bytes, k * 5 and then 0. The largest, 23 * 5 = 115, fits in one byte, and
  // the 48 bytes match the 4 x 3 x 2 size and 16-bit type in the headers.
  Bytes seq;
  for (int k = 0; k < 24; k++)
    seq.push_back(static_cast<uint8_t>(k * 5)), seq.push_back(0);
  return {
      kqfuzz::textBytes("##TITLE=Parameter List\n##ORIGIN=Bruker BioSpin MRI GmbH\n"
                        "##$RECO_mode=FT_mode\n##$RECO_transposition=( 1 )\n1\n"
                        "##$RECO_fov=( 3 )\n0.4 0.6 0.4\n##$RECO_size=( 3 )\n4 3 2\n"
                        "##$RECO_ft_size=( 3 )\n4 4 2\n##$RECO_wordtype=_16BIT_SGN_INT\n##END=\n"),
      kqfuzz::textBytes("##TITLE=Parameter List\n##$DATTYPE=ip_short\n##$IM_SIX=4\n##$IM_SIY=3\n"
                        "##$IM_SIZ=2\n##$IM_SIT=1\n##END=\n"),
      kqfuzz::textBytes("##TITLE=Parameter List\n##OWNER=nmrsu\n$$ Mon Jan  1 10:00:00 2024\n"
                        "$$ /opt/PV/data/acqp\n##$ACQ_dim=3\n##$ACQ_flip_angle=30\n"
                        "##$ACQ_repetition_time=( 1 )\n2000\n##$ACQ_echo_time=( 1 )\n15\n"
                        "##$ACQ_inversion_time=( 1 )\n0\n##$ACQ_read_offset=( 1 )\n1.5\n"
                        "##$ACQ_phase1_offset=( 1 )\n-2\n##$ACQ_slice_offset=( 1 )\n3\n"
                        "##$ACQ_grad_matrix=( 1, 3, 3 )\n0.6 0.8 0 -0.8 0.6 0 0 0 1\n##END=\n"),
      seq,
      kqfuzz::textBytes("##TITLE=Parameter List\n##$Method=RARE\n##END=\n"),
  };
}

std::vector<Sample> samples() {
  const std::vector<Bytes> files = scan();
  std::vector<Sample> s;
  const char *labels[] = {"reco", "d3proc", "acqp", "2dseq"};
  // Covers the first four files; the method file has no sample and serves only as a companion to
  // the others.
  for (size_t k = 0; k < 4; k++)
    s.push_back({labels[k], k, files[k], {}});
  return s;
}

} // namespace

KQ_FUZZ_TARGET(bruker, kNames, samples) {
  const std::string dir = kqfuzz::scratchDir() + "/scan";
  // mkdir does not create missing parents, so the order is from the outside in. Results are
  // ignored because the directories already exist after the first input.
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/pdata").c_str(), 0755);
  mkdir((dir + "/pdata/1").c_str(), 0755);
  size_t entry = 0;
  kqfuzz::writeInput(data, size, kNames, &entry);
  // Static, so the valid files are built once and not for every input.
  static const std::vector<Bytes> files = scan();
  // The companions are written again on each run because an earlier input may have replaced one of
  // them. Skipping entry keeps the fuzzed file from being overwritten.
  for (size_t k = 0; k < files.size(); k++)
    if (k != entry)
      kqfuzz::writeFile(kqfuzz::scratchDir() + "/" + kNames[k].first, files[k].data(),
                        files[k].size());
  // The reader is given the scan directory, not a single file, so the path returned by writeInput
  // goes unused.
  MRI *mri = MRIread(dir.c_str());
  MRIfree(&mri);
}
