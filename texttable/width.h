// How wide a text shows in a terminal: wide characters (CJK, most emoji)
// take two columns, combining marks and joined emoji sequences none beyond
// their base, and ANSI escape sequences (colours, hyperlinks) none at all.
#pragma once

#include <cstddef>
#include <string_view>

namespace zarvo::texttable {

// Terminal columns that `text` (UTF-8) takes; a byte that is not valid UTF-8
// counts one column, as a terminal shows a replacement character for it.
size_t DisplayWidth(std::string_view text);

}  // namespace zarvo::texttable
