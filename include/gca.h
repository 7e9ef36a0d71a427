// The probabilistic atlas and the anatomical label names.
#pragma once

// Returns the constant name of an anatomical label number, or an empty text
// for a number without a name. Keeps no state: safe in parallel loops.
const char *vlt_label_to_name(int label);
