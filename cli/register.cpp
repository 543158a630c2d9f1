#include "cli/register.h"

#include <iostream>

#include "cli/osquery_values.h"
#include "foundation/env/env.h"
#include "foundation/logging/logger.h"
#include "foundation/osquery/identity.h"
#include "foundation/telemetry/telemetry.h"
#include "foundation/terminate/terminate.h"
#include "foundation/text/terminal_safe.h"

namespace zarvo::cli {

// Constants at namespace scope are private to their file by default; the extern declarations in
// the header make these four visible elsewhere.
const Error ErrSkipRegistration = Error::Sentinel("Fake secret specified; skipping registration");
const Error ErrNotEnrolled = Error::Sentinel("Cannot register agent before it is enrolled");
const Error ErrInvalidRegistrationKey = Error::Sentinel("Invalid registration key");
const Error ErrInvalidInput = Error::Sentinel("Invalid input");

// Line breaks and indentation are part of what is sent, and a test pins the length at 172. The
// names after the dollar signs must match the keys of the variables map in
// registerWithSecretUsing.
const char* const kRegisterDocument =
    "\n    mutation registerWithSecret($secret: String!, $email: String!, $uuid: String!) {\n"
    "        registerDeviceBySecret(uuid: $uuid, secret: $secret, ownerEmail: $email)\n"
    "    }";

namespace {

// If no key turns up, ten attempts have nine pauses between them, 27 seconds in all, on top of the
// time the lookups take.
constexpr int kEnrolmentAttempts = 10;
constexpr std::chrono::seconds kEnrolmentPause{3};

// Puts the detail after the fixed message and hands the fixed value on as the cause, so callers
// can still recognise it with Is.
Error Wrapping(const Error& value, const std::string& detail) {
  return Error::Formatted(value.Message() + ": " + detail, value);
}

}  // namespace

Result<std::string> TestableRegister(const std::string& registration_key, const std::string& secret,
                                     const std::string& email, bool check_enrolled,
                                     RegisterDependencies& deps) {
  // Comes before any dependency is used, so this secret wins even when a registration key is
  // given.
  if (secret == kDummyToken) return Fail(ErrSkipRegistration);
  // The reason for the failed check is replaced by the fixed error.
  if (check_enrolled && !deps.CheckEnrolled()) return Fail(ErrNotEnrolled);

  helpers::ConfigResult config = deps.GetConfig();
  if (config.error) return Fail(Error::New("Error reading config, unable to register"));

  std::string use_secret = secret;
  std::string use_email = email;
  // A registration key supplies both values, so the secret and e-mail arguments are then ignored,
  // even if they are empty.
  if (!registration_key.empty()) {
    auto key = deps.DecodeRegistrationKey(registration_key);
    if (!key) {
      return Fail(
          Wrapping(ErrInvalidRegistrationKey, "please check your registration key and try again"));
    }
    // Not a plain text comparison: an empty region counts as "us", so a "us" key fits a
    // configuration that names no region.
    if (!regions::SameRegion(key->region, config.config.Region)) {
      return Fail(Wrapping(ErrInvalidRegistrationKey,
                           "registration key region " + key->region.str() +
                               " does not match config region " + config.config.Region.str()));
    }
    use_secret = key->agent_key;
    use_email = key->owner_email;
  } else {
    if (secret.empty()) {
      return Fail(
          Wrapping(ErrInvalidInput, "secret is required when registration key is not provided"));
    }
    if (email.empty()) {
      return Fail(
          Wrapping(ErrInvalidInput, "email is required when registration key is not provided"));
    }
  }

  // The region is passed on as the configuration has it, so an unset one stays empty here.
  if (auto registered = deps.RegisterWithSecret(config.config.Region, use_secret, use_email);
      !registered) {
    return Fail(Error::Formatted("Error registering device: " + registered.error().Message(),
                                 registered.error()));
  }
  return use_email;
}

void Register(const std::string& registration_key, const std::string& secret,
              const std::string& email, bool check_enrolled) {
  // The secret never goes into a telemetry message.
  telemetry::Info(nullptr, "Running zarvo-cli register", telemetry::Fields{});
  RegisterDependenciesImpl deps(Env::Default(), std::cout);
  auto registered = TestableRegister(registration_key, secret, email, check_enrolled, deps);
  if (!registered) {
    if (registered.error().SameAs(ErrSkipRegistration)) {
      std::cout << ErrSkipRegistration.Message() << "\n";
      return;
    }
    Fatal(registered.error().Message());
  }
  // The address may come from a registration key, outside text.
  std::cout << "Successfully registered this computer to " << helpers::TerminalSafe(*registered)
            << "\n";
}

Status checkEnrolled(Env& env, std::ostream& out) {
  return helpers::Retry(
      [&]() -> Status {
        out << "Attempting to get node key to verify that agent is enrolled\n";
        out.flush();
        auto key = getNodeKey(env);
        if (!key) return Fail(key.error());
        if (key->empty()) return Fail(Error::New("node key missing. not yet registered"));
        return {};
      },
      kEnrolmentAttempts, kEnrolmentPause, SleepOf(env));
}

Status registerWithSecret(Env& env, const regions::Region& region, const std::string& secret,
                          const std::string& email, std::ostream& out,
                          std::chrono::milliseconds time_limit) {
  auto client = newGraphQLClient(env, region);
  if (!client) return Fail(Error::New("unable to register device due to a client error"));
  std::map<std::string, std::string> variables = {{"secret", secret}};
  if (email.empty()) return Fail(Error::New("must provide owner email to register with secret"));
  variables["email"] = email;
  variables["uuid"] = helpers::GetUUIDDeprecated(env, out);

  auto [context, cancel] = Context::WithTimeout(Context::Background(), time_limit);
  auto data = client->Run(context, kRegisterDocument, variables);
  cancel();
  // The cause is not shown: it may echo what the service said about the secret.
  const Error refused = Error::New("unable to register device with provided credentials");
  if (!data || !data->is_object()) return Fail(refused);
  auto result = data->find("registerDeviceBySecret");
  if (result == data->end() || !result->is_boolean() || !result->get<bool>()) return Fail(refused);
  return {};
}

Status RegisterDependenciesImpl::CheckEnrolled() { return checkEnrolled(env_, out_); }

Result<helpers::DecodedRegistrationKey> RegisterDependenciesImpl::DecodeRegistrationKey(
    const std::string& key) {
  return helpers::DecodeRegistrationKey(key);
}

helpers::ConfigResult RegisterDependenciesImpl::GetConfig() {
  return env_.ReadConfig(helpers::NewDiscardLogger());
}

Status RegisterDependenciesImpl::RegisterWithSecret(const regions::Region& region,
                                                    const std::string& secret,
                                                    const std::string& email) {
  return registerWithSecret(env_, region, secret, email, out_);
}

}  // namespace zarvo::cli
