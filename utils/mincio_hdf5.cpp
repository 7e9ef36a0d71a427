// The MINC 2 structure check: what libminc2 will read, walked first through
// the HDF5 library's own API, which reports damage as errors.
#include "mincio_hdf5.h"

#include <fcntl.h>
#include <hdf5.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "log.h"
#include "libload.h"

namespace {

// Bounds on what a MINC 2 file holds: far above any real file, far below
// what would make the walk itself slow or large.
const int kMaxDepth = 8;
const hsize_t kMaxLinks = 4096;
const hsize_t kMaxAttributes = 1024;
const size_t kMaxName = 256;
const int kMaxImageRank = 5; // what volume_io holds
const int64_t kMaxSmallData = int64_t(64) << 20;
const int64_t kMaxChunks = int64_t(1) << 20;

// An HDF5 identifier closed when it goes out of scope.
class Id {
public:
  Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Id() {
    if (id_ >= 0)
      close_(id_);
  }
  Id(const Id &) = delete;
  Id &operator=(const Id &) = delete;
  bool ok() const { return id_ >= 0; }
  hid_t get() const { return id_; }

private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

// HDF5's own printing of its error stack is off while we look.
class QuietHdf5 {
public:
  QuietHdf5() {
    H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  ~QuietHdf5() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }

private:
  H5E_auto2_t func_ = nullptr;
  void *data_ = nullptr;
};

// An attribute's values: numbers for integer and floating-point types,
// the text for strings.
struct Value {
  bool text = false;
  std::vector<double> numbers;
  std::string string;
};

using Attributes = std::map<std::string, Value>;

// What the walk keeps of a dataset.
struct Dataset {
  H5T_class_t typeClass = H5T_NO_CLASS;
  size_t typeSize = 0;
  std::vector<hsize_t> dims;
  Attributes attributes;
};

std::vector<std::string> splitNames(const std::string &list) {
  std::vector<std::string> names;
  std::stringstream in(list);
  for (std::string n; std::getline(in, n, ',');)
    names.push_back(n);
  return names;
}

class Walk {
public:
  Walk(hid_t file, int64_t fileSize, int64_t room, hid_t nativeDouble)
      : file_(file), fileSize_(fileSize), room_(room), nativeDouble_(nativeDouble) {}

