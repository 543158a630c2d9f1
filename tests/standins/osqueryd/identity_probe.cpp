// Calls one public device-identity operation on the real env (the fixed
// paths, the real osquery client and pauses), for black-box runs where
// /var/zarvo is private to the test:
//   osquery_identity_probe client|uuid|uuid-deprecated|hardware-uuid|node-key
// Prints "result: <value>" and exits 0, or "error: <message>" and exits 1
// (uuid-deprecated ends through the fatal path instead).
#include <iostream>
#include <string_view>
#include <utility>

#include "cli/osquery_values.h"
#include "foundation/env/system_env.h"
#include "foundation/osquery/daemon_client.h"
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
  using namespace zarvo;
  // The osquery client alone: the probe reaches no service.
  SystemEnv::Makers makers;
  makers.osquery_client = osquery::DaemonClient::OpenQuerier;
  SystemEnv::Install(std::move(makers));
  Env& env = Env::Default();
  std::string_view what = argc == 2 ? argv[1] : "";
  if (what == "client") {
    auto client = helpers::GetNewOsqueryClient(env);
    if (!client) return Report(Fail(client.error()));
    auto rows = (*client)->Query("select uuid from osquery_info;");
    (*client)->Close();
    if (!rows) return Report(Fail(rows.error()));
    return Report(std::to_string(rows->size()) + " row(s)");
  }
  if (what == "uuid") return Report(helpers::GetUUID(env));
  if (what == "uuid-deprecated") return Report(helpers::GetUUIDDeprecated(env));
  if (what == "hardware-uuid")
    return Report(helpers::GetHardwareUUID(env, helpers::ShellDatabase::kNone));
  if (what == "node-key") return Report(cli::getNodeKey(env));
  std::cerr << "usage: osquery_identity_probe client|uuid|uuid-deprecated|hardware-uuid|node-key"
            << std::endl;
  return 2;
}
