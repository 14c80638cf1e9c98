// Partitioned sets through the executable: `build-index --rows` builds a
// shard from a list of rows that keep their global row numbers (or ID file
// entries) as IDs, on every read path; `query` and `bench` open a set's
// directory from its manifest.json, route each query to its `--probe` nearest
// shards, and name the shard file that is missing or damaged.
#include <gtest/gtest.h>
#include <quarvo/index.h>
#include <zlib.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "pipeline_test_data.h"
#include "process_runner.h"

namespace quarvo_cli_test {
namespace {

// Runs the bulk executable on small generated files and checks its exit status, its messages and
// the files it leaves. The row-list tests write vectors, a list of rows and sometimes IDs, build
// an index and load it through the library to compare the stored vectors. The PartitionedSet
// fixture builds two shards the same way, then writes their centroids, checksums and manifest, in
// that order because the checksums need finished shard files. Its tests search the directory, or
// damage the set step by step and read the error.
constexpr uint64_t kRows = 900;
constexpr uint64_t kDim = 8;
// Puts the file's IDs at 5000000 to 5000899, clear of the row numbers 0 to 899, so an index that
// stored row numbers by mistake could not pass.
constexpr uint64_t kIdBase = 5000000;

bool contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// Writes the list as a single-column array of signed 64-bit integers; being signed, it can also
// carry the negative row that the refusal test needs.
void write_row_list(const std::string& path, const std::vector<int64_t>& rows) {
    write_npy_bytes(path, "<i8", rows.size(), 1, rows.data(), rows.size() * sizeof(int64_t));
}

// Returns the row scaled to length 1, the form in which the test expects the index to hold it. The
// row must not be all zeros, as its length is the divisor.
std::vector<float> unit_row(const std::vector<float>& rows, uint64_t row) {
    std::vector<float> out(rows.begin() + row * kDim, rows.begin() + (row + 1) * kDim);
    double norm = 0;
    for (float x : out) norm += double(x) * x;
    for (float& x : out) x = float(x / std::sqrt(norm));
    return out;
}

struct RowsCase {
    std::string name;
    std::string input;  // "npy" or "raw"
    std::vector<std::string> options;
    bool with_ids;
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside RowsCase;
// failures then show the case name instead of raw bytes.
void PrintTo(const RowsCase& c, std::ostream* out) {
    *out << c.name;
}

class RowListBuild : public ::testing::TestWithParam<RowsCase> {};

TEST_P(RowListBuild, ShardHoldsExactlyTheListedRowsUnderTheirIds) {
    const RowsCase& c = GetParam();
    PipelineScratch scratch;
    const std::vector<float> rows = clustered_rows(kRows, kDim, 3);
    const std::string input = c.input == "npy" ? scratch / "base.npy" : scratch / "base.f32";
    c.input == "npy" ? write_npy(input, rows, kDim) : write_raw(input, rows);
    std::vector<uint64_t> ids(kRows);
    // 7919 shares no factor with 900, so this is a permutation and no ID repeats. Row 1, for
    // example, gets 5000000 + 7919 % 900 = 5000719.
    for (uint64_t i = 0; i < kRows; ++i) ids[i] = kIdBase + (i * 7919) % kRows;
    write_ids(scratch / "ids.u64", ids);
    // Unordered, with runs of consecutive rows and single rows, the last row included.
    std::vector<int64_t> listed{899, 5, 6, 7, 8, 300, 2, 450, 451, 0, 898};
    // Adds 34 rows, 600 to 699 in steps of 3, for 45 in total. None may appear twice, since a
    // repeated row is refused.
    for (int64_t r = 600; r < 700; r += 3) listed.push_back(r);
    write_row_list(scratch / "rows.npy", listed);

    std::vector<std::string> args{
        "build-index",        "-i", input, "-o", scratch / "s.qvi", "--rows",
        scratch / "rows.npy", "-t", "1"};
    // The raw file holds nothing but floats, so the dimension has to come from the command line.
    if (c.input == "raw") args.insert(args.end(), {"-d", std::to_string(kDim)});
    if (c.with_ids) args.insert(args.end(), {"--ids", scratch / "ids.u64"});
    args.insert(args.end(), c.options.begin(), c.options.end());
    ProcessResult r = run_quarvo_bulk(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "  Vectors:   " + std::to_string(listed.size()) + "\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "  Rows:      " + std::to_string(listed.size()) + " listed in \"" +
                                    scratch / "rows.npy" + "\" of 900\n"))
        << r.err;

