// Stacked autoencoders: chains of fully connected layers that encode a
// window of voxels around a point over all frames of a volume. Their files
// are read (a text header, a volume geometry block and big-endian binary
// matrices per layer), the forward pass runs, and the learned weights are
// shown as volumes.
#pragma once

#include "transform.h"

struct MATRIX;
struct MRI;

// Network flags: a two-dimensional window (one slice), and one output
// instead of one per input.
#define AUTOENCODER_2D 0x0008
#define AUTOENCODER_SINGLE_OUTPUT 0x0002

// One layer of I inputs, H hidden units and O outputs (1-based MATRIX
// vectors and matrices).
struct _AE {
  MATRIX *m_input_to_hidden;  // H x I
  MATRIX *v_output_bias;      // O x 1
  MATRIX *v_hidden_bias;      // H x 1
  MATRIX *m_hidden_to_output; // O x H
  MATRIX *v_hidden_net;       // H x 1, from the last pass
  MATRIX *v_hidden;           // H x 1
  MATRIX *v_input;            // I x 1
  MATRIX *v_output;           // O x 1
  _AE *next, *prev;
  // Training only: never allocated here, freed when present.
  MATRIX *v_error;
  MATRIX *m_grad_input_to_hidden, *m_grad_hidden_to_output;
  MATRIX *v_grad_hidden_bias, *v_grad_output_bias;
  MATRIX *m_previous_step_input_to_hidden, *m_previous_step_hidden_to_output;
  MATRIX *v_previous_step_hidden_bias, *v_previous_step_output_bias;
  double input_dropout; // fraction of inputs zeroed during a pass
  int *permutation;     // I entries
  double *saved_inputs; // I entries
  double *average_act;  // H entries
  int *hidden_class_labels; // H entries
  int ksize; // after the first layer: the patch width its inputs cover
};
typedef _AE AE;

struct _SAE {
  int nlevels;
  int whalf; // the window is 2 whalf + 1 voxels wide
  double hidden_ratio;
  int flags;
  int nframes;
  AE *first;
  VOL_GEOM vg; // the volume the network was trained on
};
typedef _SAE SAE;

// Reads a network file. Null after a report: the file cannot be opened
// (code -1), its header describes no network the file can hold, it ends
// before its stated number of layers, or a layer's matrices are not real,
// have the wrong shapes or are cut short (ERROR_BAD_FILE_DATA).
SAE *SAEread(const char *fname);
// A new network with one randomly initialised layer (seeded generator);
// prints its sizes, and for whalf 0 runs and dumps the one-voxel network
// twice. Null (reported) for sizes that make no network.
SAE *SAEalloc(int whalf, int nframes, int flags, double hidden_ratio);
// Frees every layer and the network; nulls the pointer; 0.
int SAEfree(SAE **psae);
// The forward pass on the first layer's v_input; its v_output, or null
// (reported) when consecutive layers do not fit together.
MATRIX *SAEactivateNetwork(SAE *sae);
// The first layer's weights as a volume (c x c x D voxels, frame h x nframes
// + f for hidden unit h and frame f), into mri or a new MRI_FLOAT volume;
// null (reported) when the layer's inputs do not match the window.
MRI *SAEinputWeightsToMRI(SAE *sae, MRI *mri);
// The weights of layer `layer` (0 = first) projected onto the input plane;
// below 1 the first layer's. A layer at or beyond nlevels ends the process
// (ERROR_BAD_ARGUMENT); null (reported) when a layer's inputs cannot cover
// its patches. The rendering keeps its own grid and takes only voxel
// sizes, axes and centre from the network's geometry.
MRI *SAElayerWeightsToMRI(SAE *sae, int layer);
// A new layer of I inputs, H hidden and O output units, linked after prev,
// randomly initialised; null (reported) for sizes below 1.
AE *AEalloc(AE *prev, int ninputs, int nhidden, int noutputs);
// Reads one layer after prev (linked to it); null at the end of the file,
// and (reported) for a layer the file cannot hold or whose matrices do not
// fit together.
AE *AEread(FILE *fp, AE *prev);
// The forward pass of a layer (and the layers after it) on input; the
// layer's v_output, or null (reported) when input or a deeper layer does
// not fit.
MATRIX *AEactivateLayer(AE *ae, MATRIX *input);
// Prints the layer on stdout.
void AEdump(AE *ae);
// The volume reader's rendering of a network file: the weights of layer
// `layer` (SAElayerWeightsToMRI). Null after a report.
MRI *SAEreadAsMRI(const char *fname, int layer);
