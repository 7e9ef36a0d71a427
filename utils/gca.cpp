// The probabilistic atlas: its record and file, coordinates, class statistics
// and derived volumes; and the fixed names of anatomical label numbers.
#include "gca.h"

#include <omp.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "colortab.h"
#include "diag.h"
#include "gca_stream.h"
#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "mri2.h"
#include "romp_support.h"
#include "talairachex.h"
#include "transform.h"
#include "utils.h"

namespace {
struct LabelName {
  int label;
  const char *name;
};

// The entries must stay in ascending label order with no number twice, because vlt_label_to_name
// halves this table to find a label. An entry put out of order can make its own lookup, and those
// of its neighbours, miss. Gaps are allowed: 9 and 48 have no entry.
constexpr LabelName kLabelNames[] = {
    {0, "Unknown"},
    {1, "Left_Cerebral_Exterior"},
    {2, "Left_Cerebral_White_Matter"},
    {3, "Left_Cerebral_Cortex"},
    {4, "Left_Lateral_Ventricle"},
    {5, "Left_Inf_Lat_Vent"},
    {6, "Left_Cerebellum_Exterior"},
    {7, "Left_Cerebellum_White_Matter"},
    {8, "Left_Cerebellum_Cortex"},
    {10, "Left_Thalamus"},
    {11, "Left_Caudate"},
    {12, "Left_Putamen"},
    {13, "Left_Pallidum"},
    {14, "Third_Ventricle"},
    {15, "Fourth_Ventricle"},
    {16, "Brain_Stem"},
    {17, "Left_Hippocampus"},
    {18, "Left_Amygdala"},
    {19, "Left_Insula"},
    {20, "Left_Operculum"},
    {21, "Line_1"},
    {22, "Line_2"},
    {23, "Line_3"},
    {24, "CSF"},
    {25, "Left_Lesion"},
    {26, "Left_Accumbens_area"},
    {27, "Left_Substancia_Nigra"},
    {28, "Left_VentralDC"},
    {29, "Left_undetermined"},
    {30, "Left_vessel"},
    {31, "Left_choroid_plexus"},
    {32, "Left_F3orb"},
    {33, "Left_lOg"},
    {34, "Left_aOg"},
    {35, "Left_mOg"},
    {36, "Left_pOg"},
    {37, "Left_Stellate"},
    {38, "Left_Porg"},
    {39, "Left_Aorg"},
    {40, "Right_Cerebral_Exterior"},
    {41, "Right_Cerebral_White_Matter"},
    {42, "Right_Cerebral_Cortex"},
    {43, "Right_Lateral_Ventricle"},
    {44, "Right_Inf_Lat_Vent"},
    {45, "Right_Cerebellum_Exterior"},
    {46, "Right_Cerebellum_White_Matter"},
    {47, "Right_Cerebellum_Cortex"},
    {49, "Right_Thalamus"},
    {50, "Right_Caudate"},
    {51, "Right_Putamen"},
    {52, "Right_Pallidum"},
    {53, "Right_Hippocampus"},
    {54, "Right_Amygdala"},
    {55, "Right_Insula"},
    {56, "Right_Operculum"},
    {57, "Right_Lesion"},
    {58, "Right_Accumbens_area"},
    {59, "Right_Substancia_Nigra"},
    {60, "Right_VentralDC"},
    {61, "Right_undetermined"},
    {62, "Right_vessel"},
    {63, "Right_choroid_plexus"},
    {64, "Right_F3orb"},
    {65, "Right_lOg"},
    {66, "Right_aOg"},
    {67, "Right_mOg"},
    {68, "Right_pOg"},
    {69, "Right_Stellate"},
    {70, "Right_Porg"},
    {71, "Right_Aorg"},
    {72, "Fifth_Ventricle"},
    {73, "Left_Interior"},
    {74, "Right_Interior"},
    {77, "WM_hypointensities"},
    {78, "Left_WM_hypointensities"},
    {79, "Right_WM_hypointensities"},
    {80, "non_WM_hypointensities"},
    {81, "Left_non_WM_hypointensities"},
    {82, "Right_non_WM_hypointensities"},
    {85, "Optic_Chiasm"},
    {87, "Left_future_WMSA"},
    {88, "Right_future_WMSA"},
    {96, "Left_Amygdala_Anterior"},
    {97, "Right_Amygdala_Anterior"},
    {98, "Dura"},
    {118, "Epidermis"},
    {119, "Conn_Tissue"},
    {120, "SC-Fat/Muscle"},
    {121, "Cranium"},
    {122, "CSF_SA"},
    {123, "Muscle"},
    {124, "Ear"},
    {125, "Fatty_Tissue"},
    {126, "Spinal_Cord"},
    {127, "Soft_Tissue"},
    {128, "Nerve"},
    {129, "Bone"},
    {130, "Air"},
    {131, "Orbit"},
    {132, "Tongue"},
    {133, "Nasal_Structures"},
    {134, "Globe"},
    {135, "Teeth"},
    {189, "Fat"},
    {190, "Bright Unknown"},
    {191, "Dark Unknown"},
    {192, "Corpus_Callosum"},
    {201, "alveus"},
    {202, "perforant_pathway"},
    {203, "parasubiculum"},
    {204, "presubiculum"},
    {205, "subiculum"},
    {206, "CA1"},
    {207, "CA2"},
    {208, "CA3"},
    {209, "CA4"},
    {210, "GC_DG"},
    {211, "HATA"},
    {212, "fimbria"},
    {213, "lateral_ventricle"},
    {214, "molecular_layer_HP"},
    {215, "hippocampal_fissure"},
    {216, "entorhinal_cortex"},
    {217, "molecular_layer_subiculum"},
    {218, "Amygdala"},
    {219, "Cerebral_White_Matter"},
    {220, "Cerebral_Cortex"},
    {221, "Inf_Lat_Vent"},
    {250, "Fornix"},
    {251, "CC_Posterior"},
    {252, "CC_Mid_Posterior"},
    {253, "CC_Central"},
    {254, "CC_Mid_Anterior"},
    {255, "CC_Anterior"},
    {400, "BA17"},
    {401, "BA18"},
    {402, "BA44"},
    {403, "BA45"},
    {404, "BA4a"},
    {405, "BA4p"},
    {406, "BA6"},
    {407, "BA2"},
    {408, "BAun1"},
    {409, "BAun2"},
    {500, "right_CA2_3"},
    {501, "right_alveus"},
    {502, "right_CA1"},
    {503, "right_fimbria"},
    {504, "right_presubiculum"},
    {505, "right_hippocampal_fissure"},
    {506, "right_CA4_DG"},
    {507, "right_subiculum"},
    {508, "right_fornix"},
    {550, "left_CA2_3"},
    {551, "left_alveus"},
    {552, "left_CA1"},
    {553, "left_fimbria"},
    {554, "left_presubiculum"},
    {555, "left_hippocampal_fissure"},
    {556, "left_CA4_DG"},
    {557, "left_subiculum"},
    {558, "left_fornix"},
    {600, "Tumor"},
    {601, "Cbm_Left_I_IV"},
    {602, "Cbm_Right_I_IV"},
    {603, "Cbm_Left_V"},
    {604, "Cbm_Right_V"},
    {605, "Cbm_Left_VI"},
    {606, "Cbm_Vermis_VI"},
    {607, "Cbm_Right_VI"},
    {608, "Cbm_Left_CrusI"},
    {609, "Cbm_Vermis_CrusI"},
    {610, "Cbm_Right_CrusI"},
    {611, "Cbm_Left_CrusII"},
    {612, "Cbm_Vermis_CrusII"},
    {613, "Cbm_Right_CrusII"},
    {614, "Cbm_Left_VIIb"},
    {615, "Cbm_Vermis_VIIb"},
    {616, "Cbm_Right_VIIb"},
    {617, "Cbm_Left_VIIIa"},
    {618, "Cbm_Vermis_VIIIa"},
    {619, "Cbm_Right_VIIIa"},
    {620, "Cbm_Left_VIIIb"},
    {621, "Cbm_Vermis_VIIIb"},
    {622, "Cbm_Right_VIIIb"},
    {623, "Cbm_Left_IX"},
    {624, "Cbm_Vermis_IX"},
    {625, "Cbm_Right_IX"},
    {626, "Cbm_Left_X"},
    {627, "Cbm_Vermis_X"},
    {628, "Cbm_Right_X"},
    {999, "SUSPICIOUS"},
    {1000, "ctx_lh_unknown"},
    {1001, "ctx_lh_bankssts"},
    {1002, "ctx_lh_caudalanteriorcingulate"},
    {1003, "ctx_lh_caudalmiddlefrontal"},
    {1004, "ctx_lh_corpuscallosum"},
    {1005, "ctx_lh_cuneus"},
    {1006, "ctx_lh_entorhinal"},
    {1007, "ctx_lh_fusiform"},
    {1008, "ctx_lh_inferiorparietal"},
    {1009, "ctx_lh_inferiortemporal"},
    {1010, "ctx_lh_isthmuscingulate"},
    {1011, "ctx_lh_lateraloccipital"},
    {1012, "ctx_lh_lateralorbitofrontal"},
    {1013, "ctx_lh_lingual"},
    {1014, "ctx_lh_medialorbitofrontal"},
    {1015, "ctx_lh_middletemporal"},
    {1016, "ctx_lh_parahippocampal"},
    {1017, "ctx_lh_paracentral"},
    {1018, "ctx_lh_parsopercularis"},
    {1019, "ctx_lh_parsorbitalis"},
    {1020, "ctx_lh_parstriangularis"},
    {1021, "ctx_lh_pericalcarine"},
    {1022, "ctx_lh_postcentral"},
    {1023, "ctx_lh_posteriorcingulate"},
    {1024, "ctx_lh_precentral"},
    {1025, "ctx_lh_precuneus"},
    {1026, "ctx_lh_rostralanteriorcingulate"},
    {1027, "ctx_lh_rostralmiddlefrontal"},
    {1028, "ctx_lh_superiorfrontal"},
    {1029, "ctx_lh_superiorparietal"},
    {1030, "ctx_lh_superiortemporal"},
    {1031, "ctx_lh_supramarginal"},
    {1032, "ctx_lh_frontalpole"},
    {1033, "ctx_lh_temporalpole"},
    {1034, "ctx_lh_transversetemporal"},
    {1035, "ctx_lh_insula"},
    {2000, "ctx_rh_unknown"},
    {2001, "ctx_rh_bankssts"},
    {2002, "ctx_rh_caudalanteriorcingulate"},
    {2003, "ctx_rh_caudalmiddlefrontal"},
    {2004, "ctx_rh_corpuscallosum"},
    {2005, "ctx_rh_cuneus"},
    {2006, "ctx_rh_entorhinal"},
    {2007, "ctx_rh_fusiform"},
    {2008, "ctx_rh_inferiorparietal"},
    {2009, "ctx_rh_inferiortemporal"},
    {2010, "ctx_rh_isthmuscingulate"},
    {2011, "ctx_rh_lateraloccipital"},
    {2012, "ctx_rh_lateralorbitofrontal"},
    {2013, "ctx_rh_lingual"},
    {2014, "ctx_rh_medialorbitofrontal"},
    {2015, "ctx_rh_middletemporal"},
    {2016, "ctx_rh_parahippocampal"},
    {2017, "ctx_rh_paracentral"},
    {2018, "ctx_rh_parsopercularis"},
    {2019, "ctx_rh_parsorbitalis"},
    {2020, "ctx_rh_parstriangularis"},
    {2021, "ctx_rh_pericalcarine"},
    {2022, "ctx_rh_postcentral"},
    {2023, "ctx_rh_posteriorcingulate"},
    {2024, "ctx_rh_precentral"},
    {2025, "ctx_rh_precuneus"},
    {2026, "ctx_rh_rostralanteriorcingulate"},
    {2027, "ctx_rh_rostralmiddlefrontal"},
    {2028, "ctx_rh_superiorfrontal"},
    {2029, "ctx_rh_superiorparietal"},
    {2030, "ctx_rh_superiortemporal"},
    {2031, "ctx_rh_supramarginal"},
    {2032, "ctx_rh_frontalpole"},
    {2033, "ctx_rh_temporalpole"},
    {2034, "ctx_rh_transversetemporal"},
    {2035, "ctx_rh_insula"},
    {5100, "Corpus Callosum Forceps Major"},
    {5101, "Corpus Callosum Forceps Minor"},
    {5102, "Corpus Callosum - Body"},
    {5103, "Corpus Callosum - Body - Central"},
    {5104, "Corpus Callosum - Body - Prefrontal"},
    {5105, "Corpus Callosum - Body - Premotor"},
    {5106, "Corpus Callosum - Body - Parietal"},
    {5107, "Corpus Callosum - Body - Temporal"},
    {5108, "Corpus Callosum - Genu"},
    {5109, "Corpus Callosum - Rostrum"},
    {5110, "Corpus Callosum - Splenium"},
    {5111, "Anterior Commissure"},
    {5112, "Middle Cerebellar Peduncle"},
    {5200, "Left Anterior Thalamic Radiation"},
    {5201, "Left Cingulum - Angular Bundle"},
    {5202, "Left Cingulum - Cingulate Gyrus"},
    {5203, "Left Corticospinal Tract"},
    {5204, "Left Inferior Longitudinal Fasciculus"},
    {5205, "Left Superior Longitudinal Fasciculus - Parietal"},
    {5206, "Left Superior Longitudinal Fasciculus - Temporal"},
    {5207, "Left Uncinate Fasciculus"},
    {5208, "Left Cingulum Bundle"},
    {5209, "Left Superior Longitudinal Fasciculus"},
    {5210, "Left Arcuate Fasciculus"},
    {5211, "Left Inferior Fronto-Occipital Fasciculus  "},
    {5212, "Left Fornix"},
    {5213, "Left Frontal Aslant Tract"},
    {5214, "Left Optic Radiation"},
    {5215, "Left Middle Longitudinal Fasciculus"},
    {5216, "Left Superior Longitudinal Fasciculus - I"},
    {5217, "Left Superior Longitudinal Fasciculus - II"},
    {5218, "Left Superior Longitudinal Fasciculus - III"},
    {5219, "Left Arcuate Fasciculus - Dorsal"},
    {5220, "Left Arcuate Fasciculus - Ventral"},
    {5221, "Left Acoustic Radiation"},
    {5222, "Left Cingulum Bundle - Dorsal"},
    {5223, "Left Cingulum Bundle - Ventral"},
    {5224, "Left Extreme Capsule"},
    {5225, "Left Uncinate Fasciculus"},
    {5300, "Right Anterior Thalamic Radiation"},
    {5301, "Right Cingulum - Angular Bundle"},
    {5302, "Right Cingulum - Cingulate Gyrus"},
    {5303, "Right Corticospinal Tract"},
    {5304, "Right Inferior Longitudinal Fasciculus"},
    {5305, "Right Superior Longitudinal Fasciculus - Parietal"},
    {5306, "Right Superior Longitudinal Fasciculus - Temporal"},
    {5307, "Right Uncinate Fasciculus"},
    {5308, "Right Cingulum Bundle"},
    {5309, "Right Superior Longitudinal Fasciculus"},
    {5310, "Right Arcuate Fasciculus"},
    {5311, "Right Inferior Fronto-Occipital Fasciculus  "},
    {5312, "Right Fornix"},
    {5313, "Right Frontal Aslant Tract"},
    {5314, "Right Optic Radiation"},
    {5315, "Right Middle Longitudinal Fasciculus"},
    {5316, "Right Superior Longitudinal Fasciculus - I"},
    {5317, "Right Superior Longitudinal Fasciculus - II"},
    {5318, "Right Superior Longitudinal Fasciculus - III"},
    {5319, "Right Arcuate Fasciculus - Dorsal"},
    {5320, "Right Arcuate Fasciculus - Ventral"},
    {5321, "Right Acoustic Radiation"},
    {5322, "Right Cingulum Bundle - Dorsal"},
    {5323, "Right Cingulum Bundle - Ventral"},
    {5324, "Right Extreme Capsule"},
    {5325, "Right Uncinate Fasciculus"},
};
}  // namespace

