// Sharded builds and searches over several indexes through the executable:
// `build-index --shard I/N` builds each ID once across the shards, whatever the
// read path, ordering or left-out rows; `query` and `bench` with several `-i`
// merge the shards' results into one top-k and refuse shards that differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "file/persistence.h"
#include "graph/hnsw_index.h"
#include "pipeline_test_data.h"
#include "process_runner.h"

namespace quarvo_cli_test {
namespace {

using quarvo_index::VectorId;

// Not a multiple of 3 or 7, so those shard counts give shards of unequal size.
constexpr uint64_t kRows = 1000;
constexpr uint64_t kDim = 8;
// Far above the row numbers, so an ID from the file cannot be mistaken for a row position.
constexpr uint64_t kIdBase = 7000000;

bool contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// Scales a row to length 1, the form in which the sharded build test expects to find it stored.
// The sum runs in double to keep rounding well below the 1e-5 tolerance. A row of zeros would
// divide by zero, so callers must pass a nonzero one.
std::vector<float> unit(const float* v, uint64_t dim) {
    double s = 0;
    for (uint64_t j = 0; j < dim; ++j) s += double(v[j]) * v[j];
    std::vector<float> out(v, v + dim);
    for (float& x : out) x = float(x / std::sqrt(s));
    return out;
}

// Every stored ID of an index file with its stored vector.
std::map<VectorId, std::vector<float>> stored_rows(const std::string& path) {
    // A load failure is recorded with EXPECT, because ASSERT cannot be used in a function that
    // returns a value; the empty map then makes the caller's counts fail too.
    auto loaded = quarvo_index::load_index(path);
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    std::map<VectorId, std::vector<float>> out;
    if (!loaded) return out;
    const quarvo_index::HnswIndex& index = **loaded;
    index.for_each_node([&](VectorId id, auto) {
        // A node without a vector to return is left out of the map, so it counts as missing.
        if (auto v = index.node_vector(id)) out[id] = *v;
    });
    return out;
}

// One way of building. Without with_ids the row positions serve as IDs; options are appended last
// to the command line.
struct ShardCase {
    std::string name;
    std::string input;  // "npy" or "raw"
    std::vector<std::string> options;
    bool with_ids;
    uint64_t shards;
};

void PrintTo(const ShardCase& c, std::ostream* out) {
    *out << c.name;
}

class ShardedBuild : public ::testing::TestWithParam<ShardCase> {};

TEST_P(ShardedBuild, ShardsHoldEveryRowOnceWithItsGlobalId) {
    const ShardCase& c = GetParam();
    PipelineScratch scratch;
    std::vector<float> rows = clustered_rows(kRows, kDim, 5);
    // Rows holding a NaN are left out of whichever shard has them.
    const std::vector<uint64_t> bad_rows{17, 500, 999};
    // One NaN among the eight values is enough to exclude the row.
    for (uint64_t r : bad_rows) rows[r * kDim + 3] = std::nanf("");
    const std::string input = c.input == "npy" ? scratch / "base.npy" : scratch / "base.f32";
    if (c.input == "npy") {
        write_npy(input, rows, kDim);
    } else {
        write_raw(input, rows);
    }
    std::vector<uint64_t> ids(kRows);
    // 7919 shares no factor with 1000, so the products modulo 1000 take each value once: row 1
    // gets 7000919 and row 2 gets 7000838.
    for (uint64_t i = 0; i < kRows; ++i) ids[i] = kIdBase + (i * 7919) % kRows;  // a permutation
    write_ids(scratch / "ids.u64", ids);

    // Counts how often each ID turns up over the shards, which reveals both gaps and rows built
    // twice.
    std::map<VectorId, int> seen;
    for (uint64_t shard = 0; shard < c.shards; ++shard) {
        const std::string out = scratch / ("shard-" + std::to_string(shard) + ".qvi");
        std::vector<std::string> args{"build-index",
                                      "-i",
                                      input,
                                      "-o",
                                      out,
                                      "--shard",
                                      std::to_string(shard) + "/" + std::to_string(c.shards),
                                      "--quiet"};
        if (c.input == "raw") args.insert(args.end(), {"-d", std::to_string(kDim)});
        if (c.with_ids) args.insert(args.end(), {"--ids", scratch / "ids.u64"});
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProcessResult r = run_quarvo_bulk(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Integer division puts the end of one shard exactly at the beginning of the next, so
        // ranges neither overlap nor leave gaps. For shard 1 of 3 this gives 333 to 666; the last
        // shard ends at 1000 and takes the remainder.
        const uint64_t begin = shard * kRows / c.shards;
        const uint64_t end = (shard + 1) * kRows / c.shards;
        // This line counts the rows of the range, before bad ones are dropped: shard 0 of 3
        // reports 333 although row 17 is not stored.
        EXPECT_TRUE(contains(r.err, "  Vectors:   " + std::to_string(end - begin) + "\n")) << r.err;
        for (const auto& [id, vector] : stored_rows(out)) {
            ++seen[id];
            // The stored vector is the input row the ID names, in this shard's range.
            const uint64_t row =
                c.with_ids ? uint64_t(std::find(ids.begin(), ids.end(), uint64_t(id)) - ids.begin())
                           : uint64_t(id);
            // An ID absent from the list makes the search return ids.end(), which is row 1000.
            // Stopping here keeps the code below from reading past the input.
            ASSERT_LT(row, kRows);
            EXPECT_GE(row, begin);
            EXPECT_LT(row, end);
            const std::vector<float> expected = unit(rows.data() + row * kDim, kDim);
            for (uint64_t j = 0; j < kDim; ++j) ASSERT_NEAR(vector[j], expected[j], 1e-5);
        }
    }
    // Every finite row once, across the shards.
    EXPECT_EQ(seen.size(), kRows - bad_rows.size());
    for (uint64_t row = 0; row < kRows; ++row) {
        const VectorId id = c.with_ids ? ids[row] : row;
        const bool bad = std::find(bad_rows.begin(), bad_rows.end(), row) != bad_rows.end();
        // count is used rather than [], which would insert the missing ID and hide the gap.
        EXPECT_EQ(seen.count(id), bad ? 0u : 1u) << row;
        if (!bad) {
            // Presence alone would also hold for a row built by two shards; the value 1 rules that
            // out.
            EXPECT_EQ(seen[id], 1) << row;
        }
    }
}

// The cases vary the read path, the file format, the source of the IDs and the ordering. The
// single shard 0/1 must behave like a whole build, and seven shards give ranges of 142 or 143
// rows.
INSTANTIATE_TEST_SUITE_P(
    ReadPaths, ShardedBuild,
    ::testing::Values(ShardCase{"Mapped", "npy", {}, false, 3},
                      ShardCase{"MappedIdsPrefault", "npy", {"--prefault"}, true, 4},
                      ShardCase{"DirectNpy", "npy", {"--direct-read"}, true, 3},
                      ShardCase{"DirectRaw", "raw", {"--direct-read"}, false, 7},
                      ShardCase{"OrderedWithIds", "npy", {"--ordering", "kmeans"}, true, 3},
                      ShardCase{"OneShard", "raw", {"--ordering", "block"}, false, 1}),
    [](const auto& info) { return info.param.name; });

TEST(ShardedBuildReport, BannerAndSummaryNameTheShard) {
    PipelineScratch scratch;
    write_npy(scratch / "base.npy", clustered_rows(kRows, kDim), kDim);
    // Runs without --quiet because the banner is among the things checked.
    ProcessResult r = run_quarvo_bulk({"build-index", "-i", scratch / "base.npy", "-o",
                                       scratch / "s.qvi", "--shard", "1/3", "-t", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err,
                         "║          High-Performance HNSW Construction                  ║\n"
                         "║          Shard 1 of 3                                        ║\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "  Vectors:   333\n")) << r.err;
    // Shard numbers start at 0, so 1/3 is the middle one: 1 * 1000 / 3 = 333 up to 2 * 1000 / 3 =
    // 666, which is 333 rows.
    EXPECT_TRUE(contains(r.err, "  Shard:     1/3, rows [333, 666) of 1000\n")) << r.err;
    EXPECT_TRUE(contains(r.err,
                         "║  Shard:               1/3                                    ║\n"
                         "║  Vectors:             333 "))
        << r.err;

    // Without --shard nothing changes.
    r = run_quarvo_bulk(
        {"build-index", "-i", scratch / "base.npy", "-o", scratch / "all.qvi", "-t", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "Shard")) << r.err;
}

TEST(ShardedBuildReport, ShardsOfMoreShardsThanRowsHoldAtMostOneRow) {
    PipelineScratch scratch;
    write_npy(scratch / "base.npy", clustered_rows(kRows, kDim), kDim);
    // The range formula with 1001 shards gives 0 to 0 for shard 0, hence no rows; 998 to 999 for
    // shard 999; and 999 to 1000 for shard 1000. An empty shard must still succeed and write an
    // index that loads.
    for (const auto& [shard, rows] : {std::pair{"0/1001", 0}, {"1000/1001", 1}, {"999/1001", 1}}) {
        ProcessResult r = run_quarvo_bulk({"build-index", "-i", scratch / "base.npy", "-o",
                                           scratch / "s.qvi", "--shard", shard, "--quiet"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "  Vectors:   " + std::to_string(rows) + "\n")) << r.err;
        EXPECT_EQ(stored_rows(scratch / "s.qvi").size(), size_t(rows));
    }
}

TEST(ShardedBuildReport, IdFileMustNameEveryRowOfTheInput) {
    PipelineScratch scratch;
    write_npy(scratch / "base.npy", clustered_rows(kRows, kDim), kDim);
    // As many IDs as the shard has rows is still a mismatch: IDs are per input row.
    write_ids(scratch / "ids.u64", std::vector<uint64_t>(kRows / 2, 1));
    ProcessResult r =
        run_quarvo_bulk({"build-index", "-i", scratch / "base.npy", "-o", scratch / "s.qvi",
                         "--shard", "0/2", "--ids", scratch / "ids.u64", "--quiet"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error: ID count mismatch: 500 IDs vs 1000 vectors\n")) << r.err;
    // The mismatch has to be found before an output file is created.
    EXPECT_FALSE(std::filesystem::exists(scratch / "s.qvi"));
}

struct QueryHit {
    std::string id;
    double distance;
};

// Returns the hits in printed order, with distances to six decimals. Text that does not fit the
// pattern gives no hit, so callers check the size before they index.
std::vector<QueryHit> parse_results(const std::string& err) {
    static const std::regex line(R"(  +[0-9]+\. ID: +([0-9]+)  Distance: (-?[0-9]+\.[0-9]{6})\n)");
    std::vector<QueryHit> hits;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
         ++it) {
        hits.push_back({(*it)[1].str(), std::stod((*it)[2].str())});
    }
    return hits;
}

// The recall column of a bench run's row for `ef`; -1 when there is none.
double recall_at(const ProcessResult& r, uint64_t ef) {
    EXPECT_EQ(r.status, 0) << r.err;
    // The line break and leading spaces tie ef to the first column, so asking for 12 does not
    // match 112 or a figure further along the row.
    const std::regex row("\n +" + std::to_string(ef) + " +([0-9.]+) ");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.err, m, row)) << r.err;
    return m.empty() ? -1.0 : std::stod(m[1]);
}

// 1000 rows built whole and as three shards.
class ShardedSearch : public ::testing::Test {
  protected:
    // Runs once for the suite, since the four builds are shared by its tests. scratch_ has to be
    // set first because path() dereferences it. Tests add files of their own to the same directory
    // and must not reuse the names of the shared ones.
    static void SetUpTestSuite() {
        scratch_ = new PipelineScratch();
        rows_ = new std::vector<float>(clustered_rows(kRows, kDim, 21));
        write_npy(path("base.npy"), *rows_, kDim);
        build({"-o", path("whole.qvi")});
        for (int s = 0; s < 3; ++s) {
            build({"-o", shard(s), "--shard", std::to_string(s) + "/3"});
        }
    }
    static void TearDownTestSuite() {
        delete rows_;
        delete scratch_;
    }
    static void build(std::vector<std::string> extra) {
        // The whole index and the shards get the same options apart from --shard, so differences
        // in results come from the sharding.
        std::vector<std::string> args{"build-index", "-i", path("base.npy"), "--quiet", "-m", "32"};
        args.insert(args.end(), extra.begin(), extra.end());
        ProcessResult r = run_quarvo_bulk(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Valid only between SetUpTestSuite and TearDownTestSuite, while scratch_ points to a live
    // object.
    static std::string path(const std::string& name) { return *scratch_ / name; }
    static std::string shard(int s) { return path("shard-" + std::to_string(s) + ".qvi"); }
    // The file name carries the row number, so queries for different rows do not overwrite each
    // other.
    static std::string query_for(uint64_t row) {
        const std::string q = path("query-" + std::to_string(row) + ".f32");
        write_query(q, *rows_, kDim, row);
        return q;
    }

    // Held through pointers so that TearDownTestSuite decides when they are destroyed, rather than
    // program exit.
    static PipelineScratch* scratch_;
    static std::vector<float>* rows_;
};
PipelineScratch* ShardedSearch::scratch_ = nullptr;
std::vector<float>* ShardedSearch::rows_ = nullptr;

TEST_F(ShardedSearch, QueryMergesTheShardsIntoOneTopK) {
    // One row from each shard: 0 lies in [0, 333), 400 in [333, 666) and 999 in [666, 1000). The
    // nearest hit therefore has to come from a different index each time.
    for (uint64_t row : {0u, 400u, 999u}) {
        const std::string q = query_for(row);
        ProcessResult merged = run_quarvo_bulk({"query", "-i", shard(0), "-i", shard(1), "-i",
                                                shard(2), "-q", q, "-k", "20", "--ef", "200"});
        ASSERT_EQ(merged.status, 0) << merged.err;
        EXPECT_TRUE(contains(merged.err, "Loaded: 1000 vectors, dimension 8 from 3 indexes\n"))
            << merged.err;
        ProcessResult whole =
            run_quarvo_bulk({"query", "-i", path("whole.qvi"), "-q", q, "-k", "20", "--ef", "200"});
        ASSERT_EQ(whole.status, 0) << whole.err;
        const auto hits = parse_results(merged.err);
        const auto reference = parse_results(whole.err);
        ASSERT_EQ(hits.size(), 20u) << merged.err;
        // The shards keep global row numbers as IDs, so the merged result can be compared with the
        // input row directly.
        EXPECT_EQ(hits[0].id, std::to_string(row));
        EXPECT_NEAR(hits[0].distance, 0.0, 1e-5);
        // Nearest first, and (with a breadth this wide on 1000 rows) the same
        // neighbours as the unsharded index.
        for (size_t i = 0; i < hits.size(); ++i) {
            if (i > 0) {
                EXPECT_LE(hits[i - 1].distance, hits[i].distance);
            }
            // Distances are compared instead of IDs, so two neighbours at equal distance may swap
            // places.
            EXPECT_NEAR(hits[i].distance, reference[i].distance, 1e-5) << i;
        }
    }
}

// Passing the same shard twice offers each neighbour two times. If the merge kept both copies, the
// 15 places would hold about 8 different IDs and the comparison with the single run would fail.
TEST_F(ShardedSearch, AnIdInTwoIndexesAppearsOnce) {
    const std::string q = query_for(123);
    ProcessResult once = run_quarvo_bulk({"query", "-i", shard(1), "-q", q, "-k", "15"});
    ProcessResult twice =
        run_quarvo_bulk({"query", "-i", shard(1), "-i", shard(1), "-q", q, "-k", "15"});
    ASSERT_EQ(once.status, 0) << once.err;
    ASSERT_EQ(twice.status, 0) << twice.err;
    const auto a = parse_results(once.err);
    const auto b = parse_results(twice.err);
    ASSERT_EQ(a.size(), 15u);
    ASSERT_EQ(b.size(), 15u);
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].id, b[i].id) << i;

    // The exact neighbours count each ID once too: the recall is that of one copy.
    ProcessResult bench_once = run_quarvo_bulk(
        {"bench", "-i", shard(1), "-q", path("base.npy"), "--exact", "--ef", "12", "-k", "10"});
    ProcessResult bench_twice =
        run_quarvo_bulk({"bench", "-i", shard(1), "-i", shard(1), "-q", path("base.npy"), "--exact",
                         "--ef", "12", "-k", "10"});
    // Both figures are parsed from equally formatted output, so exact equality is fair. A breadth
    // of 12 for 10 results leaves room for recall below 1, where counting copies twice could show.
    EXPECT_EQ(recall_at(bench_once, 12), recall_at(bench_twice, 12));
    // Equality would also hold if both runs found nothing, so a lower bound is needed as well.
    EXPECT_GT(recall_at(bench_once, 12), 0.5);
}

TEST_F(ShardedSearch, BenchOverShardsMatchesTheWholeIndex) {
    // Held-out rows of the same clusters (the first 1000 rows are the base).
    const std::vector<float> more = clustered_rows(kRows + 50, kDim, 21);
    // Skips the first 1000 * 8 = 8000 floats, which leaves 50 query rows. This relies on the same
    // seed, 21, that the suite used for its base rows.
    write_npy(path("queries.npy"), std::vector<float>(more.begin() + kRows * kDim, more.end()),
              kDim);
    auto recall_of = [](const ProcessResult& r) { return recall_at(r, 200); };
    ProcessResult sharded =
        run_quarvo_bulk({"bench", "-i", shard(0), "-i", shard(1), "-i", shard(2), "-q",
                         path("queries.npy"), "--exact", "--ef", "200"});
    ProcessResult whole = run_quarvo_bulk(
        {"bench", "-i", path("whole.qvi"), "-q", path("queries.npy"), "--exact", "--ef", "200"});
    ASSERT_EQ(sharded.status, 0) << sharded.err;
    ASSERT_EQ(whole.status, 0) << whole.err;
    // The exact neighbours must be taken from the three shards together; measured within one
    // shard, recall would say nothing about the merge.
    EXPECT_TRUE(contains(sharded.err, "exact search over 1000 vectors")) << sharded.err;
    // Each shard's top-k of a third of the rows: the merge loses nothing.
    EXPECT_GE(recall_of(sharded), recall_of(whole) - 0.02);
    // The comparison above tolerates 0.02 because graph search is approximate; this absolute bound
    // catches the case where both indexes are equally poor.
    EXPECT_GE(recall_of(sharded), 0.95);
}

TEST_F(ShardedSearch, MismatchedIndexesAreRefusedNamingTheFirst) {
    // A dimension-4 index and a Euclidean one, made with the library.
    auto save = [](const std::string& out, uint64_t dim, quarvo_index::DistanceMetric metric) {
        // Writes an index with a single vector of ones under ID 1. That is enough here, because
        // the check concerns just dimension and metric.
        auto config = quarvo_index::HnswConfig::for_build(16, 100);
        config.metric = metric;
        quarvo_index::HnswIndex index(dim, config);
        ASSERT_TRUE(index.insert(1, std::vector<float>(dim, 1.0f)));
        ASSERT_TRUE(quarvo_index::save_index(index, out));
    };
    save(path("dim4.qvi"), 4, quarvo_index::DistanceMetric::Cosine);
    // Has the shards' dimension, so the metric is the one property that can be refused.
    save(path("l2.qvi"), kDim, quarvo_index::DistanceMetric::Euclidean);
    const std::string q = query_for(1);
    // The same row 1 is not needed for bench: a single row of the right dimension will do, but it
    // is passed as .npy while query gets the raw file.
    write_npy(path("q.npy"), std::vector<float>(rows_->begin(), rows_->begin() + kDim), kDim);

    // error is the expected beginning of the message, starting at "Error: ".
    struct Case {
        std::vector<std::string> indexes;
        std::string error;
    };
    // The first two cases hold both misfits in opposite order, so the message must name whichever
    // comes first on the command line. The missing file's text stops after "Caused by:" and its
    // indentation, leaving the reason itself unchecked.
    const std::vector<Case> cases{
        {{shard(0), shard(1), path("dim4.qvi"), path("l2.qvi")},
         "Error: Index \"" + path("dim4.qvi") + "\" has dimension 4, but \"" + shard(0) +
             "\" has dimension 8: indexes searched together must share dimension and metric\n"},
        {{shard(0), path("l2.qvi"), path("dim4.qvi")},
         "Error: Index \"" + path("l2.qvi") + "\" uses the euclidean metric, but \"" + shard(0) +
             "\" uses the cosine metric: indexes searched together must share dimension and "
             "metric\n"},
        {{shard(0), path("missing.qvi")},
         "Error: Failed to load index \"" + path("missing.qvi") + "\"\n\nCaused by:\n    "},
    };
    for (const Case& c : cases) {
        for (const std::string command : {"query", "bench"}) {
            std::vector<std::string> args{command, "-q", command == "query" ? q : path("q.npy")};
            for (const std::string& index : c.indexes) args.insert(args.end(), {"-i", index});
            ProcessResult r = run_quarvo_bulk(args);
            EXPECT_EQ(r.status, 1) << r.err;
            // Output before the error is skipped, and text after the expected part is ignored. The
            // assertion on npos matters because substr throws when its start lies beyond the end.
            const size_t at = r.err.find("Error: ");
            ASSERT_NE(at, std::string::npos) << r.err;
            EXPECT_EQ(r.err.substr(at, c.error.size()), c.error);
        }
    }
}

}  // namespace
}  // namespace quarvo_cli_test
