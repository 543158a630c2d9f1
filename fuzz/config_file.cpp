// The text of the configuration file: decoding and validation, and the
// agent's own rewrite of a decoded file, which must read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/config/config.h"

using zarvo::helpers::Config;

namespace {

Config Defaults() {
  Config config;
  config.NeedsOwner = true;
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Config config = Defaults();
  if (!zarvo::helpers::DecodeConfigText(text, config)) return 0;
  auto encoded = zarvo::helpers::EncodeConfig(config);
  if (!encoded) return 0;  // texts that are not UTF-8 are refused, not written
  Config reread = Defaults();
  if (!zarvo::helpers::DecodeConfigText(*encoded, reread) || !(reread == config)) std::abort();
  return 0;
}
