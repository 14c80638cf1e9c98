// build-index, query and info through the executable: transcripts (numbers
// masked), errors, guardrails, profiling, and build → info → query round trips.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline_test_data.h"
#include "process_runner.h"

namespace quarvo_cli_test {
namespace {

// The literal figures in the expected texts follow from these two. 2500 rows × 16 floats × 4 bytes
// is 160000 bytes, printed as 0.2 MB, one query is 16 × 4 = 64 bytes, and the oversized ID list
// has 2501 entries. Change either constant and those strings must change with it.
constexpr uint64_t kRows = 2500;
constexpr uint64_t kDim = 16;

// Takes a string, not a char, because the box-drawing characters take several bytes each in UTF-8.
// A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Box borders: 62 bars between two corners, so 64 columns on screen but more bytes. Each ends in a
// newline, which the line-by-line comparison in the info test has to cut off again.
const std::string kTop = "╔" + repeat("═", 62) + "╗\n";
const std::string kSeparator = "╠" + repeat("═", 62) + "╣\n";
const std::string kBottom = "╚" + repeat("═", 62) + "╝\n";

// Reads in binary mode so the bytes come back unaltered. A file that cannot be opened gives an
// empty string, so callers that expect content fail on their comparison and not here.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The search resumes one character after the last match, so overlapping matches count too: "aa"
// occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

bool contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// The data set the tests share: 2500 rows of 16 floats as NPY, and IDs.
class PipelineData {
  public:
    // The initializer list fills the rows before the body writes them. The scratch directory
    // exists by then as well, because members are constructed ahead of the constructor body.
    PipelineData() : rows_(clustered_rows(kRows, kDim)) {
        write_npy(scratch_ / "vectors.npy", rows_, kDim);
        std::vector<uint64_t> ids(kRows);
        // IDs run from 1000000 to 1002499, well clear of the row numbers 0 to 2499, so a query
        // result shows at once whether it carries a supplied ID or a row number.
        for (uint64_t i = 0; i < kRows; ++i) ids[i] = 1000000 + i;
        write_ids(scratch_ / "ids.u64", ids);
    }
    // Only composes a name inside the scratch directory; nothing is created. Tests use it for
    // their outputs too, so two tests that pick the same name share one file.
    std::string path(const std::string& name) const { return scratch_ / name; }
    std::string npy() const { return path("vectors.npy"); }
    std::string ids() const { return path("ids.u64"); }
    const std::vector<float>& rows() const { return rows_; }
    // Writes the given row out as a query file, named after the row, and returns its path.
    // Searching with it should find that same row at distance zero. The method can be const
    // because it changes the disk and no member.
    std::string query_for(uint64_t row) const {
        const std::string q = path("query-" + std::to_string(row) + ".f32");
        write_query(q, rows_, kDim, row);
        return q;
    }

