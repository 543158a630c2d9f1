// Standard base64 (RFC 4648 alphabet, "=" padding) decoding for the
// configuration codes and registration keys that users paste.
#pragma once

#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace zarvo::helpers {

// Decodes strictly, except that line breaks (CR, LF) are skipped: the
// length without them must be a multiple of four, padding may only end the
// text, and any other character (spaces and tabs included) is refused with
// "illegal base64 data at input byte N" (N counting the line breaks).
Result<std::string> DecodeStdBase64(std::string_view text);

}  // namespace zarvo::helpers
