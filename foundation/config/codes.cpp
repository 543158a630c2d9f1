// Configuration codes and registration keys: base64 of a small JSON object.
#include <fmt/format.h>

#include "foundation/config/base64.h"
#include "foundation/config/config.h"
#include "foundation/config/json_fields.h"

namespace zarvo::helpers {

namespace {

// Base64 of a JSON object, decoded into `fields`; each failure is wrapped
// with its own context ("<context>: <cause>", the cause kept).
Status DecodeBase64JsonFields(std::string_view text, std::span<const JsonField> fields,
                              std::string_view base64_context, std::string_view json_context) {
  auto bytes = DecodeStdBase64(text);
  if (!bytes) {
    return Fail(Error::Formatted(fmt::format("{}: {}", base64_context, bytes.error().Message()),
                                 bytes.error()));
  }
  // Runs only on text that passed base64 decoding, so the context in the message tells which of
  // the two layers failed.
  if (auto status = DecodeJsonFields(*bytes, fields); !status) {
    return Fail(Error::Formatted(fmt::format("{}: {}", json_context, status.error().Message()),
                                 status.error()));
  }
  return {};
}

}  // namespace

// Stops at the first problem, in the order base64, JSON, empty key, empty e-mail, empty region.
// The region is decoded straight into a regions::Region, so there is no separate conversion step
// as in DecodeRegistrationKey.
Result<RegistrationCodeConfig> DecodeRegistrationCodeConfig(std::string_view code) {
  RegistrationCodeConfig decoded;
  // The entries point into `decoded`, which is filled in place and so has to outlive the decoding
  // call.
  const JsonField fields[] = {
      {"AGENT_KEY", &decoded.AgentKey},
      {"OWNER_EMAIL", &decoded.OwnerEmail},
      {"REGION", &decoded.Region},
  };
  if (auto status = DecodeBase64JsonFields(code, fields, "failed to base64-decode config code",
                                           "failed to json-decode config code");
      !status) {
    return Fail(status.error());
  }
  // A key absent from the JSON leaves its member empty, so these checks treat a missing value and
  // "" alike.
  if (decoded.AgentKey.empty()) return Fail(Error::New("missing AgentKey"));
  if (decoded.OwnerEmail.empty()) return Fail(Error::New("missing OwnerEmail"));
  if (decoded.Region.empty()) return Fail(Error::New("missing Region"));
  return decoded;
}

// Reads the region as plain text and converts it last, so an unknown region fails with "invalid
// region in registration key" and not with the JSON context.
Result<DecodedRegistrationKey> DecodeRegistrationKey(std::string_view key) {
  RegistrationKey decoded;
  const JsonField fields[] = {
      {"AGENT_KEY", &decoded.AgentKey},
      {"OWNER_EMAIL", &decoded.OwnerEmail},
      {"REGION", &decoded.Region},
  };
  if (auto status = DecodeBase64JsonFields(key, fields, "failed to base64 decode registration key",
                                           "failed to unmarshal registration key json");
      !status) {
    return Fail(status.error());
  }
  if (decoded.AgentKey.empty()) return Fail(Error::New("missing AGENT_KEY in registration key"));
  if (decoded.OwnerEmail.empty()) {
    return Fail(Error::New("missing OWNER_EMAIL in registration key"));
  }
  if (decoded.Region.empty()) return Fail(Error::New("missing REGION in registration key"));
  // Comes after the check for an empty region, so that case is reported as missing and not as
  // invalid.
  auto region = regions::FromString(decoded.Region);
  if (!region) {
    return Fail(Error::Formatted(
        fmt::format("invalid region in registration key: {}", region.error().Message()),
        region.error()));
  }
  // The two strings are moved out of `decoded`, which is not used again; the region is the
  // converted value, not the text.
  return DecodedRegistrationKey{.agent_key = std::move(decoded.AgentKey),
                                .owner_email = std::move(decoded.OwnerEmail),
                                .region = *region};
}

}  // namespace zarvo::helpers