// Gives the fixed name of a label number, or an empty string, not null, when the table has no such
// number, so the result can go straight into a print format. The text is static and must not be
// freed.
const char *vlt_label_to_name(int label) {
  // Sorted table: binary search keeps the lookup cheap inside parallel loops.
  size_t lo = 0, hi = sizeof(kLabelNames) / sizeof(kLabelNames[0]);
  // The range from lo up to but not including hi still has to be searched: entries before lo are
  // smaller than label, entries from hi on are not. The loop ends at the first entry not below
  // label. For 9 that is index 9, which holds label 10, so no name is found.
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (kLabelNames[mid].label < label)
      lo = mid + 1;
    else
      hi = mid;
  }
  // A label above the last entry, such as 6000, leaves lo equal to the table size, so the bound
  // has to be tested before the entry is read.
  if (lo < sizeof(kLabelNames) / sizeof(kLabelNames[0]) && kLabelNames[lo].label == label)
    return kLabelNames[lo].name;
  return "";
}

// ================================================================ the record

namespace {

using kq::detail::ZnzReader;

// The spacing of single-precision numbers just above 1, used as the tolerance when a version
// number or a node distance is compared.
const float kEps = 1.1920929e-7f;

// Returns zeroed memory that callers use without testing. A request for zero elements is raised to
// one, so a null pointer from calloc can mean just one thing, that memory ran out.
void *callocOrExit(size_t n, size_t size, const char *what) {
  void *p = std::calloc(n == 0 ? 1 : n, size);
  if (!p)
    ErrorExit(ERROR_OUT_OF_MEMORY, "%s", what);
  return p;
}

// Grid size of one axis: the quotient in single precision, the 0.99 added
// in double.
double gridSize(int size, float spacing) {
  // Callers cut the result down to an int, so the sum works as a round-up that forgives a small
  // excess. With spacing 4, size 256 gives 64.99 and 64 cells, size 257 gives 65.24 and 65 cells.
  // A remainder under one hundredth of a cell adds no cell.
  return static_cast<double>(static_cast<float>(size) / spacing) + 0.99;
}

// Number of stored values of a symmetric covariance matrix: its upper triangle with the diagonal,
// so 1 for one input and 6 for three. Widening before the product keeps it out of int range
// trouble.
int64_t covarCount(int ninputs) { return int64_t(ninputs) * (ninputs + 1) / 2; }

// One x plane of cells: a row table into one zeroed block.
template <typename Cell> Cell **allocPlane(int height, int depth, const char *what) {
  // The cells of a plane lie in one block and plane[y] points to the start of row y. plane[0] is
  // therefore also the address of the block, which freePlane relies on, so the rows must not be
  // swapped or redirected.
  Cell **plane = static_cast<Cell **>(callocOrExit(height, sizeof(Cell *), what));
  // The zero fill matters: a cell that is not filled later has zero labels and null arrays, which
  // the lookups and the freeing code handle as an empty cell.
  Cell *block = static_cast<Cell *>(callocOrExit(size_t(height) * depth, sizeof(Cell), what));
  for (int y = 0; y < height; y++)
    plane[y] = block + size_t(y) * depth;
  return plane;
}

// Frees the cells and the row table, but not the arrays that the cells point to. GCAfree releases
// those first, cell by cell, since their addresses are lost with the block.
template <typename Cell> void freePlane(Cell **plane) {
  if (!plane)
    return;
  // The block is reached through the row table, so it has to go before the table does.
  std::free(plane[0]);
  std::free(plane);
}

// Gives an empty node room for max_labels classes. The number of classes in use, nlabels, is left
// alone, and earlier arrays are not released, so this is meant for a node that has none yet.
void giveNodeCapacity(GCA_NODE *node, int max_labels, int flags, int ninputs) {
  node->max_labels = max_labels;
  node->labels = static_cast<unsigned short *>(
      callocOrExit(max_labels, sizeof(unsigned short), "GCANalloc: couldn't allocate labels"));
  node->gcs = alloc_gcs(max_labels, flags, ninputs);
}

// Counterpart of giveNodeCapacity for a prior cell. The capacity is kept in a short, so max_labels
// must not exceed SHRT_MAX; readPriors checks this before it calls.
void givePriorCapacity(GCA_PRIOR *prior, int max_labels) {
  prior->max_labels = static_cast<short>(max_labels);
  prior->labels = static_cast<unsigned short *>(
      callocOrExit(max_labels, sizeof(unsigned short), "GCANalloc: couldn't allocate priors"));
  prior->priors = static_cast<float *>(
      callocOrExit(max_labels, sizeof(float), "GCANalloc: couldn't allocate priors"));
}

// Freeing null is harmless, so cells that got no arrays can pass through here, and clearing the
// pointers makes a second call harmless too. The cell itself belongs to its plane's block.
void freePrior(GCA_PRIOR *prior) {
  std::free(prior->labels);
  std::free(prior->priors);
  prior->labels = nullptr;
  prior->priors = nullptr;
}

// A header without voxels on one of the atlas grids.
MRI *gridHeader(const GCA *gca, int w, int h, int d, float spacing) {
  // The header's voxel size is the atlas voxel size times the grid spacing, for example 4 for
  // nodes at spacing 4 over voxels of size 1. The sizes are set before GCAcopyDCToMRI because that
  // call ends by rebuilding the header's cached values.
  MRI *mri = MRIallocHeader(w, h, d, MRI_UCHAR, 1);
  mri->xsize = gca->xsize * spacing;
  mri->ysize = gca->ysize * spacing;
  mri->zsize = gca->zsize * spacing;
  GCAcopyDCToMRI(gca, mri);
  return mri;
}

} // namespace

// Allocates the class models of one node, zeroed, or returns null when nlabels is zero or
// negative. The result must go back through free_gcs with the same nlabels.
GC1D *alloc_gcs(int nlabels, int flags, int ninputs) {
  if (nlabels <= 0)
    return nullptr;
  GC1D *gcs = static_cast<GC1D *>(std::calloc(nlabels, sizeof(GC1D)));
  if (!gcs)
    ErrorExit(ERROR_OUT_OF_MEMORY, "alloc_gcs(%d, %x): could not allocated %d gcs", nlabels, flags,
              nlabels);
  // The means and covariances of all models share one block.
  const int64_t per = ninputs + covarCount(ninputs);
  // Each model takes its means followed at once by its covariances. With two inputs that is 2 + 3
  // = 5 floats, so for three models the block has 15, and model 1 has its means at offset 5 and
  // its covariances at offset 7.
  float *block = static_cast<float *>(std::calloc(static_cast<size_t>(per * nlabels), sizeof(float)));
  if (!block)
    ErrorExit(ERROR_OUT_OF_MEMORY, "could not allocate mean (%d) and covariance (%d) matrices",
              ninputs, static_cast<int>(covarCount(ninputs)));
  for (int i = 0; i < nlabels; i++) {
    gcs[i].means = block + per * i;
    gcs[i].covars = gcs[i].means + ninputs;
    // Without neighbour statistics the three neighbour tables stay null. free_gcs tests for that,
    // and other code must look at the flag or the pointers before it reads them.
    if (flags & GCA_FLAG_NO_GIBBS)
      continue;
    // These tables have one slot per neighbour direction. The lists behind the slots are allocated
    // in readClass, once the file has given their lengths.
    gcs[i].label_priors = static_cast<float **>(std::calloc(GIBBS_NEIGHBORS, sizeof(float *)));
    gcs[i].labels =
        static_cast<unsigned short **>(std::calloc(GIBBS_NEIGHBORS, sizeof(unsigned short *)));
    gcs[i].nlabels = static_cast<short *>(std::calloc(GIBBS_NEIGHBORS, sizeof(short)));
    if (!gcs[i].label_priors || !gcs[i].labels || !gcs[i].nlabels)
      ErrorExit(ERROR_OUT_OF_MEMORY, "alloc_gcs(%d, %x): could not allocated %d gcs(%d)", nlabels,
                flags, nlabels, i);
  }
  return gcs;
}

