/*
 * Renders text for messages in double quotes, building the result byte by byte; a path goes in as
 * its native string and gets the same escaping as other text.
 */
#include "base/quoted_path.h"

#include <fmt/format.h>

namespace quarvo_tools {

std::string quoted_path(const std::filesystem::path& path) {
    return quoted_text(path.native());
}

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    // Unsigned, so that a UTF-8 byte of 0x80 or more is not negative and does not fall under c <
    // 0x20.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace quarvo_tools
