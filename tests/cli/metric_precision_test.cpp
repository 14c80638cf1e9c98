// build-index --metric and --precision through the executable: every pair
// builds, saves and loads; bench finds the true neighbours of the metric
// (brute force in double precision over the original rows), query takes the
// metric from the file, and info shows the settings that are not the defaults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pipeline_test_data.h"
#include "process_runner.h"

namespace quarvo_cli_test {
namespace {

constexpr uint64_t kRows = 2000;
constexpr uint64_t kQueries = 40;
constexpr uint64_t kDim = 100;  // 64 + 2 × 16 + 4: every kernel's tail is taken
constexpr uint64_t kK = 10;

// The distance of each metric, in double precision.
double true_distance(const std::string& metric, const float* a, const float* b) {
    double dot = 0, na = 0, nb = 0, l2 = 0;
    for (uint64_t j = 0; j < kDim; ++j) {
        dot += double(a[j]) * b[j];
        na += double(a[j]) * a[j];
        nb += double(b[j]) * b[j];
        l2 += (double(a[j]) - b[j]) * (double(a[j]) - b[j]);
    }
    if (metric == "euclidean") return std::sqrt(l2);
    if (metric == "dot_product") return -dot;
    return 1.0 - dot / (std::sqrt(na) * std::sqrt(nb));
}

// Row numbers and distances of the k nearest rows of `query`, nearest first.
std::vector<std::pair<double, int64_t>> nearest(const std::string& metric,
                                                const std::vector<float>& rows,
                                                const float* query) {
    std::vector<std::pair<double, int64_t>> scored;
    for (uint64_t i = 0; i < kRows; ++i) {
        scored.emplace_back(true_distance(metric, query, rows.data() + i * kDim), int64_t(i));
    }
    std::partial_sort(scored.begin(), scored.begin() + kK, scored.end());
    scored.resize(kK);
    return scored;
}

double recall_at_10(const std::string& err) {
    static const std::regex row(R"(^ +200 +([0-9.]+) +[0-9.]+ +[0-9.]+ +[0-9.]+$)");
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, row)) return std::stod(m[1]);
    }
    return -1.0;
}

struct QueryHit {
    uint64_t id;
    double distance;
};

std::vector<QueryHit> query_hits(const std::string& err) {
    static const std::regex row(R"(^ +\d+\. ID: +(\d+)  Distance: (-?[0-9.]+)$)");
    std::vector<QueryHit> out;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, row)) out.push_back({std::stoull(m[1]), std::stod(m[2])});
    }
    return out;
}

class MetricPrecisionBuild : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch_ = new PipelineScratch();
        std::vector<float> all = clustered_rows(kRows + kQueries, kDim, 23);
        // Norms from 0.5 to 2 times the cluster scale, so that the three
        // metrics disagree about the nearest rows.
        for (uint64_t i = 0; i < kRows + kQueries; ++i) {
            const float scale = 0.5f + static_cast<float>(i * 37 % 100) / 66.0f;
            for (uint64_t j = 0; j < kDim; ++j) all[i * kDim + j] *= scale;
        }
        rows_ = new std::vector<float>(all.begin(), all.begin() + kRows * kDim);
        const std::vector<float> queries(all.begin() + kRows * kDim, all.end());
        write_npy(path("base.npy"), *rows_, kDim);
        write_npy(path("queries.npy"), queries, kDim);
        write_raw(path("row7.f32"),
                  std::vector<float>(rows_->begin() + 7 * kDim, rows_->begin() + 8 * kDim));
        for (const char* metric : {"cosine", "euclidean", "dot_product"}) {
            std::vector<int64_t> truth;
            for (uint64_t q = 0; q < kQueries; ++q) {
                for (const auto& [d, row] : nearest(metric, *rows_, queries.data() + q * kDim)) {
                    truth.push_back(row);
                }
            }
            write_npy_bytes(path(std::string(metric) + "-truth.npy"), "<i8", kQueries, kK,
                            truth.data(), truth.size() * sizeof(int64_t));
        }
    }
    static void TearDownTestSuite() {
        delete rows_;
        delete scratch_;
    }
    static std::string path(const std::string& name) { return *scratch_ / name; }

    static PipelineScratch* scratch_;
    static std::vector<float>* rows_;
};
PipelineScratch* MetricPrecisionBuild::scratch_ = nullptr;
std::vector<float>* MetricPrecisionBuild::rows_ = nullptr;

