// GIFTI surfaces, overlays, label tables and one-voxel-per-vertex volumes.
// ITK's include directory carries another gifti_io.h, hence the full path.
extern "C" {
#include <gifti/gifti_io.h>
}

#include "gifti.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include "colortab.h"
#include "fio.h"
#include "libload.h"
#include "log.h"
#include "matrix.h"
#include "mrisurf_io.h"
#include "mrisurf_metricProperties.h"
#include "mrisurf_topology.h"
#include "mrisurf_vals.h"
#include "romp_support.h"
#include "timer.h"
#include "transform.h"
#include "utils.h"

namespace {

// A surface being built here: freed unless the read succeeds.
struct SurfaceDiscarder {
  void operator()(MRIS *mris) const { mrisDiscardSurface(mris); }
};
using SurfacePtr = std::unique_ptr<MRIS, SurfaceDiscarder>;

struct ImageFree {
  // The deleter takes its own hold because an image returned by readImage outlives the KQlibUse
  // object there, so it may be freed long after that call has ended.
  void operator()(gifti_image *g) const {
    KQlibHold hold(KQLIB_GIFTI);
    gifti_free_image(g);
  }
};
using Image = std::unique_ptr<gifti_image, ImageFree>;

// Files that say version "1" mean the same as "1.0", which the validator wants.
void fixVersion(gifti_image *g) {
  if (g->version && std::strcmp(g->version, "1") == 0) {
    // The old string is freed and the new one made with strdup because the version belongs to the
    // image, which releases it with the rest of its memory. Versions other than exactly "1" stay
    // as they are and are left to the validator.
    std::free(g->version);
    g->version = strdup("1.0");
  }
}

// gifticlib crashes on any character data (text, whitespace, another
// section) after a CDATA section in the same element: every "]]>" must be
// followed by an end tag. Well-formed XML has "]]>" nowhere but at the end
// of a CDATA section (and in comments). True when the file keeps to that.
bool cdataEndsItsElement(const char *fname) {
  FilePtr fp(std::fopen(fname, "rb"));
  if (!fp) return false;
  // The fourth and fifth characters extend the CDATA terminator by the start of an end tag. With
  // one or two bytes matched, a mismatch just restarts the search. With three or four, the
  // terminator has been seen and a mismatch refuses the file. "]]></Data>" passes, while "]]>
  // </Data>" fails on the blank.
  static const char kEnd[] = "]]></";
  // The count is kept outside the read loop, so a terminator split between two 64 KB chunks is
  // still recognised.
  size_t matched = 0;  // bytes of kEnd matched so far
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp.get())) > 0) {
    for (size_t i = 0; i < n; i++) {
      if (matched == 0) {  // nothing but a bracket starts a match
        // Base64 data holds no brackets, so memchr jumps over long stretches of it at once instead
        // of stepping the matcher byte by byte.
        const void *q = std::memchr(buf + i, ']', n - i);
        if (!q) break;
        i = static_cast<size_t>(static_cast<const char *>(q) - buf);
      }
      const char c = buf[i];
      // This test has to come before the ordinary mismatch handling below, which would reset the
      // count and so forget that a terminator had been seen.
      if (matched >= 3 && c != kEnd[matched]) return false;  // "]]>" not before "</"
      if (c == kEnd[matched]) {
        if (++matched == 5) matched = 0;
      } else if (matched == 2 && c == ']') {
        // "]]]": still two brackets matched
      } else {
        matched = c == ']' ? 1 : 0;
      }
    }
  }
  // A count of 3 or 4 here means the file stopped after "]]>" without the start of an end tag. One
  // or two stray brackets at the end do not matter to this test.
  return matched < 3;
}

// Shared by both structure checks so that they parse under the same rules. XML_PARSE_HUGE lifts
// libxml2's limit on the length of one text node, which the encoded data of a large surface can
// exceed. The two silencing flags keep libxml2 from printing, since the caller reports the reason
// itself.
const int kXmlOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE;

// The parent each GIFTI element must have; gifticlib crashes on some
// elements in the wrong place (a Data element inside MetaData).
const struct {
  // An empty parent marks the root, and parent2 is a second permitted parent or null. quickStart
  // takes index 0 for the root element, so GIFTI has to stay the first row. Adding an element here
  // is enough to make both structure checks accept it.
  const char *element, *parent, *parent2;
  bool text;
} kGiftiElements[] = {
    {"GIFTI", "", nullptr, false},
    {"MetaData", "GIFTI", "DataArray", false},
    {"MD", "MetaData", nullptr, false},
    {"Name", "MD", nullptr, true},
    {"Value", "MD", nullptr, true},
    {"LabelTable", "GIFTI", nullptr, false},
    {"Label", "LabelTable", nullptr, true},
    {"DataArray", "GIFTI", nullptr, false},
    {"CoordinateSystemTransformMatrix", "DataArray", nullptr, false},
    {"DataSpace", "CoordinateSystemTransformMatrix", nullptr, true},
    {"TransformedSpace", "CoordinateSystemTransformMatrix", nullptr, true},
    {"MatrixData", "CoordinateSystemTransformMatrix", nullptr, true},
    {"Data", "DataArray", nullptr, true},
};

// Empty when the element may stand in that parent, else the reason.
std::string placement(const std::string &element, const std::string &parent) {
  // Names are unique in the table, so the first hit decides. For "Data" inside "MetaData" the row
  // asks for DataArray and the answer is "Data inside MetaData"; at the top level the parent is
  // empty and the text says "nothing".
  for (const auto &e : kGiftiElements)
    if (element == e.element)
      return parent == e.parent || (e.parent2 && parent == e.parent2)
                 ? ""
                 : element + " inside " + (parent.empty() ? "nothing" : parent);
  // An element that is not in the table is refused wherever it stands, which also covers names
  // with a namespace prefix, since the reader passes the qualified name.
  return "unknown element " + element;
}

// True for the elements whose content is text (the others hold elements).
bool holdsText(const std::string &element) {
  for (const auto &e : kGiftiElements)
    if (element == e.element) return e.text;
  return false;
}

// The structure check of xmlCheck by libxml2's streaming reader: empty when
// fine, else the reason.
std::string readerStructure(const char *fname) {
  xmlTextReaderPtr r = xmlReaderForFile(fname, nullptr, kXmlOptions);
  if (!r) return "cannot be opened";
  std::string why;
  // Set once the first element has proved to be GIFTI, and tested after the loop to tell a
  // document without elements from a good one.
  bool root = false;
  std::vector<std::string> open;  // the elements enclosing the node
  int rc;
  // xmlTextReaderRead gives 1 for a node, 0 at the end of the document and a negative value on a
  // parse error. The loop also ends as soon as a reason is found, so rc is consulted afterwards
  // only when the reason is still empty.
  while (why.empty() && (rc = xmlTextReaderRead(r)) == 1) {
    const int type = xmlTextReaderNodeType(r);
    const xmlChar *raw = xmlTextReaderConstName(r);
    const std::string name = raw ? reinterpret_cast<const char *>(raw) : "";
    if (type == XML_READER_TYPE_ELEMENT) {
      if (!root && name != "GIFTI") {
        why = "root element is " + name + ", not GIFTI";
        break;
      }
      root = true;
      why = placement(name, open.empty() ? "" : open.back());
      // An element written as "<MetaData/>" produces no end node, so pushing it would leave it on
      // the stack and make the elements after it look as if they were inside it.
      if (!xmlTextReaderIsEmptyElement(r)) open.push_back(name);
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      if (!open.empty()) open.pop_back();
    } else if ((type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA) && !open.empty() &&
               !holdsText(open.back())) {
      // Indentation between elements does not get here, because libxml2 reports blank text under
      // separate whitespace node types. What arrives is real text, or a CDATA section even if that
      // is blank.
      why = "text inside " + open.back();
    }
  }
  if (why.empty() && rc != 0) why = "not well-formed XML";
  if (why.empty() && !root) why = "no root element";
  // The exits from the loop, the break included, all lead through this call, which is why the loop
  // does not return directly.
  xmlFreeTextReader(r);
  return why;
}

// State of quickStructureOk's pass.
struct QuickCheck {
  // The root flag is set by the first element accepted. The refused flag is final: no callback
  // clears it, and it ends the read loop in quickStructureOk.
  bool root = false, refused = false;
  std::vector<int> open;  // kGiftiElements indices of the enclosing elements
};

