#include "libload.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

#include "libload_sonames.h"
#include "log.h"

namespace {

struct Library {
  const char *soname;
  const char *usedFor;
};

const Library kLibraries[KQLIB_COUNT] = {
    {KQLIB_SONAME_MINC, "MINC files"},   {KQLIB_SONAME_NETCDF, "MINC files"},
    {KQLIB_SONAME_HDF5, "MINC files"},   {KQLIB_SONAME_TEEM, "NRRD files"},
    {KQLIB_SONAME_GIFTI, "GIFTI files"}, {KQLIB_SONAME_XML2, "GIFTI files and help texts"},
    {KQLIB_SONAME_TIFF, "TIFF images"},  {KQLIB_SONAME_JPEG, "JPEG images"},
    {KQLIB_SONAME_GOMP, "parallel loops"},
};

#ifdef KQ_LOAD_ON_DEMAND
std::atomic<void *> handles[KQLIB_COUNT];
std::mutex loading;

// The library's handle, or null with the loader's reason in *why. A failed
// load is tried again on the next call.
void *handleOf(KQlib lib, std::string *why) {
  void *h = handles[lib].load(std::memory_order_acquire);
  if (h)
    return h;
  std::lock_guard<std::mutex> hold(loading);
  h = handles[lib].load(std::memory_order_relaxed);
  if (h)
    return h;
  // Searched as a needed library would be (LD_LIBRARY_PATH, the program's
  // run path, the system's); global, as linking it would have made it.
  h = dlopen(kLibraries[lib].soname, RTLD_LAZY | RTLD_GLOBAL);
  if (!h) {
    const char *e = dlerror();
    *why = e ? e : "unknown reason";
    return nullptr;
  }
  handles[lib].store(h, std::memory_order_release);
  return h;
}
#endif

// The address of a symbol of the library; ends the process when the library
// or the symbol is missing. Data is looked up in the whole process: a program
// that refers to a library variable itself holds the copy the library uses,
// not the library's own.
void *symbolOf(KQlib lib, const char *name, bool data = false) {
#ifdef KQ_LOAD_ON_DEMAND
  std::string why;
  void *h = handleOf(lib, &why);
  if (!h)
    ErrorExit(ERROR_NOT_SUPPORTED, "cannot load %s needed for %s: %s", kLibraries[lib].soname,
              kLibraries[lib].usedFor, why.c_str());
#else
  void *h = RTLD_DEFAULT; // linked with the program
#endif
  dlerror();
  void *p = dlsym(data ? RTLD_DEFAULT : h, name);
  if (!p) {
    const char *e = dlerror();
    ErrorExit(ERROR_NOT_SUPPORTED, "%s has no %s: %s", kLibraries[lib].soname, name,
              e ? e : "null address");
  }
  return p;
}

} // namespace

int KQlibLoad(KQlib lib) {
#ifdef KQ_LOAD_ON_DEMAND
  std::string why;
  if (!handleOf(lib, &why))
    return ErrorReport(ERROR_NOT_SUPPORTED, "cannot load %s needed for %s: %s",
                       kLibraries[lib].soname, kLibraries[lib].usedFor, why.c_str());
#else
  (void)lib;
#endif
  return ERROR_OK;
}

void *KQlibData(KQlib lib, const char *name) { return symbolOf(lib, name, true); }

namespace {
// Built on first use, so an entry point reached from a static initialiser
// finds its lock made; never destroyed, so one reached at exit does too.
std::recursive_mutex &lockOf(KQlock lock) {
  static std::recursive_mutex *const locks = new std::recursive_mutex[KQLOCK_COUNT];
  return locks[lock];
}
} // namespace

void KQlibLock(KQlock lock) { lockOf(lock).lock(); }

void KQlibUnlock(KQlock lock) { lockOf(lock).unlock(); }

#ifdef KQ_LOAD_ON_DEMAND

// One record per stub: which library, which name, and the slot its jump goes
// through.
struct KQlibSymbol {
  int lib;
  const char *name;
  void (**slot)();
};

// Called by the stubs' shared entry on a function's first call: stores the
// real address in the slot, so later calls jump there directly, and returns
// it.
extern "C" void *kqlibResolve(const KQlibSymbol *s) {
  void *f = symbolOf(static_cast<KQlib>(s->lib), s->name);
  __atomic_store_n(s->slot, reinterpret_cast<void (*)()>(f), __ATOMIC_RELEASE);
  return f;
}

