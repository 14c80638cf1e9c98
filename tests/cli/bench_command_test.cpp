// The bench subcommand through the executable: recall against an exhaustive
// search and against a ground-truth file, the results files, and its errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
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

// The literals 1500, 40 and 150 in the expected messages and shapes below follow from these
// values, so both have to change together.
constexpr uint64_t kRows = 1500;
constexpr uint64_t kQueries = 40;
constexpr uint64_t kDim = 16;
// Ids start far above the largest row number, 1499, so an answer given in row numbers instead of
// ids would match no expected neighbour.
constexpr uint64_t kIdBase = 5000000;

// A file that cannot be opened gives an empty string, so callers notice it through their size
// check or the JSON parser.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A version 1.0 NPY file of int64 values, shape (rows, cols).
void write_int64_npy(const std::string& path, const std::vector<int64_t>& values, uint64_t cols) {
    // The row count comes from the division, so `values` must hold whole rows: 400 values with 10
    // columns make 40 rows.
    write_npy_bytes(path, "<i8", values.size() / cols, cols, values.data(),
                    values.size() * sizeof(int64_t));
}

// The `count` nearest rows of each query under cosine distance, in double
// precision, as ids (kIdBase + row).
std::vector<int64_t> true_neighbors(const std::vector<float>& rows,
                                    const std::vector<float>& queries, size_t count) {
    auto norm = [](const float* v) {
        double s = 0;
        for (uint64_t j = 0; j < kDim; ++j) s += double(v[j]) * v[j];
        return std::sqrt(s);
    };
    // One flat list: the neighbours of query q stand at q * count and the count - 1 places after
    // it, the row-major layout write_int64_npy needs.
    std::vector<int64_t> out;
    for (uint64_t q = 0; q < queries.size() / kDim; ++q) {
        const float* query = queries.data() + q * kDim;
        std::vector<std::pair<double, int64_t>> scored;
        for (uint64_t i = 0; i < kRows; ++i) {
            const float* row = rows.data() + i * kDim;
            double dot = 0;
            for (uint64_t j = 0; j < kDim; ++j) dot += double(query[j]) * row[j];
            scored.emplace_back(1.0 - dot / (norm(query) * norm(row)), int64_t(kIdBase + i));
        }
        // Pairs compare by distance first and id second, so equal distances go to the lower id.
        // `count` must not exceed kRows.
        std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(count),
                          scored.end());
        for (size_t j = 0; j < count; ++j) out.push_back(scored[j].second);
    }
    return out;
}

// One result line of the printed table. Recall stays text so that "-" can be held and two runs can
// be compared digit for digit.
struct TableRow {
    uint64_t ef = 0;
    std::string recall;  // "-" without a reference
    double qps = 0;
    double p50 = 0;
    double p99 = 0;
};

std::vector<TableRow> table_rows(const std::string& err) {
    static const std::regex row(R"(^ +(\d+) +([0-9.]+|-) +([0-9.]+) +([0-9.]+) +([0-9.]+)$)");
    std::vector<TableRow> out;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, row)) {
            out.push_back(
                {std::stoull(m[1]), m[2], std::stod(m[3]), std::stod(m[4]), std::stod(m[5])});
        }
    }
    return out;
}

std::string last_line(const std::string& text) {
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    // Without a line feed rfind gives npos, and npos + 1 wraps to 0, so a single line is returned
    // whole.
    return trimmed.substr(trimmed.rfind('\n') + 1);
}