// Releases the models of one node. nlabels has to be the number they were allocated for, not the
// number in use, because the neighbour tables of the models beyond it would be left behind.
int free_gcs(GC1D *gcs, int nlabels, int ninputs) {
  (void)ninputs;
  if (!gcs)
    return 0;
  // The first model's means pointer is the start of the block shared by the models, so this one
  // call releases the means and covariances of the whole array.
  std::free(gcs[0].means);
  for (int i = 0; i < nlabels; i++) {
    if (gcs[i].label_priors)
      for (int n = 0; n < GIBBS_NEIGHBORS; n++)
        std::free(gcs[i].label_priors[n]);
    if (gcs[i].labels)
      for (int n = 0; n < GIBBS_NEIGHBORS; n++)
        std::free(gcs[i].labels[n]);
    std::free(gcs[i].label_priors);
    std::free(gcs[i].labels);
    std::free(gcs[i].nlabels);
  }
  std::free(gcs);
  return 0;
}

// Empties a node but does not free the node itself, which lives in its plane's block. The models
// are released by max_labels, the size they were allocated with. The counts are left as they were,
// so an emptied node must not be searched.
int GCANfree(GCA_NODE *node, int ninputs) {
  if (node->gcs)
    free_gcs(node->gcs, node->max_labels, ninputs);
  std::free(node->labels);
  node->gcs = nullptr;
  node->labels = nullptr;
  return 0;
}

// Creates an atlas record with default geometry. max_labels chooses how much is allocated: a
// negative value makes no grids, which is what the reader uses before it builds them plane by
// plane, zero makes grids of empty cells, and a positive value also gives the cells room for that
// many labels.
GCA *gcaAllocMax(int ninputs, float prior_spacing, float node_spacing, int width, int height,
                 int depth, int max_labels, int flags) {
  GCA *gca = static_cast<GCA *>(callocOrExit(1, sizeof(GCA), "GCAalloc: could not allocate struct"));
  gca->ninputs = ninputs;
  gca->prior_spacing = prior_spacing;
  gca->node_spacing = node_spacing;
  gca->width = width;
  gca->height = height;
  gca->depth = depth;
  gca->flags = flags;
  gca->type = GCA_TYPE_UNKNOWN;
  // The default is a voxel size of 1 with x running to the left, y downwards and z to the front.
  // Some non-zero axes are needed here, since the zeroed record would describe a geometry that
  // GCAsetup cannot invert.
  gca->xsize = gca->ysize = gca->zsize = 1;
  gca->x_r = -1;
  gca->y_s = -1;
  gca->z_a = 1;
  // Both grids are derived from the full size. A width of 256 with node spacing 4 and prior
  // spacing 2 gives 64 nodes and 128 prior cells along x. These sizes are also the bounds of the
  // arrays below and must not change once those exist.
  gca->node_width = static_cast<int>(gridSize(width, node_spacing));
  gca->node_height = static_cast<int>(gridSize(height, node_spacing));
  gca->node_depth = static_cast<int>(gridSize(depth, node_spacing));
  gca->prior_width = static_cast<int>(gridSize(width, prior_spacing));
  gca->prior_height = static_cast<int>(gridSize(height, prior_spacing));
  gca->prior_depth = static_cast<int>(gridSize(depth, prior_spacing));
  if (max_labels >= 0) {
    gca->nodes = static_cast<GCA_NODE ***>(
        callocOrExit(gca->node_width, sizeof(GCA_NODE **), "GCAalloc: could not allocate nodes"));
    for (int x = 0; x < gca->node_width; x++) {
      gca->nodes[x] = allocPlane<GCA_NODE>(gca->node_height, gca->node_depth,
                                           "GCAalloc: could not allocate nodes");
      if (max_labels > 0)
        for (int y = 0; y < gca->node_height; y++)
          for (int z = 0; z < gca->node_depth; z++)
            giveNodeCapacity(&gca->nodes[x][y][z], max_labels, flags, ninputs);
    }
    gca->priors = static_cast<GCA_PRIOR ***>(callocOrExit(
        gca->prior_width, sizeof(GCA_PRIOR **), "GCAalloc: could not allocate priors"));
    for (int x = 0; x < gca->prior_width; x++) {
      gca->priors[x] = allocPlane<GCA_PRIOR>(gca->prior_height, gca->prior_depth,
                                             "GCAalloc: could not allocate priors");
      if (max_labels > 0)
        for (int y = 0; y < gca->prior_height; y++)
          for (int z = 0; z < gca->prior_depth; z++)
            givePriorCapacity(&gca->priors[x][y][z], max_labels);
    }
  }
  // Builds headers and matrices for the default geometry. The reader runs this step again after
  // the trailer, which may have replaced the axes, centre and sizes.
  GCAsetup(gca);
  return gca;
}

// Frees what GCAsetup derives and leaves the spacings, sizes, axes and centre in place, so the
// derived part can be built again from them. Grids, models and colour table are not touched.
void GCAcleanup(GCA *gca) {
  for (MRI **m : {&gca->node_header, &gca->prior_header, &gca->full_header})
    if (*m)
      MRIfree(m);
  for (MATRIX **m : {&gca->node_vox2ras, &gca->node_ras2vox, &gca->prior_vox2ras,
                     &gca->full_vox2ras, &gca->full_ras2vox, &gca->tmp_matrix})
    if (*m)
      MatrixFree(m);
  AffineMatrixFree(&gca->prior_ras2vox);
}

// Derives the three grid headers and the matrices between voxels and scanner space from the sizes,
// spacings, axes and centre in the record. The results are stored copies, so this must run again
// after a change to those fields. On failure it returns ERROR_BAD_ARGUMENT and the former headers
// and matrices stay in use.
int GCAsetup(GCA *gca) {
  // A grid without voxels along an axis, or with more voxels than a volume
  // can count, has no geometry (a trailer can give a full size that the
  // node and prior grids do not follow).
  const int grids[3][3] = {{gca->node_width, gca->node_height, gca->node_depth},
                           {gca->prior_width, gca->prior_height, gca->prior_depth},
                           {gca->width, gca->height, gca->depth}};
  for (const auto &g : grids) {
    int64_t n = 0;
    // The sizes are tested for being positive first, then multiplied with an overflow check,
    // because three values near the int limit have a product of about 2 to the power 93, far
    // beyond 64 bits. The product itself is not used.
    if (g[0] <= 0 || g[1] <= 0 || g[2] <= 0 || __builtin_mul_overflow(int64_t(g[0]), g[1], &n) ||
        __builtin_mul_overflow(n, int64_t(g[2]), &n)) {
      errno = 0;
      ErrorPrintf(ERROR_BAD_ARGUMENT, "GCAsetup: the atlas grid of %d x %d x %d voxels is not usable",
                  g[0], g[1], g[2]);
      return ERROR_BAD_ARGUMENT;
    }
  }
  // The new geometry is built aside and taken only when every grid's
  // voxel-to-RAS matrix can be inverted.
  MriPtr node(gridHeader(gca, gca->node_width, gca->node_height, gca->node_depth,
                         gca->node_spacing));
  MriPtr prior(gridHeader(gca, gca->prior_width, gca->prior_height, gca->prior_depth,
                          gca->prior_spacing));
  MriPtr full(gridHeader(gca, gca->width, gca->height, gca->depth, 1.0f));
  MatrixPtr priorRas2Vox(extract_r_to_i(prior.get()));
  MatrixPtr nodeRas2Vox(extract_r_to_i(node.get())), fullRas2Vox(extract_r_to_i(full.get()));
  // A null matrix here means that the grid's voxel-to-RAS matrix has no inverse. The smart
  // pointers free the headers and matrices built so far on this return.
  if (!priorRas2Vox || !nodeRas2Vox || !fullRas2Vox) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "GCAsetup: the atlas geometry cannot be inverted");
    return ERROR_BAD_ARGUMENT;
  }
  // The old geometry goes only now, after the last point where this function can refuse. From here
  // on each release() hands an object to the record, and GCAcleanup becomes responsible for
  // freeing it.
  GCAcleanup(gca);
  gca->node_vox2ras = extract_i_to_r(node.get());
  gca->node_ras2vox = nodeRas2Vox.release();
  gca->prior_vox2ras = extract_i_to_r(prior.get());
  // This one inverse is stored in the affine type instead of a MATRIX, because voxelToPriorMap
  // reads its float elements directly. The MATRIX it is copied from is freed when the function
  // ends.
  gca->prior_ras2vox = AffineMatrixAlloc();
  SetAffineMatrix(gca->prior_ras2vox, priorRas2Vox.get());
  gca->full_vox2ras = extract_i_to_r(full.get());
  gca->full_ras2vox = fullRas2Vox.release();
  gca->tmp_matrix = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  gca->node_header = node.release();
  gca->prior_header = prior.release();
  gca->full_header = full.release();
  return ERROR_OK;
}

// Makes the atlas take over the axes, centre, size and voxel size of a volume. The node and prior
// grids keep their cell counts and contents, since those describe arrays that are already
// allocated.
int GCAreinit(MRI *mri, GCA *gca) {
  gca->x_r = mri->x_r, gca->x_a = mri->x_a, gca->x_s = mri->x_s;
  gca->y_r = mri->y_r, gca->y_a = mri->y_a, gca->y_s = mri->y_s;
  gca->z_r = mri->z_r, gca->z_a = mri->z_a, gca->z_s = mri->z_s;
  gca->c_r = mri->c_r, gca->c_a = mri->c_a, gca->c_s = mri->c_s;
  if ((Gdiag & DIAG_VERBOSE) && (Gdiag & DIAG_DETAIL))
    std::printf("gca reinit c_(ras) = (%.2f, %.2f, %.2f)\n", gca->c_r, gca->c_a, gca->c_s);
  // The table pairs an atlas field with the volume's value, so that one loop can compare, report
  // and copy. The message comes before the assignment because it prints the old value.
  const struct {
    const char *name;
    int *gcaSize;
    int mriSize;
  } sizes[] = {{"width", &gca->width, mri->width},
               {"height", &gca->height, mri->height},
               {"depth", &gca->depth, mri->depth}};
  for (const auto &s : sizes) {
    if (*s.gcaSize != s.mriSize)
      std::printf("gca %s modified from %d to %d\n", s.name, *s.gcaSize, s.mriSize);
    *s.gcaSize = s.mriSize;
  }
  const struct {
    const char *name;
    float *gcaSize;
    float mriSize;
  } voxels[] = {{"xsize", &gca->xsize, mri->xsize},
                {"ysize", &gca->ysize, mri->ysize},
                {"zsize", &gca->zsize, mri->zsize}};
  for (const auto &v : voxels) {
    if (!(*v.gcaSize == v.mriSize))
      std::printf("gca %s modified from %.3f to %.3f\n", v.name, *v.gcaSize, v.mriSize);
    *v.gcaSize = v.mriSize;
  }
  // This has to follow the assignments above: the headers and matrices are computed from the
  // fields as they stand at this call.
  GCAsetup(gca);
  std::fflush(stdout);
  return ERROR_OK;
}

// Frees an atlas and sets the caller's pointer to null. It also accepts null and a partly built
// atlas, which matters because a failed read ends here with whatever had been loaded.
int GCAfree(GCA **pgca) {
  if (!pgca || !*pgca)
    return 0;
  GCA *gca = *pgca;
  *pgca = nullptr;
  if (gca->nodes) {
    for (int x = 0; x < gca->node_width; x++) {
      // The table of planes starts zeroed and the reader fills it one plane at a time, so after a
      // read that stopped early the remaining entries are null.
      if (!gca->nodes[x])
        continue;
      // The cells give up their own arrays before their plane is freed. The loop bounds come from
      // the record, so the grid sizes must still be those used for allocation.
      for (int y = 0; y < gca->node_height; y++)
        for (int z = 0; z < gca->node_depth; z++)
          GCANfree(&gca->nodes[x][y][z], gca->ninputs);
      freePlane(gca->nodes[x]);
    }
    std::free(gca->nodes);
  }
  if (gca->priors) {
    for (int x = 0; x < gca->prior_width; x++) {
      if (!gca->priors[x])
        continue;
      for (int y = 0; y < gca->prior_height; y++)
        for (int z = 0; z < gca->prior_depth; z++)
          freePrior(&gca->priors[x][y][z]);
      freePlane(gca->priors[x]);
    }
    std::free(gca->priors);
  }
  // The derived geometry and the colour table belong to the atlas too, and they have to be
  // released while the record that points to them still exists.
  GCAcleanup(gca);
  if (gca->ct)
    CTABfree(&gca->ct);
  std::free(gca);
  return 0;
}

