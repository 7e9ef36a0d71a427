// GIFTI files: surfaces with metadata and volume geometry, shape, label and
// statistic overlays, data-only reads into an existing surface, volumes with
// one voxel per vertex, and malformed files refused with a message.
extern "C" {
#include <gifti/gifti_io.h>
}

#include <gtest/gtest.h>

#include <omp.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "colortab.h"
#include "gifti.h"
#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "mriio.h"
#include "mrisurf_base.h"
#include "mrisurf_io.h"
#include "mrisurf_test_meshes.h"
#include "mrisurf_vals.h"
#include "test_files.h"
#include "transform.h"

namespace {

using kqtest::TempDir;

// The test that runs this tool is skipped where it is not installed.
const char *kGiftiTool = "/usr/bin/gifti_tool";

// Lets ImagePtr release images through gifticlib, which allocated them.
struct ImageFree {
  void operator()(gifti_image *g) const { gifti_free_image(g); }
};
using ImagePtr = std::unique_ptr<gifti_image, ImageFree>;

// The flag 1 asks gifticlib to load the data as well as the structure. A failed read gives an
// empty pointer, so callers assert on it before use.
ImagePtr readImage(const std::string &p) { return ImagePtr(gifti_read_image(p.c_str(), 1)); }

// A missing entry becomes "<absent>", which keeps it apart from an entry with an empty value and
// lets tables of expected values include absence.
std::string metaOf(giiMetaData *md, const char *name) {
  const char *v = gifti_get_meta_value(md, name);
  return v ? v : "<absent>";
}

// One ASCII-encoded data array of a hand-written file.
struct Array {
  // Fields are emitted as given, with no check that data has as many values as dims says. The
  // malformed cases rely on that freedom.
  std::string intent;
  std::string type; // NIFTI_TYPE_*
  std::vector<int> dims;
  std::string data;
  std::string meta; // <MD> elements
  std::string order = "RowMajorOrder";
  std::string encoding = "ASCII";
};

// Dimensionality and the Dim attributes come from dims, so {4, 3} gives Dimensionality="2"
// Dim0="4" Dim1="3", and a single entry gives a one-dimensional array.
std::string arrayXml(const Array &a) {
  std::string s = "<DataArray Intent=\"" + a.intent + "\" DataType=\"" + a.type +
                  "\" ArrayIndexingOrder=\"" + a.order + "\" Dimensionality=\"" +
                  std::to_string(a.dims.size()) + "\"";
  for (size_t i = 0; i < a.dims.size(); i++)
    s += " Dim" + std::to_string(i) + "=\"" + std::to_string(a.dims[i]) + "\"";
  s += " Encoding=\"" + a.encoding + "\" Endian=\"LittleEndian\" ExternalFileName=\"\" "
       "ExternalFileOffset=\"\">\n<MetaData>" +
       a.meta + "</MetaData>\n<Data>" + a.data + "</Data>\n</DataArray>\n";
  return s;
}

// Values go into CDATA sections unescaped, so they may contain markup characters but not the
// sequence that closes the section.
std::string md(const std::string &name, const std::string &value) {
  return "<MD><Name><![CDATA[" + name + "]]></Name><Value><![CDATA[" + value + "]]></Value></MD>";
}

// The array count always matches the list. The empty file-level MetaData comes before every array,
// so helpers that replace the first "<MetaData></MetaData>" change the file's metadata and not an
// array's.
std::string giftiXml(const std::vector<Array> &arrays, const std::string &labels = "",
                     const std::string &version = "1.0") {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<GIFTI Version=\"" + version +
                  "\" NumberOfDataArrays=\"" + std::to_string(arrays.size()) +
                  "\">\n<MetaData></MetaData>\n<LabelTable>" + labels + "</LabelTable>\n";
  for (const Array &a : arrays)
    s += arrayXml(a);
  return s + "</GIFTI>\n";
}

// A tetrahedron as coordinates and triangles.
Array tetraCoords(const std::string &meta = "") {
  return {
      "NIFTI_INTENT_POINTSET", "NIFTI_TYPE_FLOAT32", {4, 3}, "0 0 0 10 0 0 0 10 0 0 0 10", meta};
}
// Each triangle is wound so that its normal points out of the solid: 0 2 1 lies in the plane z = 0
// and faces down.
Array tetraFaces() {
  return {"NIFTI_INTENT_TRIANGLE", "NIFTI_TYPE_INT32", {4, 3}, "0 2 1 0 1 3 0 3 2 1 2 3", ""};
}

Array scalar(const std::string &intent, const std::string &data, int n = 4,
             const std::string &type = "NIFTI_TYPE_FLOAT32") {
  return {intent, type, {n}, data, ""};
}

// Sets only part of the struct, so the caller must pass a zeroed one; the other direction cosines
// are meant to be 0. The sizes, the spacings and the centre coordinates each differ among
// themselves, so a mix-up between axes would show.
void fillVolGeom(VOL_GEOM *vg) {
  vg->valid = 1;
  vg->width = 256;
  vg->height = 200;
  vg->depth = 128;
  vg->xsize = 1;
  vg->ysize = 1.5f;
  vg->zsize = 2;
  vg->x_r = -1;
  vg->y_s = 1;
  vg->z_a = 1;
  vg->c_r = 3.25f;
  vg->c_a = -4.5f;
  vg->c_s = 12;
}

class Gifti : public ::testing::Test {
protected:
  // gtest constructs the fixture anew for each test, so every test starts with its own directory
  // and may reuse file names.
  TempDir dir_{"kortiq_gifti"};
  std::string path(const std::string &n) const { return dir_.file(n); }
  std::string write(const std::string &n, const std::string &text) const {
    return dir_.write(n, text);
  }
};

TEST_F(Gifti, SurfaceRoundTripKeepsGeometryMetadataAndTransform) {
  MRIS *s = meshes::surface(meshes::icosphere(2, 50));
  ASSERT_NE(s, nullptr);
  std::snprintf(s->fname, sizeof s->fname, "/subj/surf/lh.graymid");
  std::snprintf(s->subject_name, sizeof s->subject_name, "subj01");
  s->vg = static_cast<VOL_GEOM *>(std::calloc(1, sizeof(VOL_GEOM)));
  fillVolGeom(s->vg);
  s->sras_to_tal_sras = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  // MATRIX rows and columns count from 1. Every off-diagonal entry is different, for example 3.5
  // at row 2, column 3 and 2.75 at row 3, column 2, so a transposed or shifted matrix cannot pass.
  for (int r = 1; r <= 4; r++)
    for (int c = 1; c <= 4; c++)
      s->sras_to_tal_sras->rptr[r][c] = r == c ? 1.0f : 0.25f * r + c;
  const std::string p = path("out.gii");
  ASSERT_EQ(MRISwriteGIFTI(s, 1008, p.c_str(), nullptr), 0);

  MRIS *r = mrisReadGIFTIfile(p.c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->nvertices, s->nvertices);
  ASSERT_EQ(r->nfaces, s->nfaces);
  for (int v = 0; v < s->nvertices; v++) {
    EXPECT_FLOAT_EQ(r->vertices[v].x, s->vertices[v].x);
    EXPECT_FLOAT_EQ(r->vertices[v].z, s->vertices[v].z);
  }
  for (int f = 0; f < s->nfaces; f++)
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(r->faces[f].v[k], s->faces[f].v[k]);
  EXPECT_EQ(r->file_kind, 3);
  // Hemisphere 0 is the left one, stored in the file as CortexLeft. A right surface reads back as
  // 1, and an unrecognised structure name as 2.
  EXPECT_EQ(r->hemisphere, 0);
  EXPECT_EQ(r->real_ras, 1);
  EXPECT_NEAR(r->radius, 50, 1);
  EXPECT_GT(r->total_area, 0);
  ASSERT_NE(r->vg, nullptr);
  EXPECT_EQ(r->vg->valid, 1);
  EXPECT_EQ(r->vg->width, 256);
  EXPECT_EQ(r->vg->depth, 128);
  EXPECT_FLOAT_EQ(r->vg->ysize, 1.5f);
  EXPECT_FLOAT_EQ(r->vg->c_a, -4.5f);
  EXPECT_FLOAT_EQ(r->vg->x_r, -1);
  ASSERT_NE(r->sras_to_tal_sras, nullptr);
  for (int i = 1; i <= 4; i++)
    for (int j = 1; j <= 4; j++)
      EXPECT_FLOAT_EQ(r->sras_to_tal_sras->rptr[i][j], s->sras_to_tal_sras->rptr[i][j]);

  // The same file is read again with gifticlib directly, so an error that the project's writer and
  // reader share, and that cancels out in the round trip, still shows here.
  ImagePtr g = readImage(p);
  ASSERT_TRUE(g);
  EXPECT_STREQ(g->version, "1.0");
  EXPECT_EQ(metaOf(&g->meta, "SubjectID"), "subj01");
  EXPECT_NE(metaOf(&g->meta, "Date"), "<absent>");
  ASSERT_EQ(g->numDA, 2);
  // Coordinates come first and faces second; the per-structure metadata sits on the coordinate
  // array and the topology on the face array.
  giiDataArray *c = g->darray[0], *f = g->darray[1];
  EXPECT_EQ(c->intent, NIFTI_INTENT_POINTSET);
  EXPECT_EQ(c->encoding, GIFTI_ENCODING_B64GZ);
  EXPECT_EQ(f->intent, NIFTI_INTENT_TRIANGLE);
  EXPECT_EQ(f->datatype, NIFTI_TYPE_INT32);
  // This and the next entry follow from the name set above: "lh." gives the left cortex and
  // "graymid" the mid-thickness surface.
  EXPECT_EQ(metaOf(&c->meta, "AnatomicalStructurePrimary"), "CortexLeft");
  EXPECT_EQ(metaOf(&c->meta, "AnatomicalStructureSecondary"), "MidThickness");
  EXPECT_EQ(metaOf(&c->meta, "GeometricType"), "Anatomical");
  EXPECT_EQ(metaOf(&c->meta, "Name"), "/subj/surf/lh.graymid");
  EXPECT_EQ(metaOf(&f->meta, "TopologicalType"), "Closed");
  EXPECT_EQ(metaOf(&c->meta, "VolGeomWidth"), "256");
  // Numbers are stored as text with six decimals, so 3.25 has to be matched as "3.250000".
  EXPECT_EQ(metaOf(&c->meta, "VolGeomC_R"), "3.250000");
  EXPECT_NE(metaOf(&c->meta, "SurfaceCenterX"), "<absent>");
  // The coordinate system entry carries sras_to_tal_sras, which is why its target space is
  // Talairach.
  ASSERT_EQ(c->numCS, 1);
  EXPECT_STREQ(c->coordsys[0]->dataspace, "NIFTI_XFORM_UNKNOWN");
  EXPECT_STREQ(c->coordsys[0]->xformspace, "NIFTI_XFORM_TALAIRACH");
}

TEST_F(Gifti, ReadAndWriteThroughTheSurfaceDispatch) {
  MRIS *s = meshes::surface(meshes::icosphere(1, 20));
  ASSERT_NE(s, nullptr);
  // The .gii ending makes MRISwrite and MRISread choose GIFTI; neither call names a format.
  const std::string p = path("rh.white.gii");
  ASSERT_EQ(MRISwrite(s, p.c_str()), 0);
  MRIS *r = MRISread(p.c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->nvertices, s->nvertices);
  EXPECT_EQ(r->nfaces, s->nfaces);
  EXPECT_EQ(r->hemisphere, 1);
  EXPECT_FLOAT_EQ(r->vertices[7].y, s->vertices[7].y);
}

TEST_F(Gifti, StructureNamesFollowTheFileName) {
  // One cube is written under each name, so the differences in metadata come from the name and the
  // patch flag alone. A name with neither "lh." nor "rh." gets no primary structure, and a patch
  // is Flat and Cut where the others are Closed.
  const struct {
    const char *fname;
    int patch;
    const char *primary, *secondary, *geometry, *topology;
  } cases[] = {
      {"lh.graymid", 0, "CortexLeft", "MidThickness", "Anatomical", "Closed"},
      {"rh.pial-outer-smoothed", 0, "CortexRight", "Pial", "Hull", "Closed"},
      {"lh.orig", 0, "CortexLeft", "GrayWhite", "Reconstruction", "Closed"},
      {"rh.sphere", 0, "CortexRight", "<absent>", "Sphere", "Closed"},
      {"lh.cortex.patch", 1, "CortexLeft", "<absent>", "Flat", "Cut"},
      {"surface", 0, "<absent>", "<absent>", "<absent>", "Closed"},
  };
  MRIS *s = meshes::surface(meshes::cube(10));
  ASSERT_NE(s, nullptr);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fname);
    std::snprintf(s->fname, sizeof s->fname, "%s", c.fname);
    s->patch = c.patch;
    const std::string p = path("names.gii");
    // The tests that write with 1008 find the same two arrays, so either code writes a whole
    // surface.
    ASSERT_EQ(MRISwriteGIFTI(s, 1009, p.c_str(), nullptr), 0);
    ImagePtr g = readImage(p);
    ASSERT_TRUE(g);
    giiDataArray *co = gifti_find_DA(g.get(), NIFTI_INTENT_POINTSET, 0);
    giiDataArray *fa = gifti_find_DA(g.get(), NIFTI_INTENT_TRIANGLE, 0);
    ASSERT_TRUE(co && fa);
    EXPECT_EQ(metaOf(&co->meta, "AnatomicalStructurePrimary"), c.primary);
    EXPECT_EQ(metaOf(&co->meta, "AnatomicalStructureSecondary"), c.secondary);
    EXPECT_EQ(metaOf(&co->meta, "GeometricType"), c.geometry);
    EXPECT_EQ(metaOf(&fa->meta, "TopologicalType"), c.topology);
    // The cube was given no volume geometry, so none of its entries may be written.
    EXPECT_EQ(metaOf(&co->meta, "VolGeomWidth"), "<absent>");
  }
}

