// Vendor protocol text: see dcm_protocol.h.
#include "dcm_protocol.h"

#include <zlib.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Start of the first occurrence of needle in hay[0..len), or null.
const char *findBytes(const char *hay, size_t len, const char *needle) {
  size_t n = strlen(needle);
  // An empty needle counts as not found, so keyLine reports an empty key as absent instead of
  // matching it at the start of the text.
  if (n == 0 || n > len)
    return nullptr;
  // The bound i + n <= len keeps memcmp inside hay, which may be raw file bytes without a
  // terminator. Unlike strstr, a NUL inside hay does not end the search, so a marker behind binary
  // data is still found.
  for (size_t i = 0; i + n <= len; i++)
    if (hay[i] == needle[0] && memcmp(hay + i, needle, n) == 0)
      return hay + i;
  return nullptr;
}

// The rest of the key's line: [begin, end). False when the key is absent.
bool keyLine(const char *key, const char *buf, size_t len, const char **begin, const char **end) {
  if (!buf || !key)
    return false;
  // The key is matched as a plain substring, so it can hit inside a longer name; the first hit in
  // the text decides. Indexed keys therefore include their closing bracket, which keeps index 1
  // from matching index 10.
  const char *k = findBytes(buf, len, key);
  if (!k)
    return false;
  const char *p = k + strlen(key);
  const char *stop = buf + len;
  const char *q = p;
  // A last line without a newline ends at the end of the buffer. The key may also be followed
  // directly by the newline, which gives an empty range.
  while (q < stop && *q != '\n')
    q++;
  *begin = p;
  *end = q;
  return true;
}

// Gathers digits wherever they stand in the range: " = 128" gives 128, " = 0x1" reads 0 and then 1
// and gives 1, and a range without digits gives 0.
int digitsOf(const char *p, const char *end) {
  int64_t v = 0;
  for (; p < end; p++) {
    if (*p < '0' || *p > '9')
      continue;
    // Before this step v is at most INT_MAX, so the result stays near 2.1e10 and fits 64 bits
    // easily. Once the cap is reached, further digits leave it there.
    v = v * 10 + (*p - '0');
    if (v > INT_MAX)
      v = INT_MAX; // saturate: no signed overflow
  }
  return (int)v;
}

// Copies the number's characters to a local text and lets strtod parse it, so blanks, tabs and the
// equals sign vanish: " = 0.75" becomes 0.75. Without such a character it returns false and leaves
// out alone, which lets the callers keep their own default.
bool numberOf(const char *p, const char *end, float *out) {
  char text[66];
  size_t n = 0;
  // At most 65 characters are taken, which leaves the last byte of text for the terminator.
  for (; p < end && n < 65; p++)
    if ((*p >= '0' && *p <= '9') || *p == '-' || *p == '.')
      text[n++] = *p;
  text[n] = 0;
  if (n == 0)
    return false;
  *out = (float)strtod(text, nullptr);
  return true;
}

// Reads length bytes at offset of file; false when the file is shorter.
bool readFileBlock(const char *file, int64_t offset, int64_t length, std::vector<char> *out) {
  // A zero length is a failure too, so a true result means that out holds at least one byte.
  if (!file || offset < 0 || length <= 0)
    return false;
  FILE *f = fopen(file, "rb");
  if (!f)
    return false;
  bool ok = false;
  if (fseeko(f, 0, SEEK_END) == 0) {
    int64_t size = ftello(f);
    // The sum is formed in 64 bits, so two int arguments cannot wrap. Checking it against the file
    // size before the resize keeps a wrong length in the file from asking for more memory than the
    // file has bytes.
    if (size >= 0 && offset + length <= size && fseeko(f, offset, SEEK_SET) == 0) {
      out->resize((size_t)length);
      ok = fread(out->data(), 1, (size_t)length, f) == (size_t)length;
    }
  }
  fclose(f);
  return ok;
}

// A null text is accepted because siemensCsaAscii lets its callers leave out texts they do not
// need.
void clearText(char *t) {
  if (t)
    t[0] = 0;
}

} // namespace

// digitsOf cannot return a negative number, so -1 means an absent key without doubt, while a key
// without digits gives 0.
int readKeyN1(const char *key, const char *buf, size_t len) {
  const char *b, *e;
  if (!keyLine(key, buf, len, &b, &e))
    return -1;
  return digitsOf(b, e);
}