// One index of 1500 clustered rows (ids 5000000 + row) and 40 held-out queries,
// with their true 10 nearest neighbours, shared by every test.
class BenchCommand : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch_ = new PipelineScratch();
        // Rows and queries are cut from one generated set: the first 1500 * 16 = 24000 floats are
        // indexed, the last 640 are the 40 queries, which the index never sees.
        std::vector<float> all = clustered_rows(kRows + kQueries, kDim, 11);
        rows_ = new std::vector<float>(all.begin(), all.begin() + kRows * kDim);
        queries_ = new std::vector<float>(all.begin() + kRows * kDim, all.end());
        write_npy(path("base.npy"), *rows_, kDim);
        write_npy(path("queries.npy"), *queries_, kDim);
        write_raw(path("queries.f32"), *queries_);
        std::vector<uint64_t> ids(kRows);
        for (uint64_t i = 0; i < kRows; ++i) ids[i] = kIdBase + i;
        write_ids(path("ids.u64"), ids);
        write_int64_npy(path("truth.npy"), true_neighbors(*rows_, *queries_, 10), 10);
        // The build reads base.npy and ids.u64, so both must be written before this point.
        ProcessResult built =
            run_quarvo_bulk({"build-index", "-i", path("base.npy"), "-o", path("index.qvi"),
                             "--ids", path("ids.u64"), "--quiet", "-t", "2"});
        ASSERT_EQ(built.status, 0) << built.err;
    }
    static void TearDownTestSuite() {
        delete rows_;
        delete queries_;
        delete scratch_;
    }
    // Valid only between the suite's set-up and tear-down, while scratch_ is set. Tests share this
    // directory, so a file written by one must not reuse a name another relies on.
    static std::string path(const std::string& name) { return *scratch_ / name; }

    // Runs bench on the shared index and NPY queries with `extra` appended. A test that needs
    // another index or query file calls run_quarvo_bulk directly.
    static ProcessResult bench(std::vector<std::string> extra) {
        std::vector<std::string> args{"bench", "-i", path("index.qvi"), "-q", path("queries.npy")};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_quarvo_bulk(args);
    }

    static PipelineScratch* scratch_;
    static std::vector<float>* rows_;
    static std::vector<float>* queries_;
};
PipelineScratch* BenchCommand::scratch_ = nullptr;
std::vector<float>* BenchCommand::rows_ = nullptr;
std::vector<float>* BenchCommand::queries_ = nullptr;

// Checks bench's own exact search against neighbours computed independently by true_neighbors. The
// second run also covers a blank inside the --ef list and the singular "1 thread".
TEST_F(BenchCommand, ExactSearchAndTruthFileGiveTheSameRecall) {
    ProcessResult exact = bench({"--exact", "--ef", "10,200"});
    ProcessResult file = bench({"--ground-truth", path("truth.npy"), "--ef", "10, 200", "-t", "1"});
    ASSERT_EQ(exact.status, 0) << exact.err;
    ASSERT_EQ(file.status, 0) << file.err;
    // The report belongs on standard error; standard output stays empty.
    EXPECT_TRUE(exact.out.empty());
    EXPECT_NE(exact.err.find("Ground truth: exact search over 1500 vectors"), std::string::npos);
    EXPECT_NE(file.err.find("on 1 thread\n"), std::string::npos) << file.err;

    std::vector<TableRow> a = table_rows(exact.err), b = table_rows(file.err);
    // The size checks are fatal because the loop below indexes both tables.
    ASSERT_EQ(a.size(), 2u) << exact.err;
    ASSERT_EQ(b.size(), 2u) << file.err;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(a[i].ef, i == 0 ? 10u : 200u);
        // Compared as text, so recall must agree to the last printed digit although the two runs
        // have different thread settings.
        EXPECT_EQ(a[i].recall, b[i].recall);
        EXPECT_GT(a[i].qps, 0.0);
        EXPECT_LE(a[i].p50, a[i].p99);
    }
    // With ef far above k on 1500 points the search is all but exhaustive.
    EXPECT_GE(std::stod(a[1].recall), 0.97);
}

