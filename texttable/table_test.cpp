/*
 * Checks the table code from the bottom up: the terminal width of single strings, the breaking of
 * cells into lines, the header text, and last whole rendered tables. Apart from the header test,
 * each test loops over a list of cases with non-fatal expectations, so one failing case does not
 * hide those after it. Rendered tables are compared as complete strings, so a change in a border,
 * in padding or in trailing space shows up.
 */
#include "texttable/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "texttable/width.h"

namespace zarvo::texttable {
namespace {

TEST(DisplayWidthTest, CountsTerminalColumns) {
  struct Case {
    const char* text;
    size_t width;
  };
  // Bytes, code points and columns differ in many of these: the three CJK characters are 9 bytes
  // but 6 columns, and the family is five code points drawn in 2 columns. The last string is
  // written in two pieces because a hex escape takes in all hex digits that follow, and "b" is
  // one.
  const Case cases[] = {
      {"", 0},
      {"bash 5.2", 8},
      {"日本語", 6},                                          // CJK: two columns each
      {"😀", 2},                                               // emoji
      {"e\u0301", 1},                                         // combining accent on its base
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},      // family: one joined emoji
      {"\U0001F1E9\U0001F1EA", 2},                            // flag: two regional indicators
      {"\u2764\uFE0F", 2},                                    // heart in emoji presentation
      {"\x1b[1;92mok\x1b[0m", 2},                             // colours take no columns
      {"\x1b]8;;https://x.test\x1b\\link\x1b]8;;\x1b\\", 4},  // hyperlink
      {"a\xff"
       "b",
       3},  // a stray byte shows as one
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
}

// Strips lines down to their texts for comparison and checks each stored width on the way.
// BreakEvenly adds widths up from words and joining spaces, so this confirms that the sum equals a
// fresh measurement of the finished line.
std::vector<std::string> Texts(const std::vector<Line>& lines) {
  std::vector<std::string> texts;
  for (const Line& line : lines) {
    EXPECT_EQ(line.width, DisplayWidth(line.text)) << line.text;
    texts.push_back(line.text);
  }
  return texts;
}

TEST(WrapCellTest, BreaksAtSpacesWithTheMostEvenLines) {
  // 35 columns is past kWrapLimit, and without a space inside the word there is nowhere to break
  // it.
  const std::string long_word(35, 'x');
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // In the wide-character case each word is 8 characters, or 16 columns. Joined with a space they
  // need 33 columns, over the limit of 30, so each gets its own line.
  const Case cases[] = {
      // Fits: kept exactly, spaces included.
      {"  two  spaces ", {"  two  spaces "}},
      {"", {""}},
      // 44 columns of short words: 24 + 19 rather than the greedy 29 + 14.
      {"aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii",
       {"aaaa bbbb cccc dddd eeee", "ffff gggg hhhh iiii"}},
      // A word wider than the limit stands whole on its own line.
      {long_word, {long_word}},
      {"ab " + long_word + " cd", {"ab", long_word, "cd"}},
      // The limit shrinks to the widest line, so short lines stay apart;
      // blank lines and runs of spaces vanish.
      {"first line\nsecond\r\n\nthird", {"first line", "second", "third"}},
      {"a b\ncd", {"a b", "cd"}},
      {"\n \n", {""}},
      // Wide characters count two columns: 16 of them make 32.
      {"日本語日本語日本 語日本語日本語日", {"日本語日本語日本", "語日本語日本語日"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Texts(WrapCell(c.text)), c.lines) << c.text;
}

// "café" needs case mapping beyond ASCII, and "___" is nothing but spaces after the replacement,
// so trimming leaves an empty header.
TEST(HeaderTextTest, UnderscoresToSpacesTrimmedUpperCased) {
  EXPECT_EQ(HeaderText("device_alias"), "DEVICE ALIAS");
  EXPECT_EQ(HeaderText("_last_executed_"), "LAST EXECUTED");
  EXPECT_EQ(HeaderText("café"), "CAFÉ");
  EXPECT_EQ(HeaderText("___"), "");
}

TEST(RenderTest, Layouts) {
  const std::string long_words = "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii";
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
    std::string table;
  };
  // Column widths can be traced by hand: "1:1.2.13.dfsg-1" takes 15 columns, so the border has 17
  // dashes and "VERSION" has 8 free columns, 4 on each side. In the wide-character case "😀 smile"
  // takes 2 + 1 + 5 = 8 columns, so "日本語" is padded by 2.
  const Case cases[] = {
      {"plain rows, headers centred",
       {"name", "version"},
       {{"bash", "5.2.15-2"}, {"zlib1g", "1:1.2.13.dfsg-1"}},
       "+--------+-----------------+\n"
       "|  NAME  |     VERSION     |\n"
       "+--------+-----------------+\n"
       "| bash   | 5.2.15-2        |\n"
       "| zlib1g | 1:1.2.13.dfsg-1 |\n"
       "+--------+-----------------+\n"},
      {"odd free space: the extra space goes right",
       {"device_alias", "type"},
       {{"/dev/nvme0n1p15", "ext4"}},
       "+-----------------+------+\n"
       "|  DEVICE ALIAS   | TYPE |\n"
       "+-----------------+------+\n"
       "| /dev/nvme0n1p15 | ext4 |\n"
       "+-----------------+------+\n"},
      {"no rows",
       {"name", "version"},
       {},
       "+------+---------+\n"
       "| NAME | VERSION |\n"
       "+------+---------+\n"
       "+------+---------+\n"},
      {"a wrapped cell makes the row two lines high, the others blank",
       {"name", "version"},
       {{"pkg", long_words}, {"next", "1"}},
       "+------+--------------------------+\n"
       "| NAME |         VERSION          |\n"
       "+------+--------------------------+\n"
       "| pkg  | aaaa bbbb cccc dddd eeee |\n"
       "|      | ffff gggg hhhh iiii      |\n"
       "| next | 1                        |\n"
       "+------+--------------------------+\n"},
      {"wide characters and colour sequences line up",
       {"name", "version"},
       {{"日本語", "\x1b[92m1.0\x1b[0m"}, {"😀 smile", "2.0"}},
       "+----------+---------+\n"
       "|   NAME   | VERSION |\n"
       "+----------+---------+\n"
       "| 日本語   | \x1b[92m1.0\x1b[0m     |\n"
       "| 😀 smile | 2.0     |\n"
       "+----------+---------+\n"},
      {"a short row reads as empty cells",
       {"name", "epoch"},
       {{"kernel"}},
       "+--------+-------+\n"
       "|  NAME  | EPOCH |\n"
       "+--------+-------+\n"
       "| kernel |       |\n"
       "+--------+-------+\n"},
  };
  // The case's name is printed on failure, as the tables alone would be hard to tell apart.
  for (const Case& c : cases) EXPECT_EQ(Render(c.headers, c.rows), c.table) << c.name;
}

}  // namespace
}  // namespace zarvo::texttable
