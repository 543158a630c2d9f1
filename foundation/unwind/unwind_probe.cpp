// A program built as the shipped ones are (zarvo_static_runtime), whose
// exceptions the runtime's unwinder must find their way through with the
// program's own _dl_find_object (dl_find_object.cpp): thrown by our code
// and by the C++ runtime, through frames of inlined and separate functions,
// a callback, a sort's comparison, a destructor's cleanup and another
// thread. Exits 0 when every one is caught where it should be.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/unwind/find_object.h"

namespace {

int failures = 0;

void Expect(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "FAIL: {}\n", what);
    ++failures;
  }
}

[[gnu::noinline]] void ThrowOwn(int depth) {
  if (depth == 0) throw std::runtime_error("own");
  ThrowOwn(depth - 1);
}

// The runtime's own throw (std::out_of_range from libstdc++.a's code).
[[gnu::noinline]] int ThrowFromRuntime(const std::vector<int>& values) {
  return values.at(values.size());
}

struct CountsUnwinding {
  int& count;
  ~CountsUnwinding() { ++count; }
};

}  // namespace

int main() {
  try {
    ThrowOwn(8);
    Expect(false, "an exception of our own is thrown");
  } catch (const std::runtime_error& error) {
    Expect(std::string(error.what()) == "own", "an exception of our own is caught");
  }

  try {
    ThrowFromRuntime({1, 2, 3});
    Expect(false, "the runtime's exception is thrown");
  } catch (const std::out_of_range&) {
  }

  int unwound = 0;
  try {
    CountsUnwinding guard{unwound};
    const std::function<void()> callback = [] { ThrowOwn(2); };
    callback();
  } catch (const std::exception&) {
  }
  Expect(unwound == 1, "cleanups run on the way out of a callback");

  std::vector<int> values{3, 1, 2};
  try {
    std::sort(values.begin(), values.end(), [](int a, int b) {
      if (a == 2 || b == 2) throw std::invalid_argument("comparison");
      return a < b;
    });
    Expect(false, "a comparison throws");
  } catch (const std::invalid_argument&) {
  }

  std::exception_ptr from_thread;
  std::thread([&from_thread] {
    try {
      ThrowOwn(4);
    } catch (...) {
      from_thread = std::current_exception();
    }
  }).join();
  try {
    std::rethrow_exception(from_thread);
  } catch (const std::runtime_error&) {
  }

  dl_find_object found{};
  Expect(zarvo::unwind::FindObject(reinterpret_cast<const void*>(&ThrowOwn), &found) == 0 &&
             found.dlfo_eh_frame != nullptr,
         "the program's unwind information is found");

  return failures == 0 ? 0 : 1;
}
