// The real operations behind zarvo-cli's command words.
#pragma once

#include "cli/dispatch.h"

namespace zarvo::cli {

// Implements the Operations interface by forwarding, and adds no data of its own, so nothing is
// carried from one call to the next through this class. Because the methods are marked override, a
// signature changed in Operations alone stops the build here instead of leaving an unrelated
// method behind.
class RealOperations : public Operations {
 public:
  void EnsureRoot(std::string_view command) override;
  void CheckRegistration(int attempts) override;
  Status UpdateConfigWithRegistrationKey(const std::string& code) override;
  void PrintConfig() override;
  void Doctor() override;
  void List(const Listing& listing, const ListQueryOutput& format) override;
  void Register(const std::string& registration_key, const std::string& secret,
                const std::string& email, bool check_enrolled) override;
  void Reset() override;
  void Schedule() override;
  void Start() override;
  void ShowStatus() override;
  void Stop() override;
  void Uninstall(bool deactivate, const std::string& secret) override;
  void UpdateAuto() override;
  void UpdateToTarget(const std::string& target) override;
  void ListAvailableVersions(const std::string& current_version) override;
  void ReportOperationLogs(const std::string& metadata, bool include_logs) override;
};

}  // namespace zarvo::cli