  std::string check(std::vector<std::string> *imageDims) {
    H5O_info_t info;
    if (H5Oget_info_by_name2(file_, "/minc-2.0", &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0 ||
        info.type != H5O_TYPE_GROUP)
      return "no /minc-2.0 group";
    seen_.insert(info.addr);
    Id group(H5Gopen2(file_, "/minc-2.0", H5P_DEFAULT), H5Gclose);
    if (!group.ok())
      return "the /minc-2.0 group does not open";
    if (!walkGroup(group.get(), "/minc-2.0", 0))
      return why_;
    if (!checkDimensions() || !checkImage(imageDims))
      return why_;
    return "";
  }

private:
  bool fail(const std::string &why) {
    if (why_.empty())
      why_ = why;
    return false;
  }

  // Every attribute of an object, read whole.
  bool readAttributes(hid_t obj, const std::string &path, Attributes *out) {
    H5O_info_t info;
    if (H5Oget_info2(obj, &info, H5O_INFO_NUM_ATTRS) < 0)
      return fail("the attributes of " + path + " do not read");
    if (info.num_attrs > kMaxAttributes)
      return fail(path + " has too many attributes");
    for (hsize_t i = 0; i < info.num_attrs; i++) {
      Id a(H5Aopen_by_idx(obj, ".", H5_INDEX_NAME, H5_ITER_INC, i, H5P_DEFAULT, H5P_DEFAULT),
           H5Aclose);
      char name[kMaxName] = {0};
      const ssize_t len = a.ok() ? H5Aget_name(a.get(), sizeof name, name) : -1;
      if (len <= 0 || static_cast<size_t>(len) >= sizeof name)
        return fail("attribute " + std::to_string(i) + " of " + path + " does not open");
      Value v;
      if (!readAttribute(a.get(), path + ":" + name, &v))
        return false;
      (*out)[name] = v;
    }
    return true;
  }

  bool readAttribute(hid_t a, const std::string &what, Value *v) {
    Id type(H5Aget_type(a), H5Tclose), space(H5Aget_space(a), H5Sclose);
    if (!type.ok() || !space.ok())
      return fail("attribute " + what + " does not open");
    const H5T_class_t cls = H5Tget_class(type.get());
    const size_t size = H5Tget_size(type.get());
    const H5S_class_t shape = H5Sget_simple_extent_type(space.get());
    const hssize_t points = H5Sget_simple_extent_npoints(space.get());
    if (shape == H5S_NULL)
      return true;
    if ((shape != H5S_SCALAR && shape != H5S_SIMPLE) || points < 0 || size == 0)
      return fail("attribute " + what + " has a damaged shape");
    if (cls != H5T_INTEGER && cls != H5T_FLOAT && cls != H5T_STRING)
      return fail("attribute " + what + " has a type MINC attributes do not have");
    // Attribute values lie in the file unpacked.
    if (points > 0 && int64_t(size) > fileSize_ / points)
      return fail("attribute " + what + " is larger than the file");
    if (cls == H5T_STRING) {
      v->text = true;
      const htri_t variable = H5Tis_variable_str(type.get());
      if (variable < 0)
        return fail("attribute " + what + " has a damaged type");
      if (variable)
        return readVariableStrings(a, type.get(), space.get(), what, v);
      std::vector<char> buf(size * static_cast<size_t>(points) + 1, 0);
      if (H5Aread(a, type.get(), buf.data()) < 0)
        return fail("attribute " + what + " does not read");
      v->string.assign(buf.data(), strnlen(buf.data(), buf.size()));
      return true;
    }
    v->numbers.resize(static_cast<size_t>(points));
    if (points > 0 && H5Aread(a, nativeDouble_, v->numbers.data()) < 0)
      return fail("attribute " + what + " does not read");
    return true;
  }

  bool readVariableStrings(hid_t a, hid_t type, hid_t space, const std::string &what, Value *v) {
    const hssize_t points = H5Sget_simple_extent_npoints(space);
    std::vector<char *> texts(static_cast<size_t>(points), nullptr);
    if (points > 0 && H5Aread(a, type, texts.data()) < 0)
      return fail("attribute " + what + " does not read");
    if (points > 0 && texts[0])
      v->string = texts[0];
    H5Dvlen_reclaim(type, space, H5P_DEFAULT, texts.data());
    return true;
  }

  bool walkGroup(hid_t g, const std::string &path, int depth) {
    if (depth > kMaxDepth)
      return fail(path + " lies too deep");
    Attributes ignored;
    if (!readAttributes(g, path, &ignored))
      return false;
    H5G_info_t info;
    if (H5Gget_info(g, &info) < 0)
      return fail("the members of " + path + " do not read");
    if (info.nlinks > kMaxLinks)
      return fail(path + " has too many members");
    for (hsize_t i = 0; i < info.nlinks; i++) {
      char name[kMaxName] = {0};
      const ssize_t len =
          H5Lget_name_by_idx(g, ".", H5_INDEX_NAME, H5_ITER_INC, i, name, sizeof name, H5P_DEFAULT);
      if (len <= 0 || static_cast<size_t>(len) >= sizeof name)
        return fail("member " + std::to_string(i) + " of " + path + " has a damaged name");
      if (!walkMember(g, path + "/" + name, name, depth))
        return false;
    }
    return true;
  }

  bool walkMember(hid_t g, const std::string &path, const char *name, int depth) {
    // Links to other files or by name could lead anywhere.
    H5L_info_t link;
    if (H5Lget_info(g, name, &link, H5P_DEFAULT) < 0 || link.type != H5L_TYPE_HARD)
      return fail(path + " is not an object of the file");
    H5O_info_t info;
    if (H5Oget_info_by_name2(g, name, &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0)
      return fail(path + " does not open");
    if (!seen_.insert(info.addr).second)
      return fail(path + " is reached twice");
    if (info.type == H5O_TYPE_GROUP) {
      Id sub(H5Gopen2(g, name, H5P_DEFAULT), H5Gclose);
      return sub.ok() ? walkGroup(sub.get(), path, depth + 1) : fail(path + " does not open");
    }
    if (info.type == H5O_TYPE_DATASET)
      return walkDataset(g, path, name);
    return fail(path + " is neither a group nor a dataset");
  }

  bool walkDataset(hid_t g, const std::string &path, const char *name) {
    Id d(H5Dopen2(g, name, H5P_DEFAULT), H5Dclose);
    if (!d.ok())
      return fail(path + " does not open");
    Id type(H5Dget_type(d.get()), H5Tclose), space(H5Dget_space(d.get()), H5Sclose);
    if (!type.ok() || !space.ok())
      return fail(path + " has a damaged type or shape");
    Dataset ds;
    ds.typeClass = H5Tget_class(type.get());
    ds.typeSize = H5Tget_size(type.get());
    if ((ds.typeClass != H5T_INTEGER && ds.typeClass != H5T_FLOAT) || ds.typeSize == 0 ||
        ds.typeSize > 8)
      return fail(path + " holds values of a type the MINC reader does not take");
    const H5S_class_t shape = H5Sget_simple_extent_type(space.get());
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if ((shape != H5S_SCALAR && shape != H5S_SIMPLE) || rank < 0 || rank > H5S_MAX_RANK)
      return fail(path + " has a damaged shape");
    ds.dims.resize(static_cast<size_t>(rank));
    if (rank > 0 && H5Sget_simple_extent_dims(space.get(), ds.dims.data(), nullptr) != rank)
      return fail(path + " has a damaged shape");
    int64_t bytes = static_cast<int64_t>(ds.typeSize);
    for (hsize_t n : ds.dims)
      if (n == 0 || n > uint64_t(INT32_MAX) || __builtin_mul_overflow(bytes, int64_t(n), &bytes))
        return fail(path + " has a damaged shape");
    if (bytes > room_)
      return fail(path + " is larger than the file can hold");
    if (!readAttributes(d.get(), path, &ds.attributes) || !checkStorage(d.get(), path, ds, bytes))
      return false;
    // Voxels (of the image and of any lower resolution of it) are read by
    // the library; every other dataset (the per-slice ranges, irregular
    // coordinates) is small and read here, in its own type: the bound is
    // then on the buffer too (as doubles, 64 MB of deflated bytes would ask
    // for 512).
    if (std::strcmp(name, "image") != 0) {
      if (bytes > kMaxSmallData)
        return fail(path + " is too large");
      std::vector<unsigned char> values(static_cast<size_t>(bytes));
      if (H5Dread(d.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0)
        return fail(path + " does not read");
    }
    datasets_[path] = ds;
    return true;
  }

  // HDF5 copies a whole chunk out of what it read for a chunk that went
  // through no filter (none in the pipeline, or every one of them skipped
  // for that chunk, as its filter mask says), and a whole compact dataset
  // out of its header message: the stored sizes must hold them. Any filter
  // may leave a chunk smaller than its values (deflate, but also scale-offset
  // and n-bit, which keep only the bits the values use). Chunks must lie
  // inside the file.
  bool checkStorage(hid_t d, const std::string &path, const Dataset &ds, int64_t bytes) {
    Id dcpl(H5Dget_create_plist(d), H5Pclose);
    if (!dcpl.ok())
      return fail(path + " has a damaged layout");
    const H5D_layout_t layout = H5Pget_layout(dcpl.get());
    if (layout == H5D_COMPACT)
      return H5Dget_storage_size(d) >= static_cast<hsize_t>(bytes)
                 ? true
                 : fail(path + " holds fewer bytes than its values take");
    if (layout != H5D_CHUNKED)
      return true;
    const int rank = static_cast<int>(ds.dims.size());
    std::vector<hsize_t> chunk(ds.dims.size() + 1, 0);
    if (rank == 0 || H5Pget_chunk(dcpl.get(), rank, chunk.data()) != rank)
      return fail(path + " has a damaged chunk shape");
    int64_t chunkBytes = static_cast<int64_t>(ds.typeSize), chunks = 1;
    for (int k = 0; k < rank; k++) {
      if (chunk[k] == 0 || __builtin_mul_overflow(chunkBytes, int64_t(chunk[k]), &chunkBytes) ||
          chunkBytes > room_)
        return fail(path + " has a damaged chunk shape");
      chunks *= static_cast<int64_t>((ds.dims[k] + chunk[k] - 1) / chunk[k]);
      if (chunks > kMaxChunks)
        return fail(path + " has too many chunks");
    }
    const int filters = H5Pget_nfilters(dcpl.get());
    if (filters < 0 || filters > 32)
      return fail(path + " has a damaged filter pipeline");
    // Bit i of a chunk's mask set: filter i was skipped for it.
    const uint64_t pipeline = (uint64_t(1) << filters) - 1;
    std::vector<hsize_t> at(ds.dims.size(), 0);
    for (int64_t n = 0; n < chunks; n++) {
      int64_t rest = n;
      for (int k = rank - 1; k >= 0; k--) {
        const int64_t across = static_cast<int64_t>((ds.dims[k] + chunk[k] - 1) / chunk[k]);
        at[k] = static_cast<hsize_t>(rest % across) * chunk[k];
        rest /= across;
      }
      unsigned mask = 0;
      haddr_t addr = HADDR_UNDEF;
      hsize_t size = 0;
      if (H5Dget_chunk_info_by_coord(d, at.data(), &mask, &addr, &size) < 0)
        return fail("the chunks of " + path + " do not read");
      if (addr == HADDR_UNDEF)
        continue; // never written: HDF5 gives the fill value
      if (addr > static_cast<haddr_t>(fileSize_) || size > static_cast<hsize_t>(fileSize_) - addr)
        return fail("a chunk of " + path + " lies beyond the end of the file");
      if ((pipeline & ~uint64_t(mask)) == 0 && size < static_cast<hsize_t>(chunkBytes))
        return fail("a chunk of " + path + " holds fewer bytes than its values take");
    }
    return true;
  }

  // One number from an attribute, when it is there.
  bool number(const Dataset &ds, const char *name, const std::string &path, size_t count,
              const std::vector<double> **out) {
    auto it = ds.attributes.find(name);
    *out = nullptr;
    if (it == ds.attributes.end())
      return true;
    const Value &v = it->second;
    if (v.text || v.numbers.size() != count)
      return fail("attribute " + path + ":" + name + " should hold " + std::to_string(count) +
                  (count == 1 ? " number" : " numbers"));
    for (double x : v.numbers)
      if (!std::isfinite(x))
        return fail("attribute " + path + ":" + name + " is not finite");
    *out = &v.numbers;
    return true;
  }

  // Dimension lengths, steps, starts and direction cosines.
  bool checkDimensions() {
    bool any = false;
    for (const auto &entry : datasets_) {
      const std::string &path = entry.first;
      if (path.compare(0, kDimensions.size(), kDimensions) != 0)
        continue;
      const std::string dim = path.substr(kDimensions.size());
      if (dim.find('/') != std::string::npos)
        continue;
      any = true;
      const std::vector<double> *length, *ignored;
      if (!number(entry.second, "length", path, 1, &length) ||
          !number(entry.second, "step", path, 1, &ignored) ||
          !number(entry.second, "start", path, 1, &ignored) ||
          !number(entry.second, "direction_cosines", path, 3, &ignored))
        return false;
      if (length && ((*length)[0] < 1 || (*length)[0] > INT32_MAX ||
                     (*length)[0] != std::floor((*length)[0])))
        return fail("dimension " + dim + " has length " + std::to_string((*length)[0]));
      if (length)
        lengths_[dim] = static_cast<hsize_t>((*length)[0]);
    }
    if (!any)
      return fail("no dimensions under " + kDimensions);
    // Every dataset that names its dimensions (the image, the per-slice
    // ranges, irregular coordinates) has their number and lengths.
    for (const auto &entry : datasets_)
      if (!checkOrder(entry.first, entry.second, entry.first == kImage))
        return false;
    return true;
  }

  bool checkOrder(const std::string &path, const Dataset &ds, bool required) {
    auto it = ds.attributes.find("dimorder");
    if (it == ds.attributes.end())
      return required ? fail(path + " has no dimension order") : true;
    // One value for the whole image (MINC tools keep the order it had).
    if (!required && ds.dims.empty())
      return true;
    if (!it->second.text)
      return fail("attribute " + path + ":dimorder is not text");
    const std::vector<std::string> names = splitNames(it->second.string);
    if (names.size() != ds.dims.size())
      return fail(path + " has " + std::to_string(ds.dims.size()) + " dimensions but names " +
                  std::to_string(names.size()));
    for (size_t k = 0; k < names.size(); k++) {
      auto len = lengths_.find(names[k]);
      if (len == lengths_.end())
        return fail(path + " names dimension '" + names[k] + "', which has no length");
      if (len->second != ds.dims[k])
        return fail(path + " is " + std::to_string(ds.dims[k]) + " long in " + names[k] +
                    ", whose length is " + std::to_string(len->second));
    }
    return true;
  }

  bool checkImage(std::vector<std::string> *imageDims) {
    auto it = datasets_.find(kImage);
    if (it == datasets_.end())
      return fail("no image dataset " + kImage);
    const Dataset &image = it->second;
    const std::vector<std::string> names = splitNames(image.attributes.at("dimorder").string);
    if (names.empty() || static_cast<int>(names.size()) > kMaxImageRank)
      return fail("the image has " + std::to_string(names.size()) + " dimensions");
    if (std::set<std::string>(names.begin(), names.end()).size() != names.size())
      return fail("the image names a dimension twice");
    const bool integer = image.typeClass == H5T_INTEGER &&
                         (image.typeSize == 1 || image.typeSize == 2 || image.typeSize == 4);
    const bool real = image.typeClass == H5T_FLOAT && (image.typeSize == 4 || image.typeSize == 8);
    if (!integer && !real)
      return fail("the image voxels are of a type the MINC reader does not take");
    const std::vector<double> *ignored;
    if (!number(image, "valid_range", kImage, 2, &ignored) ||
        !number(image, "valid_max", kImage, 1, &ignored) ||
        !number(image, "valid_min", kImage, 1, &ignored))
      return false;
    // The per-slice ranges vary over dimensions of the image only.
    for (const char *range : {"image-min", "image-max"}) {
      auto r = datasets_.find(kImageGroup + range);
      if (r == datasets_.end() || r->second.dims.empty())
        continue;
      auto order = r->second.attributes.find("dimorder");
      const std::vector<std::string> over = order == r->second.attributes.end()
                                                ? std::vector<std::string>()
                                                : splitNames(order->second.string);
      if (over.size() != r->second.dims.size())
        return fail(std::string(range) + " names " + std::to_string(over.size()) +
                    " dimensions but has " + std::to_string(r->second.dims.size()));
      for (const std::string &n : over)
        if (std::find(names.begin(), names.end(), n) == names.end())
          return fail(std::string(range) + " varies over " + n + ", which the image has not");
    }
    *imageDims = names;
    return true;
  }

  const std::string kDimensions = "/minc-2.0/dimensions/";
  const std::string kImageGroup = "/minc-2.0/image/0/";
  const std::string kImage = "/minc-2.0/image/0/image";

  hid_t file_;
  int64_t fileSize_, room_;
  hid_t nativeDouble_;
  std::string why_;
  std::set<haddr_t> seen_;
  std::map<std::string, Dataset> datasets_;
  std::map<std::string, hsize_t> lengths_;
};

// The walk of one file, open to close: "" or what is wrong.
std::string walkFile(const char *path, int64_t room, std::vector<std::string> *imageDims) {
  struct stat st;
  if (stat(path, &st) != 0)
    return "cannot be opened";
  KQlibUse hdf5(KQLIB_HDF5);
  if (hdf5.status() != ERROR_OK)
    return "the HDF5 library cannot be loaded";
  if (H5open() < 0)
    return "the HDF5 library cannot be set up";
  QuietHdf5 quiet;
  // Every object of the file is closed with it, as libminc2 will close it.
  Id fapl(H5Pcreate(KQLIB_DATA(KQLIB_HDF5, H5P_CLS_FILE_ACCESS_ID_g)), H5Pclose);
  if (!fapl.ok() || H5Pset_fclose_degree(fapl.get(), H5F_CLOSE_STRONG) < 0)
    return "the HDF5 library cannot be set up";
  Id file(H5Fopen(path, H5F_ACC_RDONLY, fapl.get()), H5Fclose);
  if (!file.ok())
    return "HDF5 cannot open it";
  return Walk(file.get(), static_cast<int64_t>(st.st_size), room,
              KQLIB_DATA(KQLIB_HDF5, H5T_NATIVE_DOUBLE_g))
      .check(imageDims);
}

// --- The walk in a process of its own --------------------------------------------
//
// libhdf5 1.10 itself fails on some damaged files past any check of ours:
// one flipped bit in an attribute message makes it read wild, free twice or
// ask for terabytes inside H5Aopen_by_idx, H5Oget_info_by_name2 or the
// closing of the file. The walk therefore runs in a process of its own,
// which sends its verdict through a pipe; the file goes to libminc2 only
// when that process ended normally with a verdict, and one that crashed or
// failed refuses the file.
//
// That process is the program itself started again (/proc/self/exe) with
// the arguments below, caught by a constructor of this file before the
// program's own start: a plain fork would run HDF5 in a copy of a process
// whose other threads may hold locks (the allocators of the sanitizer
// builds are not fork-safe, and POSIX allows a multi-threaded process's
// child only async-signal-safe calls), and its cost grows with the memory
// the program holds (some 40 us per MiB to copy and tear down).

const char kCheckArgument[] = "--kortiq-minc2-structure-check";
// The descriptor the verdict is written to (standard output and error go
// to /dev/null: what HDF5 or a sanitizer prints about HDF5's fault).
const int kVerdictFd = 3;

// The verdict as length-prefixed texts: the reason ("" when the file may
// go on), then the image's dimension names.
void putText(std::string *out, const std::string &text) {
  const uint32_t n = static_cast<uint32_t>(text.size());
  out->append(reinterpret_cast<const char *>(&n), sizeof n);
  out->append(text);
}

bool getText(const std::string &in, size_t *at, std::string *text) {
  uint32_t n;
  if (in.size() - *at < sizeof n)
    return false;
  std::memcpy(&n, in.data() + *at, sizeof n);
  *at += sizeof n;
  if (n > in.size() - *at)
    return false;
  text->assign(in, *at, n);
  *at += n;
  return true;
}

bool writeAll(int fd, const std::string &bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string readAll(int fd) {
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return bytes;
    bytes.append(buf, static_cast<size_t>(n));
  }
}

// The check's process is capped: its address space at what it maps at the
// start plus kCheckRoom (far more than the walk needs, its datasets being
// at most kMaxSmallData; far less than what HDF5 asks for on some damaged
// files, so such an allocation fails at once, in every build: a
// sanitizer's shadow memory is mapped already and counted in), and no core
// file (it is expected to crash on some damaged files, and its core would
// land in the user's folder).
const rlim_t kCheckRoom = rlim_t(1) << 30;

void capResources() {
  const struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  char text[64] = {0};
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0)
    close(fd);
  const unsigned long long pages = n > 0 ? std::strtoull(text, nullptr, 10) : 0;
  struct rlimit as;
  if (pages == 0 || getrlimit(RLIMIT_AS, &as) != 0)
    return;
  const rlim_t want =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + kCheckRoom;
  if (as.rlim_cur == RLIM_INFINITY || want < as.rlim_cur) {
    as.rlim_cur = want;
    setrlimit(RLIMIT_AS, &as);
  }
}

// The program started for a check: argv is {name, kCheckArgument, file,
// room}. Walks the file, writes the verdict and ends without running
// anything of the program (glibc passes the arguments to constructors; the
// priority puts this before the program's own static initialisers).
__attribute__((constructor(101))) void checkIfAsked(int argc, char **argv, char **) {
  if (argc != 4 || !argv || std::strcmp(argv[1], kCheckArgument) != 0)
    return;
  capResources();
  std::vector<std::string> dims;
  const std::string why = walkFile(argv[2], std::strtoll(argv[3], nullptr, 10), &dims);
  std::string verdict;
  putText(&verdict, why);
  for (const std::string &d : dims)
    putText(&verdict, d);
  _exit(writeAll(kVerdictFd, verdict) ? 0 : 1);
}

// The program's environment for the check's process, where a sanitizer
// build behaves as a plain one: its allocator returns null (as the
// system's does) for the sizes HDF5 takes from a damaged file, so HDF5
// reports them as errors, and a crash ends the process by its signal.
std::vector<std::string> checkEnvironment() {
  std::vector<std::string> env;
  std::string asan = "ASAN_OPTIONS=";
  for (char **e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
      asan = std::string(*e) + ":";
    else
      env.push_back(*e);
  }
  env.push_back(asan + "allocator_may_return_null=1:handle_segv=0");
  return env;
}

// The check's process started: its verdict on *fd. 0 or an errno value.
int startCheck(const char *path, int64_t room, pid_t *pid, int *fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return errno;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&fa);
  if (rc != 0) {
    close(fds[0]);
    close(fds[1]);
    return rc;
  }
  if ((rc = posix_spawnattr_init(&attr)) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    close(fds[1]);
    return rc;
  }
  // Default signal actions and none blocked: the program's own handlers
  // and ignored signals stay the program's.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_adddup2(&fa, fds[1], kVerdictFd);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const std::string roomText = std::to_string(room);
  char name[] = "kortiq-minc2-check";
  char *argv[] = {name, const_cast<char *>(kCheckArgument), const_cast<char *>(path),
                  const_cast<char *>(roomText.c_str()), nullptr};
  std::vector<std::string> env = checkEnvironment();
  std::vector<char *> envp;
  for (std::string &e : env)
    envp.push_back(&e[0]);
  envp.push_back(nullptr);
  rc = posix_spawn(pid, "/proc/self/exe", &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return rc;
  }
  *fd = fds[0];
  return 0;
}

// The check's verdict, or why there is none.
std::string verdictOf(pid_t pid, int fd, std::vector<std::string> *imageDims) {
  const std::string bytes = readAll(fd);
  close(fd);
  int status = 0;
  pid_t ended;
  do
    ended = waitpid(pid, &status, 0);
  while (ended < 0 && errno == EINTR);
  // ECHILD: the program lets children go unwaited for (SIGCHLD ignored);
  // the verdict is then all there is.
  if (ended == pid && WIFSIGNALED(status))
    return "HDF5 crashed reading it (signal " + std::to_string(WTERMSIG(status)) + ")";
  if (ended == pid && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
    return "HDF5 failed reading it (status " + std::to_string(WEXITSTATUS(status)) + ")";
  size_t at = 0;
  std::string why;
  if (!getText(bytes, &at, &why))
    return "HDF5 failed reading it (no verdict)";
  std::vector<std::string> dims;
  for (std::string d; at < bytes.size(); dims.push_back(d))
    if (!getText(bytes, &at, &d))
      return "HDF5 failed reading it (no verdict)";
  if (why.empty())
    *imageDims = dims;
  return why;
}

} // namespace

std::string minc2Check(const char *path, int64_t room, std::vector<std::string> *imageDims) {
  struct stat st;
  if (stat(path, &st) != 0) {
    errno = 0;
    return "cannot be opened";
  }
  pid_t pid = -1;
  int fd = -1;
  const int rc = startCheck(path, room, &pid, &fd);
  if (rc != 0) {
    errno = 0;
    return std::string("the structure check cannot start: ") + std::strerror(rc);
  }
  const std::string why = verdictOf(pid, fd, imageDims);
  errno = 0;
  return why;
}
