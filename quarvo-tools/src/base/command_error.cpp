/*
 * Renders a command error as text, in one of three layouts chosen by the number of causes.
 */
#include "base/command_error.h"

#include <fmt/format.h>

namespace quarvo_tools {

std::string render_command_error(const CommandError& error) {
    std::string text = error.message;
    if (error.causes.empty()) {
        return text;
    }
    text += "\n\nCaused by:";
    if (error.causes.size() == 1) {
        text += "\n    ";
        text += error.causes.front();
        return text;
    }
    for (size_t i = 0; i < error.causes.size(); ++i) {
        // The first cause reads "    0: " and then its text.
        text += fmt::format("\n{:>5}: {}", i, error.causes[i]);
    }
    return text;
}

}  // namespace quarvo_tools
