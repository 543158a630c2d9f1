// Calls one public device-identity operation with the fixed paths and real
// pauses, for black-box runs where /var/zarvo is private to the test:
//   osquery_identity_probe client|uuid|uuid-deprecated|hardware-uuid|node-key
// Prints "result: <value>" and exits 0, or "error: <message>" and exits 1
// (uuid-deprecated ends through the fatal path instead).
#include <iostream>
#include <string_view>

#include "cli/osquery_values.h"
#include "foundation/env/env.h"
#include "foundation/osquery/identity.h"

namespace {

int Report(const zarvo::Result<std::string>& result) {
  if (!result) {
    std::cout << "error: " << result.error().Message() << std::endl;
    return 1;
  }
  std::cout << "result: " << *result << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view what = argc == 2 ? argv[1] : "";
  if (what == "client") {
    auto client = zarvo::helpers::GetNewOsqueryClient();
    if (!client) return Report(zarvo::Fail(client.error()));
    auto rows = (*client)->Query("select uuid from osquery_info;");
    (*client)->Close();
    if (!rows) return Report(zarvo::Fail(rows.error()));
    return Report(std::to_string(rows->size()) + " row(s)");
  }
  if (what == "uuid") return Report(zarvo::helpers::GetUUID());
  if (what == "uuid-deprecated") return Report(zarvo::helpers::GetUUIDDeprecated());
  if (what == "hardware-uuid")
    return Report(zarvo::helpers::GetHardwareUUID(zarvo::Env::Default(),
                                                  zarvo::helpers::ShellDatabase::kNone));
  if (what == "node-key") return Report(zarvo::cli::getNodeKey());
  std::cerr << "usage: osquery_identity_probe client|uuid|uuid-deprecated|hardware-uuid|node-key"
            << std::endl;
  return 2;
}