  private:
    PipelineScratch scratch_;
    std::vector<float> rows_;
};

// Built on first use and then kept until the process ends, so the tests in one run share the same
// input files and directory. Treat the inputs as read-only: a test that altered vectors.npy would
// change what later tests see.
const PipelineData& data() {
    static const PipelineData shared;
    return shared;
}

// Composes the standard error expected from a successful build with default settings. Times, rates
// and sizes vary from run to run, so callers put both this text and the real output through
// mask_numbers; wording, order and layout are what gets compared. threads_line must bring its own
// newline.
std::string build_transcript(const std::string& input, const std::string& output,
                             const std::string& threads_line, bool banner) {
    std::string text;
    // The banner is the one part that --quiet removes when no terminal is attached; the progress
    // lines and the summary are expected either way.
    if (banner) {
        text += "\n" + kTop;
        text += "║          Quarvo Bulk Index Builder                           ║\n";
        text += "║          High-Performance HNSW Construction                  ║\n";
        text += kBottom + "\n";
    }
    text += "Loading vectors from \"" + input + "\"...\n";
    text += "  Vectors:   2500\n";
    text += "  Dimension: 16\n";
    text += "  Size:      0.2 MB\n";
    text += "\n";
    text += "Building HNSW index...\n";
    text += "  M:              16\n";
    text += "  ef_construction: 100\n";
    text += "  Batch size:     1000\n";
    text += threads_line;
    // Two blank lines separate the parameters from the save step. The safe mode box and the insert
    // path line, when switched on, are printed between the thread line and the save line, so they
    // do not appear in this text.
    text += "\n";
    text += "\n";
    text += "Saving index to \"" + output + "\"...\n";
    text += "Saved 0.1 MB in 0.01s (10 MB/s)\n";
    text += "\n";
    text += kTop;
    text += "║                    Build Summary                             ║\n";
    text += kSeparator;
    text += "║  Vectors:            2500                                    ║\n";
    text += "║  Dimension:            16                                    ║\n";
    text += "║  Time:               0.50s                                   ║\n";
    text += "║  Throughput:         5000 vec/s                              ║\n";
    text += "║  Output:              0.1 MB                                 ║\n";
    text += kBottom;
    return text;
}

// Even a quiet build reports its steps on standard error, while standard output stays empty. The 1
// in "auto (1)" is only a sample: the real thread count depends on the machine and is masked on
// both sides.
TEST(BuildIndexTranscript, QuietWithoutTerminal) {
    const std::string out = data().path("quiet.qvx");
    ProcessResult r = run_quarvo_bulk({"build-index", "-i", data().npy(), "-o", out, "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        mask_numbers(without_throughput_warning(r.err)),
        mask_numbers(build_transcript(data().npy(), out, "  Threads:        auto (1)\n", false)));
    // The numbers the data fixes, unmasked.
    EXPECT_TRUE(contains(r.err, "  Vectors:   2500\n  Dimension: 16\n  Size:      0.2 MB\n"));
    // Masking would let a wrong vector count pass, so the summary row is checked again with its
    // real figure.
    EXPECT_TRUE(contains(r.err, "║  Vectors:            2500      "));
    EXPECT_TRUE(std::filesystem::exists(out));
}

TEST(BuildIndexTranscript, BannerAndFixedThreadsWithoutTerminal) {
    const std::string out = data().path("banner.qvx");
    ProcessResult r =
        run_quarvo_bulk({"build-index", "-i", data().npy(), "-o", out, "--threads", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Not a terminal: no bar, everything else as with --quiet plus the banner.
    EXPECT_EQ(mask_numbers(without_throughput_warning(r.err)),
              mask_numbers(build_transcript(data().npy(), out, "  Threads:        3\n", true)));
    // The masked comparison cannot tell 3 threads from any other number, so the requested count is
    // looked for in the raw output.
    EXPECT_TRUE(contains(r.err, "  Threads:        3\n"));
    EXPECT_FALSE(contains(r.err, "Inserting"));
}

// One successful build with extra options, and the texts its standard error must and must not
// hold. The texts are plain substrings and may span several lines, which also pins the order of
// neighbouring lines.
struct VariantCase {
    // Used as the test name suffix and as part of the output file name, so it must be unique
    // within the table and use only letters, digits and underscores, as GoogleTest requires.
    std::string name;
    std::vector<std::string> extra;
    std::string input_name;  // copy of the data under this name ("" = vectors.npy)
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

// Lets GoogleTest show a failing parameter by its name and not as a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const VariantCase& c) {
    return os << c.name;
}

class BuildIndexVariants : public ::testing::TestWithParam<VariantCase> {};

// Builds with the case's options added after the common ones, requires success, then checks the
// two text lists. A case with both lists empty still checks the exit status and the vector count
// in the summary.
TEST_P(BuildIndexVariants, LinesPresentAndAbsent) {
    const VariantCase& c = GetParam();
    std::string input = data().npy();
    // A copy under another extension shows whether the reader goes by the name or by --format.
    // Overwriting lets the test be repeated in the same process, where the shared directory still
    // holds the earlier copy.
    if (!c.input_name.empty()) {
        input = data().path(c.input_name);
        std::filesystem::copy_file(data().npy(), input,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    const std::string out = data().path("variant-" + c.name + ".qvx");
    std::vector<std::string> args{"build-index", "-i", input, "-o", out, "--quiet"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProcessResult r = run_quarvo_bulk(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& s : c.present) EXPECT_TRUE(contains(r.err, s)) << s << "\n" << r.err;
    for (const auto& s : c.absent) EXPECT_FALSE(contains(r.err, s)) << s << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, "║  Vectors:            2500 ")) << r.err;
}

// Several rows pin fallbacks. An unknown ordering builds like "none" and is no error, and ordering
// names ignore case (KMEANS). An explicit --format npy wins over the .bin extension, while an
// unknown format still succeeds when the extension is .npy; the error table below has the same
// unknown format failing on .dat. With --direct-read, --prefault leaves no trace in the output.
INSTANTIATE_TEST_SUITE_P(
    Options, BuildIndexVariants,
    ::testing::Values(
        VariantCase{"kmeans",
                    {"--ordering", "KMEANS"},
                    "",
                    {"\nComputing locality-aware ordering...\n  Strategy: CoarseKMeans { k: 50 }\n"
                     "  Compute time: "},
                    {}},
        VariantCase{"block",
                    {"--ordering", "block"},
                    "",
                    {"  Strategy: BlockShuffle { block_size: 1024 }\n"},
                    {}},
        VariantCase{"none", {"--ordering", "none"}, "", {}, {"Computing locality", "Strategy:"}},
        VariantCase{"bogus", {"--ordering", "bogus"}, "", {}, {"Computing locality", "Strategy:"}},
        VariantCase{"npy_named_bin", {"--format", "npy"}, "named.bin", {"  Vectors:   2500\n"}, {}},
        VariantCase{"unknown_format_npy_extension", {"--format", "xyz"}, "", {}, {}},
        VariantCase{"direct_read_ignores_prefault",
                    {"--direct-read", "--prefault"},
                    "",
                    {"Loading vectors via direct read (--direct-read)...\n"
                     "  Loaded 2500 vectors × 16 dimensions (0.2 MB)\n  Vectors:   2500\n"},
                    {"Prefault", "[residency]", "Loading vectors from"}},
        VariantCase{"quiet_prefault",
                    {"--prefault"},
                    "",
                    {"Prefaulting memory region (--prefault)...\n  Vectors:   2500\n"},
                    {"[residency]"}},
        VariantCase{"telemetry",
                    {"--telemetry"},
                    "",
                    {"  Threads:        auto (",
                     "Telemetry enabled (--telemetry): capturing page fault stats...\n\n" + kTop +
                         "║  Page Fault Telemetry: HNSW Build                            ║\n"},
                    {}},
        VariantCase{"small_batches", {"--batch-size", "7"}, "", {"  Batch size:     7\n"}, {}}),
    [](const ::testing::TestParamInfo<VariantCase>& info) { return info.param.name; });

// One build that must fail with status 1. stderr_end is compared exactly against the tail of the
// output, so it suits messages with known wording; stderr_contains is for messages whose details
// are left open.
struct ErrorCase {
    std::string name;
    // Arguments after "build-index -o OUTPUT"; "{data}" is the data directory.
    std::vector<std::string> args;
    // The exact end of standard error ("" skips) and texts it must contain.
    std::string stderr_end;
    std::vector<std::string> stderr_contains;
};

std::ostream& operator<<(std::ostream& os, const ErrorCase& c) {
    return os << c.name;
}

class BuildIndexErrors : public ::testing::TestWithParam<ErrorCase> {};

// Puts an old index at the output path, runs a build that fails, and checks that the old content
// survived and no extra file appeared. It uses its own scratch directory because the final entry
// count would be meaningless in the shared one.
TEST_P(BuildIndexErrors, FailsWithoutTouchingTheOutput) {
    const ErrorCase& c = GetParam();
    PipelineScratch scratch;
    const std::string out = scratch / "index.qvx";
    // 14 is the length of "previous index", without a terminating zero. The same text is compared
    // after the failed build.
    write_file(out, "previous index", 14);
    write_raw(scratch / "data.dat", data().rows());  // an extension no format claims
    write_raw(scratch / "data.f32", data().rows());
    // One ID more than there are rows, which the mismatch cases report as 2501 against 2500.
    std::vector<uint64_t> too_many(kRows + 1, 5);
    write_ids(scratch / "too_many.u64", too_many);

    // "{data}" stands for the scratch directory, which differs per run.
    const auto substitute = [&](std::string text) {
        // Each pass replaces the first marker left, 6 being the length of "{data}". The
        // replacement ends in a path separator, so "{data}data.f32" becomes a full path. The
        // search starts from the front again, which ends only because the directory's path does
        // not itself contain the marker.
        for (auto at = text.find("{data}"); at != std::string::npos; at = text.find("{data}")) {
            text.replace(at, 6, scratch / "");
        }
        return text;
    };
    std::vector<std::string> args{"build-index", "-o", out};
    for (const std::string& a : c.args) args.push_back(substitute(a));
    // The expected text gets the same substitution as the arguments, since error output quotes the
    // full input path.
    const std::string stderr_end = substitute(c.stderr_end);
    ProcessResult r = run_quarvo_bulk(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    if (!stderr_end.empty()) {
        // Must stop the test when the output is shorter than the expected tail: the unsigned
        // subtraction below would wrap around and substr would throw.
        ASSERT_GE(r.err.size(), stderr_end.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - stderr_end.size()), stderr_end) << r.err;
    }
    for (const auto& s : c.stderr_contains) EXPECT_TRUE(contains(r.err, s)) << s << "\n" << r.err;
    // A failed build leaves what was there before, and nothing beside it.
    EXPECT_EQ(read_text(out), "previous index");
    // Exactly the four files written above may remain: index.qvx, data.dat, data.f32 and
    // too_many.u64. A fifth entry would be a leftover such as a partly written index.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(scratch / "")) {
        ++entries;
    }
    EXPECT_EQ(entries, 4u);
}

// The system's text for ENOENT, error number 2. It appears twice in some expected messages because
// an I/O error and the system error beneath it are both listed.
const std::string kNoFile = "No such file or directory (os error 2)";

// The expected tails also pin how causes are laid out: two causes are numbered 0 and 1, a single
// one is only indented. The ID count is checked with and without an ordering, and in the second
// case the strategy line shows that the ordering was announced before the mismatch was reported.
// For dimension_does_not_divide, the file holds 2500 × 16 = 40000 floats, and 40000 divided by 3
// leaves 1.
INSTANTIATE_TEST_SUITE_P(
    Table, BuildIndexErrors,
    ::testing::Values(
        ErrorCase{"missing_npy",
                  {"-i", "{data}missing.npy", "--quiet"},
                  "Loading vectors from \"{data}missing.npy\"...\n"
                  "Error: Failed to open vector file\n\nCaused by:\n    0: I/O error: " +
                      kNoFile + "\n    1: " + kNoFile + "\n",
                  {}},
        ErrorCase{"missing_direct_read",
                  {"-i", "{data}missing.npy", "--quiet", "--direct-read"},
                  "Loading vectors via direct read (--direct-read)...\n"
                  "Error: Failed to load vectors\n\nCaused by:\n    0: I/O error: " +
                      kNoFile + "\n    1: " + kNoFile + "\n",
                  {}},
        ErrorCase{"id_count_mismatch",
                  {"-i", "{data}data.f32", "-d", "16", "--ids", "{data}too_many.u64", "--quiet"},
                  "Loading IDs from \"{data}too_many.u64\"...\n"
                  "Error: ID count mismatch: 2501 IDs vs 2500 vectors\n",
                  {}},
        ErrorCase{
            "id_count_mismatch_after_ordering",
            {"-i", "{data}data.f32", "-d", "16", "--ids", "{data}too_many.u64", "--ordering", "rp"},
            "Error: ID count mismatch: 2501 IDs vs 2500 vectors\n",
            {"  Strategy: RandomProjection\n"}},
        ErrorCase{"missing_ids",
                  {"-i", "{data}data.f32", "-d", "16", "--ids", "{data}none.u64", "--quiet"},
                  "Error: I/O error: " + kNoFile + "\n\nCaused by:\n    " + kNoFile + "\n",
                  {}},
        ErrorCase{"unknown_format_and_extension",
                  {"-i", "{data}data.dat", "-d", "16", "--format", "xyz", "--quiet"},
                  "",
                  {"Error: Failed to open vector file\n\nCaused by:\n    "}},
        ErrorCase{"raw_without_dimension",
                  {"-i", "{data}data.f32", "--format", "raw", "--quiet"},
                  "",
                  {"Error: Failed to open vector file\n\nCaused by:\n    "}},
        ErrorCase{
            "dimension_does_not_divide",
            {"-i", "{data}data.f32", "-d", "3", "--format", "raw", "--quiet", "--direct-read"},
            "",
            {"Error: Failed to load vectors\n\nCaused by:\n    "}}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

TEST(BuildIndexSave, FailureIsReportedAndLeavesNoPartialFile) {
    PipelineScratch scratch;
    write_npy(scratch / "v.npy", data().rows(), kDim);
    // The parent directory does not exist, so loading and building succeed and only the save step
    // can fail.
    const std::string out = scratch / "missing-dir/index.qvx";
    ProcessResult r =
        run_quarvo_bulk({"build-index", "-i", scratch / "v.npy", "-o", out, "--quiet"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Saving index to \"" + out + "\"...\nError: Failed to save: "))
        << r.err;
    // The summary belongs to a finished build, so it must not follow a failed save.
    EXPECT_FALSE(contains(r.err, "Build Summary"));

    // Saving over a directory fails at the rename: nothing is left beside it.
    const std::string dir_out = scratch / "a-directory";
    std::filesystem::create_directory(dir_out);
    r = run_quarvo_bulk({"build-index", "-i", scratch / "v.npy", "-o", dir_out, "--quiet"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error: Failed to save: ")) << r.err;
    // Counted after both failures, so it covers the first one too: neither a temporary file nor a
    // newly created missing-dir may be there.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(scratch / "")) {
        ++entries;
    }
    EXPECT_EQ(entries, 2u);  // v.npy and the directory
}

// An empty optional means the variable is unset, which is a different case from a variable set to
// the empty string. Both must leave safe mode off.
struct SafeModeCase {
    std::optional<std::string> value;
    bool on;
};

TEST(BuildIndexGuardrails, SafeModeBoxOnceAndClosingNote) {
    // Safe mode takes "1" and "true", the latter in the three letter cases tried here. Other
    // values, "yes" among them, count as off and are no error.
    const std::vector<SafeModeCase> cases = {
        {std::nullopt, false}, {"0", false},   {"yes", false}, {"", false},
        {"1", true},           {"true", true}, {"TRUE", true}, {"True", true},
    };
    for (const SafeModeCase& c : cases) {
        const std::string out = data().path("safe.qvx");
        ProcessResult r = run_quarvo_bulk({"build-index", "-i", data().npy(), "-o", out, "--quiet"},
                                          {{"QUARVO_BATCH_SAFE_MODE", c.value}});
        const std::string label = c.value ? *c.value : "(unset)";
        ASSERT_EQ(r.status, 0) << label << r.err;
        // The box brings a blank line before and after it. The newlines are part of the compared
        // text, so its spacing is checked as well.
        const std::string box =
            "\n" + kTop + "║  WARNING: QUARVO_BATCH_SAFE_MODE=1 is active                 ║\n" +
            "║  Batch inserts are running 10-100× SLOWER than normal.       ║\n" +
            "║  Unset this variable for production/benchmarking.            ║\n" + kBottom + "\n";
        const std::string enabled = "  Safe mode: ENABLED (slower but guaranteed correct)\n";
        const std::string note =
            "\n⚠️  Note: QUARVO_BATCH_SAFE_MODE was active during this build.\n";
        if (!c.on) {
            // The throughput warning is cut out before the search, so its wording cannot trip the
            // check. The other lines must not mention the variable while the mode is off.
            EXPECT_FALSE(contains(without_throughput_warning(r.err), "QUARVO_BATCH_SAFE_MODE"))
                << label;
            EXPECT_FALSE(contains(r.err, "Safe mode")) << label;
            continue;
        }
        // 2500 rows at the default batch size of 1000 need more than one batch, so a count of one
        // shows that the box is printed per build and not per batch.
        EXPECT_EQ(count_of(r.err, box), 1u) << label << r.err;
        EXPECT_TRUE(contains(r.err, "  Threads:        auto (")) << label;
        // Box right after the build parameters, then the line; the note ends
        // the transcript after the summary.
        EXPECT_TRUE(contains(r.err, "\n\n" + box + enabled)) << label << r.err;
        // Compares the very end of the output, so nothing may be printed after the note.
        EXPECT_EQ(r.err.substr(r.err.size() - note.size()), note) << label;
        EXPECT_LT(r.err.find("Build Summary"), r.err.find(note));
    }
}

// These two switches work by presence and not by value: an empty string and even "0" turn the line
// on. That differs from the safe mode variable, where "0" and "" mean off.
TEST(BuildIndexGuardrails, InsertPathLineOnceWhenEitherSwitchIsPresent) {
    const std::string line =
        "[quarvo-perf] Insert path: insert_batch_contiguous | batch=1000 | dim=16\n";
    // Each case states both variables, so a value inherited from the shell that runs the tests
    // cannot decide the outcome.
    const std::vector<EnvironmentChanges> cases = {
        {{"QUARVO_DEBUG_PERF", ""}, {"QUARVO_DEBUG_INSERT", std::nullopt}},
        {{"QUARVO_DEBUG_PERF", std::nullopt}, {"QUARVO_DEBUG_INSERT", ""}},
        {{"QUARVO_DEBUG_PERF", "0"}, {"QUARVO_DEBUG_INSERT", "1"}},
    };
    for (const auto& env : cases) {
        ProcessResult r = run_quarvo_bulk(
            {"build-index", "-i", data().npy(), "-o", data().path("perf.qvx"), "--quiet"}, env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_of(r.err, line), 1u) << r.err;
        EXPECT_TRUE(contains(r.err, "  Threads:        auto (")) << r.err;
        // Fixes the position of the line: after the build parameters and before the save step. The
        // count above has already shown that the line is there, so find does not return npos for
        // it.
        EXPECT_LT(r.err.find("Threads:"), r.err.find(line));
        EXPECT_LT(r.err.find(line), r.err.find("Saving index"));
    }
    // The counter-check with both variables removed, which shows that the line comes from the
    // switches and is not always printed.
    ProcessResult off = run_quarvo_bulk(
        {"build-index", "-i", data().npy(), "-o", data().path("perf.qvx"), "--quiet"},
        {{"QUARVO_DEBUG_PERF", std::nullopt}, {"QUARVO_DEBUG_INSERT", std::nullopt}});
    EXPECT_FALSE(contains(off.err, "[quarvo-perf]"));
}

TEST(BuildIndexProfiling, WritesThePhaseProfileAndRefusesSymbolicLinks) {
    PipelineScratch scratch;
    const std::string profile = scratch / "profile.json";
    ProcessResult r =
        run_quarvo_bulk({"build-index", "-i", data().npy(), "-o", scratch / "i.qvx", "--quiet"},
                        {{"QUARVO_PROFILING", "TRUE"}, {"QUARVO_PROFILE_FILE", profile}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "[QUARVO] Profiling enabled. Output: " + profile + "\n"), 1u);
    // A missing or empty profile reads as an empty string, on which parse throws, and GoogleTest
    // reports that as a failure.
    const auto json = nlohmann::json::parse(read_text(profile));
    for (const char* phase :
         {"hnsw.phase1.quantize_parallel", "hnsw.phase2.map_insert", "hnsw.phase3.connect_total"}) {
        // Has to be an ASSERT. The parsed object is const, and indexing a const JSON object with a
        // key it lacks is undefined behaviour, so the lines below may run only once the phase is
        // known to exist.
        ASSERT_TRUE(json["phases"].contains(phase)) << phase << json.dump(2);
        EXPECT_GE(json["phases"][phase]["calls"].get<uint64_t>(), 1u);
        EXPECT_GT(json["phases"][phase]["items"].get<uint64_t>(), 0u);
    }

    // A link planted at the profile path is not followed.
    const std::string victim = scratch / "victim";
    write_file(victim, "keep", 4);
    const std::string link = scratch / "linked.json";
    std::filesystem::create_symlink(victim, link);
    r = run_quarvo_bulk({"build-index", "-i", data().npy(), "-o", scratch / "j.qvx", "--quiet"},
                        {{"QUARVO_PROFILING", "1"}, {"QUARVO_PROFILE_FILE", link}});
    // The build itself still succeeds: a profile that cannot be written costs a message, not the
    // index or the exit status. The target keeps its four bytes.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(victim), "keep");
    EXPECT_TRUE(contains(r.err, "could not write the profile")) << r.err;
}

// ---- query and info on indexes built by the tool ----

struct QueryHit {
    std::string id;
    double distance;
};

// Collects the result lines from standard error in printed order. For example, "   1. ID:
// 3  Distance: 0.000000" gives ID "3" and distance 0. The distance must have exactly six decimals.
// Lines that do not match are skipped, so an empty list can mean no hits or a changed format;
// tests that expect hits therefore check the count first.
std::vector<QueryHit> parse_results(const std::string& err) {
    static const std::regex line(
        R"(  +([0-9]+)\. ID: +([0-9]+)  Distance: (-?[0-9]+\.[0-9]{6})\n)");
    std::vector<QueryHit> hits;
    // The iterator keeps a pointer to the regex and positions within err, so both must outlive the
    // loop. The static regex also saves compiling it on each call.
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
         ++it) {
        hits.push_back({(*it)[2].str(), std::stod((*it)[3].str())});
    }
    return hits;
}

class PipelineRoundTrip : public ::testing::Test {
  protected:
    // Builds an index from the shared vectors on each call, with no caching, so a repeated name
    // such as round.qvx is built again. Each test can thus run alone. The path is returned even
    // when the build failed; EXPECT is used because ASSERT only works in functions returning void.
    static std::string built(const std::vector<std::string>& extra, const std::string& name) {
        const std::string out = data().path(name);
        std::vector<std::string> args{"build-index", "-i", data().npy(), "-o", out, "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        ProcessResult r = run_quarvo_bulk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return out;
    }
};

// getline drops the newlines, and a final newline adds no empty entry. Text with and without a
// closing newline therefore gives the same list, and callers that care must check the last
// character themselves.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The format must match the type of the value, as with printf, since auto passes it through
// unconverted. Output beyond 63 characters is cut off.
std::string printed(const char* format, auto value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// `info --json` on an index: the parsed object, after checking that the box
// was left out.
nlohmann::json info_json(const std::string& index) {
    // The JSON goes to standard output and the loading line to standard error, so standard output
    // can be parsed whole. Any other text mixed into it would make parse throw.
    ProcessResult r = run_quarvo_bulk({"info", "-i", index, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Loading index from \"" + index + "\"...\n");
    return nlohmann::json::parse(r.out);
}

TEST_F(PipelineRoundTrip, InfoPrintsExactlyTheBoxOfTitleAndSixFigures) {
    // A default index (cosine, f32): the title, the separator, six value
    // lines (no closing border on them) and the borders; nothing else.
    const std::string index = built({}, "round.qvx");
    // The input alone does not give the top layer and the average connections in advance, so the
    // expected box takes them from the JSON output for the same index file.
    const nlohmann::json figures = info_json(index);
    ProcessResult r = run_quarvo_bulk({"info", "-i", index});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The average is narrowed to float before printing because a double and a float close to a
    // rounding tie can differ in the one decimal shown. The file size is divided by 1048576, so MB
    // here means 1024 × 1024 bytes.
    const std::vector<std::string> expected{
        "Loading index from \"" + index + "\"...",
        "",
        kTop.substr(0, kTop.size() - 1),
        "║                     INDEX INFORMATION                        ║",
        kSeparator.substr(0, kSeparator.size() - 1),
        "║  File:          \"" + index + "\"",
        "║  Vectors:               2500",
        "║  Dimension:               16",
        "║  Max Layer:     " + printed("%12llu", figures["max_layer"].get<unsigned long long>()),
        "║  Avg Connections: " + printed("%10.1f", static_cast<double>(static_cast<float>(
                                                       figures["avg_connections"].get<double>()))),
        "║  File Size:     " +
            printed("%10.1f", static_cast<double>(std::filesystem::file_size(index)) / 1048576.0) +
            " MB",
        kBottom.substr(0, kBottom.size() - 1),
    };
    EXPECT_EQ(lines_of(r.err), expected);
    // lines_of cannot show whether the last line was ended, so that is checked on the raw text.
    EXPECT_EQ(r.err.back(), '\n');
}

// Builds with settings other than the defaults, then reads them back through info. This shows that
// they are stored in the index file: the info command is given nothing but the path.
TEST_F(PipelineRoundTrip, InfoJsonHoldsTheFiguresAndTheSettings) {
    const std::string index = built({"-m", "8", "-e", "40"}, "json.qvx");
    const nlohmann::json figures = info_json(index);
    EXPECT_EQ(figures["file"], index);
    EXPECT_EQ(figures["vectors"], kRows);
    EXPECT_EQ(figures["dimension"], kDim);
    EXPECT_GE(figures["max_layer"].get<uint64_t>(), 1u);  // 2500 nodes: surely above layer 0
    // Layer-0 lists hold up to 16 ids, upper ones up to 8.
    EXPECT_GT(figures["avg_connections"].get<double>(), 4.0);
    EXPECT_LT(figures["avg_connections"].get<double>(), 20.0);
    EXPECT_EQ(figures["file_size_bytes"], std::filesystem::file_size(index));
    EXPECT_EQ(figures["metric"], "cosine");
    EXPECT_EQ(figures["precision"], "f32");
    // The -m value of 8 comes back as the limit for the upper layers, and layer 0 gets twice that,
    // 16. ef_construction is the -e value; ef_search was not set on the command line, so 50 is the
    // default.
    EXPECT_EQ(figures["max_connections"], 8);
    EXPECT_EQ(figures["max_connections_layer0"], 16);
    EXPECT_EQ(figures["ef_construction"], 40);
    EXPECT_EQ(figures["ef_search"], 50);

    // On failure standard output stays empty even with --json, so a script reading it gets no
    // half-finished object; the error goes to standard error as usual.
    ProcessResult missing = run_quarvo_bulk({"info", "-i", index + ".none", "--json"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(contains(missing.err, "Error: Failed to load index: ")) << missing.err;
}

TEST_F(PipelineRoundTrip, StoredVectorComesFirstAtDistanceZero) {
    const std::string index = built({}, "round.qvx");
    // The first row, one in between and the last, so an ID shifted by one would show at either
    // end.
    for (uint64_t row : {0u, 123u, 2499u}) {
        ProcessResult r =
            run_quarvo_bulk({"query", "-i", index, "-q", data().query_for(row), "-k", "5"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        // rfind with position 0 can match only at the start, so a result of 0 means "starts with".
        // The expected text stops before the elapsed time, which differs on each run.
        EXPECT_EQ(r.err.rfind("Loading index from \"" + index +
                                  "\"...\n"
                                  "Loaded: 2500 vectors, dimension 16\n"
                                  "Searching for 5 neighbors...\n\nResults (in ",
                              0),
                  0u)
            << r.err;
        const auto hits = parse_results(r.err);
        ASSERT_EQ(hits.size(), 5u) << r.err;
        EXPECT_EQ(hits[0].id, std::to_string(row));
        // Cosine distance of a vector to itself is zero only up to float rounding, hence the
        // tolerance.
        EXPECT_NEAR(hits[0].distance, 0.0, 1e-5);
        // Hits must come nearest first; equal distances are allowed.
        for (size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].distance, hits[i].distance);
    }
}

// Runs one query with the default breadth, with 500 and with 1, using both spellings of the
// option. Each run must return the full 20 hits with row 42 in front, including the one whose
// breadth is below k.
TEST_F(PipelineRoundTrip, EfIsPassedToTheSearch) {
    const std::string index = built({}, "round.qvx");
    const std::string q = data().query_for(42);
    ProcessResult plain = run_quarvo_bulk({"query", "-i", index, "-q", q, "-k", "20"});
    ProcessResult wide =
        run_quarvo_bulk({"query", "-i", index, "-q", q, "-k", "20", "--ef", "500"});
    ProcessResult narrow = run_quarvo_bulk({"query", "-i", index, "-q", q, "-k", "20", "-e", "1"});
    for (const ProcessResult* r : {&plain, &wide, &narrow}) {
        ASSERT_EQ(r->status, 0) << r->err;
        const auto hits = parse_results(r->err);
        ASSERT_EQ(hits.size(), 20u) << r->err;  // the breadth never drops below k
        EXPECT_EQ(hits[0].id, "42");
    }
}

// An ordering changes the sequence in which vectors are inserted, but a result must still name the
// row of the input file. With supplied IDs, each ID must travel with its vector: row 5 answers as
// 1000005 and row 1777 as 1001777. An ID list left in input order would fail here.
TEST_F(PipelineRoundTrip, OrderingKeepsInputRowNumbersAsIds) {
    const std::string block = built({"--ordering", "block"}, "block.qvx");
    const std::string with_ids = built({"--ordering", "rp", "--ids", data().ids()}, "rp-ids.qvx");
    for (uint64_t row : {5u, 1777u}) {
        ProcessResult r =
            run_quarvo_bulk({"query", "-i", block, "-q", data().query_for(row), "-k", "1"});
        ASSERT_EQ(r.status, 0) << r.err;
        auto hits = parse_results(r.err);
        ASSERT_EQ(hits.size(), 1u) << r.err;
        EXPECT_EQ(hits[0].id, std::to_string(row));
        EXPECT_NEAR(hits[0].distance, 0.0, 1e-5);

        r = run_quarvo_bulk({"query", "-i", with_ids, "-q", data().query_for(row), "-k", "1"});
        ASSERT_EQ(r.status, 0) << r.err;
        hits = parse_results(r.err);
        ASSERT_EQ(hits.size(), 1u) << r.err;
        EXPECT_EQ(hits[0].id, std::to_string(1000000 + row));
    }
}

// Asking for 50 neighbours of 10 vectors succeeds and returns the 10 there are, with the queried
// row first.
TEST_F(PipelineRoundTrip, MoreNeighboursThanVectors) {
    PipelineScratch scratch;
    const std::vector<float> rows = clustered_rows(10, kDim, 99);
    write_npy(scratch / "ten.npy", rows, kDim);
    ProcessResult r = run_quarvo_bulk(
        {"build-index", "-i", scratch / "ten.npy", "-o", scratch / "ten.qvx", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    write_query(scratch / "q.f32", rows, kDim, 3);
    r = run_quarvo_bulk({"query", "-i", scratch / "ten.qvx", "-q", scratch / "q.f32", "-k", "50"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto hits = parse_results(r.err);
    ASSERT_EQ(hits.size(), 10u) << r.err;
    EXPECT_EQ(hits[0].id, "3");
    // parse_results accepts any run of spaces, so the column widths of a result line are pinned
    // here with the literal text.
    EXPECT_TRUE(contains(r.err, "   1. ID:            3  Distance: ")) << r.err;
}

// k = 0 is a successful query with an empty answer: the heading and no
// result lines, on a filled index and on an empty one.
TEST_F(PipelineRoundTrip, KZeroPrintsTheHeadingAndNoResults) {
    PipelineScratch scratch;
    // A file without rows still carries its dimension of 16, which the index keeps: it loads as 0
    // vectors of dimension 16, so a 64-byte query fits it.
    write_npy(scratch / "empty.npy", {}, kDim);
    ProcessResult r = run_quarvo_bulk(
        {"build-index", "-i", scratch / "empty.npy", "-o", scratch / "empty.qvx", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct Case {
        std::string index;
        std::string loaded;
    };
    const Case cases[] = {{built({}, "round.qvx"), "Loaded: 2500 vectors, dimension 16\n"},
                          {scratch / "empty.qvx", "Loaded: 0 vectors, dimension 16\n"}};
    for (const Case& c : cases) {
        r = run_quarvo_bulk({"query", "-i", c.index, "-q", data().query_for(7), "-k", "0"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        const std::string before = "Loading index from \"" + c.index + "\"...\n" + c.loaded +
                                   "Searching for 0 neighbors...\n\nResults (in ";
        // Stops the test when the heading is wrong, because the substr below relies on the output
        // being at least as long as the expected start.
        ASSERT_EQ(r.err.rfind(before, 0), 0u) << r.err;
        // The shortest valid rest looks like "0.12ms):" plus a newline, 9 characters in total.
        // Requiring the first newline to be the last character rules out any further line.
        const std::string rest = r.err.substr(before.size());
        // "{:.2}ms):" and the end of the output: no result line follows.
        EXPECT_TRUE(rest.size() >= 9 && rest.ends_with("ms):\n") &&
                    rest.find('\n') == rest.size() - 1)
            << r.err;
    }
}

// Follows an input without rows through build, info and query. Each step must succeed, and the
// rate and the average must be printed as plain zeros, although an average over no nodes has
// nothing to divide by.
TEST_F(PipelineRoundTrip, EmptyInputBuildsAnEmptyIndex) {
    PipelineScratch scratch;
    write_npy(scratch / "empty.npy", {}, kDim);
    ProcessResult r = run_quarvo_bulk(
        {"build-index", "-i", scratch / "empty.npy", "-o", scratch / "empty.qvx", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "║  Vectors:               0 ")) << r.err;
    EXPECT_TRUE(contains(r.err, "║  Throughput:            0 vec/s")) << r.err;

    r = run_quarvo_bulk({"info", "-i", scratch / "empty.qvx"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err,
                         "║  Vectors:                  0\n║  Dimension:               16\n"
                         "║  Max Layer:                0\n║  Avg Connections:        0.0\n"))
        << r.err;

    write_query(scratch / "q.f32", clustered_rows(1, kDim), kDim, 0);
    // No -k is given, so the default number of neighbours is asked of an index that has none. The
    // heading appears and no result line follows.
    r = run_quarvo_bulk({"query", "-i", scratch / "empty.qvx", "-q", scratch / "q.f32"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "\nResults (in ")) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_TRUE(parse_results(r.err).empty()) << r.err;
}

TEST_F(PipelineRoundTrip, QueryAndInfoErrors) {
    const std::string index = built({}, "round.qvx");
    PipelineScratch scratch;
    // 15 floats are 60 bytes, one float short of a valid query. The file is used only with an
    // index that cannot be loaded, where its own length must not come up in the message.
    const std::vector<float> short_query(15, 1.0f);
    write_raw(scratch / "short.f32", short_query);
    // One byte less than the 64 a query of dimension 16 needs, so the size is not even a whole
    // number of floats.
    std::string odd(63, '\0');
    write_file(scratch / "odd.f32", odd.data(), odd.size());

    ProcessResult r = run_quarvo_bulk({"query", "-i", index, "-q", scratch / "odd.f32"});
    EXPECT_EQ(r.status, 1);
    // The loading lines come before the error: the index has to be read first, since its dimension
    // decides how many bytes a query must have.
    EXPECT_EQ(r.err, "Loading index from \"" + index +
                         "\"...\nLoaded: 2500 vectors, dimension 16\n"
                         "Error: Query size mismatch: expected 64 bytes (16 dim), got 63\n");

    r = run_quarvo_bulk({"query", "-i", index, "-q", scratch / "missing.f32"});
    EXPECT_EQ(r.status, 1);
    // Only the part from "Error: " on is compared. This error has no list of causes, unlike a
    // missing vector file in the build command.
    EXPECT_EQ(r.err.substr(r.err.find("Error: ")), "Error: " + kNoFile + "\n");

    // Hands an NPY file to both commands as if it were an index. Loading must fail with the same
    // message in each, before the query file matters.
    for (const std::string& command : {std::string("info"), std::string("query")}) {
        std::vector<std::string> args{command, "-i", data().npy()};
        if (command == "query") args.insert(args.end(), {"-q", scratch / "short.f32"});
        r = run_quarvo_bulk(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(
            r.err.rfind(
                "Loading index from \"" + data().npy() + "\"...\nError: Failed to load index: ", 0),
            0u)
            << r.err;
        // Two newlines mean the loading line and a one-line error, with no list of causes after
        // it.
        EXPECT_EQ(count_of(r.err, "\n"), 2u) << r.err;
    }
}

}  // namespace
}  // namespace quarvo_cli_test