// libxml2 hands the callbacks the parser context itself, because quickStructureOk creates it with
// a null user data pointer. The QuickCheck therefore travels in the _private field, which must be
// set before the first chunk is parsed.
QuickCheck &quickState(void *ctx) {
  return *static_cast<QuickCheck *>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

void quickRefuse(void *ctx) {
  // The flag is needed besides the stop request: quickStructureOk reads it to leave its loop and
  // to skip the final parse call, and callbacks may have several reasons to end up here.
  quickState(ctx).refused = true;
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

// Applies the table's placement rule to a start tag and pushes the element's index. Indices are
// kept instead of names so that no string is built per element, and the enclosing row can be
// looked up directly.
void quickStart(void *ctx, const xmlChar *local, const xmlChar *prefix, const xmlChar *, int nbNamespaces,
                const xmlChar **, int, int, const xmlChar **) {
  QuickCheck &q = quickState(ctx);
  const char *name = reinterpret_cast<const char *>(local);
  const int parent = q.open.empty() ? -1 : q.open.back();
  int found = -1;
  for (int i = 0; i < static_cast<int>(std::size(kGiftiElements)); i++)
    if (std::strcmp(name, kGiftiElements[i].element) == 0) found = i;
  // The first element has to be row 0, GIFTI. A prefix or a namespace declaration is enough to
  // leave the file to the reader, which compares qualified names, so the two checks cannot
  // disagree on such files.
  bool fits = !prefix && nbNamespaces == 0 && found >= 0 && (q.root || found == 0);
  if (fits) {
    const auto &e = kGiftiElements[found];
    // An empty stack maps to the empty parent name. A second root element would pass this
    // comparison, and is left to the parser, since XML allows only one root and the result is then
    // not well-formed.
    const char *p = parent < 0 ? "" : kGiftiElements[parent].element;
    fits = std::strcmp(p, e.parent) == 0 || (e.parent2 && std::strcmp(p, e.parent2) == 0);
  }
  if (!fits) return quickRefuse(ctx);
  q.root = true;
  q.open.push_back(found);
}

void quickEnd(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *) {
  // SAX reports an end for an empty element too, so unlike in readerStructure each accepted start
  // is pushed and each end pops.
  QuickCheck &q = quickState(ctx);
  if (!q.open.empty()) q.open.pop_back();
}

// With nothing open the answer is true, so the character callbacks do not refuse anything outside
// the root; the parser's own well-formedness rules govern that region.
bool inTextElement(const QuickCheck &q) { return q.open.empty() || kGiftiElements[q.open.back()].text; }

void quickCharacters(void *ctx, const xmlChar *text, int len) {
  if (inTextElement(quickState(ctx))) return;
  // Only the four XML white space characters may stand between elements. Text can arrive in
  // several pieces, which does no harm because each piece is judged on its own.
  for (int i = 0; i < len; i++)
    if (text[i] != 0x20 && text[i] != 0x09 && text[i] != 0x0A && text[i] != 0x0D) return quickRefuse(ctx);
}

void quickCdata(void *ctx, const xmlChar *, int) {
  // A CDATA section outside the text elements is refused even when it holds only blanks, in line
  // with readerStructure, which treats a CDATA node as text whatever it contains.
  if (!inTextElement(quickState(ctx))) quickRefuse(ctx);
}

// Declarations in the document's own DTD (defaults, entities) are left to the reader.
void quickEntityDecl(void *ctx, const xmlChar *, int, const xmlChar *, const xmlChar *, xmlChar *) {
  quickRefuse(ctx);
}
void quickElementDecl(void *ctx, const xmlChar *, int, xmlElementContentPtr) { quickRefuse(ctx); }
void quickAttributeDecl(void *ctx, const xmlChar *, const xmlChar *, int, int, const xmlChar *,
                        xmlEnumerationPtr tree) {
  // Freed before the refusal, since quickRefuse knows nothing of the tree and it would leak
  // otherwise.
  xmlFreeEnumeration(tree);  // the handler owns it
  quickRefuse(ctx);
}
void quickNotationDecl(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *) { quickRefuse(ctx); }
void quickUnparsedDecl(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *, const xmlChar *) {
  quickRefuse(ctx);
}

xmlEntityPtr quickEntity(void *ctx, const xmlChar *) {
  quickRefuse(ctx);
  // Null means that no such entity is known, so nothing is substituted while the parser is winding
  // down.
  return nullptr;
}

void quickReference(void *ctx, const xmlChar *) { quickRefuse(ctx); }

// A streaming SAX pass that accepts only what the reader's check accepts:
// well-formed XML without entities or namespaces, in the same element
// layout, with no text outside the text elements. False sends the file to
// readerStructure, which gives the verdict and its reason (this pass is
// about three times faster than the reader, which parses in small chunks).
bool quickStructureOk(const char *fname) {
  FilePtr fp(std::fopen(fname, "rb"));
  if (!fp) return false;
  xmlSAXHandler sax{};
  // The SAX2 magic number makes libxml2 use the namespace-aware callbacks startElementNs and
  // endElementNs. Without it those two would not be called and the pass would see no elements.
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = quickStart;
  sax.endElementNs = quickEnd;
  sax.characters = quickCharacters;
  // Blank text may be reported through either callback, so both go to the same function, which
  // tolerates white space.
  sax.ignorableWhitespace = quickCharacters;
  sax.cdataBlock = quickCdata;
  sax.entityDecl = quickEntityDecl;
  sax.elementDecl = quickElementDecl;
  sax.attributeDecl = quickAttributeDecl;
  sax.notationDecl = quickNotationDecl;
  sax.unparsedEntityDecl = quickUnparsedDecl;
  sax.getEntity = quickEntity;
  sax.getParameterEntity = quickEntity;
  sax.reference = quickReference;
  std::vector<char> buf(1 << 16);
  // Four bytes are what libxml2 wants at creation to detect the encoding from a byte order mark or
  // the start of the declaration. They become part of the input, so the loop below carries on from
  // byte 4 instead of rewinding.
  size_t n = std::fread(buf.data(), 1, 4, fp.get());
  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, nullptr, buf.data(), static_cast<int>(n), fname);
  if (!ctxt) return false;
  QuickCheck q;
  // Has to happen before the first xmlParseChunk, as the callbacks fetch their state through this
  // pointer. The QuickCheck is a local that lives until after the context is freed.
  ctxt->_private = &q;
  xmlCtxtUseOptions(ctxt, kXmlOptions);
  while (!q.refused && (n = std::fread(buf.data(), 1, buf.size(), fp.get())) > 0)
    if (xmlParseChunk(ctxt, buf.data(), static_cast<int>(n), 0) != 0) break;
  // The empty closing chunk with the terminate flag lets the parser notice a document that ends
  // too early. After a refusal the verdict is settled and the call is left out.
  if (!q.refused) xmlParseChunk(ctxt, nullptr, 0, 1);
  const bool ok = !q.refused && q.root && ctxt->wellFormed && ctxt->nsWellFormed &&
                  ctxt->errNo == XML_ERR_OK && ctxt->lastError.code == XML_ERR_OK && !std::ferror(fp.get());
  xmlFreeParserCtxt(ctxt);
  return ok;
}

// gifticlib trusts the structure of what it parses (a lone "<Data>" crashes
// it), so a file goes to it only when libxml2 finds well-formed XML whose
// root element is GIFTI, whose elements stand where the GIFTI format has
// them, with text only in the text elements and no text after a CDATA
// section. No entities are expanded and nothing is fetched from the
// network. Empty when fine, else the reason.
std::string xmlCheck(const char *fname) {
  std::string why = quickStructureOk(fname) ? "" : readerStructure(fname);
  // The CDATA test scans raw bytes, so it comes after the structure check: only in well-formed XML
  // does "]]>" reliably mark the end of a section. It also applies when the quick pass was refused
  // but the reader found the file good.
  if (why.empty() && !cdataEndsItsElement(fname)) why = "character data after a CDATA section";
  return why;
}

// Reads and validates an image with its data; null after the caller's messages.
Image readImage(const char *fname, const char *who) {
  // Declared before the image, so on the failure paths below the image is destroyed first, while
  // this use of the libraries is still in force.
  KQlibUse gifti({KQLIB_GIFTI, KQLIB_XML2}); // the XML checks use libxml2
  if (gifti.status() != ERROR_OK)
    return nullptr;
  const std::string bad = xmlCheck(fname);
  if (!bad.empty()) {
    std::fprintf(stderr, "%s: %s is no GIFTI file: %s\n", who, fname, bad.c_str());
    return nullptr;
  }
  // The second argument asks for the data as well as the headers. Callers count on this when they
  // test da->data in shapeOf.
  Image g(gifti_read_image(fname, 1));
  if (!g) {
    std::fprintf(stderr, "%s: gifti_read_image() returned NULL\n", who);
    return nullptr;
  }
  // Must precede the validation, which would otherwise turn down a file for writing its version as
  // "1".
  fixVersion(g.get());
  if (!gifti_valid_gifti_image(g.get(), 1)) {
    std::fprintf(stderr, "%s: GIFTI file %s is invalid!\n", who, fname);
    return nullptr;
  }
  return g;
}

// Calls fn with the array data as a pointer to its element type, for the
// eight types the readers know; false, without calling it, for any other.
template <class Fn>
bool withTypedData(int datatype, const void *p, Fn &&fn) {
  // The generic callable is compiled once per type, so a caller's inner loop can run on a typed
  // pointer without a switch per value. A new case here widens what shapeOf accepts and what the
  // value getter reads, as both depend on this function.
  switch (datatype) {
  case NIFTI_TYPE_UINT8: fn(static_cast<const unsigned char *>(p)); return true;
  case NIFTI_TYPE_INT16: fn(static_cast<const short *>(p)); return true;
  case NIFTI_TYPE_INT32: fn(static_cast<const int *>(p)); return true;
  case NIFTI_TYPE_FLOAT32: fn(static_cast<const float *>(p)); return true;
  case NIFTI_TYPE_FLOAT64: fn(static_cast<const double *>(p)); return true;
  case NIFTI_TYPE_INT8: fn(static_cast<const signed char *>(p)); return true;
  case NIFTI_TYPE_UINT16: fn(static_cast<const unsigned short *>(p)); return true;
  case NIFTI_TYPE_UINT32: fn(static_cast<const unsigned int *>(p)); return true;
  default: return false;
  }
}

bool supportedType(int t) {
  // Only the yes or no matters here. The null pointer is harmless because the empty lambda does
  // not look at it.
  return withTypedData(t, nullptr, [](const auto *) {});
}

// Vertex and column counts of an array as the readers see them: swapped for
// every order but row-major. An array the value getter could not read in
// full (no data, other dimension counts, an unsupported type, a buffer
// shorter than its dimensions, a one-dimensional array seen as one vertex
// with several columns) answers 0 vertices, so every caller's shape check
// refuses it.
void shapeOf(giiDataArray *da, long long *nverts, long long *ncols) {
  long long rows = 0, cols = 0;
  {
    KQlibHold hold(KQLIB_GIFTI);
    gifti_DA_rows_cols(da, &rows, &cols);
  }
  // A 100 by 3 column-major array comes back from the library as 3 rows of 100, with the last
  // dimension taken as the nodes. Exchanging the two gives 100 vertices with 3 columns, the same
  // answer as for a row-major array of that size.
  if (da->ind_ord == GIFTI_IND_ORD_ROW_MAJOR) {
    *nverts = rows;
    *ncols = cols;
  } else {
    *nverts = cols;
    *ncols = rows;
  }
  // Two int dimensions at most are multiplied, because the loop does not run for other dimension
  // counts, so the product fits a long long. For 100 by 3 it is 300 and must equal nvals.
  long long product = 1;
  bool ok = da->data && (da->num_dim == 1 || da->num_dim == 2) && supportedType(da->datatype);
  for (int d = 0; ok && d < da->num_dim; d++) {
    if (da->dims[d] <= 0)
      ok = false;
    else
      product *= da->dims[d];
  }
  // The getter knows only these two orders, and a one-dimensional array has
  // no second column to read.
  if (da->ind_ord != GIFTI_IND_ORD_ROW_MAJOR && da->ind_ord != GIFTI_IND_ORD_COL_MAJOR)
    ok = false;
  // A one-dimensional column-major array of 50 values comes out as 1 vertex with 50 columns after
  // the exchange above, and is turned away here.
  if (da->num_dim == 1 && *ncols > 1)
    ok = false;
  // The INT_MAX bounds are what allow callers to cast both counts to int. A refusal clears only
  // the vertex count; the column count is left for the messages.
  if (!ok || product != da->nvals || *nverts > INT_MAX || *ncols > INT_MAX)
    *nverts = 0;
}

// Element (row, col) of an array that shapeOf accepted, as
// gifti_get_DA_value_2D reads it, without its checks and type dispatch.
template <class T>
struct Elements {
  // Points into the image's own data, so an accessor is usable only as long as the image is alive.
  // No bounds are checked, which leaves the row and column ranges to the caller.
  const T *data;
  long long rowStride, colStride;
  double operator()(long long row, int col) const {
    return static_cast<double>(data[row * rowStride + col * colStride]);
  }
};

// Calls fn with the Elements of an array of a supported type in one of the
// two orders (as shapeOf accepts, and the getter checks): the type is
// dispatched once per array instead of once per value.
template <class Fn>
void visitElements(const giiDataArray *da, Fn &&fn) {
  const bool rowMajor = da->ind_ord == GIFTI_IND_ORD_ROW_MAJOR;
  const long long dim0 = da->dims[0], dim1 = da->num_dim == 1 ? 1 : da->dims[1];
  // For 100 by 3 in row-major order the strides are 3 and 1, so element (2, 1) is at 2*3 + 1 = 7.
  // In column-major order they are 1 and 100 and it is at 2 + 100 = 102. A one-dimensional array
  // gets dim1 = 1, so its row number is the index.
  const long long rs = rowMajor ? dim1 : 1, cs = rowMajor ? 1 : dim0;
  withTypedData(da->datatype, da->data, [&](const auto *data) {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(data)>>;
    fn(Elements<T>{data, rs, cs});
  });
}

int colourByte(float v) {
  // Scaling by 256 with a floor gives equal steps: 0.5 becomes 128, and 1.0 becomes 256, which the
  // cap turns into 255. Negative fractions end at 0.
  const double c = std::floor(256.0 * v);
  return c > 255 ? 255 : c < 0 ? 0 : static_cast<int>(c);
}

int rgbByte(double c) {
  // Accepts fractions and byte values alike. Above 1 the number is taken as a byte, so 200.7 gives
  // 200; up to and including 1 it is a fraction, so 0.5 gives 128 and 1 gives 256, capped to 255.
  double b = c > 1 ? std::trunc(c) : std::floor(256.0 * c);
  if (b > 255)
    b = 255;
  // Written as a negated comparison so that a NaN, for which each comparison is false, ends at 0
  // instead of reaching the integer cast.
  if (!(b >= 0))
    b = 0;
  return static_cast<int>(b);
}

// The colour table made from the image's label table; *failed when that
// went wrong (reported), null without failure when there are no labels.
COLOR_TABLE *labelTableToCtab(gifti_image *g, const char *fname, bool *failed) {
  *failed = false;
  // A reference, not a copy: colours generated further down are stored in the image itself and are
  // released together with it.
  giiLabelTable &lt = g->labeltable;
  if (lt.length <= 0)
    return nullptr;
  KQlibHold hold(KQLIB_GIFTI);
  if (!gifti_valid_LabelTable(&lt, 1)) {
    std::fprintf(stderr, "mrisReadGIFTIfile: invalid labeltable found in file %s\n", fname);
    *failed = true;
    return nullptr;
  }
  auto *ct = static_cast<COLOR_TABLE *>(std::calloc(1, sizeof(COLOR_TABLE)));
  if (!ct) {
    std::fprintf(stderr, "mrisReadGIFTIfile: could not alloc colortable memory\n");
    *failed = true;
    return nullptr;
  }
  // The slots start out null and nentries is set before the first CTABfree call, so a table
  // abandoned half way has a correct length and null in the slots not yet filled.
  ct->entries = static_cast<CTAB_ENTRY **>(std::calloc(lt.length, sizeof(CTAB_ENTRY *)));
  if (!ct->entries) {
    std::free(ct);
    std::fprintf(stderr, "mrisReadGIFTIfile: could not alloc colortable entries\n");
    *failed = true;
    return nullptr;
  }
  ct->nentries = lt.length;
  ct->version = 2;
  std::snprintf(ct->fname, sizeof ct->fname, "%s", fname);
  if (!lt.rgba) {
    lt.rgba = static_cast<float *>(std::malloc(sizeof(float) * 4 * lt.length));
    if (!lt.rgba) {
      std::fprintf(stderr, "mrisReadGIFTIfile: couldn't allocate memory for labeltable.rgba\n");
      CTABfree(&ct);
      *failed = true;
      return nullptr;
    }
    // A constant seed right before the draws lets a file without colours get the same ones at each
    // read. This matters because readDataArrays derives a vertex's annotation from the colour of
    // its label.
    setRandomSeed(12);
    for (int i = 0; i < lt.length; i++) {
      for (int k = 0; k < 3; k++)
        lt.rgba[4 * i + k] = static_cast<float>(randomNumber(0, 1));
      lt.rgba[4 * i + 3] = 1;
    }
  }
  // Entry i of the colour table corresponds to row i of the label table. The key plays no part
  // here; readDataArrays relies on the shared index when it goes from a key to a colour.
  for (int i = 0; i < lt.length; i++) {
    auto *e = static_cast<CTAB_ENTRY *>(std::calloc(1, sizeof(CTAB_ENTRY)));
    if (!e) {
      std::fprintf(stderr, "mrisReadGIFTIfile: could not alloc colortable entry\n");
      CTABfree(&ct);
      *failed = true;
      return nullptr;
    }
    ct->entries[i] = e;
    std::snprintf(e->name, sizeof e->name, "%s", lt.label && lt.label[i] ? lt.label[i] : "");
    const float *c = lt.rgba + 4 * i;
    // The exact fractions are kept next to the rounded bytes. The bytes feed the annotation
    // values, while writeLabelArray writes the fractions back.
    e->red_f = c[0];
    e->green_f = c[1];
    e->blue_f = c[2];
    e->opacity_f = c[3];
    e->red = colourByte(c[0]);
    e->green = colourByte(c[1]);
    e->blue = colourByte(c[2]);
    e->opacity = colourByte(c[3]);
    e->tissue_type = -1;
  }
  CTABfindDuplicateNames(ct);
  return ct;
}

const char *meta(giiDataArray *da, const char *name) {
  KQlibHold hold(KQLIB_GIFTI);
  // The result points into the array's metadata, or is null when the name is absent. It is not a
  // copy, so it must not be freed or used after the image is gone.
  return gifti_get_meta_value(&da->meta, name);
}

// Volume geometry from the coordinates' metadata; valid only with all 18.
void readVolGeomMeta(giiDataArray *da, VOL_GEOM *vg) {
  // Counts the fields that were present and could be parsed: 3 integers and 15 floats make the 18
  // tested at the end. An incomplete set still overwrites the fields it does supply, but leaves
  // the valid flag as it was.
  int parsed = 0;
  const struct {
    const char *name;
    int *field;
  } ints[] = {
      {"VolGeomWidth", &vg->width}, {"VolGeomHeight", &vg->height}, {"VolGeomDepth", &vg->depth}};
  for (const auto &i : ints) {
    const char *v = meta(da, i.name);
    int x;
    if (v && std::sscanf(v, "%d", &x) == 1) {
      *i.field = x;
      parsed++;
    }
  }
  const struct {
    const char *name;
    float *field;
  } floats[] = {
      {"VolGeomXsize", &vg->xsize}, {"VolGeomYsize", &vg->ysize}, {"VolGeomZsize", &vg->zsize},
      {"VolGeomX_R", &vg->x_r},     {"VolGeomX_A", &vg->x_a},     {"VolGeomX_S", &vg->x_s},
      {"VolGeomY_R", &vg->y_r},     {"VolGeomY_A", &vg->y_a},     {"VolGeomY_S", &vg->y_s},
      {"VolGeomZ_R", &vg->z_r},     {"VolGeomZ_A", &vg->z_a},     {"VolGeomZ_S", &vg->z_s},
      {"VolGeomC_R", &vg->c_r},     {"VolGeomC_A", &vg->c_a},     {"VolGeomC_S", &vg->c_s}};
  for (const auto &f : floats) {
    const char *v = meta(da, f.name);
    float x;
    if (v && std::sscanf(v, "%f", &x) == 1) {
      *f.field = x;
      parsed++;
    }
  }
  if (parsed == 18)
    vg->valid = 1;
}

// False, with mrisBuildFaceLists's report, when a vertex is in more faces
// than the 8-bit count of its face list holds.
bool faceCountsFit(const MRIS *mris) {
  // At least one element is allocated so that the pointer passed on is usable even for a surface
  // without vertices.
  std::vector<int> counts(static_cast<size_t>(mris->nvertices > 0 ? mris->nvertices : 1));
  return mrisCountVertexFaces(mris, counts.data()) == ERROR_OK;
}

// A new surface from the coordinates and triangles, with its completion
// unless the caller completes it; null after a message.
MRIS *buildSurface(gifti_image *g, giiDataArray *coords, giiDataArray *tris, const char *fname, bool complete) {
  long long nv, vcols, nf, fcols;
  // Each later cast of these counts to int, and each unchecked element access through
  // visitElements, rests on shapeOf having accepted both arrays.
  shapeOf(coords, &nv, &vcols);
  shapeOf(tris, &nf, &fcols);
  if (nv <= 0 || vcols != 3) {
    std::fprintf(stderr,
                 "mrisReadGIFTIfile: malformed coords data array in file %s: num_vertices=%d "
                 "num_cols=%d\n",
                 fname, static_cast<int>(nv), static_cast<int>(vcols));
    return nullptr;
  }
  if (nf <= 0 || fcols != 3) {
    std::fprintf(stderr,
                 "mrisReadGIFTIfile: malformed faces data array in file %s: num_faces=%d "
                 "num_cols=%d\n",
                 fname, static_cast<int>(nf), static_cast<int>(fcols));
    return nullptr;
  }
  // Owned from here on, so the error returns below free the half-built surface without any cleanup
  // of their own.
  SurfacePtr owned(MRISalloc(static_cast<int>(nv), static_cast<int>(nf)));
  MRIS *mris = owned.get();
  if (!mris) {
    std::fprintf(stderr,
                 "mrisReadGIFTIfile: failed to allocate an MRIS with %d vertices and %d faces\n",
                 static_cast<int>(nv), static_cast<int>(nf));
    return nullptr;
  }
  std::snprintf(mris->fname, sizeof mris->fname, "%s", fname);
  mris->file_kind = 3;
  const char *primary = meta(coords, "AnatomicalStructurePrimary");
  // 2 stays in place when the structure name is missing or is neither of the two cortex names;
  // right becomes 1 and left 0.
  mris->hemisphere = 2;
  if (primary && std::strcmp(primary, "CortexRight") == 0)
    mris->hemisphere = 1;
  if (primary && std::strcmp(primary, "CortexLeft") == 0)
    mris->hemisphere = 0;
  mris->real_ras = 1;
  if (!mris->vg)
    mris->vg = static_cast<VOL_GEOM *>(std::calloc(1, sizeof(VOL_GEOM)));
  if (mris->vg)
    readVolGeomMeta(coords, mris->vg);

  const int nvertices = mris->nvertices, nfaces = mris->nfaces;
  visitElements(coords, [&](auto at) {
#pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_HIGH) && nvertices > 16384) schedule(static)
    for (int vno = 0; vno < nvertices; vno++) {
      mris->vertices_topology[vno].num = 0;
      MRISsetXYZ(mris, vno, static_cast<float>(at(vno, 0)), static_cast<float>(at(vno, 1)),
                 static_cast<float>(at(vno, 2)));
      mris->vertices[vno].origarea = -1;
    }
  });

  // The first corner in (face, corner) order that names no vertex is the one reported.
  long long firstBad = LLONG_MAX;
  // Corners are checked as doubles before the cast to int, and the negated test also catches NaN.
  // Fractions are cut off, so 4.7 names vertex 4.
  visitElements(tris, [&](auto at) {
#pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_HIGH) && nfaces > 16384) schedule(static) \
    reduction(min : firstBad)
    for (int fno = 0; fno < nfaces; fno++) {
      for (int k = 0; k < 3; k++) {
        const double x = at(fno, k);
        if (!(x >= 0 && x < nvertices)) {
          // Face and corner are packed into one number whose order is the file's order: face 5,
          // corner 2 gives 17, and 17 / 3 and 17 % 3 recover them. The minimum over the threads is
          // thus the same for any thread count. The break is sound because later corners of this
          // face would only give larger numbers.
          firstBad = std::min(firstBad, 3LL * fno + k);
          break;
        }
        mris->faces[fno].v[k] = static_cast<int>(x);
      }
    }
  });
  // Reported after the loop since a parallel loop cannot be left by a return. The value is fetched
  // again from the array because the face itself was not given the bad corner.
  if (firstBad != LLONG_MAX) {
    const int fno = static_cast<int>(firstBad / 3), k = static_cast<int>(firstBad % 3);
    std::fprintf(stderr, "mrisReadGIFTIfile: face %d names vertex %.0f, outside 0..%d in file %s\n",
                 fno, gifti_get_DA_value_2D(tris, fno, k), nvertices - 1, fname);
    return nullptr;
  }
  // Face lists and the box; a caller that completes the surface itself
  // computes both, so they are only checked for. mrisBuildFaceLists also
  // refuses a vertex in more faces than the 8-bit count holds.
  if (complete ? mrisBuildFaceLists(mris) != ERROR_OK : !faceCountsFit(mris)) {
    std::fprintf(stderr, "mrisReadGIFTIfile: malformed faces data array in file %s\n", fname);
    return nullptr;
  }
  if (complete)
    mrisComputeSurfaceDimensions(mris);
  // 1-rings are part of the completion.
  if (complete && mrisCompleteTopology(mris) != ERROR_OK)
    return nullptr;

  // Only transforms from the unknown space to Talairach are used. When several match, each one
  // replaces the matrix before it, so the last in the file stands.
  for (int i = 0; i < coords->numCS; i++) {
    const giiCoordSystem *cs = coords->coordsys ? coords->coordsys[i] : nullptr;
    if (!cs || !cs->dataspace || !cs->xformspace)
      continue;
    if (std::strcmp(cs->dataspace, "NIFTI_XFORM_UNKNOWN") != 0 ||
        std::strcmp(cs->xformspace, "NIFTI_XFORM_TALAIRACH") != 0)
      continue;
    if (mris->sras_to_tal_sras)
      MatrixFree(&mris->sras_to_tal_sras);
    // The file's matrix is indexed from 0 while rptr is indexed from 1, hence the shift by one in
    // both subscripts. writeSurfaceArrays applies the same shift the other way.
    mris->sras_to_tal_sras = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
    for (int r = 0; r < 4; r++)
      for (int c = 0; c < 4; c++)
        mris->sras_to_tal_sras->rptr[r + 1][c + 1] = static_cast<float>(cs->xform[r][c]);
  }
  (void)g;
  // Comes last because normals and metric properties are computed from the coordinates and faces
  // set up above.
  if (complete && mrisCompleteGIFTIsurface(mris, fname) != 0)
    return nullptr;
  // Gives up ownership on success; without the release the surface would be freed as this function
  // returns.
  return owned.release();
}

// Largest column count each intent's arrays may have.
int columnLimit(int intent) {
  // An upper bound only. readDataArrays adds the lower one, so an RGBA array may have 3 or 4
  // columns, while a shape, label or statistic array must have exactly one.
  switch (intent) {
  case NIFTI_INTENT_POINTSET:
  case NIFTI_INTENT_TRIANGLE:
  case NIFTI_INTENT_VECTOR:
  case NIFTI_INTENT_RGB_VECTOR:
    return 3;
  case NIFTI_INTENT_RGBA_VECTOR:
    return 4;
  case NIFTI_INTENT_GENMATRIX:
    return 9;
  default:
    return 1;
  }
}

// Reads the data arrays into the surface; false after a message.
bool readDataArrays(gifti_image *g, MRIS *mris, int daNum, const char *fname) {
  // Once set, it redirects the rows of the scalar arrays that follow it: row k then belongs to the
  // vertex named by entry k instead of to vertex k.
  giiDataArray *nodeIndex = nullptr;
  long long nodeCount = 0;
  bool shapeRead = false, statRead = false;
  for (int n = 0; n < g->numDA; n++) {
    // With daNum at -1 the loop takes the arrays in turn; otherwise it looks at that single
    // position, and the rest are passed over without being checked.
    if (daNum != -1 && n != daNum)
      continue;
    giiDataArray *da = g->darray[n];
    if (!da)
      continue;
    const int intent = da->intent;
    // Coordinates and triangles were dealt with by buildSurface, or are ignored when the file
    // lacks one of the two and the caller brought a surface.
    if (intent == NIFTI_INTENT_POINTSET || intent == NIFTI_INTENT_TRIANGLE)
      continue;
    long long nv, ncols;
    shapeOf(da, &nv, &ncols);
    if (intent == NIFTI_INTENT_NODE_INDEX) {
      // The index has to be known before the data it applies to is read, which is why it may only
      // be the first array.
      if (n != 0) {
        std::fprintf(stderr,
                     "mrisReadGIFTIfile: NODE_INDEX data array found but its not the first data "
                     "array in file %s\n",
                     fname);
        return false;
      }
      if (nv <= 0 || nv > mris->nvertices || ncols > 1) {
        std::fprintf(stderr,
                     "mrisReadGIFTIfile: malformed NODE_INDEX data array in file %s: "
                     "num_index_nodes=%d num_cols=%d max nvertices=%d, num_cols>1\n",
                     fname, static_cast<int>(nv), static_cast<int>(ncols), mris->nvertices);
        return false;
      }
      // The whole index is checked here, once, so the reading loop below can use its entries as
      // vertex numbers without testing them again.
      for (long long k = 0; k < nv; k++) {
        const double x = gifti_get_DA_value_2D(da, static_cast<int>(k), 0);
        if (!(x >= 0 && x < mris->nvertices)) {
          std::fprintf(stderr,
                       "mrisReadGIFTIfile: NODE_INDEX entry %lld names vertex %.0f, outside "
                       "0..%d in file %s\n",
                       k, x, mris->nvertices - 1, fname);
          return false;
        }
      }
      nodeIndex = da;
      nodeCount = nv;
      continue;
    }
    // The limit drives the shape check for the remaining intents. The matrix intent passes with 1
    // to 9 columns and is then skipped with a warning, whereas a wrong shape fails the entire
    // read.
    const int limit = columnLimit(intent);
    // Vector and colour arrays are read three columns wide, so fewer cannot do.
    const int least = limit >= 3 && intent != NIFTI_INTENT_GENMATRIX ? 3 : 1;
    if (nv <= 0 || nv != mris->nvertices || ncols > limit || ncols < least) {
      std::fprintf(stderr,
                   "mrisReadGIFTIfile: malformed data array [%d] in file %s: num_vertices=%d "
                   "num_cols=%d expected nvertices=%d, num_cols=%d\n",
                   n, fname, static_cast<int>(nv), static_cast<int>(ncols), mris->nvertices, limit);
      return false;
    }
    const bool scalar = intent != NIFTI_INTENT_VECTOR && intent != NIFTI_INTENT_RGB_VECTOR &&
                        intent != NIFTI_INTENT_RGBA_VECTOR && intent != NIFTI_INTENT_GENMATRIX;
    // Vertices have a single curv field, so the first shape array is kept and later ones are
    // skipped with a warning instead of overwriting it.
    if (intent == NIFTI_INTENT_SHAPE && shapeRead) {
      std::fprintf(stderr,
                   "WARNING: a prior data array of shape data has already been read!  Skipping "
                   "data in array #%d in file %s\n",
                   n, fname);
      continue;
    }
    if (intent == NIFTI_INTENT_GENMATRIX) {
      std::fprintf(stderr,
                   "WARNING: ignoring unsupported data array NIFTI_INTENT_GENMATRIX in file %s\n",
                   fname);
      continue;
    }
    // What is left once shape, label, vector, colour and matrix arrays are taken out counts as a
    // statistic, whatever its intent code. These share the val and stat fields, so again only the
    // first is read.
    const bool isStat = scalar && intent != NIFTI_INTENT_SHAPE && intent != NIFTI_INTENT_LABEL;
    if (isStat && statRead) {
      std::fprintf(stderr,
                   "WARNING: a prior data array of stat/val data has already been read!  "
                   "Skipping data in array #%d in file %s\n",
                   n, fname);
      continue;
    }
    // Labels are turned into colours through both tables, and readGifti installs the surface's
    // table before calling this function.
    if (intent == NIFTI_INTENT_LABEL && (g->labeltable.length <= 0 || !mris->ctab)) {
      std::fprintf(stderr, "mrisReadGIFTIfile: NULL colortable\n");
      return false;
    }
    // With an index of two entries naming vertices 7 and 2, row 0 goes to vertex 7 and row 1 to
    // vertex 2, and the other vertices keep their values. Vector and colour arrays ignore the
    // index and use one row per vertex.
    const long long rowsToRead = scalar && nodeIndex ? nodeCount : mris->nvertices;
    for (long long k = 0; k < rowsToRead; k++) {
      const int row = static_cast<int>(k);
      const int vno =
          scalar && nodeIndex ? static_cast<int>(gifti_get_DA_value_2D(nodeIndex, row, 0)) : row;
      VERTEX &v = mris->vertices[vno];
      // Ripped vertices keep whatever they had before the read.
      if (v.ripflag)
        continue;
      if (intent == NIFTI_INTENT_SHAPE) {
        v.curv = static_cast<float>(gifti_get_DA_value_2D(da, row, 0));
      } else if (intent == NIFTI_INTENT_LABEL) {
        const int key = static_cast<int>(gifti_get_DA_value_2D(da, row, 0));
        int annot = 0;
        // Keys need not run from 0 or be in order, so they are searched for; the first match wins.
        // With keys 0, 10 and 20, a value of 10 finds row 1 and takes the colour of table entry 1.
        // A key without a match leaves the annotation at 0, which must then be found in the table
        // like any other.
        for (int i = 0; i < g->labeltable.length; i++) {
          if (g->labeltable.key[i] != key)
            continue;
          const CTAB_ENTRY *e = i < mris->ctab->nentries ? mris->ctab->entries[i] : nullptr;
          if (e)
            annot = CTABrgb2Annotation(e->red, e->green, e->blue);
          break;
        }
        v.annotation = annot;
        int index = -1;
        // The annotation is looked up again to make sure that it leads back to the table. It is
        // built from red, green and blue only, so entries of equal colour share one annotation.
        CTABfindAnnotation(mris->ctab, annot, &index);
        if (index < 0 || index > g->labeltable.length) {
          std::fprintf(stderr,
                       "mrisReadGIFTIfile: label node data not found in colortable! vno: %d, "
                       "annot: %8.8X\n",
                       vno, static_cast<unsigned>(annot));
          return false;
        }
      } else if (intent == NIFTI_INTENT_VECTOR) {
        v.dx = static_cast<float>(gifti_get_DA_value_2D(da, row, 0));
        v.dy = static_cast<float>(gifti_get_DA_value_2D(da, row, 1));
        v.dz = static_cast<float>(gifti_get_DA_value_2D(da, row, 2));
      } else if (intent == NIFTI_INTENT_RGB_VECTOR || intent == NIFTI_INTENT_RGBA_VECTOR) {
        const int r = rgbByte(gifti_get_DA_value_2D(da, row, 0));
        const int gr = rgbByte(gifti_get_DA_value_2D(da, row, 1));
        const int b = rgbByte(gifti_get_DA_value_2D(da, row, 2));
        // Red sits in the lowest byte, then green, then blue: (10, 20, 30) gives 10 + 5120 +
        // 1966080 = 1971210. A fourth, alpha column is not read.
        v.annotation = (r & 0xff) + 256 * (gr & 0xff) + 65536 * (b & 0xff);
      } else {
        // Both fields receive the value; writeStatArray writes stat back.
        v.val = v.stat = static_cast<float>(gifti_get_DA_value_2D(da, row, 0));
      }
    }
    if (intent == NIFTI_INTENT_SHAPE)
      shapeRead = true;
    if (isStat)
      statRead = true;
  }
  return true;
}

std::string fmtFloat(double v) {
  char b[64];
  // Six decimals are kept, so smaller differences are lost in a write and read. The buffer has
  // room for values of float range, which need at most 39 digits, a sign, the point and the
  // decimals.
  std::snprintf(b, sizeof b, "%f", v);
  return b;
}

std::string fmtInt(int v) { return std::to_string(v); }

void addMeta(giiMetaData *md, const char *name, const std::string &value) {
  // The final 1 lets a value replace an existing one of the same name, so a name does not occur
  // twice. The library copies both strings, which makes the temporaries that callers pass
  // acceptable.
  gifti_add_to_meta(md, name, value.c_str(), 1);
}

// A new empty image of version 1.0 with the common metadata.
Image newImage() {
  // Zeroed memory is a valid empty image: no arrays, no labels, no metadata.
  auto *g = static_cast<gifti_image *>(std::calloc(1, sizeof(gifti_image)));
  if (!g)
    return nullptr;
  g->version = strdup("1.0");
  if (!g->version) {
    // Plain free is enough at this point, as the structure does not own anything yet.
    std::free(g);
    return nullptr;
  }
  insertCommonMetaData(&g->meta);
  return Image(g);
}

// Adds a row-major, gzip-compressed little-endian array with zeroed data;
// null after a message naming the caller and the array kind.
giiDataArray *addArray(gifti_image *g, int intent, int dtype, int dim0, int dim1, const char *who,
                       const char *kind) {
  // The library appends the new array to the image, which owns it from then on. If a later step
  // here fails, the array goes away with the image, so callers just return.
  if (gifti_add_empty_darray(g, 1) != 0 || !g->darray || !g->darray[g->numDA - 1]) {
    std::fprintf(stderr, "** gifti_alloc_and_add_darray: gifti_add_empty_darray failed\n");
    std::fprintf(stderr, "%s: couldn't allocate giiDataArray\n", who);
    return nullptr;
  }
  giiDataArray *da = g->darray[g->numDA - 1];
  da->intent = intent;
  da->datatype = dtype;
  // Row-major is required, not a preference: gifti_set_DA_value_2D computes its index that way
  // without looking at the order field.
  da->ind_ord = GIFTI_IND_ORD_ROW_MAJOR;
  // A dim1 of 0 asks for a one-dimensional array, the form used here for one value per vertex.
  da->num_dim = dim1 > 0 ? 2 : 1;
  da->dims[0] = dim0;
  da->dims[1] = dim1 > 0 ? dim1 : 0;
  for (int d = 2; d < GIFTI_DARRAY_DIM_LEN; d++)
    da->dims[d] = 0;
  da->encoding = GIFTI_ENCODING_B64GZ;
  da->endian = GIFTI_ENDIAN_LITTLE;
  da->ext_fname = nullptr;
  da->ext_offset = 0;
  // Both the value count and the element size are derived from fields set above and determine the
  // allocation below, so this order has to be kept.
  da->nvals = gifti_darray_nvals(da);
  gifti_datatype_sizes(dtype, &da->nbyper, nullptr);
  // One element is the minimum because calloc may return null for a size of zero, which would be
  // taken for a failed allocation, for instance when no face is left to write. Zeroed data also
  // means that elements not set later read as 0.
  da->data = std::calloc(da->nvals > 0 ? static_cast<size_t>(da->nvals) : 1, da->nbyper);
  if (!da->data) {
    std::fprintf(stderr, "%s: couldn't allocate %s data of length %d, element size %d\n", who, kind,
                 static_cast<int>(da->nvals), da->nbyper);
    return nullptr;
  }
  return da;
}

// Matches anywhere in the string, so directory names in a path count as much as the file name
// does.
bool has(const char *s, const char *sub) { return std::strstr(s, sub) != nullptr; }

// Structure names and geometric type from the surface's file name.
void nameRules(const MRIS *mris, giiDataArray *coords) {
  // The tests run from general to specific and a later hit overrides an earlier one.
  // "lh.pial-outer" first gets "Anatomical" through ".pial" and then "Hull"; a patch ends as
  // "Flat" whatever it is called. The check against ".graymid" is needed because that name
  // contains ".gray" too.
  const char *n = mris->fname;
  const char *primary = nullptr, *secondary = nullptr, *geometry = nullptr;
  if (has(n, "lh."))
    primary = "CortexLeft";
  if (has(n, "rh."))
    primary = "CortexRight";
  if (has(n, ".orig") || has(n, ".smoothwm") || has(n, ".white"))
    secondary = "GrayWhite";
  if (has(n, ".graymid"))
    secondary = "MidThickness";
  if ((has(n, ".gray") && !has(n, ".graymid")) || has(n, ".pial"))
    secondary = "Pial";
  if (has(n, ".orig"))
    geometry = "Reconstruction";
  if (has(n, ".smoothwm") || has(n, ".white") || has(n, ".gray") || has(n, ".graymid") ||
      has(n, ".pial"))
    geometry = "Anatomical";
  if (has(n, ".inflated"))
    geometry = "Inflated";
  if (has(n, ".sphere") || has(n, ".qsphere"))
    geometry = "Sphere";
  if (has(n, "pial-outer"))
    geometry = "Hull";
  if (mris->patch)
    geometry = "Flat";
  if (primary)
    addMeta(&coords->meta, "AnatomicalStructurePrimary", primary);
  if (secondary)
    addMeta(&coords->meta, "AnatomicalStructureSecondary", secondary);
  if (geometry)
    addMeta(&coords->meta, "GeometricType", geometry);
}

void writeVolGeomMeta(const MRIS *mris, giiDataArray *coords) {
  const VOL_GEOM *vg = mris->vg;
  // The 18 VolGeom names must stay identical to those in readVolGeomMeta, which marks the geometry
  // valid only if it finds them all. The three surface centre values are additional and are not
  // read back there.
  addMeta(&coords->meta, "VolGeomWidth", fmtInt(vg->width));
  addMeta(&coords->meta, "VolGeomHeight", fmtInt(vg->height));
  addMeta(&coords->meta, "VolGeomDepth", fmtInt(vg->depth));
  const struct {
    const char *name;
    float v;
  } f[] = {{"VolGeomXsize", vg->xsize},    {"VolGeomYsize", vg->ysize},
           {"VolGeomZsize", vg->zsize},    {"VolGeomX_R", vg->x_r},
           {"VolGeomX_A", vg->x_a},        {"VolGeomX_S", vg->x_s},
           {"VolGeomY_R", vg->y_r},        {"VolGeomY_A", vg->y_a},
           {"VolGeomY_S", vg->y_s},        {"VolGeomZ_R", vg->z_r},
           {"VolGeomZ_A", vg->z_a},        {"VolGeomZ_S", vg->z_s},
           {"VolGeomC_R", vg->c_r},        {"VolGeomC_A", vg->c_a},
           {"VolGeomC_S", vg->c_s},        {"SurfaceCenterX", mris->xctr},
           {"SurfaceCenterY", mris->yctr}, {"SurfaceCenterZ", mris->zctr}};
  for (const auto &e : f)
    addMeta(&coords->meta, e.name, fmtFloat(e.v));
}

const char *const kWho = "MRISwriteGIFTI";

int writeSurfaceArrays(MRIS *mris, gifti_image *g, const char *out_fname) {
  MRISreadTransform(mris, out_fname);
  giiDataArray *coords =
      addArray(g, NIFTI_INTENT_POINTSET, NIFTI_TYPE_FLOAT32, mris->nvertices, 3, kWho, "coords");
  if (!coords)
    return ERROR_OUT_OF_MEMORY;
  const MATRIX *m = mris->sras_to_tal_sras;
  if (m && m->rows == 4 && m->cols == 4 && gifti_add_empty_CS(coords) == 0 && coords->numCS > 0) {
    giiCoordSystem *cs = coords->coordsys[coords->numCS - 1];
    // Whatever strings the new coordinate system came with are released before they are replaced.
    // The two space names are the pair that buildSurface looks for when it restores the matrix.
    std::free(cs->dataspace);
    std::free(cs->xformspace);
    cs->dataspace = strdup("NIFTI_XFORM_UNKNOWN");
    cs->xformspace = strdup("NIFTI_XFORM_TALAIRACH");
    for (int r = 0; r < 4; r++)
      for (int c = 0; c < 4; c++)
        cs->xform[r][c] = m->rptr[r + 1][c + 1];
  }
  // Ripped vertices are written at the origin instead of being left out, so vertex numbers remain
  // equal to row numbers and the faces need no renumbering.
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const VERTEX &v = mris->vertices[vno];
    const bool rip = v.ripflag != 0;
    gifti_set_DA_value_2D(coords, vno, 0, rip ? 0 : v.x);
    gifti_set_DA_value_2D(coords, vno, 1, rip ? 0 : v.y);
    gifti_set_DA_value_2D(coords, vno, 2, rip ? 0 : v.z);
  }
  // Lists the faces to be written: those whose three corners exist and are not ripped. Dropping
  // face 1 of 3 leaves {0, 2}, so face 2 becomes row 1 of the file. The list is built first
  // because the array needs its row count on creation.
  std::vector<int> kept;
  kept.reserve(static_cast<size_t>(mris->nfaces));
  for (int fno = 0; fno < mris->nfaces; fno++) {
    const FACE &f = mris->faces[fno];
    bool rip = false;
    for (int k = 0; k < 3; k++) {
      const int vno = f.v[k];
      // The range tests come first so that the vertex array is not read with a corner that lies
      // outside it.
      if (vno < 0 || vno >= mris->nvertices || mris->vertices[vno].ripflag)
        rip = true;
    }
    if (!rip)
      kept.push_back(fno);
  }
  giiDataArray *faces = addArray(g, NIFTI_INTENT_TRIANGLE, NIFTI_TYPE_INT32,
                                 static_cast<int>(kept.size()), 3, kWho, "faces");
  if (!faces)
    return ERROR_OUT_OF_MEMORY;
  for (size_t i = 0; i < kept.size(); i++)
    for (int k = 0; k < 3; k++)
      gifti_set_DA_value_2D(faces, static_cast<int>(i), k, mris->faces[kept[i]].v[k]);
  // An unnamed surface gets none of the descriptive metadata, the topology entry included, as most
  // of it is derived from the name.
  if (mris->fname[0]) {
    nameRules(mris, coords);
    addMeta(&faces->meta, "TopologicalType", mris->patch ? "Cut" : "Closed");
    addMeta(&coords->meta, "Name", mris->fname);
    addMeta(&faces->meta, "Name", mris->fname);
  }
  if (mris->vg && mris->vg->valid)
    writeVolGeomMeta(mris, coords);
  return 0;
}

