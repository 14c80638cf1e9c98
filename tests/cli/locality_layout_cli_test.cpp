// Builds large enough for the build's own locality layout: the rows are built
// in another order than the input's, and nothing a caller sees may show it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "pipeline_test_data.h"
#include "process_runner.h"

namespace quarvo_cli_test {
namespace {

constexpr uint64_t kDim = 8;
constexpr uint64_t kRows = 24000;     // above the layout's threshold
constexpr uint64_t kRepeated = 3000;  // the last rows repeat the first ids

struct Hit {
    std::string id;
    double distance = -1;
};

Hit top_hit(const std::string& err) {
    static const std::regex line(R"( 1\. ID: +(\S+) +Distance: (\S+))");
    std::smatch m;
    if (!std::regex_search(err, m, line)) return {};
    return {m[1].str(), std::stod(m[2].str())};
}

Hit query_row(const PipelineScratch& dir, const std::vector<float>& data, uint64_t row) {
    write_query(dir / "q.bin", data, kDim, row);
    const auto q =
        run_quarvo_bulk({"query", "--index", dir / "v.idx", "--query", dir / "q.bin", "--k", "1"});
    EXPECT_EQ(q.status, 0) << q.err;
    return top_hit(q.err);
}

struct LayoutCase {
    const char* name;
    std::vector<std::string> extra;
};

class LocalityLayout : public ::testing::TestWithParam<LayoutCase> {
  protected:
    void build(const PipelineScratch& dir, bool with_ids) {
        std::vector<std::string> args{"build-index", "--input",     dir / "v.npy",
                                      "--output",    dir / "v.idx", "--quiet"};
        if (with_ids) args.insert(args.end(), {"--ids", dir / "ids.bin"});
        args.insert(args.end(), GetParam().extra.begin(), GetParam().extra.end());
        const auto built = run_quarvo_bulk(args);
        ASSERT_EQ(built.status, 0) << built.err;
    }
};

// Without an ID file every row keeps its input position as its ID.
TEST_P(LocalityLayout, RowsKeepTheirInputPositionsAsIds) {
    PipelineScratch dir;
    const auto data = clustered_rows(kRows, kDim, 3);
    write_npy(dir / "v.npy", data, kDim);
    build(dir, false);
    for (const uint64_t row : {uint64_t{0}, uint64_t{1}, uint64_t{12345}, kRows - 1}) {
        const Hit hit = query_row(dir, data, row);
        EXPECT_EQ(hit.id, std::to_string(row));
        EXPECT_NEAR(hit.distance, 0.0, 1e-5);
    }
}

// Rows kRows - kRepeated onwards repeat the IDs 0, 1, ...: the later vector of
// each such ID is the one the index holds, whatever order the build took.
TEST_P(LocalityLayout, ARepeatedIdStandsForItsLastRow) {
    PipelineScratch dir;
    const auto data = clustered_rows(kRows, kDim, 4);
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < kRows; ++i)
        ids.push_back(i < kRows - kRepeated ? i : i - (kRows - kRepeated));
    write_npy(dir / "v.npy", data, kDim);
    write_ids(dir / "ids.bin", ids);
    build(dir, true);
    for (const uint64_t id : {uint64_t{0}, uint64_t{7}, uint64_t{1500}, kRepeated - 1}) {
        const Hit later = query_row(dir, data, kRows - kRepeated + id);
        EXPECT_EQ(later.id, std::to_string(id));
        EXPECT_NEAR(later.distance, 0.0, 1e-5);
        // The earlier vector of the ID is gone: its own row finds another node.
        EXPECT_GT(query_row(dir, data, id).distance, 1e-6);
    }
}

// A shard's rows read from the file in the layout's order are the shard's own:
// the last of two shards of 2 x kRows rows, in 16-bit precision, finds its
// rows under their input positions.
TEST(LocalityLayoutShard, ReadsTheRowsOfItsShard) {
    PipelineScratch dir;
    const auto data = clustered_rows(2 * kRows, kDim, 5);
    write_npy(dir / "v.npy", data, kDim);
    const auto built =
        run_quarvo_bulk({"build-index", "--input", dir / "v.npy", "--output", dir / "v.idx",
                         "--quiet", "--precision", "f16", "--shard", "1/2"});
    ASSERT_EQ(built.status, 0) << built.err;
    for (const uint64_t row : {kRows, kRows + 1, kRows + 9876, 2 * kRows - 1}) {
        const Hit hit = query_row(dir, data, row);
        EXPECT_EQ(hit.id, std::to_string(row));
        EXPECT_NEAR(hit.distance, 0.0, 1e-5);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LocalityLayout,
    ::testing::Values(LayoutCase{"mapped", {}}, LayoutCase{"direct", {"--direct-read"}},
                      LayoutCase{"prefaulted", {"--prefault"}},
                      LayoutCase{"euclidean", {"--metric", "euclidean"}},
                      // Rows read from the file a batch at a time.
                      LayoutCase{"half", {"--precision", "f16"}},
                      LayoutCase{"half_euclidean",
                                 {"--metric", "euclidean", "--precision", "f16"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarvo_cli_test