// An absent key and a written zero look the same here; use readKeyN1 where the difference matters.
int readKey(const char *key, const char *buf, size_t len) {
  const char *b, *e;
  if (!keyLine(key, buf, len, &b, &e))
    return 0;
  return digitsOf(b, e);
}

float readKeyFloat(const char *key, const char *buf, size_t len) {
  const char *b, *e;
  float v = 0.0f;
  if (!keyLine(key, buf, len, &b, &e) || !numberOf(b, e, &v))
    return 0.0f;
  return v;
}

// NaN tells an absent entry from a written 0, which readKeyFloat cannot do.
float readKeyFloatNan(const char *key, const char *buf, size_t len) {
  const char *b, *e;
  float v = NAN;
  if (!keyLine(key, buf, len, &b, &e) || !numberOf(b, e, &v))
    return NAN;
  return v;
}

// Takes the text behind the first quote of the line. Doubled quotes work as well: for = ""abc""
// the first quote opens, the second is skipped while nothing has been copied, and abc ends at the
// third. Without a closing quote the text runs to the end of the line or to 256 characters.
char *readKeyStr(const char *key, const char *buf, size_t len, char *out) {
  out[0] = 0;
  const char *p, *e;
  if (!keyLine(key, buf, len, &p, &e))
    return out;
  while (p < e && *p != '"')
    p++;
  if (p >= e)
    return out;
  p++;
  size_t n = 0;
  for (; p < e && n < kCsaAsciiStr; p++) {
    if (*p == '"') {
      if (n == 0)
        continue; // an empty pair: take what follows
      break;
    }
    out[n++] = *p;
  }
  out[n] = 0;
  return out;
}