TEST_F(Gifti, RippedVerticesAreZeroedAndTheirFacesLeftOut) {
  MRIS *s = meshes::surface(meshes::icosphere(1, 20));
  ASSERT_NE(s, nullptr);
  // A ripped vertex keeps its row, zeroed, because dropping it would renumber all vertices after
  // it and break the face indices. Faces that touch it are left out instead.
  s->vertices[3].ripflag = 1;
  // Counts the faces without vertex 3, which is how many the file should contain.
  int kept = 0;
  for (int f = 0; f < s->nfaces; f++)
    if (s->faces[f].v[0] != 3 && s->faces[f].v[1] != 3 && s->faces[f].v[2] != 3)
      kept++;
  const std::string p = path("ripped.gii");
  ASSERT_EQ(MRISwriteGIFTI(s, 1008, p.c_str(), nullptr), 0);
  ImagePtr g = readImage(p);
  ASSERT_TRUE(g);
  giiDataArray *co = g->darray[0], *fa = g->darray[1];
  for (int k = 0; k < 3; k++)
    EXPECT_EQ(gifti_get_DA_value_2D(co, 3, k), 0);
  // The neighbour still has its own coordinates, so no row has moved.
  EXPECT_FLOAT_EQ(gifti_get_DA_value_2D(co, 4, 0), s->vertices[4].x);
  ASSERT_EQ(fa->dims[0], kept);
  for (int f = 0; f < kept; f++)
    for (int k = 0; k < 3; k++)
      EXPECT_NE(gifti_get_DA_value_2D(fa, f, k), 3);
}

