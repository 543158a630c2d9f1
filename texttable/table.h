// A text table for terminals, as zarvo-cli prints inventory listings and
// version lists:
//
//   +------+----------+
//   | NAME | VERSION  |
//   +------+----------+
//   | bash | 5.2.15-2 |
//   +------+----------+
//
// Cells wrap at 30 columns with the most even line lengths; widths are
// terminal columns (see width.h), so wide characters and colour sequences
// line up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::texttable {

// The widest a wrapped cell line may be, in terminal columns.
inline constexpr size_t kWrapLimit = 30;

struct Line {
  std::string text;
  size_t width = 0;  // terminal columns
};

// A cell's lines. The limit is kWrapLimit, or the width of the text's widest
// line when that is smaller. A text that fits stays as it is; otherwise its
// line breaks become spaces and it is broken at spaces into lines within the
// limit with the least sum of squared trailing space; a word wider than the
// limit stands whole on a line of its own. Never empty.
std::vector<Line> WrapCell(std::string_view text);

// A header as shown: "_" to space, trimmed, upper-cased ("device_alias" ->
// "DEVICE ALIAS").
std::string HeaderText(std::string_view column);

// Renders the table: a border, the centred headers, a border, the rows (as
// high as their highest cell, cells left-aligned), a border. A row's missing
// cells are empty; cells beyond the headers are not shown.
std::string Render(const std::vector<std::string>& headers,
                   const std::vector<std::vector<std::string>>& rows);

}  // namespace zarvo::texttable
