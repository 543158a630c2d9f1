#include "foundation/memory/huge_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace zarvo::memory {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// glibc's header in front of each chunk: the chunk of an allocation begins
// this much before the pointer it returns.
constexpr std::uintptr_t kChunkHeader = 2 * sizeof(std::size_t);
constexpr std::uintptr_t kSmallestChunk = 4 * sizeof(std::size_t);
// Free chunks of the heap large enough to serve the request that aligns the
// top are few; past this many, the alignment is left undone.
constexpr std::size_t kMaxFreeChunksSkipped = 16;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kGlibcAllocator = false;
#else
constexpr bool kGlibcAllocator = true;
#endif
#else
constexpr bool kGlibcAllocator = true;
#endif

std::uintptr_t RoundUp(std::uintptr_t value, std::uintptr_t step) {
  return (value + step - 1) & ~(step - 1);
}

}  // namespace

bool PlaceLargeBuffersOnHugePages(std::size_t reserve) {
  if (!kGlibcAllocator || reserve < kHugePage || reserve > kLargestHeapAllocation) return false;
  // Large allocations from the heap rather than mappings of their own; the
  // heap grows by `reserve` and is not trimmed, so the marked range stays.
  if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestHeapAllocation)) != 1 ||
      mallopt(M_TOP_PAD, static_cast<int>(reserve)) != 1 ||
      mallopt(M_TRIM_THRESHOLD, static_cast<int>(kLargestHeapAllocation)) != 1) {
    return false;
  }
  // Freed, a large allocation goes back to the heap's top chunk, which the
  // next large allocations are cut from, lowest address first.
  void* probe = std::malloc(reserve + kHugePage);
  if (probe == nullptr) return false;
  // Its address is only compared after the free (a number, through a
  // volatile so that the compiler does not take it for a use of the pointer).
  const volatile std::uintptr_t probe_at = reinterpret_cast<std::uintptr_t>(probe);
  std::free(probe);
  const auto heap_end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  const std::uintptr_t top_size = mallinfo2().keepcost;
  if (heap_end == static_cast<std::uintptr_t>(-1) || top_size < reserve || top_size > heap_end) {
    return false;  // no brk heap, or its top is elsewhere
  }
  const std::uintptr_t top = heap_end - top_size;
  // The probe was cut from the top and merged back into it (and, being used
  // here, is not optimised away with its free).
  if (probe_at < top + kChunkHeader) return false;
  const std::uintptr_t first_huge = RoundUp(top + kChunkHeader, kHugePage);
  if (heap_end - first_huge < kHugePage ||
      ::madvise(reinterpret_cast<void*>(first_huge), heap_end - first_huge, MADV_HUGEPAGE) != 0) {
    return false;
  }
  // Take the top's space below the first boundary, so that the next
  // allocation's data begins on it. That space is never used nor freed:
  // untouched, it costs addresses, not memory. A free chunk elsewhere may
  // serve the request first; such chunks are taken and given back.
  const std::uintptr_t below = first_huge - kChunkHeader - top;
  if (below < kSmallestChunk) return true;
  std::array<void*, kMaxFreeChunksSkipped> skipped{};
  std::size_t skipped_count = 0;
  while (skipped_count < skipped.size()) {
    void* taken = std::malloc(below - kChunkHeader);
    if (taken == nullptr || reinterpret_cast<std::uintptr_t>(taken) == top + kChunkHeader) break;
    skipped[skipped_count++] = taken;
  }
  for (std::size_t i = 0; i < skipped_count; ++i) std::free(skipped[i]);
  return true;
}

}  // namespace zarvo::memory