TEST_F(Gifti, ShapeOverlayRoundTripsIntoAnExistingSurface) {
  MRIS *s = meshes::surface(meshes::icosphere(1, 20));
  ASSERT_NE(s, nullptr);
  std::vector<float> vals(static_cast<size_t>(s->nvertices));
  // Steps of one half starting at -3 are exact in a float and in the six decimals of
  // std::to_string, so writing them as text loses nothing.
  for (size_t i = 0; i < vals.size(); i++)
    vals[i] = 0.5f * static_cast<float>(i) - 3;
  std::string text;
  // Each line of the ASCII overlay is the vertex number, three coordinates and the value. The
  // coordinates are left at 0 because only the fifth column is compared.
  for (size_t i = 0; i < vals.size(); i++)
    text += std::to_string(i) + " 0 0 0 " + std::to_string(vals[i]) + "\n";
  const std::string curv = write("lh.thickness.asc", text);
  const std::string p = path("lh.thickness.gii");
  // For a shape the values come from the file named in the last argument, not from the curv fields
  // of s, which this test never fills.
  ASSERT_EQ(MRISwriteGIFTI(s, NIFTI_INTENT_SHAPE, p.c_str(), curv.c_str()), 0);
  ImagePtr g = readImage(p);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->numDA, 1);
  // The shape type follows from "thickness" in the overlay's file name.
  EXPECT_EQ(metaOf(&g->darray[0]->meta, "ShapeDataType"), "Thickness");
  EXPECT_EQ(metaOf(&g->darray[0]->meta, "Name"), curv);

  MRIS *t = meshes::surface(meshes::icosphere(1, 20));
  // Given a surface, the reader fills that one and returns the same pointer instead of allocating
  // another.
  ASSERT_EQ(mrisReadGIFTIfile(p.c_str(), t), t);
  for (int v = 0; v < t->nvertices; v++)
    EXPECT_FLOAT_EQ(t->vertices[v].curv, vals[v]);
  // The per-vertex value reader takes the same file.
  MRIS *u = meshes::surface(meshes::icosphere(1, 20));
  ASSERT_EQ(MRISreadCurvatureFile(u, p.c_str()), 0);
  EXPECT_FLOAT_EQ(u->vertices[5].curv, vals[5]);

  // The source of the values is required for a shape: leaving it out is a bad argument, while
  // naming a file that does not exist is a data error.
  EXPECT_EQ(MRISwriteGIFTI(s, NIFTI_INTENT_SHAPE, p.c_str(), nullptr), ERROR_BAD_ARGUMENT);
  EXPECT_EQ(MRISwriteGIFTI(s, NIFTI_INTENT_SHAPE, p.c_str(), path("none").c_str()),
            ERROR_BAD_FILE_DATA);
  EXPECT_EQ(MRISwriteGIFTI(nullptr, 1008, p.c_str(), nullptr), ERROR_BAD_ARGUMENT);
}

// Builds a colour table whose entry i is element i of the list, fully opaque. The float colours
// are the integer ones over 255 and have to stay in step with them. Everything comes from calloc,
// so fields not set here are 0.
COLOR_TABLE *makeCtab(const std::vector<std::pair<const char *, std::array<int, 3>>> &e) {
  auto *ct = static_cast<COLOR_TABLE *>(std::calloc(1, sizeof(COLOR_TABLE)));
  ct->nentries = static_cast<int>(e.size());
  ct->entries = static_cast<CTAB_ENTRY **>(std::calloc(e.size(), sizeof(CTAB_ENTRY *)));
  for (size_t i = 0; i < e.size(); i++) {
    auto *x = static_cast<CTAB_ENTRY *>(std::calloc(1, sizeof(CTAB_ENTRY)));
    std::snprintf(x->name, sizeof x->name, "%s", e[i].first);
    x->red = e[i].second[0];
    x->green = e[i].second[1];
    x->blue = e[i].second[2];
    x->red_f = x->red / 255.0f;
    x->green_f = x->green / 255.0f;
    x->blue_f = x->blue / 255.0f;
    x->opacity = 255;
    x->opacity_f = 1;
    ct->entries[i] = x;
  }
  return ct;
}

TEST_F(Gifti, LabelOverlayRoundTripsWithItsColourTable) {
  MRIS *s = meshes::surface(meshes::icosphere(1, 20));
  ASSERT_NE(s, nullptr);
  s->ctab =
      makeCtab({{"unknown", {0, 0, 0}}, {"precentral", {60, 20, 220}}, {"insula", {255, 192, 32}}});
  // Cycles through the three entries, so neighbouring vertex numbers carry different labels and a
  // shifted array would be noticed.
  for (int v = 0; v < s->nvertices; v++) {
    const CTAB_ENTRY *e = s->ctab->entries[v % 3];
    s->vertices[v].annotation = CTABrgb2Annotation(e->red, e->green, e->blue);
  }
  const std::string p = path("lh.aparc.gii");
  ASSERT_EQ(MRISwriteGIFTI(s, NIFTI_INTENT_LABEL, p.c_str(), nullptr), 0);
  ImagePtr g = readImage(p);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->labeltable.length, 3);
  EXPECT_STREQ(g->labeltable.label[2], "insula");
  // The colours are a flat list of four floats per label, so index 3 is the alpha of label 0.
  EXPECT_EQ(g->labeltable.rgba[3], 0); // "unknown" is transparent black
  EXPECT_EQ(metaOf(&g->darray[0]->meta, "Name"), "node label");

  MRIS *t = meshes::surface(meshes::icosphere(1, 20));
  ASSERT_EQ(mrisReadGIFTIfile(p.c_str(), t), t);
  ASSERT_NE(t->ctab, nullptr);
  ASSERT_EQ(t->ctab->nentries, 3);
  EXPECT_STREQ(t->ctab->entries[1]->name, "precentral");
  EXPECT_EQ(t->ctab->entries[2]->red, 255);
  EXPECT_EQ(t->ctab->entries[2]->green, 192);
  EXPECT_EQ(t->ctab->entries[1]->blue, 220);
  for (int v = 0; v < t->nvertices; v++)
    EXPECT_EQ(t->vertices[v].annotation, s->vertices[v].annotation);

  // Two entries: the array is named after entry 1.
  MRIS *two = meshes::surface(meshes::cube(4));
  two->ctab = makeCtab({{"unknown", {0, 0, 0}}, {"cortex", {10, 20, 30}}});
  ASSERT_EQ(MRISwriteGIFTI(two, NIFTI_INTENT_LABEL, p.c_str(), nullptr), 0);
  g = readImage(p);
  ASSERT_TRUE(g);
  EXPECT_EQ(metaOf(&g->darray[0]->meta, "Name"), "cortex");

  // A label array is meaningless without its table, so a surface that has none cannot be written
  // as labels.
  MRIS *none = meshes::surface(meshes::cube(4));
  EXPECT_EQ(MRISwriteGIFTI(none, NIFTI_INTENT_LABEL, p.c_str(), nullptr), ERROR_BAD_FILE_DATA);
}