TEST_F(MetricPrecisionBuild, EveryMetricAndPrecisionFindsTheTrueNeighbours) {
    for (const std::string metric : {"cosine", "euclidean", "dot_product"}) {
        for (const std::string precision : {"f32", "f16", "bf16"}) {
            SCOPED_TRACE(metric + " " + precision);
            const std::string index = path(metric + "-" + precision + ".qvi");
            ProcessResult built =
                run_quarvo_bulk({"build-index", "-i", path("base.npy"), "-o", index, "--metric",
                                 metric, "--precision", precision, "--quiet", "-t", "2"});
            ASSERT_EQ(built.status, 0) << built.err;

            // The box names the settings only when they are not the defaults;
            // the JSON form always does.
            ProcessResult info = run_quarvo_bulk({"info", "-i", index});
            ASSERT_EQ(info.status, 0) << info.err;
            const bool defaults = metric == "cosine" && precision == "f32";
            EXPECT_EQ(std::regex_search(info.err, std::regex("║  Metric: +" + metric + "\n")),
                      !defaults)
                << info.err;
            EXPECT_EQ(std::regex_search(info.err, std::regex("║  Precision: +" + precision + "\n")),
                      !defaults)
                << info.err;
            ProcessResult json = run_quarvo_bulk({"info", "-i", index, "--json"});
            ASSERT_EQ(json.status, 0) << json.err;
            const nlohmann::json settings = nlohmann::json::parse(json.out);
            EXPECT_EQ(settings["metric"], metric);
            EXPECT_EQ(settings["precision"], precision);

            ProcessResult bench =
                run_quarvo_bulk({"bench", "-i", index, "-q", path("queries.npy"), "-g",
                                 path(metric + "-truth.npy"), "--ef", "200"});
            ASSERT_EQ(bench.status, 0) << bench.err;
            // 16-bit storage rounds the rows (bfloat16 keeps 8 significant
            // bits), which may swap near ties at the tenth place.
            EXPECT_GE(recall_at_10(bench.err), precision == "f32" ? 0.98 : 0.93) << bench.err;

            // A stored row as the query: its nearest rows come back in order
            // with the metric's distances (within the precision's rounding).
            ProcessResult query =
                run_quarvo_bulk({"query", "-i", index, "-q", path("row7.f32"), "-k", "3"});
            ASSERT_EQ(query.status, 0) << query.err;
            const std::vector<QueryHit> hits = query_hits(query.err);
            const auto truth = nearest(metric, *rows_, rows_->data() + 7 * kDim);
            ASSERT_EQ(hits.size(), 3u) << query.err;
            const double tolerance = precision == "f32" ? 1e-4 : precision == "f16" ? 2e-3 : 2e-2;
            for (size_t i = 0; i < hits.size(); ++i) {
                EXPECT_NEAR(hits[i].distance, truth[i].first,
                            tolerance * std::max(1.0, std::fabs(truth[i].first)))
                    << "rank " << i << "\n"
                    << query.err;
            }
            if (metric != "dot_product") {
                EXPECT_EQ(hits[0].id, 7u) << query.err;
            }
        }
    }
}

uint64_t max_layer(const std::string& info) {
    std::smatch m;
    static const std::regex line("║  Max Layer: +(\\d+)\n");
    return std::regex_search(info, m, line) ? std::stoull(m[1]) : 999;
}

// The sparse level draw (promotion with probability 1/16 rather than 0.36)
// builds a flatter graph that finds the same neighbours. Among 2000 nodes a
// level above 5 comes with probability 1e-4 under it, and the standard draw
// reaches level 5 with probability 1 - 6e-6.
TEST_F(MetricPrecisionBuild, SparseLevelsBuildAFlatterGraphOfTheSameRecall) {
    uint64_t layers[2] = {};
    for (const std::string levels : {"standard", "sparse"}) {
        SCOPED_TRACE(levels);
        const std::string index = path("levels-" + levels + ".qvi");
        ProcessResult built = run_quarvo_bulk({"build-index", "-i", path("base.npy"), "-o", index,
                                               "--levels", levels, "--quiet", "-t", "2"});
        ASSERT_EQ(built.status, 0) << built.err;
        ProcessResult info = run_quarvo_bulk({"info", "-i", index});
        ASSERT_EQ(info.status, 0) << info.err;
        layers[levels == "sparse"] = max_layer(info.err);
        ProcessResult bench = run_quarvo_bulk({"bench", "-i", index, "-q", path("queries.npy"),
                                               "-g", path("cosine-truth.npy"), "--ef", "200"});
        ASSERT_EQ(bench.status, 0) << bench.err;
        EXPECT_GE(recall_at_10(bench.err), 0.98) << bench.err;
    }
    EXPECT_GE(layers[0], 5u);
    EXPECT_LE(layers[1], 5u);
}

TEST_F(MetricPrecisionBuild, UnknownNamesAreRefusedBeforeLoading) {
    const struct {
        const char* option;
        const char* value;
        const char* message;
    } cases[] = {
        {"--metric", "manhattan",
         "Error: Invalid metric: 'manhattan' (expected cosine, euclidean or dot_product)"},
        {"--metric", "Cosine",
         "Error: Invalid metric: 'Cosine' (expected cosine, euclidean or dot_product)"},
        {"--precision", "f64", "Error: Invalid precision: 'f64' (expected f32, f16 or bf16)"},
        {"--precision", "", "Error: Invalid precision: '' (expected f32, f16 or bf16)"},
        {"--levels", "dense", "Error: Invalid level draw: 'dense' (expected standard or sparse)"},
        {"--walk-codes", "yes", "Error: Invalid walk codes: 'yes' (expected auto, on or off)"},
    };
    for (const auto& c : cases) {
        ProcessResult r = run_quarvo_bulk({"build-index", "-i", path("missing.npy"), "-o",
                                           path("never.qvi"), c.option, c.value, "--quiet"});
        EXPECT_EQ(r.status, 1) << c.value;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Loading vectors"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace quarvo_cli_test
