// build-index on hostile input and failing output, through the executable:
// rows with NaN or infinities, repeated IDs, an output directory that is gone
// or full, hostile index files for info and query, and an input file that the
// build must leave untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "pipeline_test_data.h"
#include "process_runner.h"

namespace quarvo_cli_test {
namespace {

// Rows lie one after another in a flat float vector, so column c of row r is data[r * kDim + c].
constexpr uint64_t kDim = 8;

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The ID and distance of the best hit printed by `query`.
struct TopHit {
    std::string id;
    // Stays -1 when no hit was printed, which the checks for a distance near 0 reject.
    double distance = -1;
};
// The space before "1." keeps the line of hit 11 from matching. Without a match the default TopHit
// comes back, whose empty ID fails the caller's comparison.
TopHit top_hit(const std::string& err) {
    static const std::regex line(R"( 1\. ID: +(\S+) +Distance: (\S+))");
    std::smatch m;
    if (!std::regex_search(err, m, line)) return {};
    return {m[1].str(), std::stod(m[2].str())};
}

// Reads the count from the boxed summary as text, or gives "" when the box has no such line, so a
// missing summary fails the comparison with the expected number.
std::string summary_vectors(const std::string& err) {
    static const std::regex line(R"(║  Vectors: +([0-9]+) )");
    std::smatch m;
    return std::regex_search(err, m, line) ? m[1].str() : "";
}

struct NanCase {
    const char* name;
    // Appended to the arguments that the cases have in common.
    std::vector<std::string> extra;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// struct's bytes.
void PrintTo(const NanCase& c, std::ostream* os) {
    *os << c.name;
}

class NonFiniteRows : public ::testing::TestWithParam<NanCase> {};

// Three poisoned rows are left out with one warning; every other row keeps its
// input position as its ID and finds itself.
TEST_P(NonFiniteRows, AreLeftOutWithOneWarning) {
    PipelineScratch dir;
    const uint64_t rows = 600;
    auto data = clustered_rows(rows, kDim, 3);
    const float inf = std::numeric_limits<float>::infinity();
    // The bad values sit in a middle, the first and the last column; 599 * 8 + 7 = 4799 is the
    // very last float. In input order, batches of 128 put rows 5 and 100 in the first batch and
    // row 599 in the fifth, so the single warning must total the rows across batches.
    data[5 * kDim + 2] = std::numeric_limits<float>::quiet_NaN();
    data[100 * kDim + 0] = inf;
    data[599 * kDim + 7] = -inf;
    write_npy(dir / "v.npy", data, kDim);

    std::vector<std::string> args = {"build-index", "--input", dir / "v.npy",  "--output",
                                     dir / "v.idx", "--quiet", "--batch-size", "128"};
    args.insert(args.end(), GetParam().extra.begin(), GetParam().extra.end());
    const auto built = run_quarvo_bulk(args);
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(count_of(built.err,
                       "⚠️  3 of 600 rows contain NaN or infinite values; they are left "
                       "out of the index\n"),
              1u)
        << built.err;
    EXPECT_EQ(summary_vectors(built.err), "597");

    // Most of these rows are direct neighbours of a left-out one. If IDs were counted after
    // dropping rows, row 6 would come back as 5 and row 101 as 99.
    for (uint64_t row : {0u, 4u, 6u, 99u, 101u, 350u, 598u}) {
        write_query(dir / "q.bin", data, kDim, row);
        const auto q = run_quarvo_bulk(
            {"query", "--index", dir / "v.idx", "--query", dir / "q.bin", "--k", "3"});
        ASSERT_EQ(q.status, 0) << q.err;
        const TopHit hit = top_hit(q.err);
        EXPECT_EQ(hit.id, std::to_string(row)) << q.err;
        EXPECT_NEAR(hit.distance, 0.0, 1e-5);
    }
}

// The same build and queries run once per set of extra options; the last argument makes the case
// name the suffix of the test name, which must consist of characters valid there.
INSTANTIATE_TEST_SUITE_P(Paths, NonFiniteRows,
                         ::testing::Values(NanCase{"mapped", {}},
                                           NanCase{"direct", {"--direct-read"}},
                                           NanCase{"ordered", {"--ordering", "kmeans"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// IDs 0..249 and then 0..49 again: 50 repeats, one warning; the index and its
// summary hold 250 vectors, and a repeated ID stands for its later vector.
TEST(DuplicateIds, LaterVectorsReplaceEarlierOnesWithOneWarning) {
    PipelineScratch dir;
    const uint64_t rows = 300;
    const auto data = clustered_rows(rows, kDim, 5);
    std::vector<uint64_t> ids;
    // The stored IDs are offset by 1000: rows 250 to 299 repeat 1000 to 1049. Row 260 gets 1000 +
    // 10 = 1010, as row 10 did. With batches of 100 the two copies arrive in different batches, so
    // repeats must be noticed across batches.
    for (uint64_t i = 0; i < rows; ++i) ids.push_back(1000 + i % 250);
    write_npy(dir / "v.npy", data, kDim);
    write_ids(dir / "ids.bin", ids);

    const auto built =
        run_quarvo_bulk({"build-index", "--input", dir / "v.npy", "--ids", dir / "ids.bin",
                         "--output", dir / "v.idx", "--quiet", "--batch-size", "100"});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(count_of(built.err, "duplicate IDs"), 1u) << built.err;
    EXPECT_NE(built.err.find("⚠️  50 duplicate IDs in \"" + (dir / "ids.bin") +
                             "\": each later vector replaces the earlier one\n"),
              std::string::npos)
        << built.err;
    EXPECT_EQ(summary_vectors(built.err), "250");

    const auto info = run_quarvo_bulk({"info", "--index", dir / "v.idx"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(std::regex_search(info.err, std::regex(R"(Vectors: +250\n)"))) << info.err;

    write_query(dir / "q.bin", data, kDim, 260);  // the later vector of ID 1010
    const auto q =
        run_quarvo_bulk({"query", "--index", dir / "v.idx", "--query", dir / "q.bin", "--k", "1"});
    ASSERT_EQ(q.status, 0) << q.err;
    // Both vectors of the pair carry ID 1010, so the ID alone proves little; the distance near 0
    // shows that row 260 and not row 10 is stored.
    const TopHit hit = top_hit(q.err);
    EXPECT_EQ(hit.id, "1010");
    EXPECT_NEAR(hit.distance, 0.0, 1e-5);
}

TEST(DuplicateIds, DistinctIdsGiveNoWarning) {
    PipelineScratch dir;
    const auto data = clustered_rows(50, kDim, 6);
    std::vector<uint64_t> ids;
    // Distinct IDs with gaps (0, 7, ..., 343), so a gap must not be mistaken for a repeat.
    for (uint64_t i = 0; i < 50; ++i) ids.push_back(i * 7);
    write_npy(dir / "v.npy", data, kDim);
    write_ids(dir / "ids.bin", ids);
    const auto built = run_quarvo_bulk({"build-index", "--input", dir / "v.npy", "--ids",
                                        dir / "ids.bin", "--output", dir / "v.idx", "--quiet"});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.err.find("duplicate"), std::string::npos);
    EXPECT_EQ(built.err.find("NaN"), std::string::npos);
}

std::vector<std::string> directory_entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    // directory_iterator promises no order, and the callers compare against a sorted list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(OutputFailures, MissingDirectoryFailsClearlyAndWritesNothing) {
    PipelineScratch dir;
    write_npy(dir / "v.npy", clustered_rows(100, kDim), kDim);
    const auto built = run_quarvo_bulk(
        {"build-index", "--input", dir / "v.npy", "--output", dir / "gone/v.idx", "--quiet"});
    EXPECT_EQ(built.status, 1);
    EXPECT_NE(built.err.find("Error: Failed to save: Failed to create file: No such file or "
                             "directory (os error 2)"),
              std::string::npos)
        << built.err;
    // The input is the sole entry, so the failed build neither created "gone" nor left a temporary
    // file beside it.
    EXPECT_EQ(directory_entries(dir / ""), std::vector<std::string>{"v.npy"});
}

// A full disk, modelled by a file size limit (writes past it fail with EFBIG):
// the save fails with the system's text, no temporary file stays behind and an
// index already at the output path is left as it was.
TEST(OutputFailures, FullOutputKeepsThePreviousIndexAndLeavesNoPartialFile) {
    PipelineScratch dir;
    // 3000 * 32 floats of 4 bytes are 384000 bytes, well past the limit of 64 * 1024 = 65536 bytes
    // set below. The files written here come from the test process, which the limit does not
    // touch.
    write_npy(dir / "v.npy", clustered_rows(3000, 32), 32);
    write_file(dir / "v.idx", "previous index", 14);
    // Exceeding the limit would normally kill the process with SIGXFSZ. An ignored signal stays
    // ignored across exec, so the write returns EFBIG instead. exec also replaces the shell, which
    // makes the status below that of the executable.
    const std::string command = std::string("trap '' XFSZ; ulimit -f 64; exec ") + QUARVO_BULK_EXE +
                                " build-index --input " + (dir / "v.npy") + " --output " +
                                (dir / "v.idx") + " --quiet 2> " + (dir / "err.txt");
    const int status = std::system(("bash -c \"" + command + "\"").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = read_file(dir / "err.txt");
    EXPECT_NE(err.find("Error: Failed to save: Serialization failed: File too large (os error 27)"),
              std::string::npos)
        << err;
    EXPECT_EQ(read_file(dir / "v.idx"), "previous index");
    // err.txt comes from the shell's redirection; another name in the list would be a leftover of
    // the failed save.
    EXPECT_EQ(directory_entries(dir / ""), (std::vector<std::string>{"err.txt", "v.idx", "v.npy"}));
}

struct FileState {
    std::string bytes;
    // Kept to the nanosecond so that rewriting a file with identical bytes still shows.
    struct timespec mtime {};
};
// Reading the bytes first does no harm, because a read does not change the modification time.
FileState state_of(const std::string& path) {
    FileState s;
    s.bytes = read_file(path);
    struct stat st {};
    ::stat(path.c_str(), &st);
    s.mtime = st.st_mtim;
    return s;
}

// Whatever path reads the input (mapped, prefaulted, direct, reordered), the
// vector and ID files keep their bytes and modification times.
TEST(InputFiles, AreNeverModifiedByABuild) {
    PipelineScratch dir;
    auto data = clustered_rows(400, kDim, 9);
    // Row 10 has to be left out of the index, which must happen without writing to the input.
    data[10 * kDim] = std::numeric_limits<float>::quiet_NaN();
    write_npy(dir / "v.npy", data, kDim);
    write_raw(dir / "v.f32", data);
    std::vector<uint64_t> ids(400);
    // IDs run from 400 down to 1, so they differ from the row positions.
    for (uint64_t i = 0; i < 400; ++i) ids[i] = 400 - i;
    write_ids(dir / "ids.bin", ids);
    // The raw file has no header to give its width, hence the explicit dimension, which must equal
    // kDim.
    const std::vector<std::vector<std::string>> variants = {
        {"--input", dir / "v.npy"},
        {"--input", dir / "v.npy", "--prefault", "--ids", dir / "ids.bin"},
        {"--input", dir / "v.npy", "--direct-read"},
        {"--input", dir / "v.f32", "--dimension", "8", "--ordering", "block"},
    };
    // Taken once before the loop, so a change made by one variant is not absorbed into the
    // baseline of the next.
    const FileState npy = state_of(dir / "v.npy"), raw = state_of(dir / "v.f32"),
                    id_file = state_of(dir / "ids.bin");
    for (const auto& variant : variants) {
        std::vector<std::string> args = {"build-index", "--output", dir / "out.idx", "--quiet"};
        args.insert(args.end(), variant.begin(), variant.end());
        const auto built = run_quarvo_bulk(args);
        ASSERT_EQ(built.status, 0) << built.err;
        // The three files are compared after each build, including those the variant did not name.
        for (const auto& [path, before] :
             {std::pair{dir / "v.npy", &npy}, std::pair{dir / "v.f32", &raw},
              std::pair{dir / "ids.bin", &id_file}}) {
            const FileState after = state_of(path);
            EXPECT_EQ(after.bytes, before->bytes) << path;
            EXPECT_EQ(after.mtime.tv_sec, before->mtime.tv_sec) << path;
            EXPECT_EQ(after.mtime.tv_nsec, before->mtime.tv_nsec) << path;
        }
    }
}

// Index files that load into odd graphs, and one that lies about its size:
// info and query answer or fail with a message, never crash.
TEST(HostileIndexFiles, InfoAndQueryNeverCrash) {
    PipelineScratch dir;
    // Writes an index file field by field. nodes is merely the count stored ahead of body and is
    // not checked against it, which lets a case claim more nodes than it supplies; entry decides
    // whether an entry point follows its flag byte.
    auto record = [](uint64_t nodes, const std::string& body, bool entry, uint64_t entry_id,
                     uint64_t max_layer, uint64_t dim) {
        std::string r;
        auto put = [&r](const void* p, size_t n) { r.append(static_cast<const char*>(p), n); };
        auto u64 = [&](uint64_t v) { put(&v, 8); };
        const uint32_t version = 1, metric = 0, precision = 0;
        const float multiplier = 0.36067376f;
        put(&version, 4);
        u64(4);
        u64(8);
        put(&multiplier, 4);
        u64(20);
        u64(10);
        put(&metric, 4);
        r += '\x01';
        put(&precision, 4);
        // The explicit length keeps the zero bytes; built from the literal alone, the string would
        // end after four.
        r += std::string("\x01\x01\x01\x01\x00\x00\x00", 7);
        u64(8);
        u64(8);
        u64(50000);
        u64(nodes);
        r += body;
        r += entry ? '\x01' : '\x00';
        if (entry) {
            u64(entry_id);
            u64(0);
        }
        u64(max_layer);
        u64(dim);
        u64(1700000000);
        r.append(4, '\0');
        return r;
    };
    // One node: id 1, vector (1, 0), one list naming the missing id 7, level 0.
    std::string node;
    {
        auto put = [&node](const void* p, size_t n) {
            node.append(static_cast<const char*>(p), n);
        };
        // The last word is the number of floats that follow.
        const uint64_t words[] = {1, 0, 2};
        put(words, sizeof words);
        const float v[] = {1.0f, 0.0f};
        put(v, sizeof v);
        // One list of length one, naming ID 7, which no record contains.
        const uint64_t lists[] = {1, 1, 7, 0, 0};
        put(lists, sizeof lists);
    }
    struct Case {
        const char* name;
        std::string file;
        int query_status;
    };
    // The last column is the exit status expected from query. Entry 42 is absent from a file
    // holding node 1 alone, whereas bad list members still leave node 1 to answer with. A
    // dimension of 2^62 is chosen for its size: times 4 bytes per float it is 2^64, which wraps to
    // 0 in 64 bits.
    const Case cases[] = {
        {"missing entry point", record(1, node, true, 42, 0, 2), 1},
        {"lists naming missing ids", record(1, node, true, 1, 0, 2), 0},
        {"empty index of dimension 2^62", record(0, "", false, 0, 0, uint64_t{1} << 62), 1},
        {"2^62 nodes", record(uint64_t{1} << 62, node, true, 1, 0, 2), 1},
        {"top layer 1000", record(1, node, true, 1, 1000, 2), 1},
    };
    // Two floats, matching the dimension of the cases other than the empty index.
    const float query[] = {0.5f, 0.5f};
    write_file(dir / "q.bin", query, sizeof query);
    for (const Case& c : cases) {
        write_file(dir / "h.idx", c.file.data(), c.file.size());
        const auto info = run_quarvo_bulk({"info", "--index", dir / "h.idx"});
        const auto q =
            run_quarvo_bulk({"query", "--index", dir / "h.idx", "--query", dir / "q.bin"});
        for (const auto* r : {&info, &q}) {
            // A child killed by a signal reports -1 and fails here. Status 1 counts as an orderly
            // refusal only together with an error message.
            ASSERT_TRUE(r->status == 0 || r->status == 1) << c.name << "\n" << r->err;
            if (r->status == 1) {
                EXPECT_NE(r->err.find("Error: "), std::string::npos) << c.name << "\n" << r->err;
            }
        }
        // For info either status is accepted; query's is fixed per case.
        EXPECT_EQ(q.status, c.query_status) << c.name << "\n" << q.err;
    }
}

}  // namespace
}  // namespace quarvo_cli_test