// ================================================================ the file

namespace {

using GcaPtr = kq::detail::OwnedPtr<GCA, GCAfree>;

// Reads one atlas file; every failure is reported here with the file name.
class GcaReader {
 public:
  // The reader keeps the file name and the handle without owning them. Both must stay valid until
  // it is destroyed.
  GcaReader(const char *fname, znzFile fp, bool gz)
      : fname_(fname), in_(fp, ZnzReader::exactRoomOf(fname, gz)), fp_(fp) {}

  // Returns a complete atlas that the caller owns, or null after a message.
  GCA *read();

 private:
  // Reports a problem with the file and returns false in every case, so that a reading step can
  // report and stop in one return statement.
  bool fail(const char *fmt, ...) KQ_PRINTF(2, 3);
  bool readHeader(float version);
  bool readNodes();
  bool readNode(GCA_NODE *node, int x, int y, int z);
  bool readClass(GC1D *gc, unsigned short *label, int x, int y, int z);
  bool readPriors();
  bool readTrailer();
  bool readGeometry();
  void deriveTraining();
  // A label kept as uint16, in the width this version stores it.
  bool readLabel(int *label);

  const char *fname_;
  // Does the reading and knows how much the file can still hold, which the steps ask through
  // fits() before they allocate.
  ZnzReader in_;
  // The raw handle is kept beside in_ because the colour table is read straight from the file by
  // another module's function.
  znzFile fp_;
  // Owns the atlas while it is being read. An early return from read() therefore frees the partial
  // record, and success hands it out with release().
  GcaPtr gca_;
  float version_ = 0;
  // True for files up to version 4, which store a class or prior label in one byte; version 5 uses
  // a 32-bit integer.
  bool byteLabels_ = false;
  // True from version 4 on. Older files have no prior records, and their prior cells stay empty.
  bool hasPriors_ = false;
  // The node grid as the header states it, held here because the atlas record is created only
  // after these numbers have been checked.
  int nodeW_ = 0, nodeH_ = 0, nodeD_ = 0;
};

// Near 4 and 5 neighbouring floats lie further apart than kEps, so in effect this asks for the
// exact version number. A NaN compares false and is not accepted.
bool nearVersion(float v, float want) { return std::fabs(v - want) < kEps; }

bool GcaReader::fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  kq::detail::reportBadFile("GCAread", fname_, fmt, ap);
  va_end(ap);
  return false;
}

// Labels are kept in 16 bits, so a 32-bit value from the file has to lie within 0 to 65535 before
// it is narrowed; 70000 is reported instead of turning into 4464. One byte needs no such test.
bool GcaReader::readLabel(int *label) {
  if (byteLabels_)
    return in_.uint8(label);
  if (!in_.int32(label))
    return false;
  return *label >= 0 && *label <= 65535 ? true : fail("label %d does not fit 16 bits", *label);
}

// Reads the parts in file order: version, header, nodes, priors, trailer. The training counts need
// both grids, so they are derived after the priors, and the geometry is built last because the
// trailer can replace the axes, centre and sizes.
GCA *GcaReader::read() {
  if (!in_.float32(&version_)) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "GCAread(%s): could not read file", fname_);
    return nullptr;
  }
  const bool old = version_ < 4.0f;
  // Versions below 4 are taken as the old layout whatever their exact number, while from 4 upwards
  // only 4 and 5 pass. A NaN version fails all three comparisons and is refused here too.
  if (!old && !nearVersion(version_, 4.0f) && !nearVersion(version_, 5.0f)) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "GCAread(%s), version #%2.1f found, %2.1f expected", fname_,
                version_, 5.0);
    return nullptr;
  }
  byteLabels_ = old || nearVersion(version_, 4.0f);
  hasPriors_ = !old;
  if (!readHeader(version_) || !readNodes() || !readPriors())
    return nullptr;
  deriveTraining();
  if (!readTrailer() || GCAsetup(gca_.get()) != ERROR_OK)
    return nullptr;
  return gca_.release();
}

// Reads and checks the header, then creates the atlas record without cells. The checks come first
// since the sizes found here decide how much the later steps allocate.
bool GcaReader::readHeader(float version) {
  float priorSpacing = 0, nodeSpacing = 0;
  int ninputs = 0, flags = 0, unused = 0;
  bool ok;
  if (version < 4.0f) {
    // The && chains are evaluated from left to right, which makes their order the field order of
    // the file, and they stop at the first value that cannot be read. Reordering the terms would
    // assign values to the wrong fields.
    ok = in_.float32(&nodeSpacing) && in_.int32(&nodeW_) && in_.int32(&nodeH_) &&
         in_.int32(&nodeD_) && in_.int32(&ninputs);
    if (ok && version == 3.0f)
      ok = in_.int32(&flags);
    // Old files state one spacing, which then serves for both grids.
    priorSpacing = nodeSpacing;
  } else {
    // Three integers between the spacings and the node grid are read just to move past them. The
    // prior grid size comes from the full size and the prior spacing instead.
    ok = in_.float32(&priorSpacing) && in_.float32(&nodeSpacing) && in_.int32(&unused) &&
         in_.int32(&unused) && in_.int32(&unused) && in_.int32(&nodeW_) && in_.int32(&nodeH_) &&
         in_.int32(&nodeD_) && in_.int32(&ninputs) && in_.int32(&flags);
  }
  if (!ok)
    return fail("the file ends inside its header");
  // Written as a negated comparison so that a NaN spacing is refused along with zero and negative
  // ones. The spacings are divisors in gridSize.
  if (!(priorSpacing > 0) || !(nodeSpacing > 0) || !std::isfinite(priorSpacing) ||
      !std::isfinite(nodeSpacing))
    return fail("spacings %g and %g are not usable", priorSpacing, nodeSpacing);
  if (nodeW_ <= 0 || nodeH_ <= 0 || nodeD_ <= 0)
    return fail("node grid %d x %d x %d is empty", nodeW_, nodeH_, nodeD_);
  // The record keeps acquisition parameters for at most GCA_MAX_INPUTS
  // channels, and every rendering holds a frame per channel.
  if (ninputs < 1 || ninputs > GCA_MAX_INPUTS)
    return fail("%d inputs is out of range (1 to %d)", ninputs, GCA_MAX_INPUTS);
  // The full-resolution volume the grids cover, in single precision.
  int full[3];
  const int nodes[3] = {nodeW_, nodeH_, nodeD_};
  for (int i = 0; i < 3; i++) {
    const float f = static_cast<float>(nodes[i]) * nodeSpacing;
    // 2147483520 is the largest float below 2 to the power 31, so a value that passes can be cast
    // to int. The negated test refuses NaN and volumes that would have no voxel along this axis.
    // For example, 64 nodes at spacing 4 give a full size of 256.
    if (!(f >= 1.0f) || f >= 2147483520.0f)
      return fail("node grid %d x %d x %d with spacing %g is out of range", nodeW_, nodeH_, nodeD_,
                  nodeSpacing);
    full[i] = static_cast<int>(f);
    const double prior = gridSize(full[i], priorSpacing);
    // Tests the prior size while it is still a double, because converting a value beyond the int
    // range would be undefined. Spacing 2 over 256 voxels gives 128.99, which becomes 128 cells.
    if (!(prior >= 1.0) || prior > INT_MAX)
      return fail("prior spacing %g gives no usable grid", priorSpacing);
    // gcaAllocMax computes the node grid again from the full size, and the records would be read
    // in the wrong shape if it came out differently. Three nodes at spacing 0.5 show the case: the
    // full size is cut from 1.5 to 1, which gives back 2 nodes, so the header is refused.
    if (static_cast<int>(gridSize(full[i], nodeSpacing)) != nodes[i])
      return fail("node grid %d x %d x %d does not follow from its spacing %g", nodeW_, nodeH_,
                  nodeD_, nodeSpacing);
  }
  // Every node and prior cell takes at least two integers in the file.
  int64_t cells = 1;
  // Once a product overflows, fits stays false and the && keeps the later arithmetic from running
  // on a bad number.
  bool fits = true;
  for (int i = 0; i < 3; i++)
    fits = fits && !__builtin_mul_overflow(cells, int64_t(nodes[i]), &cells);
  int64_t priors = 1;
  for (int i = 0; i < 3 && hasPriors_; i++)
    fits = fits &&
           !__builtin_mul_overflow(priors, static_cast<int64_t>(gridSize(full[i], priorSpacing)),
                                   &priors);
  int64_t total = 0, need = 0;
  // The two integers are the label count and the training total, 8 bytes for a cell. A 64-cube
  // node grid with a 128-cube prior grid has 2359296 cells and so needs at least 18874368 bytes.
  // Asking this before anything large is allocated stops a short file from claiming a huge grid.
  fits = fits && !__builtin_add_overflow(cells, hasPriors_ ? priors : 0, &total) &&
         !__builtin_mul_overflow(total, int64_t(8), &need) && in_.fits(need);
  if (!fits)
    return fail("node grid %d x %d x %d cannot be in a file of this size", nodeW_, nodeH_, nodeD_);
  // The -1 asks for a record without grids. readNodes and readPriors add the planes themselves, so
  // they can check the file's remaining size before each one.
  gca_.reset(gcaAllocMax(ninputs, priorSpacing, nodeSpacing, full[0], full[1], full[2], -1, flags));
  return true;
}

// Reads one class of a node: label, means, covariances and, unless the flags say otherwise, the
// neighbour lists. The model's arrays must already exist, which readNode arranges through
// giveNodeCapacity.
bool GcaReader::readClass(GC1D *gc, unsigned short *label, int x, int y, int z) {
  GCA *gca = gca_.get();
  int l;
  if (!readLabel(&l))
    return fail("the file ends inside node (%d, %d, %d)", x, y, z);
  *label = static_cast<unsigned short>(l);
  // Old files have no priors, so the highest label has to be gathered from the node classes. For
  // the newer versions readPriors does this.
  if (version_ < 4.0f && l > gca->max_label)
    gca->max_label = l;
  for (int i = 0; i < gca->ninputs; i++)
    if (!in_.float32(&gc->means[i]))
      return fail("the file ends inside node (%d, %d, %d)", x, y, z);
  const int64_t ncov = covarCount(gca->ninputs);
  for (int64_t i = 0; i < ncov; i++)
    if (!in_.float32(&gc->covars[i]))
      return fail("the file ends inside node (%d, %d, %d)", x, y, z);
  // The flag that kept alloc_gcs from making the neighbour tables also means that the file has no
  // lists here. Reading on would take the next class for neighbour data and write through null
  // pointers.
  if (gca->flags & GCA_FLAG_NO_GIBBS)
    return true;
  for (int n = 0; n < GIBBS_NEIGHBORS; n++) {
    int count;
    if (!in_.int32(&count))
      return fail("the file ends inside node (%d, %d, %d)", x, y, z);
    // The count is stored in a short, hence the limit of 32767.
    if (count < 0 || count > SHRT_MAX)
      return fail("neighbour count %d at node (%d, %d, %d) is out of range", count, x, y, z);
    // An entry is a 4-byte label and a 4-byte probability. This is checked before the allocation,
    // so the count cannot ask for more than the file could fill.
    if (!in_.fits(int64_t(count) * 8))
      return fail("neighbour count %d at node (%d, %d, %d) exceeds the file", count, x, y, z);
    gc->nlabels[n] = static_cast<short>(count);
    if (count == 0)
      continue;
    // The arrays are attached to the model before they are filled, so when a read fails halfway
    // they are freed together with the atlas.
    gc->labels[n] = static_cast<unsigned short *>(
        callocOrExit(count, sizeof(unsigned short), "GCAread: could not allocate neighbours"));
    gc->label_priors[n] = static_cast<float *>(
        callocOrExit(count, sizeof(float), "GCAread: could not allocate neighbours"));
    for (int i = 0; i < count; i++) {
      int nl;
      // Neighbour labels are 32-bit integers in each version that is accepted, also where class
      // labels take one byte, which is why readLabel is not used here.
      if (!in_.int32(&nl) || !in_.float32(&gc->label_priors[n][i]))
        return fail("the file ends inside node (%d, %d, %d)", x, y, z);
      if (nl < 0 || nl > 65535)
        return fail("neighbour label %d at node (%d, %d, %d) does not fit 16 bits", nl, x, y, z);
      gc->labels[n][i] = static_cast<unsigned short>(nl);
    }
  }
  return true;
}

