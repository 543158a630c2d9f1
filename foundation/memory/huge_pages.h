// Large buffers of a short-lived process (metadata documents of megabytes,
// their canonical forms) on transparent huge pages.
//
// A buffer that glibc maps on its own is faulted in one 4 KiB page at a time,
// and in a virtual machine each fault is dear: a 1.3 MB document and its
// canonical form cost some 700 faults. Placing such buffers in the main heap,
// in a range marked for huge pages, brings each 2 MiB in with one fault.
#pragma once

#include <cstddef>

namespace zarvo::memory {

// Keeps allocations up to kLargestHeapAllocation in the main heap, grows the
// heap by `reserve` bytes at a time and never gives it back, and marks the
// grown range for transparent huge pages, with the next allocations starting
// at a huge page boundary. Returns whether the range was marked. It changes
// where memory is placed, never whether an allocation succeeds: where the
// heap cannot be arranged so (no brk heap, huge pages off, a sanitizer's
// allocator), it does nothing more. Meant for the start of a program or
// command that reads large documents; the resident size grows in 2 MiB steps.
inline constexpr std::size_t kLargestHeapAllocation = std::size_t{32} << 20;
// Room for a metadata document of megabytes, its canonical form and a copy.
inline constexpr std::size_t kLargeDocumentsReserve = std::size_t{8} << 20;

bool PlaceLargeBuffersOnHugePages(std::size_t reserve = kLargeDocumentsReserve);

}  // namespace zarvo::memory