// --codes derives the walk codes at load (the file holds none), walks on them
// and ranks on the rows: recall close to the walk on rows, and a line saying so.
TEST_F(BenchCommand, CodesWalkOnCodesDerivedAtLoad) {
    ProcessResult rows = bench({"--exact", "--ef", "20,200", "-t", "1"});
    ProcessResult codes = bench({"--exact", "--ef", "20,200", "-t", "1", "--codes"});
    ASSERT_EQ(rows.status, 0) << rows.err;
    ASSERT_EQ(codes.status, 0) << codes.err;
    // The walk line must be absent without --codes, otherwise finding it in the other run would
    // prove nothing.
    EXPECT_EQ(rows.err.find("Walk: on codes"), std::string::npos);
    EXPECT_NE(codes.err.find("Walk: on codes derived at load, candidates ranked on rows\n"),
              std::string::npos)
        << codes.err;
    std::vector<TableRow> a = table_rows(rows.err), b = table_rows(codes.err);
    ASSERT_EQ(a.size(), 2u) << rows.err;
    ASSERT_EQ(b.size(), 2u) << codes.err;
    for (size_t i = 0; i < 2; ++i) {
        // Codes may cost at most 0.03 of recall at the same ef: 0.95 on rows requires at least
        // 0.92 on codes.
        EXPECT_GE(std::stod(b[i].recall), std::stod(a[i].recall) - 0.03) << "row " << i;
    }
    EXPECT_GE(std::stod(b[1].recall), 0.97);
}

// Every tenth row allowed: bench finds the true neighbours among those rows
// only, and query returns none other.
TEST_F(BenchCommand, FilterRestrictsTheSearchAndTheExactNeighbours) {
    std::vector<int64_t> allowed;
    // Rows 0, 10, ..., 1490 make the 150 ids that the messages below must report.
    for (uint64_t i = 0; i < kRows; i += 10) allowed.push_back(int64_t(kIdBase + i));
    write_int64_npy(path("allowed.npy"), allowed, 1);
    ProcessResult filtered = bench({"--exact", "--filter", path("allowed.npy"), "--ef", "10"});
    ASSERT_EQ(filtered.status, 0) << filtered.err;
    EXPECT_NE(filtered.err.find("Filter: 150 allowed IDs from "), std::string::npos)
        << filtered.err;
    EXPECT_NE(filtered.err.find("Ground truth: exact search over 150 vectors"), std::string::npos);
    std::vector<TableRow> rows = table_rows(filtered.err);
    ASSERT_EQ(rows.size(), 1u) << filtered.err;
    // With the default k of 10, ef 10 leaves no spare candidates, yet the filtered search must
    // still reach 0.95.
    EXPECT_GE(std::stod(rows[0].recall), 0.95);

    write_raw(path("one_query.f32"),
              std::vector<float>(queries_->begin(), queries_->begin() + kDim));
    ProcessResult query = run_quarvo_bulk({"query", "-i", path("index.qvi"), "-q",
                                           path("one_query.f32"), "--filter", path("allowed.npy")});
    ASSERT_EQ(query.status, 0) << query.err;
    static const std::regex hit(R"(ID: +(\d+) )");
    size_t hits = 0;
    for (auto it = std::sregex_iterator(query.err.begin(), query.err.end(), hit);
         it != std::sregex_iterator(); ++it, ++hits) {
        // Allowed ids lie a multiple of 10 above the base: 5000120 leaves 0 and passes, 5000123
        // leaves 3 and fails.
        EXPECT_EQ((std::stoull((*it)[1]) - kIdBase) % 10, 0u) << query.err;
    }
    // The count guards the loop above, which would pass without a single check if no hit were
    // printed.
    EXPECT_EQ(hits, 10u) << query.err;

    write_npy(path("float_filter.npy"), std::vector<float>{1.0f, 2.0f}, 1);
    // A file of the wrong element type and a missing file must fail under the same message prefix.
    for (const auto& bad : {path("float_filter.npy"), path("no_such_filter.npy")}) {
        ProcessResult refused = bench({"--filter", bad});
        EXPECT_EQ(refused.status, 1);
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(last_line(refused.err).rfind("Error: Failed to read filter ", 0), 0u)
            << refused.err;
    }
}

