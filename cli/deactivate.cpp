#include "cli/deactivate.h"

#include <iostream>

#include "cli/osquery_values.h"
#include "foundation/env/env.h"
#include "foundation/logging/logger.h"
#include "foundation/terminate/terminate.h"

namespace zarvo::cli {

// The variable names $secret and $nodeKey have to match the keys passed to Run in deactivateWith.
const char* const kDeactivateDocument =
    "\n    mutation deactivateDeviceByNodeKey($secret: String!, $nodeKey: String!) {\n"
    "        deactivateDeviceByNodeKey(input: { secret: $secret, nodeKey: $nodeKey }) {\n"
    "\t\t\t... on DeactivateDeviceByNodeKeySuccess {\n"
    "\t\t\t\tsuccess\n"
    "\t\t\t}\n"
    "\t\t}\n"
    "    }";

const Error ErrDeactivateConfigUnreadable = Error::Sentinel("Failed to read config.");

Status Deactivate(Env& env, const std::string& secret, std::ostream& out) {
  out << "Deactivating Zarvo Device Monitor...\n";
  out.flush();
  if (secret.empty()) {
    return Fail(Error::New("unable to deactivate agent if secret is not provided"));
  }
  auto node_key = getNodeKey(env);
  if (!node_key || node_key->empty()) {
    return Fail(Error::New("unable to deactivate agent since agent is not yet enrolled"));
  }
  helpers::ConfigResult config = env.ReadConfig(helpers::NewDiscardLogger());
  if (config.error) return Fail(ErrDeactivateConfigUnreadable);
  auto client = newGraphQLClient(env, config.config.Region);
  if (!client) return Fail(Error::New("unable to deactivate agent due to a client error"));

  auto [context, cancel] = Context::WithTimeout(Context::Background(), kDeactivationTimeLimit);
  auto data =
      client->Run(context, kDeactivateDocument, {{"secret", secret}, {"nodeKey", *node_key}});
  cancel();
  if (!data) return Fail(data.error());

  // Only the success member of the result union carries "success": true.
  const Error refused = Error::New("unable to deactivate device with provided credentials");
  if (!data->is_object()) return Fail(refused);
  auto result = data->find("deactivateDeviceByNodeKey");
  if (result == data->end() || !result->is_object()) return Fail(refused);
  auto success = result->find("success");
  if (success == result->end() || !success->is_boolean() || !success->get<bool>()) {
    return Fail(refused);
  }
  out << "Agent deactivated successfully\n";
  return {};
}

Status Deactivate(const std::string& secret) {
  auto deactivated = Deactivate(Env::Default(), secret, std::cout);
  if (!deactivated && deactivated.error().SameAs(ErrDeactivateConfigUnreadable)) {
    Fatal(ErrDeactivateConfigUnreadable.Message());
  }
  return deactivated;
}

}  // namespace zarvo::cli
