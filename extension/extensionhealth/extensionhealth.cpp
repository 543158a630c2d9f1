/*
 * Answers a table query with a single row of build flags, each copied into a string; it reads no
 * device state and returns no error.
 */
#include "extension/extensionhealth/extensionhealth.h"

#include "foundation/buildflags/buildflags.h"

namespace zarvo::extensionhealth {

Result<std::vector<extension::Row>> Generate(const Context&, const extension::Constraints&) {
  return std::vector<extension::Row>{{
      {"commit", std::string(buildflags::Commit)},
      {"version", std::string(buildflags::Version)},
      {"environment", std::string(buildflags::Environment)},
      {"build_os", std::string(buildflags::Buildos)},
  }};
}

}  // namespace zarvo::extensionhealth