TEST_F(BenchCommand, RecallCountsOnlyTrueNeighbours) {
    // The same table with every id moved to another row: almost nothing matches.
    std::vector<int64_t> wrong = true_neighbors(*rows_, *queries_, 10);
    // Rotates the row numbers by 700 and keeps them in range: 5000900 becomes 900 + 700 = 1600,
    // modulo 1500 = 100, so 5000100. Distinct ids stay distinct.
    for (int64_t& id : wrong) id = kIdBase + (id - kIdBase + 700) % kRows;
    write_int64_npy(path("wrong.npy"), wrong, 10);
    ProcessResult r = bench({"-g", path("wrong.npy"), "--ef", "200"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<TableRow> rows = table_rows(r.err);
    ASSERT_EQ(rows.size(), 1u);
    // The bound is not 0 because a rotated id can by chance still be a true neighbour of the
    // query.
    EXPECT_LT(std::stod(rows[0].recall), 0.2);

    // Negative entries are empty slots: a row of -1 after the first five ids
    // counts only those five.
    std::vector<int64_t> partial = true_neighbors(*rows_, *queries_, 10);
    for (size_t i = 0; i < partial.size(); ++i)
        if (i % 10 >= 5) partial[i] = -1;
    write_int64_npy(path("partial.npy"), partial, 10);
    ProcessResult p = bench({"-g", path("partial.npy"), "--ef", "200"});
    ASSERT_EQ(p.status, 0) << p.err;
    // If the empty slots still counted in the divisor, recall could not pass 5 / 10 = 0.5;
    // reaching 0.97 shows that the divisor is the five real ids.
    EXPECT_GE(std::stod(table_rows(p.err).at(0).recall), 0.97);
}

// Without --ef a single run is made at the index's own setting, hence exactly one table row.
TEST_F(BenchCommand, WithoutReferenceOrEfUsesIndexSettingAndShowsNoRecall) {
    ProcessResult r = bench({"-k", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<TableRow> rows = table_rows(r.err);
    ASSERT_EQ(rows.size(), 1u) << r.err;
    EXPECT_EQ(rows[0].ef, 50u);  // the ef_search build-index gives its indexes
    EXPECT_EQ(rows[0].recall, "-");
    // The k asked for is named in the report even when no recall can be computed.
    EXPECT_NE(r.err.find("recall@5"), std::string::npos);
}

// The raw file is written without a dimension, so the 40 queries have to follow from its 640
// floats and the 16 dimensions of the index.
TEST_F(BenchCommand, RawQueriesMatchNpyQueries) {
    ProcessResult npy = bench({"--exact", "--ef", "30"});
    ProcessResult raw = run_quarvo_bulk(
        {"bench", "-i", path("index.qvi"), "-q", path("queries.f32"), "--exact", "--ef", "30"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_NE(raw.err.find("Queries: 40 from"), std::string::npos);
    EXPECT_EQ(table_rows(npy.err).at(0).recall, table_rows(raw.err).at(0).recall);
}

// Checks the two result formats against each other and one of their entries against the query
// command, so an error shared by both writers would still show.
TEST_F(BenchCommand, ResultsFilesHoldWhatQueryReturns) {
    ProcessResult json_run = bench({"--ef", "20,80", "-o", path("results.json")});
    ProcessResult npy_run = bench({"--ef", "20,80", "-o", path("results.npy")});
    ASSERT_EQ(json_run.status, 0) << json_run.err;
    ASSERT_EQ(npy_run.status, 0) << npy_run.err;
    EXPECT_NE(json_run.err.find("Results written to"), std::string::npos);

    nlohmann::json doc = nlohmann::json::parse(read_bytes(path("results.json")));
    ASSERT_EQ(doc["runs"].size(), 2u);
    EXPECT_EQ(doc["k"], 10);
    EXPECT_EQ(doc["queries"], kQueries);
    // No reference was given, so recall is null here where the table shows "-".
    EXPECT_TRUE(doc["runs"][0]["recall"].is_null());
    EXPECT_EQ(doc["runs"][1]["ef"], 80);

    // The single-query command on query 3 at ef 80 gives the same neighbours.
    std::vector<float> q3(queries_->begin() + 3 * kDim, queries_->begin() + 4 * kDim);
    write_raw(path("q3.f32"), q3);
    ProcessResult one =
        run_quarvo_bulk({"query", "-i", path("index.qvi"), "-q", path("q3.f32"), "--ef", "80"});
    ASSERT_EQ(one.status, 0) << one.err;
    std::vector<uint64_t> expected;
    static const std::regex hit(R"(ID: +(\d+) +Distance: ([0-9.-]+))");
    for (std::sregex_iterator it(one.err.begin(), one.err.end(), hit), end; it != end; ++it) {
        expected.push_back(std::stoull((*it)[1]));
    }
    ASSERT_EQ(expected.size(), 10u);
    // Run 1 is ef 80 and entry 3 is the query used above. Comparing whole vectors checks the order
    // of the neighbours as well as the set.
    EXPECT_EQ(doc["runs"][1]["ids"][3].get<std::vector<uint64_t>>(), expected);

    // NPY: records of (uint64 id, float32 distance), shape (runs, queries, k).
    std::string npy = read_bytes(path("results.npy"));
    ASSERT_GT(npy.size(), 10u);
    // In NPY 1.0 the header length is a little-endian 16-bit number at bytes 8 and 9, and the
    // header starts at byte 10. Bytes 76 00 in hex mean 118. The uint8_t casts keep a byte above
    // 127 from turning negative.
    const size_t header_len = uint8_t(npy[8]) | (size_t(uint8_t(npy[9])) << 8);
    const std::string header = npy.substr(10, header_len);
    EXPECT_NE(header.find("[('id', '<u8'), ('distance', '<f4')]"), std::string::npos) << header;
    EXPECT_NE(header.find("'shape': (2, 40, 10)"), std::string::npos) << header;
    // The values start on a 64-byte boundary: a header of 118 bytes ends at 10 + 118 = 128.
    EXPECT_EQ((10 + header_len) % 64, 0u);
    // Records are packed, 8 bytes of id and 4 of distance without padding: 800 records take 9600
    // bytes.
    ASSERT_EQ(npy.size(), 10 + header_len + 2 * 40 * 10 * 12);
    for (size_t run = 0; run < 2; ++run) {
        for (size_t q = 0; q < kQueries; ++q) {
            for (size_t j = 0; j < 10; ++j) {
                // Runs are outermost, then queries, then ranks. Run 1, query 3, rank 2 is record
                // (40 + 3) * 10 + 2 = 432, which lies 5184 bytes after the header.
                const size_t at = 10 + header_len + ((run * kQueries + q) * 10 + j) * 12;
                uint64_t id;
                float distance;
                // Copied bytewise because a 12-byte record does not keep the id on an 8-byte
                // boundary.
                std::memcpy(&id, npy.data() + at, 8);
                std::memcpy(&distance, npy.data() + at + 8, 4);
                // The files come from two separate bench runs, so this also requires the search to
                // repeat its results exactly.
                ASSERT_EQ(id, doc["runs"][run]["ids"][q][j].get<uint64_t>());
                ASSERT_FLOAT_EQ(distance, doc["runs"][run]["distances"][q][j].get<float>());
            }
        }
    }
    // The NPY file's figures, beside it.
    nlohmann::json figures = nlohmann::json::parse(read_bytes(path("results.npy.json")));
    EXPECT_EQ(figures["k"], 10);
    ASSERT_EQ(figures["runs"].size(), 2u);
    for (size_t run = 0; run < 2; ++run) {
        EXPECT_EQ(figures["runs"][run]["ef"], doc["runs"][run]["ef"]);
        EXPECT_GT(figures["runs"][run]["qps"].get<double>(), 0.0);
        // The ids are already in the NPY file, so the figures beside it must not repeat them.
        EXPECT_FALSE(figures["runs"][run].contains("ids"));
    }
}

TEST_F(BenchCommand, ErrorsEndWithStatusOne) {
    // Three rows of 8 values, against an index of 16 dimensions.
    write_npy(path("queries8.npy"), std::vector<float>(8 * 3, 1.0f), 8);
    std::vector<int64_t> short_truth = true_neighbors(*rows_, *queries_, 10);
    // Drops the last query's ten ids: 390 values in rows of 10 leave 39 rows for 40 queries.
    short_truth.resize(short_truth.size() - 10);
    write_int64_npy(path("short.npy"), short_truth, 10);
    write_file(path("not.npy"), "hello", 5);

    // Each case pairs the options added to a valid command with the exact last line expected on
    // standard error.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--exact", "-g", path("truth.npy")},
         "Error: Use either --ground-truth or --exact, not both"},
        {{"--ef", "50,x"},
         "Error: Invalid --ef value '50,x': expected positive integers separated by commas"},
        {{"--ef", "0"},
         "Error: Invalid --ef value '0': expected positive integers separated by commas"},
        {{"--ef", "50,,100"},
         "Error: Invalid --ef value '50,,100': expected positive integers separated by commas"},
        {{"-o", path("results.txt")},
         "Error: Results file must end in .npy or .json: \"" + path("results.txt") + "\""},
        {{"-g", path("short.npy")}, "Error: Ground truth has 39 rows but there are 40 queries"},
        {{"-g", path("truth.npy"), "-k", "20"},
         "Error: Ground truth has 10 neighbors per query, fewer than k = 20"},
        {{"-g", path("not.npy")},
         "Error: Failed to read ground truth \"" + path("not.npy") + "\": not an NPY file"},
        {{"-g", path("missing.npy")},
         "Error: Failed to read ground truth \"" + path("missing.npy") +
             "\": No such file or directory (os error 2)"},
    };
    for (const auto& [extra, message] : cases) {
        ProcessResult r = bench(extra);
        EXPECT_EQ(r.status, 1) << message;
        EXPECT_EQ(last_line(r.err), message);
        EXPECT_TRUE(r.out.empty());
    }

    ProcessResult wrong_dim =
        run_quarvo_bulk({"bench", "-i", path("index.qvi"), "-q", path("queries8.npy"), "--exact"});
    EXPECT_EQ(wrong_dim.status, 1);
    // Only the outer message and the start of its cause list are fixed here; the text of the cause
    // is left open.
    EXPECT_NE(wrong_dim.err.find("Error: Failed to open query file\n\nCaused by:\n"),
              std::string::npos)
        << wrong_dim.err;

    ProcessResult no_index =
        run_quarvo_bulk({"bench", "-i", path("missing.qvi"), "-q", path("queries.npy")});
    EXPECT_EQ(no_index.status, 1);
    EXPECT_EQ(last_line(no_index.err).rfind("Error: Failed to load index: ", 0), 0u)
        << no_index.err;
}

// Errors in the command line itself end with status 2, unlike the status 1 of the test above: `-k
// 0` is refused with 2, `--ef 0` with 1.
TEST_F(BenchCommand, UsageErrorsAndHelp) {
    // Fails because the query file is not given.
    EXPECT_EQ(run_quarvo_bulk({"bench", "-i", path("index.qvi")}).status, 2);
    EXPECT_EQ(bench({"-k", "0"}).status, 2);
    EXPECT_EQ(bench({"--threads", "two"}).status, 2);
    ProcessResult help = run_quarvo_bulk({"bench", "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"-i, --index <INDEX>", "-q, --queries <QUERIES>", "-e, --ef <EF>",
                               "-g, --ground-truth <GROUND_TRUTH>", "--exact",
                               "-t, --threads <THREADS>", "-o, --output <OUTPUT>"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    EXPECT_NE(run_quarvo_bulk({"--help"}).out.find("bench"), std::string::npos);
}

}  // namespace
}  // namespace quarvo_cli_test
