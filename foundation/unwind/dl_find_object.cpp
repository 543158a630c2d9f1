// _dl_find_object for the programs that carry their C++ runtime inside
// (zarvo_static_runtime), so that they run on glibc 2.34 (RHEL 9 and its
// rebuilds) as well as on Debian.
//
// GCC 12's static unwinder (libgcc_eh.a, as Debian builds it against glibc
// 2.36) finds the unwind tables of the code an exception passes through by
// calling glibc's _dl_find_object, new in glibc 2.35, and has no fallback:
// a program linking it needs GLIBC_2.35. This definition, hidden so that it
// is not exported and only this program's own unwinder binds to it, answers
// the same question by walking the loaded objects with dl_iterate_phdr, as
// libgcc did before glibc had _dl_find_object. A lookup takes the loader's
// lock and visits each loaded object: fine for the few exceptions these
// programs throw. (The shared libgcc_s would also do, but is no part of
// glibc; the sanitizer builds keep the shared runtime and glibc's function.)
#include <dlfcn.h>

#include "foundation/unwind/find_object.h"

extern "C" __attribute__((visibility("hidden"))) int _dl_find_object(
    void* address, dl_find_object* result) noexcept {
  return zarvo::unwind::FindObject(address, result);
}