TEST_F(Gifti, StatisticOverlayCarriesItsIntent) {
  MRIS *s = meshes::surface(meshes::cube(4));
  ASSERT_NE(s, nullptr);
  for (int v = 0; v < s->nvertices; v++)
    s->vertices[v].stat = 1.25f * v;
  const struct {
    int intent;
    const char *name;
    // Tells whether the intent's parameters are expected in the metadata. The uniform one has
    // Intent_p2 "1", while the t-test has no such entry.
    bool params;
  } cases[] = {{NIFTI_INTENT_TTEST, "NIFTI_INTENT_TTEST", false},
               {NIFTI_INTENT_UNIFORM, "NIFTI_INTENT_UNIFORM", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path("stat.gii");
    ASSERT_EQ(MRISwriteGIFTI(s, c.intent, p.c_str(), nullptr), 0);
    ImagePtr g = readImage(p);
    ASSERT_TRUE(g);
    ASSERT_EQ(g->numDA, 1);
    EXPECT_EQ(g->darray[0]->intent, c.intent);
    EXPECT_EQ(metaOf(&g->darray[0]->meta, "Intent_code"), c.name);
    EXPECT_EQ(metaOf(&g->darray[0]->meta, "Intent_p2"), c.params ? "1" : "<absent>");
    MRIS *t = meshes::surface(meshes::cube(4));
    ASSERT_EQ(mrisReadGIFTIfile(p.c_str(), t), t);
    for (int v = 0; v < t->nvertices; v++) {
      EXPECT_FLOAT_EQ(t->vertices[v].stat, 1.25f * v);
      // A statistic is read into both stat and val, so either field can be used afterwards.
      EXPECT_FLOAT_EQ(t->vertices[v].val, 1.25f * v);
    }
  }
  // Any other intent writes only the image metadata.
  const std::string q = path("empty.gii");
  ASSERT_EQ(MRISwriteGIFTI(s, NIFTI_INTENT_TIME_SERIES, q.c_str(), nullptr), 0);
  ImagePtr g = readImage(q);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->numDA, 0);
}

TEST_F(Gifti, VolumeFramesRoundTripThroughTheVolumeDispatch) {
  for (int nframes : {1, 3}) {
    SCOPED_TRACE(nframes);
    MRI *m = MRIallocSequence(7, 1, 1, MRI_FLOAT, nframes);
    ASSERT_NE(m, nullptr);
    m->tr = 2.5f;
    for (int f = 0; f < nframes; f++)
      for (int v = 0; v < 7; v++)
        MRIsetVoxVal(m, v, 0, 0, f, 10.0f * f + v);
    const std::string p = path("vol.gii");
    ASSERT_EQ(MRIwrite(m, p.c_str()), 0);
    ImagePtr g = readImage(p);
    ASSERT_TRUE(g);
    ASSERT_EQ(g->numDA, nframes);
    for (int f = 0; f < nframes; f++) {
      // Only a volume with several frames is marked as a time series and given a time step. With
      // one frame there is no TimeStep to read back, which is why tr is compared for the longer
      // volume alone.
      EXPECT_EQ(g->darray[f]->intent, nframes > 1 ? NIFTI_INTENT_TIME_SERIES : NIFTI_INTENT_NONE);
      EXPECT_EQ(metaOf(&g->darray[f]->meta, "TimeStep"), nframes > 1 ? "2.500000" : "<absent>");
    }
    MRI *r = MRIread(p.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->width, 7);
    EXPECT_EQ(r->height, 1);
    EXPECT_EQ(r->nframes, nframes);
    EXPECT_EQ(r->type, MRI_FLOAT);
    if (nframes > 1) {
      EXPECT_FLOAT_EQ(r->tr, 2.5f);
    }
    for (int f = 0; f < nframes; f++)
      for (int v = 0; v < 7; v++)
        EXPECT_FLOAT_EQ(MRIgetVoxVal(r, v, 0, 0, f), 10.0f * f + v);
    // With the second argument 0 the frame count must still be right.
    MRI *h = MRISreadGiftiAsMRI(p.c_str(), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->nframes, nframes);
    MRIfree(&h);
    MRIfree(&r);
    MRIfree(&m);
  }
  EXPECT_EQ(mriWriteGifti(nullptr, "x.gii"), ERROR_BAD_ARGUMENT);
}

