// Which package format this machine uses.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace zarvo::helpers {

// The outside facts DetectPackageType looks at; tests pass substitutes.
struct PackageTypeProbe {
  std::function<bool(std::string_view program)> on_path;  // found through PATH
  std::function<bool(const std::string& path)> file_exists;
  // Runs "lsb_release -d" through the vetted path: its standard output, the
  // vetting refusal (refused = true) or the run failure.
  std::function<Result<std::string>(bool& refused)> lsb_release;
};

PackageTypeProbe RealPackageTypeProbe();

// "deb" or "rpm", or an error.
Result<std::string> DetectPackageType(const PackageTypeProbe& probe = RealPackageTypeProbe());

}  // namespace zarvo::helpers
