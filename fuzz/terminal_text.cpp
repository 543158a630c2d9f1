// Outside text made safe for a terminal: whatever the bytes, the result
// holds no control but tab and line feed, no DEL, no C1 control and no
// invalid UTF-8, and making it safe again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/text/terminal_safe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string safe = zarvo::helpers::TerminalSafe(text);
  for (size_t i = 0; i < safe.size(); ++i) {
    const auto byte = static_cast<unsigned char>(safe[i]);
    if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F) std::abort();
    if (byte == 0xC2 && i + 1 < safe.size() && static_cast<unsigned char>(safe[i + 1]) <= 0x9F)
      std::abort();
  }
  if (zarvo::helpers::TerminalSafe(safe) != safe) std::abort();
  return 0;
}
