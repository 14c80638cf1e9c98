#pragma once
// The 64-column report boxes of the commands and the one way they reach
// standard error.
#include <string>
#include <string_view>

namespace quarvo_tools {

// "╔" + 62 × "═" + "╗" and a line feed.
std::string box_top();
// "╠" + 62 × "═" + "╣" and a line feed.
std::string box_separator();
// "╚" + 62 × "═" + "╝" and a line feed.
std::string box_bottom();

// "║", `text` padded with blanks to 62 columns, "║" and a line feed.
std::string box_line(std::string_view text);

// Writes `text` to standard error as is. A failed write is ignored: the
// reports are informational and the command's outcome does not depend on them.
void write_stderr(std::string_view text);

// Columns `text` takes on a terminal, counting every UTF-8 code point as one
// column (true of the box-drawing characters the reports use).
size_t display_columns(std::string_view text);

}  // namespace quarvo_tools
