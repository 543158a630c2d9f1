// The real Env. The service clients and the osquery client need libraries
// that not every program links (TLS, Thrift), so each program installs the
// makers it has at the start of main; a maker it did not install fails.
#pragma once

#include <functional>

#include "foundation/env/env.h"

namespace zarvo {

class SystemEnv final : public Env {
 public:
  struct Makers {
    std::function<Result<http::ClientPtr>(const std::string& cert_path)> pinned_client;
    std::function<Result<http::ClientPtr>()> system_trust_client;
    std::function<Result<std::unique_ptr<osquery::Querier>>(const std::string& socket_path,
                                                            std::chrono::milliseconds timeout,
                                                            osquery::SocketTrust trust)>
        osquery_client;
  };

  // Gives Env::Default() these makers; called once, before any thread starts.
  static void Install(Makers makers);

  explicit SystemEnv(Makers makers) : makers_(std::move(makers)) {}

  std::chrono::system_clock::time_point Now() override;
  std::chrono::steady_clock::time_point SteadyNow() override;
  void SleepFor(std::chrono::milliseconds duration) override;
  const paths::Locations& Places() const override { return places_; }
  helpers::ConfigResult ReadConfig(const helpers::LoggerPtr& logger) override;
  Result<http::ClientPtr> NewPinnedClient() override;
  Result<http::ClientPtr> NewSystemTrustClient() override;
  Result<std::unique_ptr<osquery::Querier>> NewOsqueryClient(std::chrono::milliseconds open_timeout,
                                                             osquery::SocketTrust trust) override;
  Status RunCommand(exec::Command& command) override;
  Result<std::string> CommandOutput(exec::Command& command) override;
  bool OnPath(std::string_view program) override;
  FileSystem& Files() override { return SystemFileSystem(); }

 private:
  Makers makers_;
  paths::Locations places_;
};

}  // namespace zarvo