const char *shapeType(const char *n) {
  // Volume names are settled first and return at once, with ".jacobian" changing the answer. Among
  // the remaining names the last match wins, so "lh.thickness.area" yields "Area". Null means that
  // no type is recorded.
  if (has(n, ".volume"))
    return has(n, ".jacobian") ? "Jacobian" : "Volume";
  if (has(n, ".jacobian"))
    return "Jacobian";
  const char *t = nullptr;
  if (has(n, ".thickness"))
    t = "Thickness";
  if (has(n, ".curv"))
    t = "CurvatureRadial";
  if (has(n, ".sulc"))
    t = "SulcalDepth";
  if (has(n, ".area"))
    t = "Area";
  return t;
}

int writeShapeArray(MRIS *mris, gifti_image *g, const char *curv_fname) {
  // The values written are the curv fields as they stand after this call, so the caller's surface
  // is used as the buffer for the file's contents.
  if (MRISreadCurvatureFile(mris, curv_fname) != 0) {
    std::fprintf(stderr, "%s: couldn't read %s\n", kWho, curv_fname);
    return ERROR_BAD_FILE_DATA;
  }
  giiDataArray *da =
      addArray(g, NIFTI_INTENT_SHAPE, NIFTI_TYPE_FLOAT32, mris->nvertices, 0, kWho, "shape");
  if (!da)
    return ERROR_OUT_OF_MEMORY;
  addMeta(&da->meta, "Name", curv_fname);
  if (const char *t = shapeType(curv_fname))
    addMeta(&da->meta, "ShapeDataType", t);
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const VERTEX &v = mris->vertices[vno];
    gifti_set_DA_value_2D(da, vno, 0, v.ripflag ? 0 : v.curv);
  }
  return 0;
}