// Reads one node: its label count, its training total and then its classes.
bool GcaReader::readNode(GCA_NODE *node, int x, int y, int z) {
  GCA *gca = gca_.get();
  int nlabels;
  if (!in_.int32(&nlabels) || !in_.int32(&node->total_training))
    return fail("the file ends inside node (%d, %d, %d)", x, y, z);
  // A node without labels is complete at this point. Its arrays stay null and its count stays
  // zero, as left by the zeroed plane.
  if (nlabels == 0)
    return true;
  // A class record holds at least its label, means and covariances (and
  // six neighbour counts).
  const int64_t perClass = (byteLabels_ ? 1 : 4) + 4 * (gca->ninputs + covarCount(gca->ninputs)) +
                           ((gca->flags & GCA_FLAG_NO_GIBBS) ? 0 : 4 * GIBBS_NEIGHBORS);
  // 65536 is the number of different 16-bit labels. Limiting the count first also keeps the
  // product small. In a version 4 file with one input and neighbour lists, a class takes at least
  // 1 + 8 + 24 = 33 bytes, so 10 labels need 330 bytes still to come.
  if (nlabels < 0 || nlabels > 65536 || !in_.fits(perClass * nlabels))
    return fail("%d labels at node (%d, %d, %d) cannot be in the file", nlabels, x, y, z);
  giveNodeCapacity(node, nlabels, gca->flags, gca->ninputs);
  // The count is set after the arrays exist, so code that loops up to nlabels does not meet
  // missing arrays. Here capacity and count are equal.
  node->nlabels = nlabels;
  for (int n = 0; n < nlabels; n++)
    if (!readClass(&node->gcs[n], &node->labels[n], x, y, z))
      return false;
  return true;
}

// Builds and fills the node grid, with x as the slowest index and z as the fastest. This nesting
// is the record order of the file and cannot be changed.
bool GcaReader::readNodes() {
  GCA *gca = gca_.get();
  gca->nodes = static_cast<GCA_NODE ***>(
      callocOrExit(gca->node_width, sizeof(GCA_NODE **), "GCAalloc: could not allocate nodes"));
  for (int x = 0; x < gca->node_width; x++) {
    // A plane is made only when the file can still hold its records.
    if (!in_.fits(int64_t(8) * gca->node_height * gca->node_depth))
      return fail("the file ends inside node plane %d", x);
    // The plane is hooked into the record before its nodes are read, so a failure inside it still
    // lets GCAfree find and release it.
    gca->nodes[x] = allocPlane<GCA_NODE>(gca->node_height, gca->node_depth,
                                         "GCAalloc: could not allocate nodes");
    for (int y = 0; y < gca->node_height; y++)
      for (int z = 0; z < gca->node_depth; z++)
        if (!readNode(&gca->nodes[x][y][z], x, y, z))
          return false;
  }
  return true;
}

// Builds the prior grid and, when the version has them, reads its records. Old files get the
// planes as well, so other code can index the grid without asking for the version.
bool GcaReader::readPriors() {
  GCA *gca = gca_.get();
  gca->priors = static_cast<GCA_PRIOR ***>(
      callocOrExit(gca->prior_width, sizeof(GCA_PRIOR **), "GCAalloc: could not allocate priors"));
  for (int x = 0; x < gca->prior_width; x++) {
    if (hasPriors_ && !in_.fits(int64_t(8) * gca->prior_height * gca->prior_depth))
      return fail("the file ends inside prior plane %d", x);
    gca->priors[x] = allocPlane<GCA_PRIOR>(gca->prior_height, gca->prior_depth,
                                           "GCAalloc: could not allocate priors");
    // The zeroed cells of this plane then stand for cells with no labels and no training, for
    // which getPrior answers with its smallest value.
    if (!hasPriors_)
      continue;
    for (int y = 0; y < gca->prior_height; y++)
      for (int z = 0; z < gca->prior_depth; z++) {
        GCA_PRIOR *p = &gca->priors[x][y][z];
        int nlabels;
        if (!in_.int32(&nlabels) || !in_.int32(&p->total_training))
          return fail("the file ends inside prior (%d, %d, %d)", x, y, z);
        // An empty cell keeps null arrays. Its training total has already been stored and still
        // matters to getPrior.
        if (nlabels == 0)
          continue;
        // The count goes into a short. An entry takes 5 bytes with byte labels and 8 bytes
        // otherwise, and the file must be able to hold that many before room is made for them.
        if (nlabels < 0 || nlabels > SHRT_MAX ||
            !in_.fits(int64_t(nlabels) * ((byteLabels_ ? 1 : 4) + 4)))
          return fail("%d labels at prior (%d, %d, %d) cannot be in the file", nlabels, x, y, z);
        givePriorCapacity(p, nlabels);
        p->nlabels = static_cast<short>(nlabels);
        for (int n = 0; n < nlabels; n++) {
          int label;
          if (!readLabel(&label) || !in_.float32(&p->priors[n]))
            return fail("the file ends inside prior (%d, %d, %d)", x, y, z);
          p->labels[n] = static_cast<unsigned short>(label);
          // max_label ends up as the highest label that occurs in a prior cell of the file.
          if (label > gca->max_label)
            gca->max_label = label;
        }
      }
  }
  return true;
}

// A count from values of the file: the int nearest below, held within the
// int range (a lying file gives a useless count, never an overflow).
int countFrom(double v) {
  // The negated test catches NaN as well as values that are too small, and v == v then tells them
  // apart: NaN becomes 0, the others INT_MIN.
  if (!(v > double(INT_MIN)))
    return v == v ? INT_MIN : 0;
  // Inside the range the cast drops the fraction, so 12.9 becomes 12. At or above INT_MAX the
  // result stays at INT_MAX, since casting such a value would be undefined.
  return v < double(INT_MAX) ? static_cast<int>(v) : INT_MAX;
}

// The file has no training count for a single class, so it is estimated as the label's prior at
// the node's position times the node's training total. A prior of 0.25 with 40 samples gives 10.
// trainedClass later passes over classes whose count is 0.
void GcaReader::deriveTraining() {
  GCA *gca = gca_.get();
  for (int x = 0; x < gca->node_width; x++)
    for (int y = 0; y < gca->node_height; y++)
      for (int z = 0; z < gca->node_depth; z++) {
        GCA_NODE *node = &gca->nodes[x][y][z];
        // Converts a node index into a prior index. With node spacing 4 and prior spacing 2 the
        // ratio is 2, so node 10 looks at prior cell 20.
        const double r = double(gca->node_spacing) / gca->prior_spacing;
        const int xp = countFrom(x * r), yp = countFrom(y * r), zp = countFrom(z * r);
        // A node beyond the prior grid (possible for odd spacings) sees no
        // cell.
        const bool inside = xp >= 0 && yp >= 0 && zp >= 0 && xp < gca->prior_width &&
                            yp < gca->prior_height && zp < gca->prior_depth;
        const GCA_PRIOR *cell = inside ? &gca->priors[xp][yp][zp] : nullptr;
        // A label that is missing from the cell gets the small fallback of getPrior. With 40
        // samples in both cell and node that is 0.0025 times 40, or 0.1, which is cut to 0, so the
        // class counts as untrained.
        for (int n = 0; n < node->nlabels; n++)
          node->gcs[n].ntraining =
              countFrom(getPrior(cell, node->labels[n]) * float(node->total_training));
      }
}

// Reads the axes, centre, full size and voxel size into local variables, and copies them to the
// atlas only after they have passed the checks below.
bool GcaReader::readGeometry() {
  GCA *gca = gca_.get();
  float v[12];
  int dims[3];
  float sizes[3];
  bool ok = true;
  for (float &f : v)
    ok = ok && in_.float32(&f);
  for (int &d : dims)
    ok = ok && in_.int32(&d);
  for (float &s : sizes)
    ok = ok && in_.float32(&s);
  if (!ok)
    return fail("the file ends inside its geometry");
  bool finite = true;
  for (float f : v)
    finite = finite && std::isfinite(f);
  // Determinant of the matrix formed by the three axis directions. Near zero, the axes lie in one
  // plane and no voxel-to-RAS matrix built from them can be inverted. The default axes of
  // gcaAllocMax give -1, and the sign does not matter to the test.
  const double det = double(v[0]) * (double(v[4]) * v[8] - double(v[5]) * v[7]) -
                     double(v[3]) * (double(v[1]) * v[8] - double(v[2]) * v[7]) +
                     double(v[6]) * (double(v[1]) * v[5] - double(v[2]) * v[4]);
  bool sized = true;
  for (float s : sizes)
    sized = sized && s > 0 && std::isfinite(s);
  if (!finite || !(std::fabs(det) > 1e-6) || !sized || dims[0] <= 0 || dims[1] <= 0 ||
      dims[2] <= 0)
    return fail("its geometry is not usable");
  gca->x_r = v[0], gca->x_a = v[1], gca->x_s = v[2];
  gca->y_r = v[3], gca->y_a = v[4], gca->y_s = v[5];
  gca->z_r = v[6], gca->z_a = v[7], gca->z_s = v[8];
  gca->c_r = v[9], gca->c_a = v[10], gca->c_s = v[11];
  // These replace the full size only. node_width, prior_width and their companions keep their
  // values because they are the bounds of grids that are already in memory.
  gca->width = dims[0], gca->height = dims[1], gca->depth = dims[2];
  gca->xsize = sizes[0], gca->ysize = sizes[1], gca->zsize = sizes[2];
  if ((Gdiag & DIAG_VERBOSE) && (Gdiag & DIAG_DETAIL)) {
    std::printf("Direction cosines read:\n");
    std::printf(" x_r = % .4f, y_r = % .4f, z_r = % .4f\n", gca->x_r, gca->y_r, gca->z_r);
    std::printf(" x_a = % .4f, y_a = % .4f, z_a = % .4f\n", gca->x_a, gca->y_a, gca->z_a);
    std::printf(" x_s = % .4f, y_s = % .4f, z_s = % .4f\n", gca->x_s, gca->y_s, gca->z_s);
    std::printf(" c_r = % .4f, c_a = % .4f, c_s = % .4f\n", gca->c_r, gca->c_a, gca->c_s);
  }
  return true;
}

