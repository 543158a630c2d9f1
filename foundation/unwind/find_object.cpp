#include "foundation/unwind/find_object.h"

#include <link.h>
#include <unistd.h>

#include <cstdint>

namespace zarvo::unwind {
namespace {

struct Search {
  uintptr_t address = 0;
  dl_find_object* result = nullptr;
  bool found = false;
};

// Called under the loader's lock for each loaded object; stops the walk
// (non-zero) at the object that holds the address.
int VisitObject(dl_phdr_info* info, size_t, void* data) {
  auto& search = *static_cast<Search*>(data);
  // The mapped range as glibc's link maps record it: from the page of the
  // first loaded segment to the end of the last one's memory image.
  const uintptr_t page = static_cast<uintptr_t>(getpagesize());
  uintptr_t start = UINTPTR_MAX;
  uintptr_t end = 0;
  uintptr_t eh_frame = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD) {
      const uintptr_t segment = info->dlpi_addr + header.p_vaddr;
      if (segment / page * page < start) start = segment / page * page;
      if (segment + header.p_memsz > end) end = segment + header.p_memsz;
    } else if (header.p_type == PT_GNU_EH_FRAME) {
      eh_frame = info->dlpi_addr + header.p_vaddr;
    }
  }
  if (search.address < start || search.address >= end) return 0;
  *search.result = dl_find_object{};
  search.result->dlfo_map_start = reinterpret_cast<void*>(start);
  search.result->dlfo_map_end = reinterpret_cast<void*>(end);
  search.result->dlfo_eh_frame = reinterpret_cast<void*>(eh_frame);
  search.found = true;
  return 1;
}

}  // namespace

int FindObject(const void* address, dl_find_object* result) noexcept {
  Search search{reinterpret_cast<uintptr_t>(address), result};
  dl_iterate_phdr(VisitObject, &search);
  return search.found ? 0 : -1;
}

}  // namespace zarvo::unwind