int writeLabelArray(MRIS *mris, gifti_image *g) {
  const COLOR_TABLE *ct = mris->ctab;
  if (!ct || ct->nentries <= 0 || !ct->entries) {
    std::fprintf(stderr, "%s: colortable is empty!\n", kWho);
    return ERROR_BAD_FILE_DATA;
  }
  giiLabelTable &lt = g->labeltable;
  const int n = ct->nentries;
  // The three arrays belong to the image's label table as soon as they are assigned, so the error
  // returns below leave them to the image's deleter.
  lt.key = static_cast<int *>(std::calloc(n, sizeof(int)));
  lt.label = static_cast<char **>(std::calloc(n, sizeof(char *)));
  lt.rgba = static_cast<float *>(std::calloc(4 * static_cast<size_t>(n), sizeof(float)));
  lt.length = n;
  if (!lt.key || !lt.label || !lt.rgba) {
    std::fprintf(stderr, "%s: couldn't allocate giftiLabelTable\n", kWho);
    return ERROR_OUT_OF_MEMORY;
  }
  for (int i = 0; i < n; i++) {
    const CTAB_ENTRY *e = ct->entries[i];
    // The key is the entry's index in the colour table, which makes the index found for a vertex
    // further down directly usable as its label value.
    lt.key[i] = i;
    float *c = lt.rgba + 4 * i;
    if (e && e->name[0]) {
      lt.label[i] = strdup(e->name);
      // Entries called unknown keep the zeros from calloc, so they come out black and fully
      // transparent. Other named entries are written opaque, whatever opacity the colour table
      // holds for them.
      const bool unknown =
          std::strcmp(e->name, "unknown") == 0 || std::strcmp(e->name, "Unknown") == 0;
      if (!unknown) {
        c[0] = e->red_f;
        c[1] = e->green_f;
        c[2] = e->blue_f;
        c[3] = 1;
      }
    } else {
      // A missing or unnamed entry still gets a row, so that keys and indices stay aligned. Entry
      // 3 becomes "unknown_3", with its colour left at zero.
      char name[32];
      std::snprintf(name, sizeof name, "unknown_%d", i);
      std::printf("idx=%d, name=NULL, assigned as %s (is the colortable correct?)\n", i, name);
      lt.label[i] = strdup(name);
    }
    if (!lt.label[i]) {
      std::fprintf(stderr, "%s: couldn't allocate giftiLabelTable\n", kWho);
      return ERROR_OUT_OF_MEMORY;
    }
  }
  giiDataArray *da =
      addArray(g, NIFTI_INTENT_LABEL, NIFTI_TYPE_INT32, mris->nvertices, 0, kWho, "labels");
  if (!da)
    return ERROR_OUT_OF_MEMORY;
  const char *name = "node label";
  // A table of two entries is treated as background plus one label, so the array takes the name of
  // that label instead of the general one.
  if (n == 2 && ct->entries[1] && ct->entries[1]->name[0])
    name = ct->entries[1]->name;
  addMeta(&da->meta, "Name", name);
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const VERTEX &v = mris->vertices[vno];
    int index = -1;
    if (!v.ripflag)
      CTABfindAnnotation(ct, v.annotation, &index);
    // Ripped vertices are given key 0, the first row of the label table.
    gifti_set_DA_value_2D(da, vno, 0, v.ripflag ? 0 : index);
  }
  return 0;
}

