// The data-set formats through the executable: build-index, bench -q/-g and
// convert on TEXMEX, big-ann-benchmarks and HDF5 files, --ids as NPY, query
// with an NPY query and --json, and the specified paths beside them.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "../data_set_fixtures.h"
#include "pipeline_test_data.h"
#include "process_runner.h"

namespace quarvo_cli_test {
namespace {

using quarvo_test_fixtures::bin_bytes;
using quarvo_test_fixtures::vecs_bytes;

// The expected messages below spell these sizes out ("Vectors:   400", "Dimension: 8", "expected
// 32 bytes"), so a change here has to be carried into those strings as well.
constexpr uint32_t kDim = 8;
constexpr uint32_t kRows = 400;
constexpr uint32_t kQueries = 20;
constexpr uint64_t kProbeRow = 123;

void write_text(const std::string& path, const std::string& bytes) {
    write_file(path, bytes.data(), bytes.size());
}

// Small whole numbers, so that every format (uint8, int8, float) holds the
// same rows exactly.
std::vector<float> integral_rows(uint32_t count, uint32_t seed) {
    // std::mt19937 yields the same sequence for a given seed on every platform, so the fixture
    // rows are the same in each run.
    std::mt19937 rng(seed);
    std::vector<float> rows(static_cast<size_t>(count) * kDim);
    // The values 0 to 99 stay below 127, the largest int8_t, so the casts for the .bvecs, .u8bin
    // and .i8bin files lose nothing.
    for (float& x : rows) x = static_cast<float>(rng() % 100);
    return rows;
}

// Converts element by element through the vector's range constructor. Each value must fit T once
// its fraction is dropped, because an out-of-range conversion from float to an integer type is
// undefined.
template <typename T>
std::vector<T> cast_rows(const std::vector<float>& rows) {
    return std::vector<T>(rows.begin(), rows.end());
}

// The first result line of query's output: "   1. ID: ... Distance: ...".
std::string first_result(const std::string& err) {
    // The two groups are the ID and the distance, joined by a space, as in "123 0.000000". Without
    // a match the result is an empty string, so the caller's comparison fails instead of reading
    // an empty match.
    static const std::regex line(R"(\n   1\. ID: +([0-9]+)  Distance: ([0-9.]+)\n)");
    std::smatch m;
    return std::regex_search(err, m, line) ? m[1].str() + " " + m[2].str() : "";
}

// The recall column of bench's row for ef 50.
std::string recall_of(const std::string& err) {
    // Captures the column right after the 50, and the closing space in the pattern demands that
    // more text follows it. The callers must therefore run bench with -e 50; otherwise the result
    // is empty.
    static const std::regex row(R"(\n +50 +([0-9.]+) )");
    std::smatch m;
    return std::regex_search(err, m, row) ? m[1].str() : "";
}

// Writes the input files once for the whole suite and shares them, with the scratch directory,
// between the tests. A test may add files to that directory but must leave the shared inputs as
// they are. The tests run the executable through build() or run_quarvo_bulk() and check its
// status, messages and output files.
class DataSetFormatsCli : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // This has to come first: path() dereferences scratch_, and every write below goes through
        // path().
        scratch_ = new PipelineScratch();
        rows_ = new std::vector<float>(integral_rows(kRows, 3));
        const auto& rows = *rows_;
        // The same rows go into each encoding, so a single expected answer, row 123 at distance 0,
        // serves for all of them.
        write_text(path("base.fvecs"), vecs_bytes(rows, kDim));
        write_text(path("base.bvecs"), vecs_bytes(cast_rows<uint8_t>(rows), kDim));
        write_text(path("base.fbin"), bin_bytes(rows, kRows, kDim));
        write_text(path("base.u8bin"), bin_bytes(cast_rows<uint8_t>(rows), kRows, kDim));
        write_text(path("base.i8bin"), bin_bytes(cast_rows<int8_t>(rows), kRows, kDim));
        // Queries are base rows, so each one's true nearest neighbour is itself.
        std::vector<float> queries(rows.begin(), rows.begin() + kQueries * kDim);
        std::vector<int32_t> truth(kQueries);
        for (uint32_t q = 0; q < kQueries; ++q) truth[q] = static_cast<int32_t>(q);
        write_text(path("queries.fvecs"), vecs_bytes(queries, kDim));
        // Dimension 1 means one neighbour ID per query, which is enough for the bench runs with -k
        // 1.
        write_text(path("truth.ivecs"), vecs_bytes(truth, 1));
        // A build that names no dataset is expected to take "train" with its 400 rows. "other"
        // repeats the 20 query rows under a name that the tests pass to --dataset and
        // --queries-dataset.
        ASSERT_TRUE(quarvo_test_fixtures::write_hdf5(
            path("ann.hdf5"), {{"train", H5T_NATIVE_FLOAT, {kRows, kDim}, rows.data()},
                               {"test", H5T_NATIVE_FLOAT, {kQueries, kDim}, queries.data()},
                               {"neighbors", H5T_NATIVE_INT32, {kQueries, 1}, truth.data()},
                               {"other", H5T_NATIVE_FLOAT, {kQueries, kDim}, queries.data()}}));
        write_query(path("probe.f32"), rows, kDim, kProbeRow);
    }
    static void TearDownTestSuite() {
        delete rows_;
        delete scratch_;
    }
    static std::string path(const std::string& name) { return *scratch_ / name; }

