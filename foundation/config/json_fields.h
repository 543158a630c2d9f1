// Decoding of a flat JSON object into the fields of a record, with the
// matching rules the agent's files and codes have always been read with.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/errors/error.h"
#include "foundation/regions/regions.h"

namespace zarvo::helpers {

struct JsonField {
  std::string_view key;
  std::variant<std::string*, bool*, int64_t*, regions::Region*> target;
};

// Decodes `text` into the fields:
//   - keys match without regard to letter case; keys without a field are ignored;
//   - pairs apply in document order, so the later of two matching keys wins;
//   - null leaves a field as it was, except that a region becomes empty;
//   - a value of the wrong type leaves its field alone, the rest is still
//     decoded, and the first such mismatch is returned;
//   - an invalid region stops decoding at once (fields before it stay set);
//   - a syntax error is found before any field is set;
//   - a top-level null decodes nothing and succeeds.
// Error texts never quote the input, which may hold credentials.
Status DecodeJsonFields(std::string_view text, std::span<const JsonField> fields);

}  // namespace zarvo::helpers