int writeStatArray(MRIS *mris, gifti_image *g, int intent) {
  giiDataArray *da = addArray(g, intent, NIFTI_TYPE_FLOAT32, mris->nvertices, 0, kWho, "stats");
  if (!da)
    return ERROR_OUT_OF_MEMORY;
  // The intent is also recorded as text, and the uniform distribution gets its two parameters, the
  // bounds 0 and 1.
  addMeta(&da->meta, "Intent_code", gifti_intent_to_string(intent));
  if (intent == NIFTI_INTENT_UNIFORM) {
    addMeta(&da->meta, "Intent_p1", "0");
    addMeta(&da->meta, "Intent_p2", "1");
  }
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const VERTEX &v = mris->vertices[vno];
    gifti_set_DA_value_2D(da, vno, 0, v.ripflag ? 0 : v.stat);
  }
  return 0;
}

// True when the file ends with the closing tag of a GIFTI document (white
// space after it allowed). The library does not report a write that
// failed part way (a full disk), which shows as a file cut short.
bool endsWithClosingTag(const char *fname) {
  FilePtr fp(std::fopen(fname, "rb"));
  if (!fp || std::fseek(fp.get(), 0, SEEK_END) != 0)
    return false;
  const long size = std::ftell(fp.get());
  // The closing tag takes 8 characters, so a tail of 64 leaves room for 56 characters of white
  // space after it. Shorter files are read whole, and an empty file or a failed ftell is caught by
  // the test on tail below.
  const long tail = size < 64 ? size : 64;
  char buf[65] = {0};
  if (tail <= 0 || std::fseek(fp.get(), size - tail, SEEK_SET) != 0 ||
      std::fread(buf, 1, static_cast<size_t>(tail), fp.get()) != static_cast<size_t>(tail))
    return false;
  std::string text(buf, static_cast<size_t>(tail));
  while (!text.empty() && std::strchr(" \t\r\n", text.back()))
    text.pop_back();
  const std::string close = "</GIFTI>";
  return text.size() >= close.size() && text.compare(text.size() - close.size(), close.size(), close) == 0;
}

