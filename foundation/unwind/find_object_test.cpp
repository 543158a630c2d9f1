#include "foundation/unwind/find_object.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cmath>
#include <memory>
#include <string>

namespace zarvo::unwind {
namespace {

using GlibcFindObject = int (*)(void*, dl_find_object*);

int LocalFunction() { return 1; }
int program_data = 0;
// A function of the program's own: the test binary is not the C library.
[[gnu::noinline]] const void* ProgramAddress() {
  return reinterpret_cast<const void*>(&LocalFunction);
}

// glibc's own answer, where this machine's glibc has one (2.35 and later).
GlibcFindObject Glibc() {
  return reinterpret_cast<GlibcFindObject>(dlsym(RTLD_DEFAULT, "_dl_find_object"));
}

// The same answer as glibc's for code of the program, of the C library, of
// the C++ runtime (shared in the test build) and of the math library, for
// addresses that no object holds (stack, heap) and at an object's edges.
TEST(FindObject, AnswersAsGlibcDoes) {
  const GlibcFindObject glibc = Glibc();
  if (glibc == nullptr) GTEST_SKIP() << "this glibc has no _dl_find_object";
  int on_stack = 0;
  const auto on_heap = std::make_unique<std::string>(4096, 'x');
  dl_find_object program{};
  ASSERT_EQ(FindObject(ProgramAddress(), &program), 0);
  struct Case {
    const char* name;
    const void* address;
  };
  const Case cases[] = {
      {"program code", ProgramAddress()},
      {"C library code", reinterpret_cast<const void*>(&dl_iterate_phdr)},
      {"C++ runtime code", reinterpret_cast<const void*>(&std::terminate)},
      {"math library code", reinterpret_cast<const void*>(static_cast<double (*)(double)>(&cbrt))},
      {"program data", &program_data},
      {"stack", &on_stack},
      {"heap", on_heap->data()},
      {"program start", program.dlfo_map_start},
      {"program end", program.dlfo_map_end},
      {"program last byte", static_cast<const char*>(program.dlfo_map_end) - 1},
      {"null", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dl_find_object ours{};
    dl_find_object theirs{};
    const int found = FindObject(c.address, &ours);
    ASSERT_EQ(found, glibc(const_cast<void*>(c.address), &theirs));
    if (found != 0) continue;
    EXPECT_EQ(ours.dlfo_map_start, theirs.dlfo_map_start);
    EXPECT_EQ(ours.dlfo_map_end, theirs.dlfo_map_end);
    EXPECT_EQ(ours.dlfo_eh_frame, theirs.dlfo_eh_frame);
    EXPECT_NE(ours.dlfo_eh_frame, nullptr);
  }
}

TEST(FindObject, FindsNothingOutsideEveryObject) {
  int on_stack = 0;
  dl_find_object result{};
  EXPECT_EQ(FindObject(&on_stack, &result), -1);
  EXPECT_EQ(FindObject(nullptr, &result), -1);
}

}  // namespace
}  // namespace zarvo::unwind
