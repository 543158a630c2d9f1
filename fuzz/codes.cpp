// Configuration codes (`config update --base64`) and registration keys:
// base64 of a small JSON object. With the first byte odd, the rest of the
// input is base64-encoded here first, so that the JSON inside is reached
// quickly; the decoder must then give those bytes back exactly. A code
// that is accepted must be one the configuration file can hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/config_commands.h"
#include "foundation/config/base64.h"
#include "foundation/config/config.h"

namespace {

using namespace zarvo;

std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// The file a code's values are written to, read back.
void CheckStorable(const std::string& agent_key, const std::string& owner_email,
                   const regions::Region& region) {
  helpers::Config config;
  config.AgentKey = agent_key;
  config.OwnerEmail = owner_email;
  config.Region = region;
  auto text = helpers::EncodeConfig(config);
  if (!text) std::abort();
  helpers::Config reread;
  if (!helpers::DecodeConfigText(*text, reread) || !(reread == config)) std::abort();
  (void)cli::MaskedSecret(agent_key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool encode_here = (data[0] & 1) != 0;
  const std::string code = encode_here ? EncodeBase64(rest) : std::string(rest);

  auto bytes = helpers::DecodeStdBase64(code);
  if (encode_here && (!bytes || *bytes != rest)) std::abort();

  if (auto decoded = helpers::DecodeRegistrationCodeConfig(code)) {
    CheckStorable(decoded->AgentKey, decoded->OwnerEmail, decoded->Region);
  }
  if (auto key = helpers::DecodeRegistrationKey(code)) {
    CheckStorable(key->agent_key, key->owner_email, key->region);
  }
  return 0;
}