// Validates and writes the image; 0 or -5 after a message. The library
// writes a regular temporary file, checked and then renamed (or copied,
// for a device) over the final name.
int finish(gifti_image *g, const char *out_fname, const char *who) {
  fixVersion(g);
  if (!gifti_valid_gifti_image(g, 1)) {
    std::fprintf(stderr, "%s: GIFTI file %s is invalid!\n", who, out_fname);
    return ERROR_BAD_FILE_DATA;
  }
  FioOutput out(out_fname, true);
  // The order of the chain matters: commit() is reached only if the image was written and the file
  // ends properly, so a failed write does not go on to replace the final file.
  if (!out.ok() || gifti_write_image(g, out.name(), 1) != 0 || !endsWithClosingTag(out.name()) ||
      out.commit() != 0) {
    std::fprintf(stderr, "%s: couldn't write image\n", who);
    return ERROR_BAD_FILE_DATA;
  }
  return 0;
}

} // namespace

// Returns one element as a double, honouring the array's storage order. Bad arguments end the
// whole process instead of being reported to the caller, so data from a file has to pass shapeOf
// first, as the readers here make sure.
double gifti_get_DA_value_2D(giiDataArray *da, int row, int col) {
  if (!da || !da->data) {
    std::fprintf(stderr, "** gifti_get_DA_value_2D, invalid params: data=%p\n",
                 da ? da->data : nullptr);
    std::exit(1);
  }
  if (da->num_dim != 1 && da->num_dim != 2) {
    std::fprintf(stderr, "** gifti_get_DA_value_2D, array dim is %d\n", da->num_dim);
    std::exit(1);
  }
  if (da->num_dim == 1 && col > 0) {
    std::fprintf(stderr,
                 "** gifti_get_DA_value_2D, array dim is 1 but trying to access 2D data element "
                 "(col=%d)\n",
                 col);
    std::exit(1);
  }
  const long long dim0 = da->dims[0];
  const long long dim1 = da->num_dim == 1 ? 1 : da->dims[1];
  long long idx;
  if (da->ind_ord == GIFTI_IND_ORD_ROW_MAJOR) {
    idx = static_cast<long long>(row) * dim1 + col;
  } else if (da->ind_ord == GIFTI_IND_ORD_COL_MAJOR) {
    idx = row + static_cast<long long>(col) * dim0;
  } else {
    std::fprintf(stderr, "** gifti_get_DA_value_2D, unknown ind_ord: %d\n", da->ind_ord);
    std::exit(1);
  }
  // The index is held against nvals as well as the dimensions, because a damaged header may
  // declare dimensions whose product exceeds the number of values.
  if (row < 0 || row >= dim0 || col < 0 || col >= dim1 || idx >= da->nvals) {
    std::fprintf(stderr,
                 "** gifti_get_DA_value_2D, invalid params: dim0_index=%d (max=%lld), "
                 "dim1_index=%d (max=%lld)\n",
                 row, dim0, col, dim1);
    std::exit(1);
  }
  double value = 0;
  // The false return is the only sign of an unsupported type, as the lambda is not called then and
  // the value would stay 0.
  if (!withTypedData(da->datatype, da->data, [&](const auto *data) { value = static_cast<double>(data[idx]); })) {
    std::fprintf(stderr,
                 "** gifti_get_DA_value_2D, unsupported type %d-unknown, or can't convert to "
                 "double\n",
                 da->datatype);
    std::exit(1);
  }
  return value;
}