    // Builds `input` with `extra` options (euclidean, quiet) into `index`.
    static ProcessResult build(const std::string& input, const std::string& index,
                               std::vector<std::string> extra = {}) {
        // With the euclidean metric a row's distance to itself is exactly 0, which the "0.000000"
        // expectations rely on.
        std::vector<std::string> args{"build-index", "-i",       path(input), "-o",
                                      path(index),   "--metric", "euclidean", "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_quarvo_bulk(args);
    }

    static PipelineScratch* scratch_;
    static std::vector<float>* rows_;
};

PipelineScratch* DataSetFormatsCli::scratch_ = nullptr;
std::vector<float>* DataSetFormatsCli::rows_ = nullptr;

// Builds from the same rows in each format and reading mode, then searches for row 123. A row
// decoded wrongly or shifted by one would change the ID or the distance that comes back.
TEST_F(DataSetFormatsCli, BuildIndexReadsEachFormat) {
    struct Case {
        std::string input;
        std::vector<std::string> extra;
    };
    const std::vector<Case> cases = {
        {"base.fvecs", {}},
        {"base.bvecs", {}},
        {"base.fbin", {}},
        {"base.u8bin", {}},
        {"base.i8bin", {}},
        {"ann.hdf5", {}},
        {"base.fvecs", {"--direct-read"}},
        {"base.fbin", {"--direct-read"}},
        {"ann.hdf5", {"--direct-read"}},
        {"base.fbin", {"--prefault"}},
        {"base.fvecs", {"--ordering", "kmeans"}},
        // The format by name, whatever the extension says.
        {"renamed.dat", {"--format", "FVECS"}},
    };
    // The copy holds .fvecs bytes under an extension that names no format, so this case depends on
    // --format. Overwriting keeps copy_file from throwing if the name is already taken.
    std::filesystem::copy_file(path("base.fvecs"), path("renamed.dat"),
                               std::filesystem::copy_options::overwrite_existing);
    for (const Case& c : cases) {
        std::string label = c.input;
        for (const auto& e : c.extra) label += " " + e;
        SCOPED_TRACE(label);
        ProcessResult built = build(c.input, "each.qvi", c.extra);
        // All cases write the same each.qvi, so the test must stop here on a failure; otherwise
        // the query could read the index left by the case before.
        ASSERT_EQ(built.status, 0) << built.err;
        EXPECT_NE(built.err.find("  Vectors:   400\n  Dimension: 8\n"), std::string::npos);
        ProcessResult found =
            run_quarvo_bulk({"query", "-i", path("each.qvi"), "-q", path("probe.f32"), "-k", "1"});
        ASSERT_EQ(found.status, 0) << found.err;
        EXPECT_EQ(first_result(found.err), "123 0.000000");
    }
}

TEST_F(DataSetFormatsCli, Hdf5DatasetOptionAndRefusals) {
    // --dataset picks another dataset: 20 rows.
    ProcessResult other = build("ann.hdf5", "other.qvi", {"--dataset", "other"});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_NE(other.err.find("  Vectors:   20\n"), std::string::npos);

    std::vector<float> mismatched_rows(2 * kDim, 1.0f);
    std::string mismatched = vecs_bytes(mismatched_rows, kDim);
    // Each .fvecs row is a 4-byte dimension followed by 8 floats of 4 bytes, so row 1 starts at
    // byte 4 + 8 * 4 = 36. The dimension is little-endian, and changing its low byte turns 8 into
    // 7.
    mismatched[4 + kDim * 4] = 7;  // row 1 states dimension 7
    write_text(path("bad.fvecs"), mismatched);
    // A well-formed NPY file, so that the --dataset option is the only thing to refuse in its
    // case.
    write_npy(path("v.npy"), *rows_, kDim);
    write_raw(path("data.dat"), *rows_);
    struct Case {
        std::string input;
        std::vector<std::string> extra;
        std::string err;
    };
    // bad.fvecs appears twice because the same cause comes under a different message: "Failed to
    // open vector file" by default, "Failed to load vectors" with --direct-read.
    const std::vector<Case> cases = {
        {"ann.hdf5",
         {"--dataset", "nope"},
         "Error: Failed to open vector file\n\nCaused by:\n    Invalid format: The HDF5 file has "
         "no dataset 'nope' (it has: neighbors, other, test, train)\n"},
        {"v.npy",
         {"--dataset", "train"},
         "Error: Failed to open vector file\n\nCaused by:\n    Invalid argument: A dataset "
         "('train') can be named only for an HDF5 file; \"" +
             path("v.npy") + "\" is read as Npy\n"},
        {"bad.fvecs",
         {},
         "Error: Failed to open vector file\n\nCaused by:\n    Invalid format: Row 1 states "
         "dimension 7, but row 0 states 8: every row of a .fvecs file must have the same "
         "dimension\n"},
        {"bad.fvecs",
         {"--direct-read"},
         "Error: Failed to load vectors\n\nCaused by:\n    Invalid format: Row 1 states "
         "dimension 7, but row 0 states 8: every row of a .fvecs file must have the same "
         "dimension\n"},
        // Unchanged: an unknown name falls back to the extension, and .dat has none.
        {"data.dat",
         {"--format", "xyz"},
         "Error: Failed to open vector file\n\nCaused by:\n    Invalid format: Could not detect "
         "format from extension. Use --format\n"},
        {"truth.ivecs",
         {},
         "Error: Failed to open vector file\n\nCaused by:\n    Invalid format: .ivecs files hold "
         "neighbour ids, not vectors (bench reads them with --ground-truth)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        ProcessResult r = build(c.input, "refused.qvi", c.extra);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // A refused build must leave no index behind. The cases share this name, so a file left by
        // one would make the later ones fail too.
        EXPECT_FALSE(std::filesystem::exists(path("refused.qvi")));
    }
}

TEST_F(DataSetFormatsCli, IdsFromAnNpyOfIntegers) {
    std::vector<int64_t> ids(kRows);
    // The IDs run 1000, 1002, 1004 and so on, so row 123 becomes 1000 + 2 * 123 = 1246. None of
    // them is below 400, so an ID cannot be mistaken for a row number.
    for (uint32_t i = 0; i < kRows; ++i) ids[i] = 1000 + 2 * int64_t{i};
    write_npy_bytes(path("ids.npy"), "<i8", kRows, 1, ids.data(), ids.size() * 8);
    ProcessResult built = build("base.fvecs", "ids.qvi", {"--ids", path("ids.npy")});
    ASSERT_EQ(built.status, 0) << built.err;
    ProcessResult found =
        run_quarvo_bulk({"query", "-i", path("ids.qvi"), "-q", path("probe.f32"), "-k", "1"});
    EXPECT_EQ(first_result(found.err), "1246 0.000000");

    // The raw u64 file and its specified count check are unchanged.
    std::vector<uint64_t> raw(kRows + 1, 5);
    // One ID more than there are rows, to trip the count check: 401 against 400.
    write_ids(path("ids.u64"), raw);
    ProcessResult counted = build("base.fvecs", "raw.qvi", {"--ids", path("ids.u64")});
    EXPECT_EQ(counted.status, 1);
    EXPECT_NE(counted.err.find("Error: ID count mismatch: 401 IDs vs 400 vectors\n"),
              std::string::npos);

    // Signed 64-bit integers can hold values that are no valid ID; the message has to name the
    // row, here 7.
    ids[7] = -3;
    write_npy_bytes(path("negative.npy"), "<i8", kRows, 1, ids.data(), ids.size() * 8);
    ProcessResult negative = build("base.fvecs", "neg.qvi", {"--ids", path("negative.npy")});
    EXPECT_EQ(negative.status, 1);
    EXPECT_NE(negative.err.find("holds a negative ID at row 7"), std::string::npos) << negative.err;
    // The same 3200 bytes described as 200 rows of 2 columns. The -3 is still among them, yet the
    // error expected is the one about the columns.
    write_npy_bytes(path("pairs.npy"), "<i8", kRows / 2, 2, ids.data(), ids.size() * 8);
    ProcessResult pairs = build("base.fvecs", "pairs.qvi", {"--ids", path("pairs.npy")});
    EXPECT_EQ(pairs.status, 1);
    EXPECT_NE(pairs.err.find("holds 2 columns; expected one ID per vector"), std::string::npos)
        << pairs.err;
}

TEST_F(DataSetFormatsCli, BenchReadsQueriesAndTruthOfEachFormat) {
    ASSERT_EQ(build("ann.hdf5", "bench.qvi").status, 0);
    struct Case {
        std::vector<std::string> extra;
        std::string recall;
    };
    // Each query is itself a base row, so full recall is expected throughout. The cases take
    // queries and truth from one HDF5 file, from separate vecs files, and from a mix of both; the
    // last one has no truth file and uses --exact with all 400 base rows as queries.
    const std::vector<Case> cases = {
        {{"-q", path("ann.hdf5"), "-g", path("ann.hdf5")}, "1.0000"},
        {{"-q", path("queries.fvecs"), "-g", path("truth.ivecs")}, "1.0000"},
        {{"-q", path("ann.hdf5"), "--queries-dataset", "other", "-g", path("truth.ivecs")},
         "1.0000"},
        {{"-q", path("base.fbin"), "--exact"}, "1.0000"},
    };
    for (const Case& c : cases) {
        // -k 1 fits the one-column truth, and -e 50 produces the row that recall_of() looks for.
        std::vector<std::string> args{"bench", "-i", path("bench.qvi"), "-k", "1", "-e", "50"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ProcessResult r = run_quarvo_bulk(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(recall_of(r.err), c.recall) << r.err;
    }
    // An HDF5 file is no longer read as raw floats.
    ProcessResult missing = run_quarvo_bulk(
        {"bench", "-i", path("bench.qvi"), "-q", path("ann.hdf5"), "--queries-dataset", "none"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no dataset 'none'"), std::string::npos) << missing.err;
}

TEST_F(DataSetFormatsCli, QueryTakesAOneRowNpyAndPrintsJson) {
    ASSERT_EQ(build("base.fvecs", "query.qvi").status, 0);
    // Row 123 as floats 984 up to, but not including, 992 of the flat array.
    const std::vector<float> probe(rows_->begin() + kProbeRow * kDim,
                                   rows_->begin() + (kProbeRow + 1) * kDim);
    // Shape (8,) and (1, 8).
    std::string flat = "{'descr': '<f4', 'fortran_order': False, 'shape': (8,), }";
    while ((10 + flat.size() + 1) % 64 != 0) flat += ' ';
    std::string flat_file = "\x93NUMPY\x01";
    // The zero bytes are appended one at a time because a std::string made from a literal ends at
    // the first null. This one is the minor version.
    flat_file += '\0';
    // The dictionary of 57 characters was padded to 117, so that 10 + 117 + 1 = 128 is a multiple
    // of 64. The stored length counts the line feed too: 118 fits in the low byte, and the high
    // byte is 0.
    flat_file += static_cast<char>(flat.size() + 1);
    flat_file += '\0';
    flat_file += flat + "\n";
    flat_file.append(reinterpret_cast<const char*>(probe.data()), probe.size() * 4);
    write_text(path("flat.npy"), flat_file);
    write_npy(path("row.npy"), probe, kDim);
    write_npy(path("two.npy"), std::vector<float>(rows_->begin(), rows_->begin() + 2 * kDim), kDim);

    ProcessResult raw =
        run_quarvo_bulk({"query", "-i", path("query.qvi"), "-q", path("probe.f32"), "-k", "3"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    // Keeps the text from the first result on, so whatever is printed before it does not enter the
    // comparison. The marker must be present: substr() throws std::out_of_range when find()
    // returns npos.
    const std::string raw_results = raw.err.substr(raw.err.find("   1. ID:"));
    for (const std::string npy : {"flat.npy", "row.npy"}) {
        ProcessResult r =
            run_quarvo_bulk({"query", "-i", path("query.qvi"), "-q", path(npy), "-k", "3"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.substr(r.err.find("   1. ID:")), raw_results) << npy;
    }
    ProcessResult two = run_quarvo_bulk({"query", "-i", path("query.qvi"), "-q", path("two.npy")});
    EXPECT_EQ(two.status, 1);
    EXPECT_NE(two.err.find("holds 2 × 8 values; expected one vector of the index's 8 "
                           "dimensions: shape (8,) or (1, 8)"),
              std::string::npos)
        << two.err;
    // A raw file of the wrong length keeps its specified error.
    write_text(path("short.f32"), std::string(31, '\0'));
    // 31 bytes is one short of the 8 * 4 = 32 that a query for this index takes.
    ProcessResult short_raw =
        run_quarvo_bulk({"query", "-i", path("query.qvi"), "-q", path("short.f32")});
    EXPECT_EQ(short_raw.status, 1);
    EXPECT_NE(short_raw.err.find("Error: Query size mismatch: expected 32 bytes (8 dim), got 31\n"),
              std::string::npos);

    // --json: the same neighbours on standard output; standard error unchanged
    // but for the measured time.
    ProcessResult json = run_quarvo_bulk(
        {"query", "-i", path("query.qvi"), "-q", path("probe.f32"), "-k", "3", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // The numbers are masked because the search time differs from run to run.
    EXPECT_EQ(mask_numbers(json.err), mask_numbers(raw.err));
    // Only the first neighbour is fixed: row 123 itself, whose distance is written as a plain 0.
    // The other two may have any ID and distance, in exponent form as well, but there must be
    // exactly three, as -k 3 asks.
    static const std::regex shape(
        R"(^\{"k": 3, "search_ms": [0-9.]+, "neighbors": \[\{"id": 123, "distance": 0\}, )"
        R"(\{"id": [0-9]+, "distance": [0-9.e+-]+\}, \{"id": [0-9]+, "distance": [0-9.e+-]+\}\]\}\n$)");
    EXPECT_TRUE(std::regex_search(json.out, shape)) << json.out;
    // Python's json module reads it.
    write_text(path("q.json"), json.out);
    const std::string check = "/usr/bin/python3 -c \"import json,sys; d=json.load(open('" +
                              path("q.json") +
                              "')); sys.exit(0 if len(d['neighbors'])==3 else 1)\"";
    // Needs python3 at that path. A parse error or a wrong neighbour count makes Python exit with
    // a nonzero status. The file name sits inside single quotes within a double-quoted shell
    // argument, so the scratch path must contain neither kind of quote.
    EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST_F(DataSetFormatsCli, ConvertWritesEachOutputFormat) {
    struct Case {
        std::vector<std::string> args;
        std::string output;
        std::string written;
        uint64_t size;
    };
    // 400 * 8 * 4 = 12800 bytes of floats. On top of that come 128 bytes of header for npy
    // (12928), a 4-byte dimension per row for fvecs (14400) and 8 bytes of header for fbin
    // (12808); raw adds nothing.
    const uint64_t data = uint64_t{kRows} * kDim * 4;
    const std::vector<Case> cases = {
        {{"-i", path("base.fvecs"), "--to-format", "NPY"}, "c.npy", "npy", 128 + data},
        {{"-i", path("ann.hdf5"), "--to-format", "fvecs"},
         "c.fvecs",
         "fvecs",
         data + uint64_t{kRows} * 4},
        {{"-i", path("base.u8bin"), "--to-format", "fbin"}, "c.fbin", "fbin", 8 + data},
        {{"-i", path("ann.hdf5"), "--dataset", "test", "--to-format", "fbin"},
         "t.fbin",
         "fbin",
         8 + uint64_t{kQueries} * kDim * 4},
        {{"-i", path("base.bvecs"), "--to-format", "raw"}, "c.raw", "raw f32", data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args{"convert", "-o", path(c.output)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult r = run_quarvo_bulk(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The message gives the program's own name for the format, not the argument as typed:
        // "NPY" is reported as npy and "raw" as raw f32.
        EXPECT_NE(r.err.find("Wrote " + c.written + " to \"" + path(c.output) + "\"\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(std::filesystem::file_size(path(c.output)), c.size);
        // Only the raw output has the JSON side file.
        const std::string sidecar = path(c.output.substr(0, c.output.find('.')) + ".json");
        EXPECT_EQ(std::filesystem::exists(sidecar), c.written == "raw f32");
        // Outputs such as c.npy and c.raw share the side file name c.json, so one left behind
        // would fail a later case that expects none. Removing a file that does not exist is not an
        // error.
        std::filesystem::remove(sidecar);
    }
    // The converted files build the same index rows.
    for (const std::string converted : {"c.npy", "c.fvecs", "c.fbin"}) {
        // These files came from .fvecs, HDF5 and .u8bin inputs in turn, so finding row 123 again
        // checks the contents, where the sizes above check only the length.
        ASSERT_EQ(build(converted, "conv.qvi").status, 0);
        ProcessResult found =
            run_quarvo_bulk({"query", "-i", path("conv.qvi"), "-q", path("probe.f32"), "-k", "1"});
        EXPECT_EQ(first_result(found.err), "123 0.000000") << converted;
    }
    // Still refused after the input was read and counted.
    ProcessResult bin = run_quarvo_bulk(
        {"convert", "-i", path("base.fvecs"), "-o", path("c.bin"), "--to-format", "bin"});
    EXPECT_EQ(bin.status, 1);
    // Compares the whole of standard error, so any extra line fails the test too.
    EXPECT_EQ(bin.err, "Reading \"" + path("base.fvecs") +
                           "\"...\n  400 vectors × 8 dimensions\nError: Unsupported output "
                           "format: bin\n");
}

// An NPY file whose data does not start on a 4-byte boundary is copied once
// into memory of its own; the build must not hand those pages back as if they
// were the file's (they would read as zeros).
TEST_F(DataSetFormatsCli, UnalignedNpyBuildsTheRowsItHolds) {
    // The row count and kDim must agree with the shape (3000, 8) written out in the header below.
    std::vector<float> rows = clustered_rows(3000, kDim, 5);
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (3000, 8), }";
    while ((10 + header.size() + 1) % 4 != 2) header += ' ';
    // One space of padding takes the dictionary from 62 to 63 characters. With this line feed the
    // header is 64 bytes long and the data starts at byte 10 + 64 = 74, two past a multiple of 4.
    header += '\n';
    std::string bytes = "\x93NUMPY\x01";
    bytes += '\0';
    // The header length is stored as 16 bits, low byte first: 64 becomes the bytes 64 and 0.
    bytes += static_cast<char>(header.size() & 0xFF);
    bytes += static_cast<char>(header.size() >> 8);
    bytes += header;
    bytes.append(reinterpret_cast<const char*>(rows.data()), rows.size() * 4);
    write_text(path("unaligned.npy"), bytes);
    // Row 2500 lies 2500 * 8 * 4 = 80000 bytes into the data, far beyond the first page, so pages
    // that read as zeros there would show up in the ID or the distance.
    write_query(path("unaligned_probe.f32"), rows, kDim, 2500);
    ProcessResult built = build("unaligned.npy", "unaligned.qvi");
    ASSERT_EQ(built.status, 0) << built.err;
    ProcessResult found = run_quarvo_bulk(
        {"query", "-i", path("unaligned.qvi"), "-q", path("unaligned_probe.f32"), "-k", "1"});
    EXPECT_EQ(first_result(found.err), "2500 0.000000") << found.err;
}

}  // namespace
}  // namespace quarvo_cli_test
