/*
 * Runs convert_vectors on files made in a scratch directory and compares the returned result, the
 * text printed to stderr and the files left on disk. The tests go through the convert helper,
 * which pairs a result with the stderr of that one call. A successful run leaves two files: the
 * raw floats, and a .json side file with count, dimension and metric. The stderr text also shows
 * how far a run got before it failed, so the refusal test uses it to pin the order of the checks.
 */
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "tools_test_support.h"

namespace quarvo_tools {
namespace {

using quarvo_tools::testing::float_bytes;
using quarvo_tools::testing::numpy_save;
using quarvo_tools::testing::read_bytes;
using quarvo_tools::testing::ScratchDir;
using quarvo_tools::testing::write_bytes;

struct Run {
    CommandResult result;
    std::string stderr_text;
};

Run convert(const std::filesystem::path& in, const std::filesystem::path& out,
            std::optional<std::string> from, const std::string& to, std::optional<uint64_t> dim) {
    ::testing::internal::CaptureStderr();
    // Must run between the start of the capture and GetCapturedStderr, which ends it; gtest allows
    // one stderr capture at a time, so a capture left open would abort the next call.
    auto result = convert_vectors(in, out, from, to, dim);
    return {std::move(result), ::testing::internal::GetCapturedStderr()};
}

// The upper-case "RAW" is accepted as the output format, while the input format and the dimension
// both come from the .npy file.
TEST(Convert, NumpyInputToRawWithSideFile) {
    ScratchDir dir;
    const auto in = dir / "in.npy";
    ASSERT_TRUE(numpy_save(in, "np.arange(1000 * 128, dtype='<f4').reshape(1000, 128)", "(1, 0)"));
    const auto out = dir / "out.raw";
    const auto run = convert(in, out, std::nullopt, "RAW", std::nullopt);
    ASSERT_TRUE(run.result) << run.result.error().message;
    EXPECT_EQ(run.stderr_text, "Reading \"" + in.string() +
                                   "\"...\n  1000 vectors × 128 dimensions\n" +
                                   "Wrote raw f32 to \"" + out.string() + "\"\n");
    const std::string data = read_bytes(out);
    ASSERT_EQ(data.size(), 512000u);
    std::vector<float> expected(128000);
    // Values run up to 127999, below 2^24, so each converts to float exactly and the byte
    // comparison is fair. 1000 × 128 floats of 4 bytes give the 512000 bytes checked above.
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<float>(i);
    EXPECT_EQ(data, float_bytes(expected));
    EXPECT_EQ(read_bytes(dir / "out.json"),
              "{\n  \"n\": 1000,\n  \"dim\": 128,\n  \"metric\": null\n}");
}

// With dimension 2 a row takes 8 bytes, so 1030 bytes hold 128 whole rows (1024 bytes). The last 6
// bytes, which are float 256 and "xy", are left out without an error.
TEST(Convert, RawInputDropsTrailingBytes) {
    ScratchDir dir;
    const auto in = dir / "in.dat";
    std::vector<float> values(257);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    write_bytes(in, float_bytes(values) + "xy");  // 1030 bytes
    // An unknown format name falls back to the extension, which is unknown too.
    const auto unknown = convert(in, dir / "o.f32", std::string("bogus"), "f32", 2);
    ASSERT_FALSE(unknown.result);
    EXPECT_EQ(unknown.result.error().message,
              "Invalid format: Could not detect format from extension. Use --format");

    const auto out = dir / "out";
    // The input format has to be named here, because the extension .dat does not identify one.
    const auto run = convert(in, out, std::string("raw_f32"), "raw_f32", 2);
    ASSERT_TRUE(run.result) << run.result.error().message;
    EXPECT_NE(run.stderr_text.find("  128 vectors × 2 dimensions\n"), std::string::npos);
    EXPECT_EQ(read_bytes(out),
              float_bytes(std::vector<float>(values.begin(), values.begin() + 256)));
    EXPECT_EQ(read_bytes(dir / "out.json"),
              "{\n  \"n\": 128,\n  \"dim\": 2,\n  \"metric\": null\n}");
}

// Only the last extension is replaced by .json, and a leading dot does not start an extension, so
// .hidden gains a suffix instead of losing its name. The expected side files all differ, so one
// left by an earlier case cannot satisfy a later check.
TEST(Convert, SideFileNames) {
    ScratchDir dir;
    const auto in = dir / "in.f32";
    write_bytes(in, float_bytes({1, 2}));
    // Created up front because convert does not make missing parent directories;
    // FileErrorsAreToolErrorsWithTheirCause relies on that too.
    std::filesystem::create_directory(dir / "sub");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.raw", "a.json"},
        {"b", "b.json"},
        {"sub/vectors.old.bin", "sub/vectors.old.json"},
        {".hidden", ".hidden.json"},
        {"c.", "c.json"},
    };
    for (const auto& [output, sidecar] : cases) {
        const auto run = convert(in, dir / output, std::nullopt, "f32", 1);
        ASSERT_TRUE(run.result) << output << ": " << run.result.error().message;
        EXPECT_EQ(read_bytes(dir / output).size(), 8u) << output;
        EXPECT_TRUE(std::filesystem::exists(dir / sidecar)) << output;
    }
}

// Two refusals at different moments: an unsupported output format is reported after the input has
// been read, a .json output path before anything is printed.
TEST(Convert, RejectedOutputs) {
    ScratchDir dir;
    const auto in = dir / "in.f32";
    write_bytes(in, float_bytes({1, 2, 3, 4}));
    // npy, fvecs and fbin are written too; bin (an input name) and hdf5 are not.
    for (const std::string format : {"bin", "hdf5"}) {
        const auto run = convert(in, dir / "out.raw", std::nullopt, format, 2);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().message, "Unsupported output format: " + format);
        EXPECT_TRUE(run.result.error().causes.empty());
        // The input was read and counted first; nothing was written.
        EXPECT_NE(run.stderr_text.find("  2 vectors × 2 dimensions\n"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(dir / "out.raw"));
        EXPECT_FALSE(std::filesystem::exists(dir / "out.json"));
    }
    // The side file would replace the data: refused before anything is written.
    const auto json = convert(in, dir / "out.json", std::nullopt, "raw", 2);
    ASSERT_FALSE(json.result);
    EXPECT_EQ(json.result.error().message,
              "Invalid argument: Output path \"" + (dir / "out.json").string() +
                  "\" has the extension json, which the metadata side file needs; choose another "
                  "extension");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.json"));
    // Empty stderr shows that the path is checked before the "Reading" line, unlike the format
    // check above.
    EXPECT_EQ(json.stderr_text, "");
}

TEST(Convert, FileErrorsAreToolErrorsWithTheirCause) {
    ScratchDir dir;
    const auto missing =
        convert(dir / "absent.npy", dir / "o.raw", std::nullopt, "raw", std::nullopt);
    ASSERT_FALSE(missing.result);
    EXPECT_EQ(missing.result.error().message, "I/O error: No such file or directory (os error 2)");
    // The cause repeats the system's text without the "I/O error: " prefix, so a caller can print
    // message and cause as separate levels.
    EXPECT_EQ(missing.result.error().causes,
              std::vector<std::string>{"No such file or directory (os error 2)"});

    const auto in = dir / "in.f32";
    write_bytes(in, float_bytes({1, 2}));
    // The input is valid, so the same system error now comes from creating the output in a
    // directory that does not exist.
    const auto unwritable = convert(in, dir / "no-such-dir" / "o.raw", std::nullopt, "raw", 1);
    ASSERT_FALSE(unwritable.result);
    EXPECT_EQ(unwritable.result.error().message,
              "I/O error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quarvo_tools
