#include "texttable/width.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>

namespace zarvo::texttable {
namespace {

constexpr unsigned char kEscape = 0x1b;
constexpr unsigned char kBell = 0x07;
constexpr int32_t kEmojiPresentationSelector = 0xFE0F;
constexpr int32_t kFirstRegionalIndicator = 0x1F1E6;
constexpr int32_t kLastRegionalIndicator = 0x1F1FF;

bool IsRegionalIndicator(int32_t c) {
  return c >= kFirstRegionalIndicator && c <= kLastRegionalIndicator;
}

// The index just past the escape sequence starting at `at` (which holds ESC):
// CSI (ESC [ parameters final), OSC (ESC ] ... BEL or ESC \), or ESC and one
// more byte.
size_t SkipEscape(std::string_view text, size_t at) {
  size_t i = at + 1;
  if (i >= text.size()) return i;
  const unsigned char kind = static_cast<unsigned char>(text[i++]);
  if (kind == '[') {
    while (i < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[i++]);
      if (c >= 0x40 && c <= 0x7e) break;
    }
  } else if (kind == ']') {
    while (i < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[i++]);
      if (c == kBell) break;
      if (c == kEscape && i < text.size() && text[i] == '\\') {
        ++i;
        break;
      }
    }
  }
  return i;
}

bool PlainAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f;
  });
}

// One user-perceived character (grapheme cluster) being measured: it shows
// as wide as its widest code point, and two columns when an emoji selector
// or a flag (a pair of regional indicators) makes it an emoji.
class Cluster {
 public:
  // The width of the finished cluster.
  size_t Width() const {
    if (empty_) return 0;
    if ((emoji_selector_ || regional_indicators_ >= 2) && width_ < 2) return 2;
    return width_;
  }
  void Add(int32_t c, int width) {
    empty_ = false;
    width_ = std::max(width_, static_cast<size_t>(std::max(width, 0)));
    if (c == kEmojiPresentationSelector) emoji_selector_ = true;
    if (IsRegionalIndicator(c)) ++regional_indicators_;
  }

 private:
  bool empty_ = true;
  size_t width_ = 0;
  bool emoji_selector_ = false;
  int regional_indicators_ = 0;
};

}  // namespace

size_t DisplayWidth(std::string_view text) {
  // Most cells (package names, versions) are plain ASCII: one column a byte.
  if (PlainAscii(text)) return text.size();

  size_t total = 0;
  Cluster cluster;
  int32_t previous = -1;  // -1: no code point since the last boundary
  int32_t break_state = 0;
  auto finish = [&] {
    total += cluster.Width();
    cluster = Cluster();
    previous = -1;
    break_state = 0;
  };

  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) == kEscape) {
      i = SkipEscape(text, i);
      continue;
    }
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t length =
        utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &c);
    if (length <= 0) {
      finish();
      total += 1;
      ++i;
      continue;
    }
    i += static_cast<size_t>(length);
    if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, c, &break_state)) {
      const int32_t kept_state = break_state;
      finish();
      break_state = kept_state;
    }
    cluster.Add(c, utf8proc_charwidth(c));
    previous = c;
  }
  finish();
  return total;
}

}  // namespace zarvo::texttable
