// An index file whose ids pass 2^64 - 1 (written here through the graph
// itself: the build pipeline's ids are 64-bit) through the executable: query
// prints them in decimal, info and bench read the file, and only bench's
// 64-bit results file refuses them.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "file/persistence.h"
#include "graph/hnsw_index.h"
#include "pipeline_test_data.h"
#include "process_runner.h"

namespace quarvo_cli_test {
namespace {

constexpr uint64_t kDim = 8;
constexpr uint64_t kRows = 200;
constexpr uint64_t kQueries = 20;

// Even rows have the id 2^64 + row, odd rows their row number.
quarvo_index::VectorId id_of_row(uint64_t row) {
    return row % 2 == 0 ? (quarvo_index::VectorId{1} << 64) + row : row;
}

std::string last_line(const std::string& text) {
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    return trimmed.substr(trimmed.rfind('\n') + 1);
}

// The recall column of bench's one table row.
std::string recall_of(const std::string& err) {
    static const std::regex row(R"(\n +50 +([0-9.]+) )");
    std::smatch m;
    return std::regex_search(err, m, row) ? m[1].str() : "";
}

class WideIdCli : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch_ = new PipelineScratch();
        rows_ = new std::vector<float>(clustered_rows(kRows, kDim, 17));
        auto config = quarvo_index::HnswConfig::for_build(16, 100);
        config.metric = quarvo_index::DistanceMetric::Euclidean;
        quarvo_index::HnswIndex graph(kDim, config);
        for (uint64_t r = 0; r < kRows; ++r) {
            const float* row = rows_->data() + r * kDim;
            ASSERT_TRUE(graph.insert(id_of_row(r), std::vector<float>(row, row + kDim)));
        }
        ASSERT_TRUE(quarvo_index::save_index(graph, path("wide.qvi")));
        write_npy(path("queries.npy"),
                  std::vector<float>(rows_->begin(), rows_->begin() + kQueries * kDim), kDim);
    }
    static void TearDownTestSuite() {
        delete rows_;
        delete scratch_;
    }
    static std::string path(const std::string& name) { return *scratch_ / name; }

    static ProcessResult bench(std::vector<std::string> extra) {
        std::vector<std::string> args{"bench", "-i", path("wide.qvi"), "-q", path("queries.npy"),
                                      "--ef",  "50"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_quarvo_bulk(args);
    }

    static PipelineScratch* scratch_;
    static std::vector<float>* rows_;
};
PipelineScratch* WideIdCli::scratch_ = nullptr;
std::vector<float>* WideIdCli::rows_ = nullptr;

// Each row finds itself first, under its own id: wide ones in full decimal,
// narrow ones right-aligned in twelve columns as always.
TEST_F(WideIdCli, QueryPrintsEveryIdInDecimal) {
    const std::vector<std::pair<uint64_t, std::string>> cases = {
        {0, "   1. ID: 18446744073709551616  Distance: 0.000000\n"},
        {1, "   1. ID:            1  Distance: 0.000000\n"},
        {42, "   1. ID: 18446744073709551658  Distance: 0.000000\n"},
        {199, "   1. ID:          199  Distance: 0.000000\n"},
    };
    for (const auto& [row, line] : cases) {
        write_query(path("q.bin"), *rows_, kDim, row);
        const ProcessResult r =
            run_quarvo_bulk({"query", "-i", path("wide.qvi"), "-q", path("q.bin"), "-k", "3"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Loaded: 200 vectors, dimension 8\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("):\n" + line), std::string::npos) << r.err;
    }
}

TEST_F(WideIdCli, InfoReadsTheFile) {
    const ProcessResult r = run_quarvo_bulk({"info", "-i", path("wide.qvi")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("║  Vectors:                200\n"), std::string::npos) << r.err;
}

// Recall against an exhaustive search counts wide ids like any other; the
// results file's 64-bit ids hold only narrow ones.
TEST_F(WideIdCli, BenchMeasuresAndWritesOnlyWhatItsFileCanHold) {
    const ProcessResult exact = bench({"--exact"});
    ASSERT_EQ(exact.status, 0) << exact.err;
    ASSERT_FALSE(recall_of(exact.err).empty()) << exact.err;
    EXPECT_GE(std::stod(recall_of(exact.err)), 0.9) << exact.err;

    for (const char* file : {"results.npy", "results.json"}) {
        const ProcessResult refused = bench({"--exact", "-o", path(file)});
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_EQ(last_line(refused.err),
                  "Error: Result ID 18446744073709551616 does not fit the results file's 64-bit "
                  "IDs");
    }

    std::vector<int64_t> odd;
    for (uint64_t r = 1; r < kRows; r += 2) odd.push_back(static_cast<int64_t>(r));
    write_npy_bytes(path("odd.npy"), "<i8", odd.size(), 1, odd.data(), odd.size() * 8);
    const ProcessResult narrow =
        bench({"--exact", "--filter", path("odd.npy"), "-o", path("narrow.json")});
    ASSERT_EQ(narrow.status, 0) << narrow.err;
    EXPECT_NE(narrow.err.find("Ground truth: exact search over 100 vectors"), std::string::npos)
        << narrow.err;
    EXPECT_GE(std::stod(recall_of(narrow.err)), 0.9) << narrow.err;
}

}  // namespace
}  // namespace quarvo_cli_test