// Reads the optional tagged part after the priors. A file without the start marker, or one that
// ends after a complete tag, is accepted; a known tag with parameters, type or geometry cut short
// is not.
bool GcaReader::readTrailer() {
  GCA *gca = gca_.get();
  int v;
  bool marker = false;
  // Integers before the marker are skipped. If the file ends first, marker stays false and the tag
  // loop does not run.
  while (!marker && in_.int32(&v))
    marker = v == GCA_TAG_START;
  int tag;
  // There is no end tag: the loop stops when no further integer can be read.
  while (marker && in_.int32(&tag)) {
    switch (tag) {
    case GCA_TAG_MR_PARMS: {
      int count;
      if (!in_.int32(&count))
        return fail("the file ends inside its MR parameters");
      std::printf("reading %d MR parameters out of GCA header...\n", count);
      // The number of triples read follows the atlas's own input count, while count goes only into
      // the message above.
      for (int i = 0; i < gca->ninputs; i++) {
        float tr, fa, te;
        if (!in_.float32(&tr) || !in_.float32(&fa) || !in_.float32(&te))
          return fail("the file ends inside its MR parameters");
        // Inputs beyond the table's capacity are read and not kept.
        if (i < GCA_MAX_INPUTS) {
          gca->TRs[i] = tr;
          gca->FAs[i] = fa;
          gca->TEs[i] = te;
        }
        // The flip angle is stored in radians and converted to degrees for the message, so 0.5236
        // is shown as about 30.
        std::printf("input %d: TR=%2.1f msec, FA=%2.1f deg, TE=%2.1f msec\n", i, tr,
                    fa * 360.0 / 6.283185307179586, te);
      }
      break;
    }
    case GCA_TAG_TYPE: {
      int unused, type;
      if (!in_.int32(&unused) || !in_.int32(&type))
        return fail("the file ends inside its type");
      const char *names[] = {"Normal gca type", "FLASH gca type", "T1/PD gca type"};
      // names is indexed by the type code itself, so its order has to follow the codes, and an
      // entry may be read only when known is true.
      const bool known = type >= GCA_TYPE_NORMAL && type <= GCA_TYPE_T1PD;
      // An unknown code is the unknown type whether or not it is reported.
      gca->type = known ? type : GCA_TYPE_UNKNOWN;
      if (Gdiag & DIAG_VERBOSE) {
        if (known)
          std::printf("setting gca type = %s\n", names[type]);
        else
          std::printf("setting gca type = Unknown\n");
      }
      break;
    }
    // Bad geometry ends the read, whereas an unknown tag further down is reported and passed over.
    case GCA_TAG_GEOMETRY:
      if (!readGeometry())
        return false;
      break;
    case GCA_TAG_COLORTABLE: {
      std::printf("reading colortable from GCA file...\n");
      // in_ is told to let go of the file before another function reads from the handle, and
      // resync() follows before in_ is used again. Without this pair the two readers would
      // disagree about the position in the file.
      if (!in_.release())
        return fail("the colour table cannot be reached");
      // If the file holds a second colour table, it replaces the first, which has to be freed or
      // it would be lost.
      if (gca->ct)
        CTABfree(&gca->ct);
      gca->ct = znzCTABreadFromBinary(fp_);
      in_.resync();
      if (gca->ct)
        std::printf("colortable with %d entries read (originally %s)\n", gca->ct->nentries,
                    gca->ct->fname);
      break;
    }
    default:
      errno = 0;
      ErrorPrintf(ERROR_BAD_FILE_DATA, "GCAread(%s): unknown tag %x\n", fname_, tag);
      break;
    }
  }
  return true;
}

} // namespace

// Opens an atlas file and reads it. The result belongs to the caller, who frees it with GCAfree;
// null means that a message has been printed.
GCA *GCAread(const char *fname) {
  if (!fname) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "GCAread: no file name");
    return nullptr;
  }
  // Compression is judged from the name alone, by .gcz occurring anywhere in it.
  const bool gz = std::strstr(fname, ".gcz") != nullptr;
  ZnzPtr fp(znzopen(fname, "rb", gz ? 1 : 0));
  if (!fp) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "GCAread(%s): could not open file", fname);
    return nullptr;
  }
  // The reader is created after fp and thus destroyed before it, so the handle it borrows stays
  // open for its whole life.
  GcaReader reader(fname, fp.get(), gz);
  return reader.read();
}

// ============================================================== coordinates

namespace {

// Element (i, j) of an _am (0-based; stored column by column).
inline float &at(_am &m, int i, int j) { return m.mat[4 * j + i]; }
// With i as row and j as column, element (1, 3), the y translation, is mat[13].
inline float at(const _am &m, int i, int j) { return m.mat[4 * j + i]; }

// The voxel-to-prior-grid map of a volume: prior_ras2vox x the volume's
// voxel-to-RAS, in single precision.
_am voxelToPriorMap(const GCA *gca, const MRI *mri) {
  // The volume's voxel-to-RAS matrix acts first and the atlas's RAS-to-prior matrix second, hence
  // the order of the factors. The volume's i_to_r must be up to date, and GCAsetup must have
  // succeeded for the atlas.
  _am p;
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      float s = 0;
      for (int k = 0; k < 4; k++)
        s += at(*gca->prior_ras2vox, i, k) * at(*mri->i_to_r, k, j);
      at(p, i, j) = s;
    }
  return p;
}

void applyMap(const _am &p, double x, double y, double z, double *ox, double *oy, double *oz) {
  // Coordinates are narrowed and summed in single precision and widened again when stored.
  // Switching to double could move points that lie near a cell border into the neighbouring cell.
  const float fx = static_cast<float>(x), fy = static_cast<float>(y), fz = static_cast<float>(z);
  double *out[3] = {ox, oy, oz};
  for (int i = 0; i < 3; i++)
    *out[i] = at(p, i, 0) * fx + at(p, i, 1) * fy + at(p, i, 2) * fz + at(p, i, 3);
}

// The prior cell of a voxel through a map: rounded, the upper side clamped.
int priorCell(const GCA *gca, const _am &p, int x, int y, int z, int *pxp, int *pyp, int *pzp) {
  // The three outputs are set even when the result is an error, so a caller that wants to index
  // with them has to look at the return value.
  double xr, yr, zr;
  applyMap(p, x, y, z, &xr, &yr, &zr);
  int c[3] = {nint(xr), nint(yr), nint(zr)};
  const int size[3] = {gca->prior_width, gca->prior_height, gca->prior_depth};
  // Rounding can land one past the end: on an axis of 128 cells, 127.6 becomes 128 and is brought
  // back to 127. Points far beyond the upper side end in the border cell as well. Negative cells
  // are left alone and cause the error below.
  for (int i = 0; i < 3; i++)
    if (c[i] >= size[i])
      c[i] = size[i] - 1;
  *pxp = c[0], *pyp = c[1], *pzp = c[2];
  const MRI *h = gca->prior_header;
  if (c[0] < 0 || c[1] < 0 || c[2] < 0 || c[0] >= h->width || c[1] >= h->height || c[2] >= h->depth)
    return ERROR_BAD_ARGUMENT;
  return ERROR_OK;
}

// Finds the node of a prior cell and checks it against the node grid. As in priorCell, the outputs
// are set in either case.
int nodeOfCell(const GCA *gca, int xp, int yp, int zp, int *pxn, int *pyn, int *pzn) {
  GCApriorToNode(gca, xp, yp, zp, pxn, pyn, pzn);
  const MRI *h = gca->node_header;
  if (*pxn < 0 || *pyn < 0 || *pzn < 0 || *pxn >= h->width || *pyn >= h->height ||
      *pzn >= h->depth)
    return ERROR_BAD_ARGUMENT;
  return ERROR_OK;
}

} // namespace

// Describes the atlas's full-resolution volume in the plain geometry record, with size, voxel
// size, axes and centre, and marks it as valid.
void GCAsetVolGeom(const GCA *gca, VOL_GEOM *vg) {
  vg->valid = 1;
  vg->width = gca->width, vg->height = gca->height, vg->depth = gca->depth;
  vg->xsize = gca->xsize, vg->ysize = gca->ysize, vg->zsize = gca->zsize;
  vg->x_r = gca->x_r, vg->x_a = gca->x_a, vg->x_s = gca->x_s;
  vg->y_r = gca->y_r, vg->y_a = gca->y_a, vg->y_s = gca->y_s;
  vg->z_r = gca->z_r, vg->z_a = gca->z_a, vg->z_s = gca->z_s;
  vg->c_r = gca->c_r, vg->c_a = gca->c_a, vg->c_s = gca->c_s;
}

// Gives a volume the atlas's axes and centre. Size and voxel size are not copied, so a caller that
// wants different voxel sizes sets them first.
void GCAcopyDCToMRI(const GCA *gca, MRI *mri) {
  mri->x_r = gca->x_r, mri->x_a = gca->x_a, mri->x_s = gca->x_s;
  mri->y_r = gca->y_r, mri->y_a = gca->y_a, mri->y_s = gca->y_s;
  mri->z_r = gca->z_r, mri->z_a = gca->z_a, mri->z_s = gca->z_s;
  mri->c_r = gca->c_r, mri->c_a = gca->c_a, mri->c_s = gca->c_s;
  mri->ras_good_flag = 1;
  // The volume holds values derived from its geometry, such as the i_to_r matrix that
  // voxelToPriorMap reads, so they have to be renewed after the axes change.
  MRIreInitCache(mri);
}

// Gives the position on the prior grid as real numbers, with neither rounding nor clamping, so the
// result may lie outside the grid. The map is computed anew on each call; a loop over a whole
// volume is better served by forEachVoxel, which does it once.
int GCAvoxelToPriorReal(const GCA *gca, const MRI *mri, double x, double y, double z,
                        double *pxp, double *pyp, double *pzp) {
  applyMap(voxelToPriorMap(gca, mri), x, y, z, pxp, pyp, pzp);
  return ERROR_OK;
}

// The whole-cell form of the call above, with the rounding, clamping and error result of
// priorCell.
int GCAvoxelToPrior(const GCA *gca, const MRI *mri, int x, int y, int z, int *pxp, int *pyp,
                    int *pzp) {
  return priorCell(gca, voxelToPriorMap(gca, mri), x, y, z, pxp, pyp, pzp);
}

// Scales a prior index to the node grid and drops the fraction: with spacings 2 and 4, cells 20
// and 21 both belong to node 10. No bounds are checked here; nodeOfCell adds that.
int GCApriorToNode(const GCA *gca, int xp, int yp, int zp, int *pxn, int *pyn, int *pzn) {
  const double r = double(gca->prior_spacing) / gca->node_spacing;
  *pxn = static_cast<int>(xp * r);
  *pyn = static_cast<int>(yp * r);
  *pzn = static_cast<int>(zp * r);
  return ERROR_OK;
}

// Goes by way of the prior cell instead of mapping straight to the node grid, so a voxel gets the
// same node that its prior cell would get.
int GCAvoxelToNode(const GCA *gca, const MRI *mri, int x, int y, int z, int *pxn, int *pyn,
                   int *pzn) {
  int xp, yp, zp;
  GCAvoxelToPrior(gca, mri, x, y, z, &xp, &yp, &zp);
  return nodeOfCell(gca, xp, yp, zp, pxn, pyn, pzn);
}

// Maps a prior position to a voxel position of mri by going through scanner space. The result is
// not checked against the volume's size.
int GCApriorToVoxelReal(const GCA *gca, const MRI *mri, double xp, double yp, double zp,
                        double *px, double *py, double *pz) {
  // Without a RAS-to-voxel matrix there is no answer; the outputs are set to zero so the caller
  // does not read undefined values.
  if (!mri->r_to_i) {
    *px = *py = *pz = 0;
    return ERROR_BAD_ARGUMENT;
  }
  // Supplies the storage for the matrix below, so it has to live at least as long as m.
  MatrixBuffer buf;
  MATRIX *m = MatrixAlloc2(4, 4, MATRIX_TYPE_REAL, &buf);
  MatrixMultiply(mri->r_to_i, gca->prior_vox2ras, m);
  TransformWithMatrix(m, xp, yp, zp, px, py, pz);
  MatrixFree(&m);
  return ERROR_OK;
}

// Builds the matrix from prior cells to voxels of the source image. Only the first linear
// transform is used, through its inverse, so that inverse must have been computed beforehand. The
// caller owns the returned matrix.
MATRIX *GCAgetPriorToSourceVoxelMatrix(const GCA *gca, const MRI *mri, TRANSFORM *transform) {
  (void)mri;
  if (transform->type != LINEAR_VOX_TO_VOX)
    ErrorExit(ERROR_BAD_ARGUMENT, "GCAgetPriorToSourceVoxelMatrix: needs vox-to-vox transform");
  const LTA *lta = static_cast<const LTA *>(transform->xform);
  // Read from right to left, the full product takes a prior cell to RAS, RAS to a full-resolution
  // atlas voxel, and that voxel back through the inverse transform into the source image.
  MatrixPtr tmp(MatrixMultiply(lta->inv_xforms[0].matrix, gca->full_ras2vox, nullptr));
  return MatrixMultiply(tmp.get(), gca->prior_vox2ras, nullptr);
}

