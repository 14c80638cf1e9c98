/*
 * Pins the exact text that render_command_error makes from a CommandError: the message alone, or
 * the message followed by a blank line, "Caused by:" and the indented causes.
 */
#include "base/command_error.h"

#include <gtest/gtest.h>

namespace quarvo_tools {
namespace {

struct RenderCase {
    std::string name;
    CommandError error;
    std::string expected;
};

TEST(cli_RenderCommandError, Layouts) {
    // A lone cause is printed without a number; from two causes on, each gets an index that starts
    // at 0.
    const std::vector<RenderCase> cases{
        {"NoCause", CommandError("Unsupported output format: csv"),
         "Unsupported output format: csv"},
        {"OneCause", CommandError("Failed to load vectors", {"Invalid NPY header"}),
         "Failed to load vectors\n\nCaused by:\n    Invalid NPY header"},
        {"SeveralCauses",
         CommandError("Failed to open vector file",
                      {"IO error: No such file or directory (os error 2)",
                       "No such file or directory (os error 2)"}),
         "Failed to open vector file\n\nCaused by:\n"
         "    0: IO error: No such file or directory (os error 2)\n"
         "    1: No such file or directory (os error 2)"},
        {"ThreeCauses", CommandError("outer", {"a", "b", "c"}),
         "outer\n\nCaused by:\n    0: a\n    1: b\n    2: c"},
    };
    for (const RenderCase& c : cases) {
        EXPECT_EQ(render_command_error(c.error), c.expected) << c.name;
    }
}

TEST(cli_RenderCommandError, NumbersStayRightAlignedPastNine) {
    std::vector<std::string> causes;
    // Eleven causes give the indices 0 to 10, the smallest set that reaches two digits.
    for (int i = 0; i < 11; ++i) {
        causes.push_back("cause " + std::to_string(i));
    }
    std::string text = render_command_error(CommandError("top", causes));
    // Four spaces before 9 but three before 10 keep the colons in one column.
    EXPECT_NE(text.find("\n    9: cause 9\n   10: cause 10"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '0');  // no trailing line feed
}

}  // namespace
}  // namespace quarvo_tools