// The shared entry (x86-64 System V): the thunk has put the symbol's record
// in r11. The argument registers (with al, the vector-register count of a
// variadic call) are saved around the resolution and the call continues in
// the real function as if it had been called directly.
asm(R"(
  .pushsection .text
  .type kqlibEnter, @function
kqlibEnter:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  andq $-16, %rsp
  subq $192, %rsp
  movq %rdi, 0(%rsp)
  movq %rsi, 8(%rsp)
  movq %rdx, 16(%rsp)
  movq %rcx, 24(%rsp)
  movq %r8, 32(%rsp)
  movq %r9, 40(%rsp)
  movq %rax, 48(%rsp)
  movaps %xmm0, 64(%rsp)
  movaps %xmm1, 80(%rsp)
  movaps %xmm2, 96(%rsp)
  movaps %xmm3, 112(%rsp)
  movaps %xmm4, 128(%rsp)
  movaps %xmm5, 144(%rsp)
  movaps %xmm6, 160(%rsp)
  movaps %xmm7, 176(%rsp)
  movq %r11, %rdi
  call kqlibResolve@PLT
  movq %rax, %r11
  movq 0(%rsp), %rdi
  movq 8(%rsp), %rsi
  movq 16(%rsp), %rdx
  movq 24(%rsp), %rcx
  movq 32(%rsp), %r8
  movq 40(%rsp), %r9
  movq 48(%rsp), %rax
  movaps 64(%rsp), %xmm0
  movaps 80(%rsp), %xmm1
  movaps 96(%rsp), %xmm2
  movaps 112(%rsp), %xmm3
  movaps 128(%rsp), %xmm4
  movaps 144(%rsp), %xmm5
  movaps 160(%rsp), %xmm6
  movaps 176(%rsp), %xmm7
  movq %rbp, %rsp
  popq %rbp
  .cfi_def_cfa %rsp, 8
  jmp *%r11
  .cfi_endproc
  .size kqlibEnter, .-kqlibEnter
  .popsection
)");

// A stub: the function `name` jumps through its slot, which first holds its
// thunk (record into r11, on to the shared entry) and then the real address.
#define KQLIB_STUB(lib, name)                                                                      \
  extern "C" void kqlibThunk_##name();                                                             \
  extern "C" {                                                                                     \
  __attribute__((used)) void (*kqlibSlot_##name)() = kqlibThunk_##name;                            \
  __attribute__((used)) KQlibSymbol kqlibSymbol_##name = {lib, #name, &kqlibSlot_##name};          \
  }                                                                                                \
  asm(".pushsection .text\n"                                                                       \
      ".globl " #name "\n"                                                                         \
      ".type " #name ", @function\n" #name ":\n"                                                   \
      ".cfi_startproc\n"                                                                           \
      "  jmp *kqlibSlot_" #name "(%rip)\n"                                                         \
      ".cfi_endproc\n"                                                                             \
      ".size " #name ", .-" #name "\n"                                                             \
      ".globl kqlibThunk_" #name "\n"                                                              \
      ".hidden kqlibThunk_" #name "\n"                                                             \
      ".type kqlibThunk_" #name ", @function\n"                                                    \
      "kqlibThunk_" #name ":\n"                                                                    \
      ".cfi_startproc\n"                                                                           \
      "  leaq kqlibSymbol_" #name "(%rip), %r11\n"                                                 \
      "  jmp kqlibEnter\n"                                                                         \
      ".cfi_endproc\n"                                                                             \
      ".size kqlibThunk_" #name ", .-kqlibThunk_" #name "\n"                                       \
      ".popsection\n");

#define KQLIB_FN(name) KQLIB_STUB(KQLIB_MINC, name)
#include "libload_minc.def"
#undef KQLIB_FN
#define KQLIB_FN(name) KQLIB_STUB(KQLIB_NETCDF, name)
#include "libload_netcdf.def"
#undef KQLIB_FN
#define KQLIB_FN(name) KQLIB_STUB(KQLIB_HDF5, name)
#include "libload_hdf5.def"
#undef KQLIB_FN
#define KQLIB_FN(name) KQLIB_STUB(KQLIB_TEEM, name)
#include "libload_teem.def"
#undef KQLIB_FN
#define KQLIB_FN(name) KQLIB_STUB(KQLIB_GIFTI, name)
#include "libload_gifti.def"
#undef KQLIB_FN
#define KQLIB_FN(name) KQLIB_STUB(KQLIB_XML2, name)
#include "libload_xml2.def"
#undef KQLIB_FN
#define KQLIB_FN(name) KQLIB_STUB(KQLIB_TIFF, name)
#include "libload_tiff.def"
#undef KQLIB_FN
#define KQLIB_FN(name) KQLIB_STUB(KQLIB_JPEG, name)
#include "libload_jpeg.def"
#undef KQLIB_FN
#ifdef KQ_LOAD_GOMP
#define KQLIB_FN(name) KQLIB_STUB(KQLIB_GOMP, name)
#include "libload_gomp.def"
#undef KQLIB_FN
#endif

#endif