// Finds where a prior cell lies in the source image. A linear transform is handled with one
// matrix, a 3D morph by sampling its inverse, and other types end in the ErrorExit call.
int GCApriorToSourceVoxelFloat(const GCA *gca, const MRI *mri, TRANSFORM *transform, int xp,
                               int yp, int zp, float *px, float *py, float *pz) {
  if (transform->type == LINEAR_VOX_TO_VOX) {
    MatrixPtr m(GCAgetPriorToSourceVoxelMatrix(gca, mri, transform));
    MatrixBuffer b1, b2;
    MATRIX *v = MatrixAlloc2(4, 1, MATRIX_TYPE_REAL, &b1);
    MATRIX *out = MatrixAlloc2(4, 1, MATRIX_TYPE_REAL, &b2);
    // These matrices count rows and columns from 1. The fourth element is 1 so that the
    // translation takes part in the product.
    v->rptr[1][1] = xp, v->rptr[2][1] = yp, v->rptr[3][1] = zp, v->rptr[4][1] = 1;
    MatrixMultiply(m.get(), v, out);
    *px = out->rptr[1][1], *py = out->rptr[2][1], *pz = out->rptr[3][1];
    MatrixFree(&v);
    MatrixFree(&out);
    // The valid range runs from 0 to size - 1, so in a volume 256 wide a position of 255.2 counts
    // as outside. The coordinates are already stored by then and remain available to the caller.
    if (*px < 0 || *py < 0 || *pz < 0 || *px > mri->width - 1 || *py > mri->height - 1 ||
        *pz > mri->depth - 1)
      return ERROR_BAD_ARGUMENT;
    return ERROR_OK;
  }
  if (transform->type == MORPH_3D_TYPE) {
    double xt, yt, zt;
    // A morph is sampled at full-resolution atlas voxels, so the prior position is converted to
    // that grid first and its fraction dropped. No check against the image size is made on this
    // path.
    GCApriorToVoxelReal(gca, gca->full_header, xp, yp, zp, &xt, &yt, &zt);
    TransformSampleInverse(transform, static_cast<int>(xt), static_cast<int>(yt),
                           static_cast<int>(zt), px, py, pz);
    return ERROR_OK;
  }
  ErrorExit(ERROR_BAD_ARGUMENT, "GCApriorToSourceVoxelFloat: needs vox-to-vox transform");
}

// ============================================================ class models

GC1D *GCAfindGC(const GCA *gca, int xn, int yn, int zn, int label) {
  // Returns the model of a label at a node, or null when the node lies outside the grid or does
  // not have the label. The model stays part of the atlas and must not be freed by the caller.
  if (xn < 0 || yn < 0 || zn < 0 || xn >= gca->node_width || yn >= gca->node_height ||
      zn >= gca->node_depth || !gca->nodes || !gca->nodes[xn])
    return nullptr;
  const GCA_NODE *node = &gca->nodes[xn][yn][zn];
  for (int n = 0; n < node->nlabels; n++)
    if (node->labels[n] == label)
      return &node->gcs[n];
  return nullptr;
}

// Looks a label up in the node that covers a prior cell. Cells that share a node share its models.
GC1D *GCAfindPriorGC(const GCA *gca, int xp, int yp, int zp, int label) {
  int xn, yn, zn;
  GCApriorToNode(gca, xp, yp, zp, &xn, &yn, &zn);
  return GCAfindGC(gca, xn, yn, zn, label);
}

// Gives the prior of a label with a small positive floor in place of zero, so that a label that
// was not seen here is unlikely but not impossible. A null cell is allowed and gets the lowest
// value.
float getPrior(const GCA_PRIOR *gcap, int label) {
  if (!gcap)
    return 1e-10f;
  for (int n = 0; n < gcap->nlabels; n++)
    if (gcap->labels[n] == label)
      return std::fabs(gcap->priors[n]) < 1e-15f ? 1e-10f : gcap->priors[n];
  // A label absent from a trained cell gets a tenth of one sample's share: with 50 samples that is
  // 0.002, where a single sample would amount to 0.02.
  if (gcap->total_training > 0)
    return 0.1f / gcap->total_training;
  return 1e-10f;
}

// Samples the volume at one position, once per input, taking frame f as input f. The volume
// therefore needs at least ninputs frames.
int load_vals(const MRI *mri, float x, float y, float z, float *vals, int ninputs) {
  for (int f = 0; f < ninputs; f++) {
    double v = 0;
    MRIsampleVolumeFrame(mri, x, y, z, f, &v);
    vals[f] = static_cast<float>(v);
  }
  return ERROR_OK;
}

// Fills a column vector with the class means. A null v makes a new matrix, which the caller then
// has to free; otherwise v is reused and must have ninputs rows.
MATRIX *load_mean_vector(const GC1D *gc, MATRIX *v, int ninputs) {
  if (!v)
    v = MatrixAlloc(ninputs, 1, MATRIX_TYPE_REAL);
  for (int i = 0; i < ninputs; i++)
    v->rptr[i + 1][1] = gc->means[i];
  return v;
}

// Expands the stored upper triangle into a full symmetric matrix, with the same allocation rule as
// load_mean_vector.
MATRIX *load_covariance_matrix(const GC1D *gc, MATRIX *m, int ninputs) {
  if (!m)
    m = MatrixAlloc(ninputs, ninputs, MATRIX_TYPE_REAL);
  int64_t n = 0;
  // The triangle is stored row by row. For three inputs the six values belong to (0,0), (0,1),
  // (0,2), (1,1), (1,2) and (2,2), and each is written to both mirrored places.
  for (int i = 0; i < ninputs; i++)
    for (int k = i; k < ninputs; k++, n++)
      m->rptr[i + 1][k + 1] = m->rptr[k + 1][i + 1] = gc->covars[n];
  return m;
}

// The result comes from MatrixInverse and may be null when the covariance has no inverse, which
// GCAfindClosestValidGC tests for.
MATRIX *load_inverse_covariance_matrix(const GC1D *gc, MATRIX *inv, int ninputs) {
  MatrixPtr cov(load_covariance_matrix(gc, nullptr, ninputs));
  return MatrixInverse(cov.get(), inv);
}

double covariance_determinant(const GC1D *gc, int ninputs) {
  // With one input the determinant is simply the variance, so no matrix has to be built.
  if (ninputs == 1)
    return gc->covars[0];
  MatrixPtr cov(load_covariance_matrix(gc, nullptr, ninputs));
  return MatrixDeterminant(cov.get());
}

// Returns the squared distance, without a root. With one input of mean 100 and variance 25, the
// value 110 gives 100 / 25 = 4.
double GCAmahDist(const GC1D *gc, const float *vals, int ninputs) {
  if (ninputs == 1) {
    const float d = vals[0] - gc->means[0];
    return d * d / gc->covars[0];
  }
  MatrixPtr d(MatrixAlloc(ninputs, 1, MATRIX_TYPE_REAL));
  for (int i = 0; i < ninputs; i++)
    d->rptr[i + 1][1] = gc->means[i] - vals[i];
  MatrixPtr cov(load_covariance_matrix(gc, nullptr, ninputs));
  // The plain inverse serves as a test for a singular matrix and as storage; the pseudo-inverse
  // below then overwrites its contents.
  MatrixPtr inv(MatrixInverse(cov.get(), nullptr));
  if (!inv)
    ErrorExit(ERROR_BAD_ARGUMENT, "singular covariance matrix!");
  // The pseudo-inverse is what is used: it is better behaved when the
  // covariance is nearly singular.
  if (!MatrixSVDInverse(cov.get(), inv.get()))
    ErrorExit(ERROR_BAD_ARGUMENT, "singular covariance matrix!");
  // The product with the inverse, then the dot product with the same difference, gives the
  // quadratic form. The difference enters twice, so its sign, which is the reverse of the
  // one-input case, has no effect.
  MatrixPtr cd(MatrixMultiply(inv.get(), d.get(), nullptr));
  return VectorDot(d.get(), cd.get());
}

// Log of the normal density without its constant term in 2 pi. That term is the same for classes
// with equal input counts, so the values serve to compare classes but are not true log densities.
// Variance 25 and squared distance 4 give -1.609 - 2 = -3.609.
double GCAcomputeConditionalLogDensity(const GC1D *gc, const float *vals, int ninputs, int label) {
  (void)label;
  const double det = covariance_determinant(gc, ninputs);
  return -std::log(std::sqrt(det)) - 0.5 * GCAmahDist(gc, vals, ninputs);
}

// Picks the label of a prior cell that best explains the values, by log prior plus log density.
// *pn receives its index within the cell, not the label itself. The cell indices are not checked.
int GCAcomputeMAPlabelAtLocation(const GCA *gca, int xp, int yp, int zp, const float *vals,
                                 int *pn, float *plog_p) {
  const GCA_PRIOR *cell = &gca->priors[xp][yp][zp];
  // An empty cell yields label 0, and the index -1 tells the caller that this is not an entry of
  // the cell.
  if (cell->nlabels == 0) {
    if (plog_p)
      *plog_p = 0;
    if (pn)
      *pn = -1;
    return 0;
  }
  // Scores the label at index n. A label without a model at the node gets a very low score, and
  // has tells the loop below to pass over it.
  auto score = [&](int n, bool *has) {
    const GC1D *gc = GCAfindPriorGC(gca, xp, yp, zp, cell->labels[n]);
    *has = gc != nullptr;
    if (!gc)
      return -100000.0f;
    return static_cast<float>(std::log(double(cell->priors[n])) +
                              GCAcomputeConditionalLogDensity(gc, vals, gca->ninputs,
                                                              cell->labels[n]));
  };
  bool has;
  int best = 0;
  // The first label is the starting choice even when it has no model. If no label of the cell has
  // one, the result is therefore the first label with a score of -100000.
  float bestScore = score(0, &has);
  for (int n = 1; n < cell->nlabels; n++) {
    const float s = score(n, &has);
    // A strict comparison keeps the earlier label on equal scores, and a NaN score cannot win.
    if (has && s > bestScore) {
      bestScore = s;
      best = n;
    }
  }
  if (plog_p)
    *plog_p = bestScore;
  if (pn)
    *pn = best;
  return cell->labels[best];
}

namespace {

// The class model of label at a node with training samples, or null.
const GC1D *trainedClass(const GCA *gca, int x, int y, int z, int label) {
  // No bounds are checked, so callers must pass a node inside the grid. The search stops at the
  // first entry with this label, whether or not it turns out to be trained.
  const GCA_NODE *node = &gca->nodes[x][y][z];
  for (int n = 0; n < node->nlabels; n++)
    if (node->labels[n] == label)
      return node->gcs[n].ntraining != 0 ? &node->gcs[n] : nullptr;
  return nullptr;
}

} // namespace

