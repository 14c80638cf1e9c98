// build-index --compression-level through the executable: every level writes
// an index that loads, 0 the largest file; values outside 0 to 9 are usage
// errors; the help names the option.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "pipeline_test_data.h"
#include "process_runner.h"

namespace quarvo_cli_test {
namespace {

// The empty string stands for leaving the option out, so the loop covers four given levels and the
// default. An ASSERT inside the loop ends the whole test, so the size comparisons after it run
// only with every entry of the map filled in.
TEST(CompressionLevel, EveryLevelWritesAnIndexThatLoadsAndZeroIsTheLargest) {
    PipelineScratch scratch;
    constexpr uint64_t kRows = 600, kDim = 32;
    write_npy(scratch / "base.npy", clustered_rows(kRows, kDim, 5), kDim);
    std::map<std::string, uintmax_t> sizes;
    for (const std::string level : {"0", "1", "6", "9", ""}) {
        SCOPED_TRACE("level " + (level.empty() ? std::string("default") : level));
        // The level is part of the name, l0.qvi for 0 and l.qvi for the default, so no build
        // overwrites the file of another.
        const std::string index = scratch / ("l" + level + ".qvi");
        std::vector<std::string> args = {
            "build-index", "-i", scratch / "base.npy", "-o", index, "--quiet", "-t", "2"};
        if (!level.empty()) args.insert(args.end(), {"--compression-level", level});
        ProcessResult built = run_quarvo_bulk(args);
        ASSERT_EQ(built.status, 0) << built.err;
        sizes[level] = std::filesystem::file_size(index);
        ProcessResult info = run_quarvo_bulk({"info", "-i", index});
        ASSERT_EQ(info.status, 0) << info.err;
        // The row count is looked for in stderr, where info prints its report when --json is not
        // given.
        EXPECT_NE(info.err.find("600"), std::string::npos) << info.err;
    }
    EXPECT_GT(sizes["0"], sizes["6"]);
    // 600 rows of 32 floats at 4 bytes are 76800 bytes; the file must be strictly larger because
    // it holds more than the vectors.
    EXPECT_GT(sizes["0"], kRows * kDim * 4);  // stored: every float as it is
    // Equality is allowed, since a higher level need not shrink the data further.
    EXPECT_LE(sizes["9"], sizes["1"]);
}

TEST(CompressionLevel, ValuesOutsideZeroToNineAreUsageErrors) {
    // The last value is above the largest 64-bit unsigned number, so it covers overflow while
    // reading as well as the range check.
    for (const char* value : {"10", "-1", "six", "99999999999999999999"}) {
        ProcessResult r = run_quarvo_bulk(
            {"build-index", "-i", "in.npy", "-o", "out.qvi", "--compression-level", value});
        // Status 2 is the usage error; this test never creates in.npy, so the value has to be
        // refused without depending on the input.
        EXPECT_EQ(r.status, 2) << value << "\n" << r.err;
        EXPECT_NE(r.err.find("--compression-level"), std::string::npos) << r.err;
    }
    ProcessResult r = run_quarvo_bulk(
        {"build-index", "-i", "in.npy", "-o", "out.qvi", "--compression-level", "10"});
    EXPECT_NE(r.err.find("invalid value '10' for '--compression-level <LEVEL>': expected a level "
                         "from 0 to 9"),
              std::string::npos)
        << r.err;
}

TEST(CompressionLevel, HelpDescribesTheOptionAndItsDefault) {
    ProcessResult r = run_quarvo_bulk({"build-index", "--help"});
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--compression-level <LEVEL>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0 stores it uncompressed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[default: 6]"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace quarvo_cli_test
