/*
 * Builds the lines of a fixed-width box as UTF-8 strings and writes finished text to standard
 * error. No state is kept between calls, so the caller puts top, content, separators and bottom in
 * order.
 */
#include "report/report_box.h"

#include <cstdio>

namespace quarvo_tools {

namespace {

constexpr int kInnerWidth = 62;

std::string border(std::string_view left, std::string_view right) {
    std::string line(left);
    for (int i = 0; i < kInnerWidth; ++i) line += "═";
    line += right;
    line += '\n';
    return line;
}

}  // namespace

std::string box_top() {
    return border("╔", "╗");
}
std::string box_separator() {
    return border("╠", "╣");
}
std::string box_bottom() {
    return border("╚", "╝");
}

std::string box_line(std::string_view text) {
    const size_t used = display_columns(text);
    const size_t width = static_cast<size_t>(kInnerWidth);
    std::string line = "║";
    line += text;
    // Text wider than 62 columns is kept whole; the test stops the unsigned subtraction from
    // wrapping.
    if (used < width) line.append(width - used, ' ');
    line += "║\n";
    return line;
}

void write_stderr(std::string_view text) {
    if (text.empty()) return;
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

size_t display_columns(std::string_view text) {
    size_t columns = 0;
    for (unsigned char c : text) {
        // "═" is E2 95 90: one lead byte, one column.
        if ((c & 0xC0) != 0x80) ++columns;  // count lead bytes only
    }
    return columns;
}

}  // namespace quarvo_tools