    const quarvo::Index index = quarvo::Index::load(scratch / "s.qvi");
    EXPECT_EQ(index.size(), listed.size());
    for (int64_t row : listed) {
        // The ID follows the row's place in the whole input, not in the list: row 899 is listed
        // first, yet is looked up as 899, or as ids[899] = 5000181.
        const uint64_t id = c.with_ids ? ids[uint64_t(row)] : uint64_t(row);
        const std::vector<float> stored = index.get(std::vector<uint64_t>{id});
        const std::vector<float> expected = unit_row(rows, uint64_t(row));
        // Must stop the test on a wrong size, because the loop below indexes stored.
        ASSERT_EQ(stored.size(), kDim);
        for (uint64_t j = 0; j < kDim; ++j) ASSERT_NEAR(stored[j], expected[j], 1e-5) << row;
    }
}

// The last argument turns each case name into part of the test name, so names must be unique and
// made of letters, digits or underscores. Lookups go by ID, so the Ordered case passes whatever
// order the vectors are stored in.
INSTANTIATE_TEST_SUITE_P(
    ReadPaths, RowListBuild,
    ::testing::Values(RowsCase{"Mapped", "npy", {}, false}, RowsCase{"MappedIds", "npy", {}, true},
                      RowsCase{"DirectNpyIds", "npy", {"--direct-read"}, true},
                      RowsCase{"DirectRaw", "raw", {"--direct-read"}, false},
                      RowsCase{"Ordered", "npy", {"--ordering", "kmeans"}, true}),
    [](const auto& info) { return info.param.name; });

// Instantiated TEST_P suites carry the ReadPaths/ prefix, so this plain test forms a suite of its
// own and takes no parameter.
TEST(RowListBuild, BadListsAreRefusedNamingTheList) {
    PipelineScratch scratch;
    write_npy(scratch / "base.npy", clustered_rows(kRows, kDim), kDim);
    const std::string list = scratch / "rows.npy";
    struct Bad {
        std::vector<int64_t> rows;
        std::string message;
    };
    // Row 900 is the first one past the end, as rows count from 0. The repeated 4 has another row
    // between its two places, so comparing neighbours would not find it.
    const std::vector<Bad> cases{
        {{1, 900}, "Error: Row list \"" + list + "\" names row 900, but the input has 900 rows\n"},
        {{4, 2, 4}, "Error: Row list \"" + list + "\" names row 4 more than once\n"},
        {{3, -1}, "Error: Row list \"" + list + "\" holds a negative row number\n"},
    };
    for (const Bad& bad : cases) {
        write_row_list(list, bad.rows);
        ProcessResult r = run_quarvo_bulk({"build-index", "-i", scratch / "base.npy", "-o",
                                           scratch / "s.qvi", "--rows", list, "--quiet"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, bad.message)) << r.err;
        // A refused list must leave no output file behind.
        EXPECT_FALSE(std::filesystem::exists(scratch / "s.qvi"));
    }
    // This list is valid, so the failure can only come from combining the two options.
    write_row_list(list, {1, 2});
    ProcessResult r =
        run_quarvo_bulk({"build-index", "-i", scratch / "base.npy", "-o", scratch / "s.qvi",
                         "--rows", list, "--shard", "0/2", "--quiet"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error: --rows and --shard cannot be used together\n")) << r.err;
    r = run_quarvo_bulk({"build-index", "-i", scratch / "base.npy", "-o", scratch / "s.qvi",
                         "--rows", scratch / "absent.npy", "--quiet"});
    EXPECT_EQ(r.status, 1);
    // The expected text stops right after the path, leaving the system's reason open.
    EXPECT_TRUE(contains(r.err, "Error: Failed to read row list \"" + scratch / "absent.npy"))
        << r.err;
}

// Gives the checksum as eight lower-case hex digits with leading zeros, the form written to the
// manifest. The calls to crc32 are chained: the first, with a null buffer, yields the starting
// value. An unreadable file reads as empty and gives 00000000.
std::string crc32_hex(const std::string& path) {
    const std::string bytes = read_file(path);
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                            static_cast<uInt>(bytes.size()));
    char text[9];
    std::snprintf(text, sizeof(text), "%08lx", crc);
    return text;
}

// Two shards of a set partitioned by hand: the rows on either side of the
// first coordinate's median, with the two halves' means as centroids.
class PartitionedSet : public ::testing::Test {
  protected:
    void SetUp() override {
        rows_ = clustered_rows(kRows, kDim, 11);
        write_npy(scratch_ / "base.npy", rows_, kDim);
        std::vector<int64_t> halves[2];
        std::vector<float> centroids(2 * kDim, 0.0f);
        for (uint64_t r = 0; r < kRows; ++r) {
            // The split is by sign: rows with a negative first coordinate go to shard 0, the rest,
            // zero included, to shard 1.
            const int side = rows_[r * kDim] < 0 ? 0 : 1;
            halves[side].push_back(int64_t(r));
            // Holds sums for now, one block of kDim values per side; the next loop divides them
            // into means once the row counts are known. Both sides need at least one row for that
            // division.
            for (uint64_t j = 0; j < kDim; ++j) centroids[side * kDim + j] += rows_[r * kDim + j];
        }
        nlohmann::json shards = nlohmann::json::array();
        for (int side = 0; side < 2; ++side) {
            for (uint64_t j = 0; j < kDim; ++j)
                centroids[side * kDim + j] /= float(halves[side].size());
            const std::string list = scratch_ / ("rows-" + std::to_string(side) + ".npy");
            write_row_list(list, halves[side]);
            ProcessResult r = run_quarvo_bulk({"build-index", "-i", scratch_ / "base.npy", "-o",
                                               shard(side), "--rows", list, "--quiet", "-t", "1"});
            // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on
            // half a set.
            ASSERT_EQ(r.status, 0) << r.err;
            // The checksum is taken only after the build has written the shard. The file name is
            // relative to the manifest's directory and must agree with shard().
            shards.push_back({{"file", "shard-" + std::to_string(side) + ".qvi"},
                              {"rows", halves[side].size()},
                              {"crc32", crc32_hex(shard(side))}});
        }
        write_npy(scratch_ / "centroids.npy", centroids, kDim);
        // Kept as a member so that a test can change one field and call write_manifest() again.
        manifest_ = {{"format_version", 1},          {"complete", true},   {"dimension", kDim},
                     {"metric", "euclidean"},        {"precision", "f32"}, {"partition", "kmeans"},
                     {"centroids", "centroids.npy"}, {"default_probe", 1}, {"shards", shards}};
        write_manifest();
    }
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next process starts.
    void write_manifest() const { std::ofstream(scratch_ / "manifest.json") << manifest_.dump(2); }
    std::string shard(int side) const {
        return scratch_ / ("shard-" + std::to_string(side) + ".qvi");
    }
    // Searches with all 900 base rows as queries and returns the result file's bytes, so callers
    // can compare whole searches with ==. Each call overwrites out.npy, which is why the content
    // is returned and not the path.
    std::string bench(const std::vector<std::string>& extra) const {
        std::vector<std::string> args{"bench", "-q", scratch_ / "base.npy", "-k", "10", "--ef",
                                      "60",    "-o", scratch_ / "out.npy"};
        args.insert(args.end(), extra.begin(), extra.end());
        ProcessResult r = run_quarvo_bulk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(scratch_ / "out.npy");
    }

    PipelineScratch scratch_;
    std::vector<float> rows_;
    nlohmann::json manifest_;
};

TEST_F(PartitionedSet, DirectoryOpensFromItsManifestAndRoutes) {
    // Joining an empty name gives the scratch directory with a trailing separator.
    const std::string directory = scratch_ / "";
    const std::string all_shards = bench({"-i", shard(0), "-i", shard(1)});
    // Probing both shards of the directory is the search of both files.
    EXPECT_EQ(bench({"-i", directory, "--probe", "2"}), all_shards);
    // The default probe of 1 sends each query to one shard only: some
    // answers differ from the two-shard search, and each answer comes from
    // one side of the partition.
    const std::string routed = bench({"-i", directory});
    EXPECT_NE(routed, all_shards);

    write_query(scratch_ / "q.f32", rows_, kDim, 17);
    ProcessResult r =
        run_quarvo_bulk({"query", "-i", directory, "-q", scratch_ / "q.f32", "-k", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Routing: each query to 1 of 2 shards (nearest centroids)\n"))
        << r.err;
    // All 900 vectors are reported as loaded even though each query goes to one shard; routing
    // limits the search, not the opening.
    EXPECT_TRUE(contains(r.err, "Loaded: 900 vectors, dimension 8 from 2 indexes\n")) << r.err;
    // The query is row 17 itself, so it must come first, at distance zero and under its global row
    // number. With one probe this works only if row 17's shard has the nearest centroid, so check
    // that when changing the seed or the row. The optional minus allows for rounding just below
    // zero.
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(  +1\. ID: +17  Distance: -?0\.000000\n)")))
        << r.err;
}

TEST_F(PartitionedSet, MissingOrDamagedShardsAndMisusedProbeAreNamed) {
    const std::string directory = scratch_ / "";
    // Runs bench with the given index options, expects exit status 1 and returns the error text
    // for the caller to search.
    auto failure = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args{"bench", "-q", scratch_ / "base.npy"};
        args.insert(args.end(), extra.begin(), extra.end());
        ProcessResult r = run_quarvo_bulk(args);
        EXPECT_EQ(r.status, 1) << r.err;
        return r.err;
    };
    EXPECT_TRUE(contains(failure({"-i", shard(0), "-i", shard(1), "--probe", "1"}),
                         "Error: --probe needs an index directory"));

    std::string bytes = read_file(shard(1));
    // Flips a single bit and leaves the size unchanged, so the checksum has to reveal the damage.
    bytes[bytes.size() / 2] ^= 1;
    write_file(shard(1), bytes.data(), bytes.size());
    EXPECT_TRUE(contains(failure({"-i", directory}),
                         "Error: Shard 1 of 2: file \"" + shard(1) +
                             "\" does not match its checksum in manifest.json"));

    std::filesystem::remove(shard(1));
    EXPECT_TRUE(contains(failure({"-i", directory}),
                         "Error: Shard 1 of 2: file \"" + shard(1) + "\" is missing\n"));
    // A shard whose status cannot be read (a link to itself) is named with the
    // system's reason.
    std::filesystem::create_symlink(shard(1), shard(1));
    // 40 is the usual Linux number for ELOOP, so the expected text is tied to that platform.
    EXPECT_TRUE(contains(failure({"-i", directory}),
                         "Error: Shard 1 of 2: cannot read \"" + shard(1) +
                             "\": Too many levels of symbolic links (os error 40)\n"));

    // Shard 1 is still the unreadable link here, so the manifest's own state has to be reported
    // ahead of its shard files.
    manifest_["complete"] = false;
    write_manifest();
    EXPECT_TRUE(contains(failure({"-i", directory}), "describes a build that has not finished"));
    // The manifest is still marked incomplete, yet the unsupported version must be named.
    manifest_["format_version"] = 2;
    write_manifest();
    EXPECT_TRUE(contains(failure({"-i", directory}), "has format version 2"));
    std::filesystem::remove(scratch_ / "manifest.json");
    // Without the manifest the directory is refused, although shard 0 still lies in it.
    EXPECT_TRUE(contains(failure({"-i", directory}), "Error: No manifest.json in index directory"));
}

}  // namespace
}  // namespace quarvo_cli_test