// Builds the value byte by byte, so neither the host's byte order nor the alignment of p matters.
static uint32_t le32(const unsigned char *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Walks the elements one after another: an 84-byte element header with the name in its first 64
// bytes and the item count at 76, then the items. If the wanted element comes first, the result is
// 16 + 84 = 100.
int phoenixOffsetCSASeriesHeader(const unsigned char *buf, int len) {
  if (!buf || len < 36)
    return 0;
  // The result 1 is a usable offset as well: the caller then searches the block from its second
  // byte on for the text marker.
  if (memcmp(buf, "SV10", 4) != 0)
    return 1;
  if (buf[12] != 0x4D)
    return 0;
  uint32_t count = le32(buf + 8);
  if (count == 0 || (count & 0x80000000u))
    return 0;
  // The position is kept in 64 bits because an item length read from the file can be close to 4
  // GiB, which would wrap an int and defeat the bounds tests below.
  int64_t pos = 16;
  for (uint32_t el = 0; el < count; el++) {
    if (pos + 84 > len)
      return 0;
    char name[65];
    // The name field may fill its 64 bytes without a terminator, hence the extra byte.
    memcpy(name, buf + pos, 64);
    name[64] = 0;
    uint32_t items = le32(buf + pos + 76);
    if (strcmp(name, "MrPhoenixProtocol") == 0)
      return (int)(pos + 84);
    pos += 84;
    // The item count comes from the file and is not limited itself, but each pass moves at least
    // 16 bytes on, so the walk ends at len at the latest.
    for (uint32_t it = 0; it < items; it++) {
      if (pos + 16 > len)
        return 0;
      uint32_t itemLen = le32(buf + pos + 4);
      // Item data is padded to a multiple of four: a length of 5 advances by 16 + 8 = 24.
      pos += 16 + (((int64_t)itemLen + 3) & ~(int64_t)3);
      if (pos > len)
        return 0;
    }
  }
  return 0;
}

// Sets defaults, reads the block, cuts out the protocol text and looks up the keys. The early
// returns leave alFree, adFree, alTI, averages and the tagPlane fields untouched, so a caller that
// reads them must initialise the struct first. The shim array is written without a null test and
// needs eight entries.
void siemensCsaAscii(const char *file, TCsaAscii *csa, int offset, int length, float *shim,
                     char *coilID, char *consistencyInfo, char *coilElements,
                     char *pulseSequenceDetails, char *fmriExternalInfo, char *protocolName,
                     char *wipMemBlock) {
  csa->TE0 = 0;
  csa->TE1 = 0;
  csa->delayTimeInTR = -0.001f;
  csa->phaseOversampling = 0;
  csa->phaseResolution = 0;
  csa->txRefAmp = 0;
  csa->phaseEncodingLines = 0;
  csa->existUcImageNumb = 0;
  csa->ucMode = -1;
  csa->baseResolution = 0;
  csa->interp = 0;
  csa->partialFourier = 0;
  csa->echoSpacing = 0;
  csa->difBipolar = 0;
  csa->accelFactPE = 0;
  csa->refLinesPE = 0;
  csa->combineMode = 0;
  csa->patMode = 0;
  csa->ucMTC = 0;
  csa->accelFact3D = 0;
  for (int i = 0; i < 8; i++)
    shim[i] = 0.0f;
  clearText(coilID);
  clearText(consistencyInfo);
  clearText(coilElements);
  clearText(pulseSequenceDetails);
  clearText(fmriExternalInfo);
  clearText(protocolName);
  clearText(wipMemBlock);
  if (offset < 0 || length < 8)
    return;
  std::vector<char> block;
  if (!readFileBlock(file, offset, length, &block))
    return;
  int p = phoenixOffsetCSASeriesHeader((const unsigned char *)block.data(), length);
  const char *start = block.data();
  size_t avail = block.size();
  // An offset of 0, or one outside the block, leaves the search range at the whole block, so a
  // marker can still be found when the element walk fails.
  if (p > 0 && p < length) {
    start += p;
    avail -= (size_t)p;
  }
  const char *begin = findBytes(start, avail, "### ASCCONV BEGIN");
  if (!begin)
    return;
  size_t rest = (size_t)(start + avail - begin);
  // Without an end marker the text runs to the end of the block.
  const char *endMark = findBytes(begin, rest, "### ASCCONV END");
  // The searched text is a NUL-terminated copy of the region.
  std::string text(begin, endMark ? (size_t)(endMark - begin) : rest);
  const char *t = text.c_str();
  size_t n = text.size();
  csa->phaseEncodingLines = readKey("sKSpace.lPhaseEncodingLines", t, n);
  csa->existUcImageNumb = readKey("sSliceArray.ucImageNumb", t, n);
  csa->ucMode = readKeyN1("sSliceArray.ucMode", t, n);
  csa->baseResolution = readKey("sKSpace.lBaseResolution", t, n);
  csa->interp = readKey("sKSpace.uc2DInterpolation", t, n);
  csa->partialFourier = readKey("sKSpace.ucPhasePartialFourier", t, n);
  csa->echoSpacing = readKey("sFastImaging.lEchoSpacing", t, n);
  csa->difBipolar = readKey("sDiffusion.dsScheme", t, n);
  // When the diffusion scheme is absent or 0, the read-out mode stands in for it with its codes 1
  // and 2 swapped; other modes are passed on as they are.
  if (csa->difBipolar == 0) {
    int mode = readKey("ucReadOutMode", t, n);
    csa->difBipolar = mode == 1 ? 2 : (mode == 2 ? 1 : mode);
  }
  csa->accelFactPE = readKey("sPat.lAccelFactPE", t, n);
  csa->accelFact3D = readKey("sPat.lAccelFact3D", t, n);
  csa->refLinesPE = readKey("sPat.lRefLinesPE", t, n);
  csa->combineMode = readKeyN1("ucCoilCombineMode", t, n);
  csa->patMode = readKeyN1("sPat.ucPATMode", t, n);
  csa->ucMTC = readKeyN1("sPrepPulses.ucMTC", t, n);
  // Takes the texts whose output pointer is null, because readKeyStr writes to its output
  // unconditionally.
  char scratch[kCsaAsciiStr + 1];
  readKeyStr("sCoilElementID.tCoilID", t, n, coilID ? coilID : scratch);
  readKeyStr("sProtConsistencyInfo.tMeasuredBaselineString", t, n,
             consistencyInfo ? consistencyInfo : scratch);
  readKeyStr("sCoilSelectMeas.sCoilStringForConversion", t, n,
             coilElements ? coilElements : scratch);
  readKeyStr("tSequenceFileName", t, n, pulseSequenceDetails ? pulseSequenceDetails : scratch);
  readKeyStr("sWipMemBlock.tFree", t, n, wipMemBlock ? wipMemBlock : scratch);
  readKeyStr("tProtocolName", t, n, protocolName ? protocolName : scratch);
  csa->TE0 = readKeyFloatNan("alTE[0]", t, n);
  csa->TE1 = readKeyFloatNan("alTE[1]", t, n);
  char key[64];
  for (int i = 0; i < 64; i++) {
    csa->alTI[i] = NAN;
    csa->alFree[i] = 0.0f;
    csa->adFree[i] = NAN;
  }
  // This test spares 64 searches through the whole text when the protocol has no such entry; the
  // defaults set above then stay.
  if (strstr(t, "alTI[")) {
    for (int i = 0; i < 64; i++) {
      snprintf(key, sizeof(key), "%s%d]", "alTI[", i);
      csa->alTI[i] = readKeyFloatNan(key, t, n);
    }
  }
  if (strstr(t, "sWipMemBlock.alFree[")) {
    for (int i = 0; i < 64; i++) {
      snprintf(key, sizeof(key), "%s%d]", "sWipMemBlock.alFree[", i);
      csa->alFree[i] = readKeyFloat(key, t, n);
    }
  }
  // The block name occurs in two spellings; the first one found is used for all 64 entries.
  const char *adStem = strstr(t, "sWipMemBlock.adFree[")   ? "sWipMemBlock.adFree["
                       : strstr(t, "sWiPMemBlock.adFree[") ? "sWiPMemBlock.adFree["
                                                           : nullptr;
  if (adStem) {
    for (int i = 0; i < 64; i++) {
      snprintf(key, sizeof(key), "%s%d]", adStem, i);
      csa->adFree[i] = readKeyFloatNan(key, t, n);
    }
  }
  csa->tagPlaneDThickness = readKeyFloat("sRSatArray.asElm[1].dThickness", t, n);
  // The other tagPlane values are read only for a positive thickness; otherwise they keep what the
  // caller put there.
  if (csa->tagPlaneDThickness > 0) {
    csa->tagPlaneUlShape = readKeyFloat("sRSatArray.asElm[1].ulShape", t, n);
    csa->tagPlaneSPositionDTra = readKeyFloat("sRSatArray.asElm[1].sPosition.dTra", t, n);
    csa->tagPlaneSNormalDTra = readKeyFloat("sRSatArray.asElm[1].sNormal.dTra", t, n);
  }
  csa->averages = readKeyFloat("dAveragesDouble", t, n);
  csa->delayTimeInTR = readKeyFloat("lDelayTimeInTR", t, n);
  csa->phaseOversampling = readKeyFloat("sKSpace.dPhaseOversamplingForDialog", t, n);
  csa->phaseResolution = readKeyFloat("sKSpace.dPhaseResolution", t, n);
  csa->txRefAmp = readKeyFloat("sTXSPEC.asNucleusInfo[0].flReferenceAmplitude", t, n);
  static const char *offsetKeys[3][2] = {{"sGRADSPEC.asGPAData[0].lOffsetX", "sGRADSPEC.lOffsetX"},
                                         {"sGRADSPEC.asGPAData[0].lOffsetY", "sGRADSPEC.lOffsetY"},
                                         {"sGRADSPEC.asGPAData[0].lOffsetZ", "sGRADSPEC.lOffsetZ"}};
  // The indexed key is tried first, and a result of 0 leads to the shorter key. A true zero costs
  // one more search and stays 0 if the shorter key is absent. The five shim currents follow in
  // entries 3 to 7.
  for (int i = 0; i < 3; i++) {
    shim[i] = readKeyFloat(offsetKeys[i][0], t, n);
    if (shim[i] == 0.0f)
      shim[i] = readKeyFloat(offsetKeys[i][1], t, n);
  }
  for (int i = 0; i < 5; i++) {
    snprintf(key, sizeof(key), "sGRADSPEC.alShimCurrent[%d]", i);
    shim[3 + i] = readKeyFloat(key, t, n);
  }
}

namespace {

// Inflates a gzip member; false unless it is one complete deflate stream
// whose text fits the claimed (and capped) size.
bool inflateGzipMember(const std::vector<char> &gz, std::string *text) {
  const unsigned char *b = (const unsigned char *)gz.data();
  size_t len = gz.size();
  // 18 bytes are the smallest gzip member: a 10-byte header and an 8-byte trailer. The tests ask
  // for the gzip signature and the deflate method.
  if (len < 18 || b[0] != 0x1F || b[1] != 0x8B || b[2] != 8)
    return false;
  size_t pos = 10;
  unsigned flags = b[3];
  // Flag 8 announces a file name and flag 16 a comment, both NUL-terminated and stored in this
  // order; each is skipped with its terminator.
  if (flags & 8) {
    while (pos < len && b[pos])
      pos++;
    pos++;
  }
  if (flags & 16) {
    while (pos < len && b[pos])
      pos++;
    pos++;
  }
  // A text without a terminator leaves pos beyond len, which this test catches together with a
  // member that has no room for the trailer.
  if (pos + 8 > len)
    return false;
  // The last four bytes of a gzip member hold the size of its inflated text. It sets the size of
  // the output buffer, so it is capped before the allocation.
  uint32_t claimed = le32(b + len - 4);
  if (claimed == 0 || claimed > kMaxGEProtocolBytes)
    return false;
  std::vector<unsigned char> out(claimed);
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  // Negative window bits select a raw deflate stream, since the gzip header has already been
  // stepped over by hand.
  if (inflateInit2(&zs, -15) != Z_OK)
    return false;
  zs.next_in = const_cast<unsigned char *>(b + pos);
  zs.avail_in = (uInt)(len - 8 - pos);
  zs.next_out = out.data();
  zs.avail_out = claimed;
  // One call has to finish the stream. If the text is longer than the claimed size, the output
  // runs full, the result is not Z_STREAM_END and the block is refused.
  int rc = inflate(&zs, Z_FINISH);
  size_t produced = claimed - zs.avail_out;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END)
    return false;
  text->assign((const char *)out.data(), produced);
  return true;
}

} // namespace

