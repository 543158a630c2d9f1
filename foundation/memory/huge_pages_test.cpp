#include "foundation/memory/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace zarvo::memory {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif

constexpr std::size_t kReserve = kLargeDocumentsReserve;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

bool HugePagesOff() {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  std::getline(mode, text);
  return text.empty() || text.find("[never]") != std::string::npos;
}

// The "THPeligible" value of the mapping that holds `address`.
std::string HugePageEligibility(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(':') > 17) {
      inside = start <= at && at < end;
    } else if (inside && line.starts_with("THPeligible:")) {
      std::istringstream fields(line.substr(12));
      std::string value;
      fields >> value;
      return value;
    }
  }
  return "";
}

TEST(HugePagesTest, LargeBuffersAfterwardsStartOnAnEligibleHugePage) {
  if (kSanitizerAllocator) {
    EXPECT_FALSE(PlaceLargeBuffersOnHugePages(kReserve));
    GTEST_SKIP() << "the sanitizer's allocator places memory itself";
  }
  if (HugePagesOff()) GTEST_SKIP() << "transparent huge pages are off on this machine";

  ASSERT_TRUE(PlaceLargeBuffersOnHugePages(kReserve));
  // A buffer the size of a large metadata document, as the update client
  // reads it: in the heap, on a huge page boundary, in a marked range.
  auto document = std::make_unique<char[]>(std::size_t{1400} << 10);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(document.get()) % kHugePage, 0u);
  EXPECT_EQ(HugePageEligibility(document.get()), "1");
  // Its canonical form comes next, still in the marked range.
  auto canonical = std::make_unique<char[]>(std::size_t{1300} << 10);
  EXPECT_EQ(HugePageEligibility(canonical.get()), "1");
  document[0] = canonical[0] = 'x';

  // Freed and taken again, the space stays marked: the heap is not trimmed.
  document.reset();
  canonical.reset();
  auto again = std::make_unique<char[]>(std::size_t{3} << 20);
  EXPECT_EQ(HugePageEligibility(again.get()), "1");
  // A second call on the arranged heap still leaves it usable.
  PlaceLargeBuffersOnHugePages(kReserve);
  auto more = std::make_unique<char[]>(std::size_t{5} << 20);
  more[(std::size_t{5} << 20) - 1] = 'y';
  EXPECT_EQ(HugePageEligibility(more.get()), "1");
}

}  // namespace
}  // namespace zarvo::memory
