#include <gtest/gtest.h>

#include <string>

#include "gca.h"

TEST(gca, LabelNames) {
  const struct {
    int label;
    const char *name;
  } cases[] = {
      {0, "Unknown"},
      {999, "SUSPICIOUS"},
      {2035, "ctx_rh_insula"},
      {2000, "ctx_rh_unknown"},
      {5325, "Right Uncinate Fasciculus"},
      {5211, "Left Inferior Fronto-Occipital Fasciculus  "},
      {5311, "Right Inferior Fronto-Occipital Fasciculus  "},
      {190, "Bright Unknown"},
      {120, "SC-Fat/Muscle"},
      {550, "left_CA2_3"},
      {558, "left_fornix"},
      {41, "Right_Cerebral_White_Matter"},
      {628, "Cbm_Right_X"},
      // Numbers without an entry give the empty text.
      {9, ""},
      {48, ""},
      {1036, ""},
      {5113, ""},
      {5326, ""},
      {-1, ""},
      {100000, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(std::string(vlt_label_to_name(c.label)), c.name);
  }
}

TEST(gca, TableHasEveryNamedNumberOnce) {
  int named = 0;
  for (int i = -10; i < 6000; ++i)
    if (*vlt_label_to_name(i)) ++named;
  EXPECT_EQ(named, 329);
}
