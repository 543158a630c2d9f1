/*
 * Turns headers and rows of strings into a bordered text table. Render upper-cases the headers
 * through HeaderText and wraps the cells through WrapCell, and a column becomes as wide as its
 * widest resulting line, so wrapping is finished before the first border is written. WrapCell
 * splits a text into words and hands them to BreakEvenly, which chooses the line breaks. A Line
 * carries its display width beside its text, so padding counts terminal columns and not bytes. No
 * state is kept between calls.
 */
#include "texttable/table.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "texttable/width.h"

namespace zarvo::texttable {
namespace {

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// The widest of the text's lines ("\n", "\r\n" and "\r" end a line).
size_t WidestLine(std::string_view text) {
  size_t widest = 0;
  size_t start = 0;
  // Runs one step past the end so that a last line without a break is measured too. The "\r\n"
  // pair yields an extra empty line, which cannot raise the maximum.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || IsLineBreak(text[i])) {
      widest = std::max(widest, DisplayWidth(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  return widest;
}

// Breaks `words` into lines within `limit` with the least sum of squared
// trailing space over all lines (a classic dynamic programme from the last
// word back). A word wider than the limit can only stand alone, at no cost.
std::vector<Line> BreakEvenly(const std::vector<Line>& words, size_t limit) {
  const size_t n = words.size();
  constexpr uint64_t kUnreachable = std::numeric_limits<uint64_t>::max();
  // cost[i] is the least cost of laying out words i to n - 1. For nine 4-column words and a limit
  // of 30, lines of 24 and 19 cost 36 + 121 = 157, while 29 and 14 cost 1 + 256 = 257, so the
  // first split wins.
  std::vector<uint64_t> cost(n + 1, kUnreachable);
  std::vector<size_t> next(n + 1, n);  // first word of the following line
  cost[n] = 0;
  for (size_t first = n; first-- > 0;) {
    size_t width = 0;
    for (size_t last = first; last < n; ++last) {
      width += words[last].width + (last > first ? 1 : 0);
      const bool alone = last == first;
      if (width > limit && !alone) break;
      // The width passes the limit here only for a word standing alone; the test keeps the
      // unsigned subtraction from wrapping round.
      const uint64_t slack = width >= limit ? 0 : limit - width;
      if (cost[last + 1] == kUnreachable) continue;
      const uint64_t total = slack * slack + cost[last + 1];
      // On a tie the earlier lines take more words.
      if (total <= cost[first]) {
        cost[first] = total;
        next[first] = last + 1;
      }
      if (width > limit) break;
    }
  }
  std::vector<Line> lines;
  // next[first] is always greater than first, so the walk moves forward and ends at n.
  for (size_t first = 0; first < n; first = next[first]) {
    Line line;
    for (size_t i = first; i < next[first]; ++i) {
      if (i > first) {
        line.text += ' ';
        line.width += 1;
      }
      line.text += words[i].text;
      line.width += words[i].width;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

void AppendRepeated(std::string& out, char c, size_t count) { out.append(count, c); }

void AppendBorder(std::string& out, const std::vector<size_t>& widths) {
  out += '+';
  for (size_t width : widths) {
    AppendRepeated(out, '-', width + 2);
    out += '+';
  }
  out += '\n';
}

}  // namespace

std::vector<Line> WrapCell(std::string_view text) {
  // A single line within the limit is kept exactly, spaces included.
  if (std::none_of(text.begin(), text.end(), IsLineBreak)) {
    const size_t width = DisplayWidth(text);
    if (width <= kWrapLimit) return {Line{std::string(text), width}};
  }

  // For "first line\nsecond" the limit is 10, the width of the longer line. Joined, the words
  // would need 17 columns, so the two lines stay apart although they would fit in 30.
  const size_t limit = std::min(kWrapLimit, WidestLine(text));
  std::vector<Line> words;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ' || IsLineBreak(text[i])) {
      // An empty stretch between two separators gives no word, which is how runs of spaces and
      // blank lines disappear.
      if (i > start) {
        std::string_view word = text.substr(start, i - start);
        words.push_back(Line{std::string(word), DisplayWidth(word)});
      }
      start = i + 1;
    }
  }
  // A text of separators alone still gives one blank line, which keeps the promise of a result
  // that is never empty.
  if (words.empty()) return {Line{}};
  return BreakEvenly(words, limit);
}

std::string HeaderText(std::string_view column) {
  std::string spaced(column);
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  const size_t first = spaced.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const size_t last = spaced.find_last_not_of(' ');
  // This view points into `spaced`, which must stay unchanged until the loop below is done.
  std::string_view trimmed = std::string_view(spaced).substr(first, last - first + 1);

  std::string upper;
  upper.reserve(trimmed.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(trimmed.data());
  size_t i = 0;
  while (i < trimmed.size()) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t length =
        utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(trimmed.size() - i), &c);
    if (length <= 0) {  // not UTF-8: kept as it is
      // Moving on by a single byte lets decoding resume at the next valid character.
      upper += trimmed[i++];
      continue;
    }
    // Four bytes hold the longest UTF-8 encoding of a code point.
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t size = utf8proc_encode_char(utf8proc_toupper(c), encoded);
    upper.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(size));
    i += static_cast<size_t>(length);
  }
  return upper;
}

std::string Render(const std::vector<std::string>& headers,
                   const std::vector<std::vector<std::string>>& rows) {
  const size_t columns = headers.size();
  std::vector<Line> header_lines;
  std::vector<size_t> widths(columns, 0);
  for (size_t c = 0; c < columns; ++c) {
    std::string text = HeaderText(headers[c]);
    const size_t width = DisplayWidth(text);
    header_lines.push_back(Line{std::move(text), width});
    widths[c] = width;
  }

  // Every row's cells as lines, laid out row after row.
  std::vector<std::vector<Line>> cells;
  cells.reserve(rows.size() * columns);
  for (const auto& row : rows) {
    for (size_t c = 0; c < columns; ++c) {
      // A missing cell wraps to one blank line, so each row adds exactly `columns` entries. The
      // lookup by r * columns below depends on that.
      cells.push_back(WrapCell(c < row.size() ? std::string_view(row[c]) : std::string_view()));
      for (const Line& line : cells.back()) widths[c] = std::max(widths[c], line.width);
    }
  }

  std::string out;
  // Counts the leading bar, then a space, the content, a space and a bar per column: widths 4 and
  // 7 give 1 + 7 + 10 = 18. Wrapped rows and multi-byte text can need more, so the reservation is
  // only an estimate.
  size_t line_size = 1;
  for (size_t width : widths) line_size += width + 3;
  out.reserve((rows.size() + 4) * (line_size + 1));

  AppendBorder(out, widths);
  out += '|';
  for (size_t c = 0; c < columns; ++c) {
    // Cannot go below zero, since a column starts at its header's width and only grows. With 3
    // columns free, 1 goes left and 2 go right.
    const size_t free = widths[c] - header_lines[c].width;
    out += ' ';
    AppendRepeated(out, ' ', free / 2);
    out += header_lines[c].text;
    AppendRepeated(out, ' ', free - free / 2);
    out += " |";
  }
  out += '\n';
  AppendBorder(out, widths);

  for (size_t r = 0; r < rows.size(); ++r) {
    const std::vector<Line>* row_cells = cells.data() + r * columns;
    // Starting at 1 gives a row its line even when the table has no columns.
    size_t height = 1;
    for (size_t c = 0; c < columns; ++c) height = std::max(height, row_cells[c].size());
    for (size_t l = 0; l < height; ++l) {
      out += '|';
      for (size_t c = 0; c < columns; ++c) {
        out += ' ';
        size_t shown = 0;
        if (l < row_cells[c].size()) {
          out += row_cells[c][l].text;
          shown = row_cells[c][l].width;
        }
        AppendRepeated(out, ' ', widths[c] - shown);
        out += " |";
      }
      out += '\n';
    }
  }
  AppendBorder(out, widths);
  return out;
}

}  // namespace zarvo::texttable