// Stores one element, converting the value to the array's type. The index is computed in row-major
// order only, which suits the arrays made by addArray. Missing data or a wrong dimension count
// ends the process, as in the getter.
void gifti_set_DA_value_2D(giiDataArray *da, int row, int col, double value) {
  if (!da || !da->data) {
    std::fprintf(stderr, "** gifti_set_DA_value_2D, invalid params: data=%p\n",
                 da ? da->data : nullptr);
    std::exit(1);
  }
  if (da->num_dim != 1 && da->num_dim != 2) {
    std::fprintf(stderr, "** gifti_set_DA_value_2D, array dim is %d\n", da->num_dim);
    std::exit(1);
  }
  if (da->num_dim == 1 && col > 0) {
    std::fprintf(stderr,
                 "** gifti_set_DA_value_2D, array dim is 1 but trying to access 2D data element "
                 "(col=%d)\n",
                 col);
    std::exit(1);
  }
  const long long dim0 = da->dims[0];
  const long long dim1 = da->num_dim == 1 ? 1 : da->dims[1];
  const long long idx = static_cast<long long>(row) * dim1 + col;
  if (row < 0 || row >= dim0 || col < 0 || col >= dim1 || idx >= da->nvals) {
    std::fprintf(stderr,
                 "** gifti_set_DA_value_2D, invalid params: dim0_index=%d (max=%lld), "
                 "dim1_index=%d (max=%lld)\n",
                 row, dim0, col, dim1);
    // Unlike the getter, an index out of range is reported and the array left untouched, and the
    // program goes on.
    return;
  }
  void *p = da->data;
  switch (da->datatype) {
  case NIFTI_TYPE_UINT8:
    static_cast<unsigned char *>(p)[idx] = static_cast<unsigned char>(value);
    break;
  case NIFTI_TYPE_INT8:
    static_cast<signed char *>(p)[idx] = static_cast<signed char>(value);
    break;
  case NIFTI_TYPE_INT16:
    static_cast<short *>(p)[idx] = static_cast<short>(value);
    break;
  case NIFTI_TYPE_UINT16:
    static_cast<unsigned short *>(p)[idx] = static_cast<unsigned short>(value);
    break;
  case NIFTI_TYPE_INT32:
    // The cast drops any fraction. Vertex numbers and label keys are whole and well within what a
    // double holds exactly, so they pass through the double parameter unchanged.
    static_cast<int *>(p)[idx] = static_cast<int>(value);
    break;
  case NIFTI_TYPE_UINT32:
    static_cast<unsigned int *>(p)[idx] = static_cast<unsigned int>(value);
    break;
  case NIFTI_TYPE_FLOAT32:
    static_cast<float *>(p)[idx] = static_cast<float>(value);
    break;
  default:
    std::fprintf(stderr,
                 "** gifti_set_DA_value_2D, unsupported type %d-unknown, or can't convert to "
                 "double\n",
                 da->datatype);
  }
}

int insertCommonMetaData(giiMetaData *md) {
  KQlibHold hold(KQLIB_GIFTI);
  // The user name is optional: an account without a password entry, as is common in containers,
  // just goes without it.
  if (const struct passwd *pw = getpwuid(geteuid()); pw && pw->pw_name)
    gifti_add_to_meta(md, "UserName", pw->pw_name, 1);
  gifti_add_to_meta(md, "Date", currentDateTime(true).c_str(), 1);
  return 0;
}

int UpdateMRIS(MRIS *mris, const char *fname) {
  // Neighbour lists come first because the distances and metric properties below are computed over
  // them. On failure the function returns with the surface only partly updated.
  const int rc = mrisCompleteTopology(mris);
  if (rc != ERROR_OK)
    return rc;
  mrisComputeVertexDistances(mris);
  if (fname)
    mrisReadTransform(mris, fname);
  mris->radius = MRISaverageRadius(mris);
  MRIScomputeMetricProperties(mris);
  // Runs last, when the steps before it have finished with the vertices.
  MRISstoreCurrentPositions(mris);
  return 0;
}

int mrisCompleteGIFTIsurface(MRIS *mris, const char *fname) {
  // Normals are computed ahead of the remaining updates. buildSurface calls this for a complete
  // read; a surface from mrisReadGIFTIuncompleted has not been through it.
  MRIScomputeNormals(mris);
  return UpdateMRIS(mris, fname);
}

static MRIS *readGifti(const char *fname, MRIS *mris, int daNum, bool complete);

MRIS *mrisReadGIFTIfile(const char *fname, MRIS *mris) {
  // -1 selects the data arrays without restriction.
  return mrisReadGIFTIdanum(fname, mris, -1);
}

MRIS *mrisReadGIFTIdanum(const char *fname, MRIS *mris, int daNum) {
  return readGifti(fname, mris, daNum, true);
}

MRIS *mrisReadGIFTIuncompleted(const char *fname) {
  // The result has coordinates, faces, labels and data, but no face lists, 1-rings, normals or
  // metric properties. The face counts per vertex were still checked, so a later build of the face
  // lists does not meet a vertex with too many.
  return readGifti(fname, nullptr, -1, false);
}

