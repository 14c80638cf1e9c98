/*
 * Checks the texts that a ToolsError produces and how it turns into a command error. An error is
 * built by a factory function and read as a message for users, as a diagnostic form, or as an
 * optional underlying cause. The conversion builds on the same parts: without context the message
 * stays on top, with context it moves down into the list of causes, followed by the underlying
 * cause if there is one.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quarvo_tools {
namespace {

struct ErrorCase {
    ToolsError error;
    std::string message;
    std::string debug;
};

// The diagnostic form quotes its text and escapes backslashes and double quotes, but not single
// quotes: the one backslash in \x93NUMPY comes out as two. Errors made from numbers list them as
// named fields instead.
TEST(ToolsError, MessagesAndDiagnosticForms) {
    const std::vector<ErrorCase> cases = {
        {ToolsError::io_errno(ENOENT), "I/O error: No such file or directory (os error 2)",
         "Io(\"No such file or directory (os error 2)\")"},
        {ToolsError::invalid_format("Could not detect format from extension. Use --format"),
         "Invalid format: Could not detect format from extension. Use --format",
         "InvalidFormat(\"Could not detect format from extension. Use --format\")"},
        {ToolsError::dimension_mismatch(64, 128), "Dimension mismatch: expected 64, got 128",
         "DimensionMismatch { expected: 64, actual: 128 }"},
        {ToolsError::file_too_small(12, 8), "File too small: need 12 bytes, got 8",
         "FileTooSmall { needed: 12, actual: 8 }"},
        {ToolsError::invalid_npy_header("Missing magic bytes '\\x93NUMPY'"),
         "Invalid NPY header: Missing magic bytes '\\x93NUMPY'",
         "InvalidNpyHeader(\"Missing magic bytes '\\\\x93NUMPY'\")"},
        {ToolsError::hnsw("boom"), "HNSW error: boom", "Hnsw(\"boom\")"},
        {ToolsError::serialization("say \"hi\""), "Serialization error: say \"hi\"",
         "Serialization(\"say \\\"hi\\\"\")"},
        {ToolsError::invalid_argument(""), "Invalid argument: ", "InvalidArgument(\"\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug_string(), c.debug);
    }
}

TEST(ToolsError, OnlyIoHasAnUnderlyingCause) {
    // The source is the system's text alone, without the "I/O error: " prefix that message() adds.
    EXPECT_EQ(ToolsError::io_errno(ENOENT).source(), "No such file or directory (os error 2)");
    EXPECT_EQ(ToolsError::invalid_npy_header("File too small").source(), std::nullopt);
    EXPECT_EQ(ToolsError::file_too_small(1, 0).source(), std::nullopt);
    // An unexpected end of file comes from no system call number, so no "(os error N)" follows the
    // text.
    EXPECT_EQ(ToolsError::io(OsError::unexpected_eof()).message(),
              "I/O error: unexpected end of file");
}

TEST(ToolsError, ConvertsToCommandErrorWithAndWithoutContext) {
    const auto plain = ToolsError::invalid_format("x").into_command_error();
    EXPECT_EQ(plain.message, "Invalid format: x");
    EXPECT_TRUE(plain.causes.empty());

    const auto io_plain = ToolsError::io_errno(ENOENT).into_command_error();
    EXPECT_EQ(io_plain.message, "I/O error: No such file or directory (os error 2)");
    // Only an I/O error brings a cause of its own here; the format error above leaves the list
    // empty.
    EXPECT_EQ(io_plain.causes, std::vector<std::string>{"No such file or directory (os error 2)"});

    const auto wrapped =
        ToolsError::invalid_format("Could not detect format from extension. Use --format")
            .with_context("Failed to open vector file");
    EXPECT_EQ(wrapped.message, "Failed to open vector file");
    EXPECT_EQ(wrapped.causes,
              std::vector<std::string>{
                  "Invalid format: Could not detect format from extension. Use --format"});

    // Gives the longest chain: the context on top, then the full message as cause 0 and the bare
    // system text as cause 1. Rendering numbers the causes from 0, outermost first.
    const auto io_wrapped = ToolsError::io_errno(ENOENT).with_context("Failed to open vector file");
    EXPECT_EQ(render_command_error(io_wrapped),
              "Failed to open vector file\n\nCaused by:\n"
              "    0: I/O error: No such file or directory (os error 2)\n"
              "    1: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quarvo_tools
