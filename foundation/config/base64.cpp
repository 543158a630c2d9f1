/*
 * Decodes base64 in two passes. The first drops line breaks and records where each kept character
 * stood; the second decodes the joined text strictly, four characters at a time. A bad position
 * found in the second pass is mapped back through the record, so errors refer to the text the
 * caller passed.
 */
#include "foundation/config/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace zarvo::helpers {
namespace {

constexpr int8_t kInvalid = -1;

constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}

constexpr std::array<int8_t, 256> kTable = MakeTable();

Error IllegalAt(size_t position) {
  return Error::Plain(fmt::format("illegal base64 data at input byte {}", position));
}

// Strict decoding of text without line breaks; a failure gives the offending
// position in `text`.
std::optional<size_t> DecodeStrict(std::string_view text, std::string& out) {
  out.reserve(text.size() / 4 * 3);
  for (size_t start = 0; start < text.size(); start += 4) {
    const size_t end = std::min(start + 4, text.size());
    const bool last = start + 4 == text.size();
    uint32_t bits = 0;
    int sextets = 0;
    for (size_t i = start; i < end; ++i) {
      char c = text[i];
      if (c == '=') {
        // "xx==" or "xxx=" in the final quantum only.
        size_t offset = i - start;
        // `last` is true only when exactly four characters remain, so text[i + 1] is in range when
        // offset is 2.
        if (!last || offset < 2 || (offset == 2 && text[i + 1] != '=')) return i;
        break;
      }
      int8_t value = kTable[static_cast<unsigned char>(c)];
      if (value == kInvalid) return i;
      bits = bits << 6 | static_cast<uint32_t>(value);
      ++sextets;
    }
    if (end - start < 4) return text.size();  // unpadded or truncated
    // Missing sextets are filled with zero bits to make up 24. "QQ==" gives 16 and 16, so bits is
    // 0x410; shifted by 12 it is 0x410000, whose top byte is 0x41, "A".
    bits <<= 6 * (4 - sextets);
    out.push_back(static_cast<char>(bits >> 16 & 0xff));
    if (sextets >= 3) out.push_back(static_cast<char>(bits >> 8 & 0xff));
    if (sextets == 4) out.push_back(static_cast<char>(bits & 0xff));
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> DecodeStdBase64(std::string_view text) {
  // Line breaks (as `base64` wraps at 76 columns) are skipped; positions in
  // errors still count them.
  std::string joined;
  std::vector<size_t> original;
  joined.reserve(text.size());
  original.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    joined.push_back(text[i]);
    original.push_back(i);
  }
  std::string out;
  if (auto bad = DecodeStrict(joined, out)) {
    // Truncated text is reported at its end, which has no entry in `original`: "QUJD\nQQ" fails at
    // joined position 6, and the answer is text.size(), 7.
    return Fail(IllegalAt(*bad < original.size() ? original[*bad] : text.size()));
  }
  return out;
}

}  // namespace zarvo::helpers