// Looks for a trained model of label near a node, in cubes that grow around it, and then once more
// over the whole grid. With check_var set, models whose covariance is unusable are passed over.
// The result points into the atlas, or is null when nothing qualifies.
GC1D *GCAfindClosestValidGC(const GCA *gca, int xn, int yn, int zn, int label, int check_var) {
  const int W = gca->node_width, H = gca->node_height, D = gca->node_depth;
  // For a start inside the grid no node is as far away as the sum of the three sizes, so the first
  // model that qualifies is accepted.
  double bestDist = W + H + D;
  const GC1D *best = nullptr;
  auto distance = [&](int x, int y, int z) {
    const int dx = x - xn, dy = y - yn, dz = z - zn;
    return std::sqrt(static_cast<double>(dx * dx + dy * dy + dz * dz));
  };
  const int largest = std::max(W, std::max(H, D));
  // w is half the width of the cube, running 1, 3, 5 and so on. Its bounds are clipped to the grid
  // in the loops below.
  for (int w = 1;; w += 2) {
    bool took = false;
    for (int x = std::max(0, xn - w); x <= std::min(W - 1, xn + w); x++)
      for (int y = std::max(0, yn - w); y <= std::min(H - 1, yn + w); y++)
        for (int z = std::max(0, zn - w); z <= std::min(D - 1, zn + w); z++) {
          // Nodes nearer than w - 2 lie inside the previous cube and had their turn there. For w =
          // 5 that means distances under 3. For w = 1 the limit is negative, so the start node
          // itself is looked at.
          const double dist = distance(x, y, z);
          if (dist < w - 2)
            continue;
          const GC1D *gc = trainedClass(gca, x, y, z, label);
          if (!gc)
            continue;
          // A determinant close to zero would make the densities computed from this model
          // meaningless, so the model must exceed 1e-7 and also be invertible.
          if (check_var) {
            MatrixPtr inv(load_inverse_covariance_matrix(gc, nullptr, gca->ninputs));
            if (!(covariance_determinant(gc, gca->ninputs) > 1e-7) || !inv)
              continue;
          }
          if (dist < bestDist) {
            bestDist = dist;
            best = gc;
            took = true;
            if (std::fabs(dist - 1) < kEps)
              return const_cast<GC1D *>(gc);
          }
        }
    // A hit in this cube ends the search, so the larger cubes are visited only while nothing has
    // qualified.
    if (took)
      return const_cast<GC1D *>(best);
    // Once w + 2 exceeds the longest side, the cube already reaches every node from any start
    // inside the grid, and growing it further would add nothing.
    if (largest < w + 2)
      break;
  }
  // Reached when no cube had a model that passed. This scan asks less: with check_var set, a
  // determinant above zero is enough. It stops early once a model at distance 1 or less has been
  // found.
  for (int x = 0; x < W && bestDist > 1; x++)
    for (int y = 0; y < H && bestDist > 1; y++)
      for (int z = 0; z < D && bestDist > 1; z++) {
        const GC1D *gc = trainedClass(gca, x, y, z, label);
        if (!gc || (check_var && !(covariance_determinant(gc, gca->ninputs) > 0)))
          continue;
        const double dist = distance(x, y, z);
        if (dist < bestDist) {
          bestDist = dist;
          best = gc;
        }
      }
  return const_cast<GC1D *>(best);
}

// ========================================================= derived volumes

namespace {

// The most probable label of a cell: the largest prior, ties to the later.
int mostLikely(const GCA_PRIOR *cell, float *prior) {
  // For priors 0.4, 0.4 and 0.2 the result is index 1. An empty cell would give index 0 and a
  // prior of -1, so callers test nlabels before they use either.
  int best = 0;
  float max = -1;
  for (int n = 0; n < cell->nlabels; n++)
    if (cell->priors[n] >= max) {
      max = cell->priors[n];
      best = n;
    }
  *prior = max;
  return best;
}

// A new volume on the prior grid with the atlas's axes and centre.
MRI *priorGridVolume(const GCA *gca, int type, int frames) {
  // The voxel sizes are filled in before the axes are copied, for the same reason as in
  // gridHeader.
  MRI *mri = MRIallocSequence(gca->prior_width, gca->prior_height, gca->prior_depth, type, frames);
  mri->xsize = gca->xsize * gca->prior_spacing;
  mri->ysize = gca->ysize * gca->prior_spacing;
  mri->zsize = gca->zsize * gca->prior_spacing;
  GCAcopyDCToMRI(gca, mri);
  return mri;
}

// Runs visit(x, y, z, cell, node or null for an outside voxel) for every
// voxel of mri; slices run in parallel, each voxel written by its own visit.
template <typename Visit> void forEachVoxel(const GCA *gca, MRI *mri, Visit visit) {
  // Computed once before the loop and only read afterwards, so the threads can share it.
  const _am p = voxelToPriorMap(gca, mri);
#pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_HIGH)) schedule(static)
  for (int z = 0; z < mri->depth; z++)
    for (int y = 0; y < mri->height; y++)
      for (int x = 0; x < mri->width; x++) {
        int xp, yp, zp, xn, yn, zn;
        const bool inside = priorCell(gca, p, x, y, z, &xp, &yp, &zp) == ERROR_OK;
        const int nodeRc = nodeOfCell(gca, xp, yp, zp, &xn, &yn, &zn);
        // Both checks are needed. A voxel just below the grid can have prior cell -1, which at a
        // ratio of 0.5 is cut to node 0 and passes the node test although the prior index is
        // unusable.
        if (!inside || nodeRc != ERROR_OK)
          visit(x, y, z, nullptr, nullptr);
        else
          visit(x, y, z, &gca->priors[xp][yp][zp], &gca->nodes[xn][yn][zn]);
      }
}

} // namespace

namespace {

// The means of the most probable label into the first frames of mri (one
// per input, as many as mri has).
void buildMeans(const GCA *gca, MRI *mri) {
  // Outside voxels are set to zero. A voxel whose cell is empty, or whose most probable label has
  // no model at the node, is not written and keeps what the volume held before.
  forEachVoxel(gca, mri, [&](int x, int y, int z, const GCA_PRIOR *cell, const GCA_NODE *node) {
    if (!cell) {
      for (int f = 0; f < mri->nframes; f++)
        MRIsetVoxVal(mri, x, y, z, f, 0);
      return;
    }
    if (cell->nlabels == 0)
      return;
    float prior;
    const int label = cell->labels[mostLikely(cell, &prior)];
    const GC1D *gc = nullptr;
    for (int n = 0; n < node->nlabels; n++)
      if (node->labels[n] == label)
        gc = &node->gcs[n];
    // The model's means are followed in memory by its covariances, so mri must not have more
    // frames than the atlas has inputs.
    if (gc)
      for (int f = 0; f < mri->nframes; f++)
        MRIsetVoxVal(mri, x, y, z, f, gc->means[f]);
  });
}

} // namespace

// Renders the class means, one frame per input. A null mri makes a new volume on the prior grid; a
// volume passed in keeps its size and voxel size but takes the atlas's axes and centre. Either way
// the same volume is returned.
MRI *GCAbuildMostLikelyVolume(const GCA *gca, MRI *mri) {
  if (!mri)
    mri = priorGridVolume(gca, MRI_FLOAT, gca->ninputs);
  else
    GCAcopyDCToMRI(gca, mri);
  // A different number of frames would leave inputs out or read past the means, so it is refused
  // before the rendering starts.
  if (mri->nframes != gca->ninputs)
    ErrorExit(ERROR_BAD_ARGUMENT,
              "GCAbuildMostLikelyVolume: mri->frames (%d) does not match gca->ninputs (%d)",
              mri->nframes, gca->ninputs);
  buildMeans(gca, mri);
  return mri;
}

// Writes the most probable label into frame 0. Unlike GCAbuildMostLikelyVolume, it leaves the axes
// and centre of a passed-in volume alone, so they must already be right. Voxels of empty cells are
// not written.
MRI *GCAbuildMostLikelyLabelVolume(const GCA *gca, MRI *mri) {
  if (!mri)
    mri = priorGridVolume(gca, MRI_FLOAT, gca->ninputs);
  forEachVoxel(gca, mri, [&](int x, int y, int z, const GCA_PRIOR *cell, const GCA_NODE *) {
    if (!cell) {
      MRIsetVoxVal(mri, x, y, z, 0, 0);
    } else if (cell->nlabels > 0) {
      float prior;
      MRIsetVoxVal(mri, x, y, z, 0, cell->labels[mostLikely(cell, &prior)]);
    }
  });
  return mri;
}

// Writes the prior of the most probable label into frame 0 of a new volume on the prior grid.
// Voxels outside the atlas or in empty cells are left as allocated.
MRI *GCAbuildMostLikelyLabelProbabilityVolume(const GCA *gca) {
  MRI *mri = priorGridVolume(gca, MRI_FLOAT, gca->ninputs);
  forEachVoxel(gca, mri, [&](int x, int y, int z, const GCA_PRIOR *cell, const GCA_NODE *) {
    if (cell && cell->nlabels > 0) {
      float prior;
      mostLikely(cell, &prior);
      MRIsetVoxVal(mri, x, y, z, 0, prior);
    }
  });
  return mri;
}

namespace {

// A new volume of the given grid, voxel sizes spacing x the atlas's, with
// the atlas's axes and centre.
MRI *atlasVolume(const GCA *gca, int w, int h, int d, float spacing, int type, int frames) {
  // Works like priorGridVolume for a grid of the caller's choice. The size and spacing passed in
  // have to belong together, as the node size does with the node spacing, or the volume will not
  // cover the atlas.
  MRI *mri = MRIallocSequence(w, h, d, type, frames);
  mri->xsize = gca->xsize * spacing;
  mri->ysize = gca->ysize * spacing;
  mri->zsize = gca->zsize * spacing;
  GCAcopyDCToMRI(gca, mri);
  return mri;
}

// The three full-resolution frames: means of the first input, labels,
// probabilities resampled onto the same grid (each built in a volume of its
// own).
MRI *fullRendering(const GCA *gca) {
  // buildMeans is called directly because this volume has one frame whatever the number of inputs;
  // GCAbuildMostLikelyVolume would refuse it for an atlas with several.
  MriPtr means(atlasVolume(gca, gca->width, gca->height, gca->depth, 1, MRI_FLOAT, 1));
  buildMeans(gca, means.get());
  MriPtr labels(atlasVolume(gca, gca->width, gca->height, gca->depth, 1, MRI_FLOAT, 1));
  GCAbuildMostLikelyLabelVolume(gca, labels.get());
  MriPtr prob(GCAbuildMostLikelyLabelProbabilityVolume(gca));
  // The probabilities exist on the coarser prior grid. Nearest-neighbour sampling gives each
  // full-resolution voxel a value that really occurs there instead of a blend of adjacent cells.
  MriPtr probFull(MRIresample(prob.get(), labels.get(), INTERP_NEAREST));
  if (!probFull)
    return nullptr;
  MRI *out = MRIallocSequence(gca->width, gca->height, gca->depth, MRI_FLOAT, 3);
  // The new volume takes its geometry from the means. The three sources share the same grid by
  // now, so their frames can be copied next to each other.
  MRIcopyHeader(means.get(), out);
  MRIcopyFrames(means.get(), out, 0, 0, 0);
  MRIcopyFrames(labels.get(), out, 0, 0, 1);
  MRIcopyFrames(probFull.get(), out, 0, 0, 2);
  return out;
}

} // namespace

// Loads an atlas and renders part of it as a volume: frame 0 gives the means, 1 the labels, 2 the
// probabilities, and any other number the three-frame rendering at full resolution. The atlas is
// freed on return, while the volume belongs to the caller.
MRI *GCAreadAsMRI(const char *fname, int frame) {
  GcaPtr gca(GCAread(fname));
  if (!gca)
    return nullptr;
  const GCA *g = gca.get();
  std::printf("reading frame %d of gca\n", frame);
  switch (frame) {
  case 0:
    // The means are rendered on the node grid, where the class models live, with one frame per
    // input so that the frame check passes.
    return GCAbuildMostLikelyVolume(
        g, atlasVolume(g, g->node_width, g->node_height, g->node_depth, g->node_spacing, MRI_FLOAT,
                       g->ninputs));
  case 1:
    // Labels are rendered on the prior grid, so each voxel corresponds to one prior cell.
    return GCAbuildMostLikelyLabelVolume(g, atlasVolume(g, g->prior_width, g->prior_height,
                                                        g->prior_depth, g->prior_spacing,
                                                        MRI_INT16, 1));
  case 2:
    std::printf("interpreting as probability volume\n");
    return GCAbuildMostLikelyLabelProbabilityVolume(g);
  default: {
    // The full-resolution size is not bounded by the records: refuse one
    // the node grid could not plausibly cover (node spacing beyond 8).
    const double full = double(g->width) * g->height * g->depth;
    const double nodes = double(g->node_width) * g->node_height * g->node_depth;
    // 512 is 8 cubed. The ratio of voxels to nodes is about the cube of the node spacing: a
    // 256-cube volume over a 64-cube node grid gives 64 and passes. The sizes are multiplied as
    // doubles, since the int product could overflow.
    if (full > 512 * nodes) {
      errno = 0;
      ErrorPrintf(ERROR_BAD_FILE_DATA,
                  "GCAreadAsMRI(%s): a %d x %d x %d volume is far larger than the %d x %d x %d "
                  "node grid covers",
                  fname, g->width, g->height, g->depth, g->node_width, g->node_height,
                  g->node_depth);
      return nullptr;
    }
    return fullRendering(g);
  }
  }
}