// A GIFTI volume holds one value per vertex: a volume with more than one
// row or slice is refused (it kept its first row), and nothing is written.
TEST_F(Gifti, VolumesWithRowsOrSlicesAreRefused) {
  const struct {
    // The cases break the rule by rows, by slices, by both, and by both together with several
    // frames.
    int width, height, depth, frames;
  } cases[] = {{7, 2, 1, 1}, {7, 1, 3, 1}, {48, 48, 48, 1}, {5, 3, 2, 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                 std::to_string(c.depth) + "x" + std::to_string(c.frames));
    MRI *m = MRIallocSequence(c.width, c.height, c.depth, MRI_FLOAT, c.frames);
    ASSERT_NE(m, nullptr);
    const std::string p = path("rows.gii");
    testing::internal::CaptureStderr();
    const int direct = mriWriteGifti(m, p.c_str());
    // The direct call has to give the exact code; through the dispatch only some failure is
    // required. One capture covers both, so the messages may come from either call.
    const int dispatched = MRIwrite(m, p.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    MRIfree(&m);
    EXPECT_EQ(direct, ERROR_BAD_FILE_DATA);
    EXPECT_NE(dispatched, 0);
    EXPECT_NE(err.find("holds more than one value per vertex"), std::string::npos) << err;
    EXPECT_NE(err.find("mriWriteGifti: GIFTI file " + p + " is invalid!"), std::string::npos) << err;
    // No case may create the file, so the path has to be free after each of them.
    EXPECT_NE(access(p.c_str(), F_OK), 0);
  }
}

TEST_F(Gifti, GiftiToolAcceptsOurFiles) {
  // The tool is an independent judge that not every machine has, so its absence skips the test
  // instead of failing it.
  if (access(kGiftiTool, X_OK) != 0)
    GTEST_SKIP() << "gifti_tool not available";
  MRIS *s = meshes::surface(meshes::icosphere(1, 20));
  ASSERT_NE(s, nullptr);
  std::snprintf(s->fname, sizeof s->fname, "lh.white");
  s->vg = static_cast<VOL_GEOM *>(std::calloc(1, sizeof(VOL_GEOM)));
  fillVolGeom(s->vg);
  s->ctab = makeCtab({{"unknown", {0, 0, 0}}, {"a", {1, 2, 3}}, {"b", {4, 5, 6}}});
  const std::string surf = path("lh.white.gii"), label = path("lh.label.gii"),
                    stat = path("lh.stat.gii"), vol = path("vol.gii");
  ASSERT_EQ(MRISwriteGIFTI(s, 1008, surf.c_str(), nullptr), 0);
  ASSERT_EQ(MRISwriteGIFTI(s, NIFTI_INTENT_LABEL, label.c_str(), nullptr), 0);
  ASSERT_EQ(MRISwriteGIFTI(s, NIFTI_INTENT_ZSCORE, stat.c_str(), nullptr), 0);
  MRI *m = MRIallocSequence(5, 1, 1, MRI_FLOAT, 2);
  ASSERT_EQ(mriWriteGifti(m, vol.c_str()), 0);
  MRIfree(&m);
  // One file of each sort: a surface with geometry and a label table, labels, a statistic and a
  // two-frame volume.
  for (const std::string &p : {surf, label, stat, vol}) {
    SCOPED_TRACE(p);
    const kqtest::ChildResult r = kqtest::runProgram(kGiftiTool, {"-infile", p, "-gifti_test"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The verdict is looked for in both streams together, so it does not matter which one the tool
    // prints to.
    EXPECT_NE((r.out + r.err).find("is VALID"), std::string::npos) << r.out << r.err;
  }
}

TEST_F(Gifti, ReaderEdgeCases) {
  // Version "1", hemisphere spelled in another case, 17 of 18 geometry entries.
  std::string geom;
  // Three sizes here and fourteen entries below make 17; VolGeomC_S is the one left out.
  for (const char *n : {"VolGeomWidth", "VolGeomHeight", "VolGeomDepth"})
    geom += md(n, "64");
  for (const char *n : {"VolGeomXsize", "VolGeomYsize", "VolGeomZsize", "VolGeomX_R", "VolGeomX_A",
                        "VolGeomX_S", "VolGeomY_R", "VolGeomY_A", "VolGeomY_S", "VolGeomZ_R",
                        "VolGeomZ_A", "VolGeomZ_S", "VolGeomC_R", "VolGeomC_A"})
    geom += md(n, "2.5");
  geom += md("AnatomicalStructurePrimary", "cortexleft");
  const std::string p = write("edge.gii", giftiXml({tetraCoords(geom), tetraFaces()}, "", "1"));
  MRIS *s = mrisReadGIFTIfile(p.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  // The structure name is matched with its case, so "cortexleft" is neither left nor right.
  EXPECT_EQ(s->hemisphere, 2);
  ASSERT_NE(s->vg, nullptr);
  // One missing entry marks the whole geometry as not valid, yet the entries that were present are
  // still stored, as the width of 64 shows.
  EXPECT_EQ(s->vg->valid, 0);
  EXPECT_EQ(s->vg->width, 64);
  EXPECT_FLOAT_EQ(s->vg->c_a, 2.5f);
  EXPECT_EQ(s->ctab, nullptr);

  // A label table without colours: seeded colours, the same on every read.
  const std::string labels =
      "<Label Key=\"0\"><![CDATA[unknown]]></Label><Label Key=\"5\"><![CDATA[five]]></Label>";
  const std::string q = write("nocolour.gii", giftiXml({tetraCoords(), tetraFaces()}, labels));
  MRIS *a = mrisReadGIFTIfile(q.c_str(), nullptr);
  MRIS *b = mrisReadGIFTIfile(q.c_str(), nullptr);
  ASSERT_TRUE(a && b && a->ctab && b->ctab);
  // Entries are packed by position and not by key: keys 0 and 5 give two entries, and "five" is
  // entry 1.
  ASSERT_EQ(a->ctab->nentries, 2);
  EXPECT_STREQ(a->ctab->entries[1]->name, "five");
  // Colours made up for a table without any must not differ between reads, or the annotations of
  // the same file would not compare equal.
  EXPECT_EQ(a->ctab->entries[1]->red, b->ctab->entries[1]->red);
  EXPECT_EQ(a->ctab->entries[0]->blue, b->ctab->entries[0]->blue);
  EXPECT_EQ(a->ctab->entries[0]->opacity, 255);

  // Colours 1.0 and 0.5 give 255 and 128; label keys pick their entries.
  const std::string coloured =
      "<Label Key=\"3\" Red=\"1.0\" Green=\"0.5\" Blue=\"0\" Alpha=\"1\"><![CDATA[x]]></Label>"
      "<Label Key=\"7\" Red=\"0\" Green=\"0\" Blue=\"0.5\" Alpha=\"1\"><![CDATA[y]]></Label>";
  const std::string l =
      write("labels.gii", giftiXml({tetraCoords(), tetraFaces(),
                                    scalar("NIFTI_INTENT_LABEL", "3 7 7 3", 4, "NIFTI_TYPE_INT32")},
                                   coloured));
  MRIS *c = mrisReadGIFTIfile(l.c_str(), nullptr);
  ASSERT_NE(c, nullptr);
  // Half intensity is 127.5 and is rounded up to 128.
  EXPECT_EQ(c->ctab->entries[0]->red, 255);
  EXPECT_EQ(c->ctab->entries[0]->green, 128);
  // The label data is 3 7 7 3. Key 3 leads to entry 0 and key 7 to entry 1, so vertex 0 has the
  // first colour and vertex 1 the second, though neither key is a valid position in the table.
  EXPECT_EQ(c->vertices[0].annotation, CTABrgb2Annotation(255, 128, 0));
  EXPECT_EQ(c->vertices[1].annotation, CTABrgb2Annotation(0, 0, 128));

  // RGB rows, vectors, two shape arrays (the second skipped) and a partial node index.
  const std::string d = write(
      "arrays.gii",
      giftiXml(
          {scalar("NIFTI_INTENT_NODE_INDEX", "2 0", 2, "NIFTI_TYPE_INT32"),
           tetraCoords(),
           tetraFaces(),
           {"NIFTI_INTENT_RGB_VECTOR",
            "NIFTI_TYPE_FLOAT32",
            {4, 3},
            "0.5 2.0 300 0 0 0 1 1 1 0 0 0",
            ""},
           {"NIFTI_INTENT_VECTOR", "NIFTI_TYPE_FLOAT32", {4, 3}, "1 2 3 4 5 6 7 8 9 0 0 0", ""},
           scalar("NIFTI_INTENT_SHAPE", "11 22 33 44"),
           scalar("NIFTI_INTENT_SHAPE", "9 9 9 9")}));
  testing::internal::CaptureStderr();
  MRIS *e = mrisReadGIFTIfile(d.c_str(), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(e, nullptr) << err;
  // The row is 0.5 2.0 300. A component up to 1 is a fraction and is scaled, giving 128; a larger
  // one is taken as it is, giving 2; and one above 255 is cut to 255. They are packed as red + 256
  // * green + 65536 * blue.
  EXPECT_EQ(e->vertices[0].annotation, 128 + 256 * 2 + 65536 * 255);
  EXPECT_EQ(e->vertices[2].annotation, 255 + 256 * 255 + 65536 * 255);
  EXPECT_FLOAT_EQ(e->vertices[1].dy, 5);
  // The node index is 2 0, so the first shape value, 11, belongs to vertex 2 and the second, 22,
  // to vertex 0. Vertex 1 is not listed and stays 0, and 33 and 44 are not used. The colour and
  // vector rows above went by their own position instead.
  EXPECT_FLOAT_EQ(e->vertices[2].curv, 11);
  EXPECT_FLOAT_EQ(e->vertices[0].curv, 22);
  EXPECT_FLOAT_EQ(e->vertices[1].curv, 0);
  // Arrays count from 0 with the node index as the first, so #6 is the second shape. Had it been
  // used, the curv values would be 9.
  EXPECT_NE(err.find("Skipping data in array #6"), std::string::npos) << err;
}

// Well-formed files with entities, namespaces, comments and processing
// instructions are read, as before the structure check had a fast pass.
TEST_F(Gifti, UnusualWellFormedFilesAreRead) {
  const std::string plain = giftiXml({tetraCoords(md("AnatomicalStructurePrimary", "CortexLeft")), tetraFaces()});
  // Replaces the first occurrence of from, and puts dtd straight after the XML declaration if
  // there is one. The text must occur: otherwise find gives npos and replace throws.
  auto edit = [&](const std::string &from, const std::string &to, const std::string &dtd = "") {
    std::string x = plain;
    x.replace(x.find(from), from.size(), to);
    const std::string decl = "?>\n";
    return dtd.empty() ? x : x.replace(x.find(decl), decl.size(), decl + dtd + "\n");
  };
  // Entity e stands for text and m for a whole element, so the two cases that use them check
  // expansion inside a value and among elements.
  const std::string entities = "<!DOCTYPE GIFTI [<!ENTITY e \"CortexLeft\"><!ENTITY m \"<MD/>\">]>";
  const struct {
    const char *name;
    std::string xml;
  } cases[] = {
      {"entity in a value", edit("<Value><![CDATA[CortexLeft]]>", "<Value>&e;", entities)},
      {"entity in metadata", edit("<MetaData></MetaData>", "<MetaData>&m;</MetaData>", entities)},
      {"default namespace", edit("<GIFTI ", "<GIFTI xmlns=\"http://example.org/g\" ")},
      {"comment and instruction", edit("<MetaData></MetaData>", "<MetaData><!-- x --><?pi y?> </MetaData>")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = write("unusual.gii", c.xml);
    testing::internal::CaptureStderr();
    MRIS *s = mrisReadGIFTIuncompleted(p.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << err;
    EXPECT_EQ(s->nvertices, 4);
    // This reader leaves the surface incomplete, and the test releases it with the matching call.
    mrisDiscardSurface(s);
  }
}

// The same solid as tetraCoords and tetraFaces, built in memory. Overlay files with four values
// need a surface of exactly four vertices to be read into.
meshes::Mesh tetra() {
  meshes::Mesh m;
  m.pos = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}};
  m.faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
  return m;
}

// A surface whose one metadata value is a CDATA section followed by tail,
// with more content after it inside the metadata.
std::string cdataFollowedBy(const std::string &tail, const std::string &inMetaData = "") {
  std::string xml = giftiXml({tetraCoords(), tetraFaces()});
  const std::string md = "<MetaData><MD><Name><![CDATA[UserName]]></Name><Value><![CDATA[root]]>" +
                         tail + "</Value></MD>" + inMetaData + "</MetaData>";
  // The first empty MetaData is the file-level one, so the arrays themselves stay intact and only
  // the inserted metadata can cause a refusal.
  const std::string empty = "<MetaData></MetaData>";
  return xml.replace(xml.find(empty), empty.size(), md);
}

TEST_F(Gifti, MalformedFilesAreRefusedWithAMessage) {
  std::string faces256, coords256;
  for (int i = 0; i < 258; i++)
    coords256 += std::to_string(i) + " " + std::to_string(i % 7) + " 1 ";
  // A fan of 256 triangles (0, i, i + 1) that all share vertex 0, one more than an unsigned byte
  // can count. The last triangle uses vertex 257, hence 258 coordinates.
  for (int i = 1; i <= 256; i++)
    faces256 += "0 " + std::to_string(i) + " " + std::to_string(i + 1) + " ";
  const struct {
    const char *name;
    std::string xml;
    // True for overlays, which need a surface to be read into. With false the reader gets a null
    // surface, so an overlay alone fails for that reason, as "no surface to fill" expects.
    bool withSurface;
    const char *message;
  } cases[] = {
      // What is not well-formed XML with a GIFTI root never reaches
      // gifticlib (a lone "<Data>" crashes it).
      {"not xml", "<GIFTI oops", false, "is no GIFTI file: not well-formed XML"},
      {"lone data element", "<Data>\n", false, "is no GIFTI file: root element is Data"},
      {"other root", "<?xml version=\"1.0\"?>\n<Data>1 2 3</Data>\n", false,
       "is no GIFTI file: root element is Data, not GIFTI"},
      {"empty", "", false, "is no GIFTI file"},
      // Well-formed, but gifticlib crashes on text after a CDATA section.
      {"text after CDATA", cdataFollowedBy(")"), false, "character data after a CDATA section"},
      {"whitespace after CDATA", cdataFollowedBy("  "), false,
       "character data after a CDATA section"},
      {"two CDATA sections", cdataFollowedBy("<![CDATA[x]]>"), false,
       "character data after a CDATA section"},
      // Elements out of place (which crash gifticlib) and text in containers.
      {"data inside metadata", cdataFollowedBy("", "<Data>AAAA</Data>"), false,
       "is no GIFTI file: Data inside MetaData"},
      {"text inside metadata", cdataFollowedBy("", "IFTI_INTENT_NONE"), false,
       "is no GIFTI file: text inside MetaData"},
      {"unknown element", cdataFollowedBy("", "<Extra/>"), false,
       "is no GIFTI file: unknown element Extra"},
      {"bad version", giftiXml({tetraCoords(), tetraFaces()}, "", "2.5"), false, "is invalid!"},
      {"two-column coords",
       giftiXml({{"NIFTI_INTENT_POINTSET", "NIFTI_TYPE_FLOAT32", {4, 2}, "0 0 1 0 0 1 1 1", ""},
                 tetraFaces()}),
       false, "malformed coords data array"},
      {"four-column faces",
       giftiXml({tetraCoords(),
                 {"NIFTI_INTENT_TRIANGLE", "NIFTI_TYPE_INT32", {2, 4}, "0 1 2 3 0 1 2 3", ""}}),
       false, "malformed faces data array"},
      {"face index out of range",
       giftiXml(
           {tetraCoords(), {"NIFTI_INTENT_TRIANGLE", "NIFTI_TYPE_INT32", {1, 3}, "0 1 4", ""}}),
       false, "outside 0..3"},
      {"negative face index",
       giftiXml(
           {tetraCoords(), {"NIFTI_INTENT_TRIANGLE", "NIFTI_TYPE_INT32", {1, 3}, "0 -1 2", ""}}),
       false, "outside 0..3"},
      {"vertex in 256 faces",
       giftiXml({{"NIFTI_INTENT_POINTSET", "NIFTI_TYPE_FLOAT32", {258, 3}, coords256, ""},
                 {"NIFTI_INTENT_TRIANGLE", "NIFTI_TYPE_INT32", {256, 3}, faces256, ""}}),
       false, "malformed faces data array"},
      {"no surface to fill", giftiXml({scalar("NIFTI_INTENT_SHAPE", "1 2 3 4")}), false,
       "mris is NULL!"},
      {"coordinates without faces", giftiXml({tetraCoords()}), false, "mris is NULL!"},
      {"node index not first",
       giftiXml({tetraCoords(), scalar("NIFTI_INTENT_NODE_INDEX", "0 1", 2, "NIFTI_TYPE_INT32"),
                 tetraFaces()}),
       false, "NODE_INDEX data array found but its not the first"},
      {"node index out of range",
       giftiXml({scalar("NIFTI_INTENT_NODE_INDEX", "0 9", 2, "NIFTI_TYPE_INT32"),
                 scalar("NIFTI_INTENT_SHAPE", "1 2 3 4")}),
       true, "names vertex 9"},
      {"overlay of the wrong length", giftiXml({scalar("NIFTI_INTENT_SHAPE", "1 2 3", 3)}), true,
       "malformed data array [0]"},
      {"shape with two columns",
       giftiXml({{"NIFTI_INTENT_SHAPE", "NIFTI_TYPE_FLOAT32", {4, 2}, "1 2 3 4 5 6 7 8", ""}}),
       true, "malformed data array [0]"},
      {"vector with one column", giftiXml({scalar("NIFTI_INTENT_VECTOR", "1 2 3 4")}), true,
       "malformed data array [0]"},
      {"labels without a table",
       giftiXml({scalar("NIFTI_INTENT_LABEL", "0 0 0 0", 4, "NIFTI_TYPE_INT32")}), true,
       "NULL colortable"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file. The path is part of some messages, so both readers
    // below must be given the same one for their output to be equal.
    const std::string p = write("bad.gii", c.xml);
    // Four vertices, as the hand-written overlays expect.
    MRIS *target = c.withSurface ? meshes::surface(tetra()) : nullptr;
    if (c.withSurface) {
      ASSERT_NE(target, nullptr);
    }
    testing::internal::CaptureStderr();
    // A refusal returns null even when a target was passed in, so the result cannot be mistaken
    // for the filled surface.
    MRIS *r = mrisReadGIFTIfile(p.c_str(), target);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, nullptr);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // The read that leaves face lists and completion to MRISread refuses alike.
    if (!c.withSurface) {
      testing::internal::CaptureStderr();
      EXPECT_EQ(mrisReadGIFTIuncompleted(p.c_str()), nullptr);
      // The whole text is compared, not just the expected part, so the two ways of reading cannot
      // drift apart in what they check or report.
      EXPECT_EQ(testing::internal::GetCapturedStderr(), err);
    }
  }
}

// A one-dimensional column-major array counts as one vertex with a column per
// value; its second column cannot be read, so it is refused, not read past.
TEST_F(Gifti, OneDimensionalColumnMajorVectorIsRefused) {
  Array a{"NIFTI_INTENT_VECTOR", "NIFTI_TYPE_FLOAT32", {3}, "1 2 3", "", "ColumnMajorOrder"};
  const std::string p = write("colvec.gii", giftiXml({a}));
  // One vertex matches the single row the array counts as, so the length check passes and the
  // refusal has to come from the unreadable second column.
  MRIS *one = MRISalloc(1, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(mrisReadGIFTIfile(p.c_str(), one), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("malformed data array [0]"), std::string::npos) << err;
}

// nv vertices, base64-encoded, of one element type and order, and the faces
// (i, i+1, i+2) around them; bad puts other vertex numbers into some corners.
struct Layout {
  const char *type;
  bool rowMajor;
  // For faces this is the number of rows, that is of triangles.
  int nv;
};
double coordinateOf(const char *type, int v, int k) {
  // Numbers the coordinates 0, 1, 2 and so on. Float types get fractions and negative values;
  // integer types are kept within 0 to 99 so that even INT8 holds them. Vertex 40, k = 1 is number
  // 121, giving 10.1 as a float and 21 as an integer.
  const double c = 3 * v + k;
  return std::strstr(type, "FLOAT") ? 0.1 * c - 2 : std::fmod(c, 100);
}
std::string base64(const std::string &bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned w = 0;
    // Gathers three bytes into 24 bits, with zeros in place of bytes past the end.
    for (size_t j = 0; j < 3; j++)
      w = w << 8 | (i + j < bytes.size() ? static_cast<unsigned char>(bytes[i + j]) : 0);
    // With r bytes left, r + 1 digits carry data and the rest is padding: a lone byte 0x01 gives
    // "AQ==".
    for (size_t j = 0; j < 4; j++)
      out += j <= bytes.size() - i ? kDigits[(w >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}
// The value in the element type's little-endian bytes.
std::string elementBytes(const char *type, double v) {
  // Eight bytes hold the widest type, a double.
  char b[8];
  size_t n = 0;
  // Copies the value in the machine's own byte order, so it agrees with the declared LittleEndian
  // only on a little-endian host. The size comes from the type of the cast below; a type name that
  // matches none of them leaves n at 0 and gives an empty string.
  auto put = [&](auto x) {
    std::memcpy(b, &x, sizeof x);
    n = sizeof x;
  };
  const std::string t = type;
  if (t == "NIFTI_TYPE_UINT8") put(static_cast<uint8_t>(v));
  if (t == "NIFTI_TYPE_INT8") put(static_cast<int8_t>(v));
  if (t == "NIFTI_TYPE_INT16") put(static_cast<int16_t>(v));
  if (t == "NIFTI_TYPE_UINT16") put(static_cast<uint16_t>(v));
  if (t == "NIFTI_TYPE_INT32") put(static_cast<int32_t>(v));
  if (t == "NIFTI_TYPE_UINT32") put(static_cast<uint32_t>(v));
  if (t == "NIFTI_TYPE_FLOAT32") put(static_cast<float>(v));
  if (t == "NIFTI_TYPE_FLOAT64") put(v);
  return std::string(b, n);
}
std::string layoutXml(const Layout &coords, const Layout &faces,
                      const std::vector<std::array<int, 3>> &bad = {}) {
  // Walks the elements in file order. In row-major order the outer loop is the row; in
  // column-major order it is the column, so the arguments are swapped to keep value(row, column).
  // Only the order of the bytes changes, not the meaning of the array.
  auto array = [](const Layout &l, const char *intent, auto value) {
    std::string data;
    for (int first = 0; first < (l.rowMajor ? l.nv : 3); first++)
      for (int second = 0; second < (l.rowMajor ? 3 : l.nv); second++)
        data += elementBytes(l.type, l.rowMajor ? value(first, second) : value(second, first));
    return Array{intent, l.type, {l.nv, 3}, base64(data), "", l.rowMajor ? "RowMajorOrder" : "ColumnMajorOrder",
                 "Base64Binary"};
  };
  // Faces wrap around at the number of vertices and not of faces, so every regular corner is a
  // valid index.
  const int nv = coords.nv;
  return giftiXml(
      {array(coords, "NIFTI_INTENT_POINTSET", [&](int v, int k) { return coordinateOf(coords.type, v, k); }),
       array(faces, "NIFTI_INTENT_TRIANGLE", [&](int f, int k) {
         // Each entry is a face, a corner and the vertex number to put there.
         for (const auto &b : bad)
           if (b[0] == f && b[1] == k)
             return static_cast<double>(b[2]);
         return static_cast<double>((f + k) % nv);
       })});
}

// Coordinates and faces of every element type in both orders, small and
// large enough to be converted in parallel, come out as gifti_get_DA_value_2D
// reads each element; the face corner named when some are outside the
// surface is the first in face order, whatever the file order and threads.
TEST_F(Gifti, CoordinatesAndFacesReadAsTheGetterReadsThem) {
  const char *types[] = {"NIFTI_TYPE_UINT8",  "NIFTI_TYPE_INT8",   "NIFTI_TYPE_INT16",
                         "NIFTI_TYPE_UINT16", "NIFTI_TYPE_INT32",  "NIFTI_TYPE_UINT32",
                         "NIFTI_TYPE_FLOAT32", "NIFTI_TYPE_FLOAT64"};
  std::vector<std::pair<Layout, Layout>> layouts;
  // The faces take the opposite order to the coordinates, so each type is seen in both orders and
  // a reader that applied one array's order to the other would fail. With 100 vertices the largest
  // index, 99, fits every type.
  for (const char *t : types)
    for (bool row : {true, false})
      layouts.push_back({{t, row, 100}, {t, !row, 100}});
  // Large enough for the parallel conversion. Vertex numbers up to 19999 are exact in INT32 and in
  // FLOAT32.
  layouts.push_back({{"NIFTI_TYPE_FLOAT32", true, 20000}, {"NIFTI_TYPE_INT32", true, 20000}});
  layouts.push_back({{"NIFTI_TYPE_FLOAT64", false, 20000}, {"NIFTI_TYPE_FLOAT32", false, 20000}});
  for (const auto &[c, f] : layouts) {
    SCOPED_TRACE(std::string(c.type) + (c.rowMajor ? " row-major, " : " column-major, ") + f.type +
                 " faces, " + std::to_string(c.nv) + " vertices");
    const std::string p = write("layout.gii", layoutXml(c, f));
    ImagePtr g = readImage(p);
    ASSERT_TRUE(g && g->numDA == 2);
    MRIS *s = mrisReadGIFTIuncompleted(p.c_str());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->nvertices, c.nv);
    // Mismatches are counted and checked once, so a broken conversion gives one failure instead of
    // tens of thousands.
    int wrong = 0;
    for (int v = 0; v < c.nv; v++) {
      const VERTEX &x = s->vertices[v];
      const float want[3] = {x.x, x.y, x.z};
      // Each value has to equal both what the getter returns and what the formula put in, so an
      // error in the getter cannot hide the same error in the reader.
      for (int k = 0; k < 3; k++)
        wrong += want[k] != static_cast<float>(gifti_get_DA_value_2D(g->darray[0], v, k)) ||
                 want[k] != static_cast<float>(coordinateOf(c.type, v, k));
    }
    for (int n = 0; n < s->nfaces; n++)
      for (int k = 0; k < 3; k++)
        wrong += s->faces[n].v[k] != static_cast<int>(gifti_get_DA_value_2D(g->darray[1], n, k)) ||
                 s->faces[n].v[k] != (n + k) % c.nv;
    EXPECT_EQ(wrong, 0);
    mrisDiscardSurface(s);
  }

  // The thread count is global to the process. It is put back after the loop, which uses only
  // EXPECT checks, so a failure there cannot skip the restore.
  const int threads = omp_get_max_threads();
  for (bool row : {true, false})
    for (int t : {1, 4}) {
      SCOPED_TRACE(std::string(row ? "row-major" : "column-major") + ", threads " + std::to_string(t));
      omp_set_num_threads(t);
      const std::string p =
          write("bad.gii", layoutXml({"NIFTI_TYPE_FLOAT32", true, 20000}, {"NIFTI_TYPE_INT32", row, 20000},
                                     {{19000, 1, 99999}, {12000, 0, -1}, {5, 2, 20000}, {5, 1, 20001}}));
      testing::internal::CaptureStderr();
      EXPECT_EQ(mrisReadGIFTIuncompleted(p.c_str()), nullptr);
      const std::string err = testing::internal::GetCapturedStderr();
      // Face 5 is listed after the others and its corner 2 before its corner 1, yet corner 1 has
      // to be named. In the column-major file, corner 0 of face 12000 comes earlier in the data,
      // and with four threads another part may find its error first; neither may change the
      // message.
      EXPECT_NE(err.find("face 5 names vertex 20001, outside 0..19999"), std::string::npos) << err;
    }
  omp_set_num_threads(threads);
}

TEST_F(Gifti, MalformedVolumeFilesAreRefused) {
  const struct {
    const char *name;
    // Each shape becomes a frame, so two of different length cannot share one volume. A plain
    // surface has nothing to put into frames, and the last two files have to be stopped by the
    // same structure check as surfaces are.
    std::string xml;
    const char *message;
  } cases[] = {
      {"shapes of different lengths",
       giftiXml(
           {scalar("NIFTI_INTENT_SHAPE", "1 2 3 4"), scalar("NIFTI_INTENT_SHAPE", "1 2 3", 3)}),
       "malformed time-series data array"},
      {"no overlay", giftiXml({tetraCoords(), tetraFaces()}), "no overlay data found"},
      {"not xml", "<<<", "is no GIFTI file: not well-formed XML"},
      {"lone data element", "<Data>\n", "is no GIFTI file: root element is Data"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = write("badvol.gii", c.xml);
    testing::internal::CaptureStderr();
    MRI *m = MRISreadGiftiAsMRI(p.c_str(), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m, nullptr);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

TEST(giftiDeath, GetterOutsideTheArrayEndsTheProcess) {
  // Built by hand around a local buffer, so nothing here may be passed to gifticlib's free
  // functions.
  giiDataArray da{};
  float data[4] = {1, 2, 3, 4};
  da.datatype = NIFTI_TYPE_FLOAT32;
  da.ind_ord = GIFTI_IND_ORD_ROW_MAJOR;
  da.num_dim = 2;
  da.dims[0] = 2;
  da.dims[1] = 2;
  da.nvals = 4;
  da.nbyper = 4;
  da.data = data;
  // Row-major: element (1, 0) is at 1 * 2 + 0 = 2, which holds 3. In column-major order, below, it
  // is at 1 + 0 * 2 = 1, which holds 2.
  EXPECT_EQ(gifti_get_DA_value_2D(&da, 1, 0), 3);
  da.ind_ord = GIFTI_IND_ORD_COL_MAJOR;
  EXPECT_EQ(gifti_get_DA_value_2D(&da, 1, 0), 2);
  // The first index past the end ends the process with status 1 instead of returning a value.
  // EXPECT_EXIT runs the call in a child process, so the test itself goes on.
  EXPECT_EXIT(gifti_get_DA_value_2D(&da, 2, 0), ::testing::ExitedWithCode(1),
              "dim0_index=2 \\(max=2\\)");
  da.ind_ord = GIFTI_IND_ORD_ROW_MAJOR;
  gifti_set_DA_value_2D(&da, 0, 1, 7.9);
  // The setter takes a double and stores it in the array's own type, so the comparison is with the
  // float 7.9f.
  EXPECT_EQ(data[1], 7.9f);
  da.data = nullptr;
  EXPECT_EXIT(gifti_get_DA_value_2D(&da, 0, 0), ::testing::ExitedWithCode(1), "invalid params");
}

} // namespace
