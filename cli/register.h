// `zarvo-cli register`: enrols this device with the organisation's account
// through the web application's GraphQL endpoint.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "cli/graphql.h"
#include "foundation/config/config.h"
#include "foundation/errors/error.h"
#include "foundation/regions/regions.h"

namespace zarvo {
class Env;
}  // namespace zarvo

namespace zarvo::cli {

// Fixed error values, compared by identity.
extern const Error ErrSkipRegistration;
extern const Error ErrNotEnrolled;
extern const Error ErrInvalidRegistrationKey;
extern const Error ErrInvalidInput;

// The secret that makes registration skip itself (compared exactly).
inline constexpr const char* kDummyToken = "DUMMY_TOKEN";

// How long one registration exchange may take.
inline constexpr std::chrono::seconds kRegistrationTimeLimit{45};

// The outside steps of a registration.
class RegisterDependencies {
 public:
  virtual ~RegisterDependencies() = default;
  virtual Status CheckEnrolled() = 0;
  virtual Result<helpers::DecodedRegistrationKey> DecodeRegistrationKey(const std::string& key) = 0;
  virtual helpers::ConfigResult GetConfig() = 0;
  virtual Status RegisterWithSecret(const regions::Region& region, const std::string& secret,
                                    const std::string& email) = 0;
};

// The real steps through `env`, printing to `out`: CheckEnrolled waits for
// the node key as checkEnrolled does, RegisterWithSecret runs the mutation of
// registerWithSecret.
class RegisterDependenciesImpl : public RegisterDependencies {
 public:
  RegisterDependenciesImpl(Env& env, std::ostream& out) : env_(env), out_(out) {}
  Status CheckEnrolled() override;
  Result<helpers::DecodedRegistrationKey> DecodeRegistrationKey(const std::string& key) override;
  helpers::ConfigResult GetConfig() override;
  Status RegisterWithSecret(const regions::Region& region, const std::string& secret,
                            const std::string& email) override;

 private:
  Env& env_;
  std::ostream& out_;
};

// The decision logic: gives the e-mail address the device was registered to.
Result<std::string> TestableRegister(const std::string& registration_key, const std::string& secret,
                                     const std::string& email, bool check_enrolled,
                                     RegisterDependencies& dependencies);

// The command: telemetry, registration, output, exit status.
void Register(const std::string& registration_key, const std::string& secret,
              const std::string& email, bool check_enrolled);

// Waits until the env's osquery daemon holds a node key: up to 10 attempts,
// 3 s apart (the env's pauses), each announced on `out`.
Status checkEnrolled(Env& env, std::ostream& out);

// The registerDeviceBySecret mutation over the region's newGraphQLClient,
// with the device UUID from the daemon (GetUUIDDeprecated: a failure ends the
// process; its progress lines on `out`), bounded by `time_limit`.
Status registerWithSecret(Env& env, const regions::Region& region, const std::string& secret,
                          const std::string& email, std::ostream& out,
                          std::chrono::milliseconds time_limit = kRegistrationTimeLimit);

// The mutation document, exactly as sent.
extern const char* const kRegisterDocument;

}  // namespace zarvo::cli
