// The object (program, shared library or vDSO) that holds an address, as the
// C++ runtime's unwinder asks for it: the range the object is mapped at and
// its table of unwind information (PT_GNU_EH_FRAME).
#pragma once

#include <dlfcn.h>

namespace zarvo::unwind {

// What glibc's _dl_find_object (2.35 and later) answers, found by walking
// the loaded objects' program headers with dl_iterate_phdr: 0 with `result`
// filled when an object's mapped range [dlfo_map_start, dlfo_map_end) holds
// `address`, -1 otherwise. dlfo_link_map is left null (the unwinder does
// not read it) and dlfo_eh_frame is null for an object without unwind
// information.
int FindObject(const void* address, dl_find_object* result) noexcept;

}  // namespace zarvo::unwind