static MRIS *readGifti(const char *fname, MRIS *mris, int daNum, bool complete) {
  Image g = readImage(fname, "mrisReadGIFTIfile");
  if (!g)
    return nullptr;
  bool failed = false;
  COLOR_TABLE *ct = labelTableToCtab(g.get(), fname, &failed);
  // A failure returns a null table as well, so there is nothing to free here. Null without the
  // flag means a file without labels, which is fine.
  if (failed)
    return nullptr;
  giiDataArray *coords = nullptr, *tris = nullptr;
  // If a file has several coordinate or triangle arrays, the last of each is used.
  for (int n = 0; n < g->numDA; n++) {
    giiDataArray *da = g->darray[n];
    if (!da)
      continue;
    if (da->intent == NIFTI_INTENT_POINTSET)
      coords = da;
    if (da->intent == NIFTI_INTENT_TRIANGLE)
      tris = da;
  }
  SurfacePtr built;  // a surface made here is freed when the read fails
  if (coords && tris) {
    // A file with its own geometry yields a new surface, and the one passed in is neither used nor
    // freed. The caller must therefore continue with the returned pointer and keep track of the
    // old one.
    mris = buildSurface(g.get(), coords, tris, fname, complete);
    built.reset(mris);
    if (!mris) {
      if (ct)
        CTABfree(&ct);
      return nullptr;
    }
  } else if (!mris) {
    std::fprintf(stderr, "mriseadGIFTIfile: mris is NULL! found when parsing file %s\n", fname);
    if (ct)
      CTABfree(&ct);
    return nullptr;
  }
  if (ct) {
    if (mris->ctab)
      CTABfree(&mris->ctab);
    // The surface owns the table from here on, so the returns below must not free it. It has to be
    // in place before readDataArrays, which resolves labels through it.
    mris->ctab = ct;
    int valid = 0;
    CTABgetNumberOfValidEntries(ct, &valid);
    if (valid != g->labeltable.length) {
      std::fprintf(stderr, "mrisReadGIFTIfile: ct_entries:%d != labeltable_entries:%d\n", valid,
                   g->labeltable.length);
      return nullptr;
    }
  }
  // On failure a surface built here is freed by its guard. One supplied by the caller survives,
  // possibly with a new colour table and part of the data already read.
  if (!readDataArrays(g.get(), mris, daNum, fname))
    return nullptr;
  // Reached only when the whole read succeeded; for a caller's surface the guard is empty and this
  // does nothing.
  built.release();
  return mris;
}

MRI *MRISreadGiftiAsMRI(const char *fname, int read_volume) {
  Image g = readImage(fname, "MRISreadGiftiAsMRI");
  if (!g)
    return nullptr;
  // shapeOf and meta take holds of their own while this one is in force, so holds on the same
  // library must be able to nest.
  KQlibHold hold(KQLIB_GIFTI);
  // Frames are collected in this order of intents and, within one intent, in file order. A file
  // that mixes them thus has its time series frames ahead of its shape frames, wherever they stand
  // in the file.
  const int intents[] = {NIFTI_INTENT_TIME_SERIES, NIFTI_INTENT_SHAPE, NIFTI_INTENT_NONE,
                         NIFTI_INTENT_NORMAL};
  std::vector<giiDataArray *> frames;
  long long nverts = 0, firstCols = 0;
  for (int intent : intents) {
    int count = 0;
    for (int k = 0;; k++) {
      giiDataArray *da = gifti_find_DA(g.get(), intent, k);
      if (!da)
        break;
      count++;
      long long nv, nc;
      shapeOf(da, &nv, &nc);
      // The first array found fixes the vertex count. Each later one must repeat it with a single
      // column, since it becomes one more frame of the same volume.
      if (frames.empty()) {
        nverts = nv;
        firstCols = nc;
        if (nv <= 0) {
          std::fprintf(stderr,
                       "MRISreadGiftiAsMRI: malformed time-series data array in file %s: "
                       "nvertices=%d ncols=%d expected num_vertices=%d\n",
                       fname, static_cast<int>(nv), static_cast<int>(nc), static_cast<int>(nv));
          return nullptr;
        }
      } else if (nv != nverts || nc != 1) {
        std::fprintf(stderr,
                     "MRISreadGiftiAsMRI: malformed time-series data array in file %s: "
                     "nvertices=%d ncols=%d expected num_vertices=%d\n",
                     fname, static_cast<int>(nv != nverts ? nv : nverts),
                     static_cast<int>(firstCols), static_cast<int>(nverts));
        return nullptr;
      }
      frames.push_back(da);
    }
    // If one intent accounts for all arrays in the file, the remaining intents cannot match
    // anything and the search ends.
    if (count > 0 && count == g->numDA)
      break;
  }
  if (frames.empty()) {
    std::fprintf(stderr, "MRISreadGiftiAsMRI: no overlay data found in file %s\n", fname);
    return nullptr;
  }
  const int nv = static_cast<int>(nverts);
  const int nframes = static_cast<int>(frames.size());
  // Vertices run along the first dimension and frames along the fourth, so five arrays of 1000
  // values make a 1000 x 1 x 1 volume with 5 frames. With read_volume at 0 only the header is
  // made, and the voxel loop below is skipped.
  MRI *mri = read_volume ? MRIallocSequence(nv, 1, 1, MRI_FLOAT, nframes)
                         : MRIallocHeader(nv, 1, 1, MRI_FLOAT, nframes);
  if (!mri) {
    std::fprintf(stderr, "MRISreadGiftiAsMRI: could not allocate a %d x %d volume for %s\n", nv,
                 nframes, fname);
    return nullptr;
  }
  if (read_volume)
    for (int f = 0; f < nframes; f++)
      for (int v = 0; v < nv; v++)
        MRIsetVoxVal(mri, v, 0, 0, f, static_cast<float>(gifti_get_DA_value_2D(frames[f], v, 0)));
  if (g->numDA > 0 && g->darray[0]) {
    float tr;
    // The repetition time is taken from the first array of the file, whichever intent it has.
    // mriWriteGifti stores it under the same name; if it is absent or unreadable, tr keeps the
    // value from the allocation.
    const char *ts = meta(g->darray[0], "TimeStep");
    if (ts && std::sscanf(ts, "%f", &tr) == 1)
      mri->tr = tr;
  }
  return mri;
}

int MRISwriteGIFTI(MRIS *mris, int intent_code, const char *out_fname, const char *curv_fname) {
  if (!mris || !out_fname) {
    std::fprintf(stderr, "MRISwriteGIFTI: invalid parameter\n");
    return ERROR_BAD_ARGUMENT;
  }
  // Only the shape intent reads its values from a second file, so only there is the name required.
  if (intent_code == NIFTI_INTENT_SHAPE && !curv_fname) {
    std::fprintf(stderr, "MRISwriteGIFTI: invalid parameter: curv_fname is NULL\n");
    return ERROR_BAD_ARGUMENT;
  }
  KQlibUse gifti({KQLIB_GIFTI, KQLIB_XML2});
  if (gifti.status() != ERROR_OK)
    return ERROR_NOT_SUPPORTED;
  // Declared after the library use above and therefore destroyed before it, so the image is freed
  // while the library is still held.
  Image g = newImage();
  if (!g) {
    std::fprintf(stderr, "MRISwriteGIFTI: couldn't allocate image\n");
    return ERROR_OUT_OF_MEMORY;
  }
  if (mris->subject_name[0])
    addMeta(&g->meta, "SubjectID", mris->subject_name);
  int rc = 0;
  // Either geometry intent writes both arrays, coordinates and triangles, as one is of no use
  // without the other.
  if (intent_code == NIFTI_INTENT_POINTSET || intent_code == NIFTI_INTENT_TRIANGLE)
    rc = writeSurfaceArrays(mris, g.get(), out_fname);
  else if (intent_code == NIFTI_INTENT_SHAPE)
    rc = writeShapeArray(mris, g.get(), curv_fname);
  else if (intent_code == NIFTI_INTENT_LABEL)
    rc = writeLabelArray(mris, g.get());
  else if ((intent_code >= 2 && intent_code <= 24) || intent_code == NIFTI_INTENT_ESTIMATE)
    rc = writeStatArray(mris, g.get(), intent_code);
  if (rc != 0)
    return rc;
  return finish(g.get(), out_fname, "MRISwriteGIFTI");
}

int mriWriteGifti(MRI *mri, const char *out_fname) {
  if (!mri || !out_fname || !mri->rows) { // a header without voxels has nothing to write
    std::fprintf(stderr, "mriWriteGifti: invalid input parameters\n");
    return ERROR_BAD_ARGUMENT;
  }
  // One value per vertex: a volume with rows or slices beyond the first
  // would lose all but its first row.
  if (mri->height > 1 || mri->depth > 1) {
    std::fprintf(stderr,
                 "mriWriteGifti: a %d x %d x %d volume holds more than one value per vertex\n",
                 mri->width, mri->height, mri->depth);
    std::fprintf(stderr, "mriWriteGifti: GIFTI file %s is invalid!\n", out_fname);
    return ERROR_BAD_FILE_DATA;
  }
  KQlibUse gifti({KQLIB_GIFTI, KQLIB_XML2});
  if (gifti.status() != ERROR_OK)
    return ERROR_NOT_SUPPORTED;
  Image g = newImage();
  if (!g) {
    std::fprintf(stderr, "mriWriteGifti: couldn't allocate gifti_image\n");
    return ERROR_OUT_OF_MEMORY;
  }
  // Both intents are among those that MRISreadGiftiAsMRI looks for, so the volume can be read
  // back. A single frame is not marked as a time series and carries no TimeStep.
  const int intent = mri->nframes > 1 ? NIFTI_INTENT_TIME_SERIES : NIFTI_INTENT_NONE;
  // Each frame becomes an array of its own, with one value per vertex taken along the volume's
  // width.
  for (int f = 0; f < mri->nframes; f++) {
    giiDataArray *da =
        addArray(g.get(), intent, NIFTI_TYPE_FLOAT32, mri->width, 0, "mriWriteGifti", "scalars");
    if (!da)
      return ERROR_OUT_OF_MEMORY;
    if (mri->nframes > 1)
      addMeta(&da->meta, "TimeStep", fmtFloat(mri->tr));
    for (int v = 0; v < mri->width; v++)
      gifti_set_DA_value_2D(da, v, 0, MRIgetVoxVal(mri, v, 0, 0, f));
  }
  return finish(g.get(), out_fname, "mriWriteGifti");
}
