#include "libload.h"

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "libload_sonames.h"
#include "log.h"

namespace {

struct Library {
  KQlib id;
  const char *soname; // null for one linked with the programs
  const char *usedFor;
  KQlock lock;
  bool loaded; // loaded on demand in this build
};

#define KQLIB_RECORD(name, linkName, usedFor, lock)                                                \
  {KQLIB_##name, KQLIB_SONAME_##name, usedFor, lock, KQLIB_LOADED_##name != 0},
constexpr Library kLibraries[] = {KQLIB_LIBRARIES(KQLIB_RECORD)};
#undef KQLIB_RECORD

constexpr bool recordsSound() {
  for (int i = 0; i < KQLIB_COUNT; i++) {
    const Library &l = kLibraries[i];
    if (l.id != i || (l.loaded && !l.soname) || l.lock < KQLOCK_NONE || l.lock >= KQLOCK_COUNT)
      return false;
  }
  return true;
}
static_assert(sizeof kLibraries / sizeof kLibraries[0] == KQLIB_COUNT,
              "one record per library of KQLIB_LIBRARIES");
static_assert(recordsSound(), "records in the order of KQlib, a soname for each loaded library");
static_assert(KQLOCK_COUNT <= 8 * sizeof(unsigned), "KQlibUse keeps its locks in one word");

std::atomic<void *> handles[KQLIB_COUNT];
std::mutex loading;

// The library's handle, or null with the loader's reason in *why. A library
// linked with the programs is the process itself. A failed load is tried
// again on the next call.
void *handleOf(KQlib lib, std::string *why) {
  if (!kLibraries[lib].loaded)
    return RTLD_DEFAULT;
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

// The address of a symbol of the library; ends the process when the library
// or the symbol is missing. Data is looked up in the whole process: a program
// that refers to a library variable itself holds the copy the library uses,
// not the library's own.
void *symbolOf(KQlib lib, const char *name, bool data = false) {
  std::string why;
  void *h = handleOf(lib, &why);
  if (!h)
    ErrorExit(ERROR_NOT_SUPPORTED, "cannot load %s needed for %s: %s", kLibraries[lib].soname,
              kLibraries[lib].usedFor, why.c_str());
  dlerror();
  void *p = dlsym(data ? RTLD_DEFAULT : h, name);
  if (!p) {
    const char *e = dlerror();
    ErrorExit(ERROR_NOT_SUPPORTED, "%s has no %s: %s",
              kLibraries[lib].soname ? kLibraries[lib].soname : "the program", name,
              e ? e : "null address");
  }
  return p;
}

// Built on first use, so an entry point reached from a static initialiser
// finds its lock made; never destroyed, so one reached at exit does too.
std::recursive_mutex &lockOf(KQlock lock) {
  static std::recursive_mutex *const locks = new std::recursive_mutex[KQLOCK_COUNT];
  return locks[lock];
}

} // namespace

int KQlibLoad(KQlib lib) {
  std::string why;
  if (!handleOf(lib, &why))
    return ErrorReport(ERROR_NOT_SUPPORTED, "cannot load %s needed for %s: %s",
                       kLibraries[lib].soname, kLibraries[lib].usedFor, why.c_str());
  return ERROR_OK;
}

void *KQlibData(KQlib lib, const char *name) { return symbolOf(lib, name, true); }

KQlibUse::KQlibUse(std::initializer_list<KQlib> libs) : status_(ERROR_OK) {
  unsigned wanted = 0;
  for (KQlib lib : libs) {
    if (KQlibLoad(lib) != ERROR_OK) {
      status_ = ERROR_NOT_SUPPORTED;
      return;
    }
    if (kLibraries[lib].lock != KQLOCK_NONE)
      wanted |= 1u << kLibraries[lib].lock;
  }
  for (int k = 0; k < KQLOCK_COUNT; k++)
    if (wanted & (1u << k))
      lockOf(static_cast<KQlock>(k)).lock();
  held_ = wanted;
}

KQlibUse::~KQlibUse() {
  for (int k = KQLOCK_COUNT - 1; k >= 0; k--)
    if (held_ & (1u << k))
      lockOf(static_cast<KQlock>(k)).unlock();
}

KQlibHold::KQlibHold(KQlib lib) : lock_(kLibraries[lib].lock) {
  if (lock_ != KQLOCK_NONE)
    lockOf(lock_).lock();
}

KQlibHold::~KQlibHold() {
  if (lock_ != KQLOCK_NONE)
    lockOf(lock_).unlock();
}

#if KQLIB_ON_DEMAND

// The record of one stub as cmake/KortiqLibloadStubs.cmake writes it: the
// slot the function jumps through (first its thunk, then the real function),
// the library's number, then the function's name, NUL-terminated.
struct KQlibStub {
  void (*slot)();
  int32_t lib;
  int32_t unused;
};
static_assert(offsetof(KQlibStub, lib) == 8 && sizeof(KQlibStub) == 16,
              "the layout the stub generator writes");

// Called by the stubs' shared entry on a function's first call: stores the
// real address in the slot, so later calls jump there directly, and returns
// it.
extern "C" void *kqlibResolve(KQlibStub *s) {
  const char *name = reinterpret_cast<const char *>(s + 1);
  if (s->lib < 0 || s->lib >= KQLIB_COUNT)
    ErrorExit(ERROR_NOT_SUPPORTED, "stub of %s names no library (%d)", name, s->lib);
  void *f = symbolOf(static_cast<KQlib>(s->lib), name);
  __atomic_store_n(&s->slot, reinterpret_cast<void (*)()>(f), __ATOMIC_RELEASE);
  return f;
}

// The shared entry (x86-64 System V): a stub's thunk has put its record in
// r11. The argument registers (with al, the vector-register count of a
// variadic call) are saved around the resolution and the call continues in
// the real function as if it had been called directly.
asm(R"(
  .pushsection .text
  .globl kqlibEnter
  .hidden kqlibEnter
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

#endif
