// The service's answers as the agent reads them: check-registration, the
// doctor's endpoint metadata, the update target lookup (and the version it
// names) and the GraphQL answer of register. The first byte picks the HTTP
// status of the answer, the rest is its body; every reader gets the same
// answer through an in-memory client.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "cli/check_registration.h"
#include "cli/doctor/checkups.h"
#include "cli/graphql.h"
#include "cli/register.h"
#include "tests/support/fake_env.h"
#include "update/targets.h"

namespace {

using namespace zarvo;

// Answers every request with the same response.
class CannedClient final : public http::Client {
 public:
  explicit CannedClient(http::Response response) : response_(std::move(response)) {}
  Result<http::Response> Do(const http::Request&) override { return response_; }

 private:
  http::Response response_;
};

constexpr std::array<int, 6> kStatuses = {200, 400, 403, 404, 500, 503};
constexpr std::chrono::seconds kTimeLimit{30};

helpers::Config SomeConfig() {
  helpers::Config config;
  config.AgentKey = "agent-key";
  config.OwnerEmail = "owner@example.com";
  config.Region = regions::kEU;
  return config;
}

void CheckRegistration(const http::ClientPtr& client) {
  (void)cli::checkRegistrationUsing(client, regions::kEU, "uuid", "node-key", SomeConfig(),
                                    kTimeLimit);
}

void DoctorEndpointMetadata(const http::ClientPtr& client) {
  (void)cli::doctor::DecodeEndpointMetadata(client->Do({})->body);
  testing::FakeEnv env;
  env.config = helpers::ConfigResult{
      .config = SomeConfig(), .path = "zarvo.conf", .error = {}, .owner = {}, .target = {}};
  env.pinned_client = [&]() -> Result<http::ClientPtr> { return client; };
  env.osquery.AnswerRow("select node_key from osquery_info;", {{"node_key", "node-key"}});
  std::ostringstream out;
  cli::doctor::Findings findings(out);
  (void)cli::doctor::checkZarvoEndpointMetadata(env, findings);
}

void TargetLookup(const http::ClientPtr& client) {
  // The lookup decodes whatever body the agent API sends, whatever its status.
  auto response = client->Do({});
  if (!response) return;
  update::TargetAnswer answer;
  if (!update::decodeTarget(response->body, answer.target)) return;
  // The version named goes into the repository path and is compared with ours.
  const std::string& version = answer.target.Version;
  std::string path = update::targetPathFor(version, "deb");
  auto extracted = update::extractVersionFromTargetPathFor(path, "deb");
  // The group of the path's pattern spans no line feed.
  if (!version.empty() && version.find('\n') == std::string::npos &&
      (!extracted || *extracted != version)) {
    std::abort();
  }
  if (update::CompareVersions(version, version) != 0 ||
      update::CompareVersions(version, "2.18.0") != -update::CompareVersions("2.18.0", version)) {
    std::abort();
  }
}

void RegisterAnswer(const http::ClientPtr& client) {
  testing::FakeEnv env;
  env.osquery.AnswerRow("select uuid from osquery_info;", {{"uuid", "uuid"}});
  env.system_trust_client = [&] { return Result<http::ClientPtr>(client); };
  std::ostringstream out;
  (void)cli::registerWithSecret(env, regions::kEU, "secret", "owner@example.com", out, kTimeLimit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  http::Response response;
  response.status_code = kStatuses[data[0] % kStatuses.size()];
  response.status = std::to_string(response.status_code);
  response.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto client = std::make_shared<CannedClient>(std::move(response));

  CheckRegistration(client);
  DoctorEndpointMetadata(client);
  TargetLookup(client);
  RegisterAnswer(client);
  return 0;
}
