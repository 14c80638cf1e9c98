// Cutting the progress bar's line at the terminal's width.
#include <gtest/gtest.h>

#include "report/progress.h"

namespace quarvo_tools::progress {
namespace {

TEST(ProgressWidth, LinesAreCutAtTheWidthKeepingEscapes) {
    const std::string bar = "ab [\x1b[36m██\x1b[34m░░\x1b[0m] 10/20";
    struct Case {
        std::string line;
        size_t columns;
        std::string fitted;
    };
    const std::vector<Case> cases = {
        {"plain text", 0, "plain text"},  // width unknown: nothing is cut
        {"plain text", 10, "plain text"},
        {"plain text", 5, "plain"},
        {bar, 80, bar},
        {bar, 10, "ab [\x1b[36m██\x1b[34m░░\x1b[0m] "},
        // Cut inside the coloured cells: the colour is reset at the end.
        {bar, 5, "ab [\x1b[36m█\x1b[0m"},
        {bar, 7, "ab [\x1b[36m██\x1b[34m░\x1b[0m"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fit_to_width(c.line, c.columns), c.fitted) << c.columns;
        if (c.columns != 0) {
            EXPECT_LE(visible_width(fit_to_width(c.line, c.columns)), c.columns);
        }
    }
    EXPECT_EQ(visible_width(bar), 15u);
}

TEST(ProgressWidth, TheTemplateLineOfAMillionRowsIsCutAt80Columns) {
    BarState state{1000000, 1000000, "Inserting", 12.0};
    const std::string line = render_bar_line(state);
    ASSERT_GT(visible_width(line), 80u);
    const std::string fitted = fit_to_width(line, 80);
    EXPECT_EQ(visible_width(fitted), 80u);
    // The template and the 40 cells stay; only the tail is cut.
    EXPECT_EQ(fitted.rfind("Inserting [00:00:12] [\x1b[36m", 0), 0u);
    EXPECT_NE(fitted.find("\x1b[0m] 1000000/1000000"), std::string::npos);
    EXPECT_EQ(line.rfind(fitted, 0), 0u);
}

}  // namespace
}  // namespace quarvo_tools::progress