int geProtocolBlock(const char *file, int offset, int length, int verbosity, int *sliceOrder,
                    int *viewOrder, int *mbAccel, int *nSlices, float *groupDelay, char *ioptGE) {
  *sliceOrder = -1;
  *viewOrder = 0;
  *mbAccel = 0;
  *nSlices = 0;
  *groupDelay = 0.0f;
  ioptGE[0] = 0;
  if (offset < 0 || length < 20)
    return 1;
  std::vector<char> gz;
  if (!readFileBlock(file, offset, length, &gz))
    return 1;
  std::string text;
  if (!inflateGzipMember(gz, &text))
    return 1;
  // Searched as NUL-terminated text of exactly the inflated bytes.
  const char *t = text.c_str();
  size_t n = text.size();
  if (n >= 2 && t[0] == '<' && t[1] == '?')
    printf("Warning: New XML-based GE Protocol Block is not yet supported: please report "
           "issue on dcmconv Github page\n");
  *sliceOrder = readKeyN1("SLICEORDER", t, n);
  *viewOrder = readKey("VIEWORDER", t, n);
  *mbAccel = readKey("MBACCEL", t, n);
  *nSlices = readKey("NOSLC", t, n);
  char delacq[kCsaAsciiStr + 1];
  readKeyStr("DELACQ", t, n, delacq);
  *groupDelay = readKeyFloat("DELACQNOAV", t, n);
  readKeyStr("IOPT", t, n, ioptGE);
  // The order of the two tests matters: "Minimum" sets the delay to 0, and "MPhVar" then replaces
  // whatever was set by -1.
  if (strstr(ioptGE, "MPh")) {
    if (strcmp(delacq, "Minimum") == 0)
      *groupDelay = 0.0f;
    if (strstr(ioptGE, "MPhVar"))
      *groupDelay = -1.0f;
  }
  if (verbosity > 1) {
    printf("GE Protocol Block %s bytes %d compressed, %d uncompressed @ %d\n", file, length, (int)n,
           offset);
    printf(" ViewOrder %d SliceOrder %d\n", *viewOrder, *sliceOrder);
    printf("%s\n", t);
  }
  return 0;
}

void rescueProtocolName(TDICOMdata *d, const char *filename) {
  if (d->manufacturer != kMANUFACTURER_SIEMENS || d->CSA.seriesHeaderOffset <= 0 ||
      d->CSA.seriesHeaderLength <= 0 || d->protocolName[0])
    return;
  TCsaAscii csa;
  // Cleared first because siemensCsaAscii returns early without filling its arrays when the block
  // cannot be read.
  memset(&csa, 0, sizeof(csa));
  float shim[8];
  char t[7][kCsaAsciiStr + 1];
  siemensCsaAscii(filename, &csa, d->CSA.seriesHeaderOffset, d->CSA.seriesHeaderLength, shim, t[0],
                  t[1], t[2], t[3], t[4], t[5], t[6]);
  // The seven texts are passed in the order of the parameters, which puts the protocol name at
  // index 5. It is cut to 65 characters, and an unreadable block gives an empty name.
  size_t n = strlen(t[5]);
  if (n > 65)
    n = 65;
  memcpy(d->protocolName, t[5], n);
  d->protocolName[n] = 0;
}
