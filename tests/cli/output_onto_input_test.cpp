// No command writes its output over one of its inputs: an output naming an
// input directly, through a symbolic link or through a hard link is refused
// before anything is written, and the input keeps its bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline_test_data.h"
#include "process_runner.h"

namespace quarvo_cli_test {
namespace {

constexpr uint64_t kDim = 8;

// How the output names the input.
enum class Alias { SamePath, SymbolicLink, HardLink };

void PrintTo(Alias alias, std::ostream* os) {
    static const char* const kAliasNames[] = {"SamePath", "SymbolicLink", "HardLink"};
    *os << kAliasNames[static_cast<int>(alias)];
}

// A name for `target` of the chosen kind, ending in `suffix`.
std::string alias_of(const PipelineScratch& dir, const std::string& target, Alias alias,
                     const std::string& suffix) {
    if (alias == Alias::SamePath) return target;
    const std::string name = dir / ("alias" + suffix);
    if (alias == Alias::SymbolicLink) {
        std::filesystem::create_symlink(target, name);
    } else {
        std::filesystem::create_hard_link(target, name);
    }
    return name;
}

// A scratch directory holding vectors (v.npy), queries (q.npy), IDs (ids.bin),
// an index built from the vectors (index.npy, so that a bench results path can
// name it) and a copy of it searched beside it as a second shard (shard.npy).
struct Inputs {
    PipelineScratch dir;
    Inputs() {
        const auto rows = clustered_rows(200, kDim, 3);
        write_npy(dir / "v.npy", rows, kDim);
        write_npy(dir / "q.npy", std::vector<float>(rows.begin(), rows.begin() + 5 * kDim), kDim);
        std::vector<uint64_t> ids(200);
        for (uint64_t i = 0; i < ids.size(); ++i) ids[i] = 7 * i;
        write_file(dir / "ids.bin", ids.data(), ids.size() * sizeof(uint64_t));
        const auto built = run_quarvo_bulk(
            {"build-index", "--input", dir / "v.npy", "--output", dir / "index.npy", "--quiet"});
        if (built.status != 0) ADD_FAILURE() << built.err;
        std::filesystem::copy_file(dir / "index.npy", dir / "shard.npy");
    }
};

struct Case {
    const char* name;
    const char* input;   // the input file the output names
    const char* suffix;  // the output name's extension (bench wants .npy or .json)
    // The command line, given the output path.
    std::function<std::vector<std::string>(const PipelineScratch&, const std::string&)> command;
};

std::vector<std::string> build_index(const PipelineScratch& dir, const std::string& output) {
    return {"build-index",   "--input",  dir / "v.npy", "--ids",
            dir / "ids.bin", "--output", output,        "--quiet"};
}
std::vector<std::string> convert(const PipelineScratch& dir, const std::string& output) {
    return {"convert", "--input", dir / "v.npy", "--output", output, "--to-format", "raw_f32"};
}
std::vector<std::string> bench(const PipelineScratch& dir, const std::string& output) {
    return {"bench",       "--index", dir / "index.npy", "--queries",
            dir / "q.npy", "--exact", "--output",        output};
}
// Every index of a multi-index bench is an input, not only the first.
std::vector<std::string> bench_shards(const PipelineScratch& dir, const std::string& output) {
    return {"bench",     "--index",     dir / "index.npy", "--index",  dir / "shard.npy",
            "--queries", dir / "q.npy", "--exact",         "--output", output};
}

const Case kCases[] = {
    {"BuildIndexOntoVectors", "v.npy", ".npy", build_index},
    {"BuildIndexOntoIds", "ids.bin", ".bin", build_index},
    {"ConvertOntoVectors", "v.npy", ".npy", convert},
    {"BenchOntoIndex", "index.npy", ".npy", bench},
    {"BenchOntoQueries", "q.npy", ".npy", bench},
    {"BenchOntoSecondIndex", "shard.npy", ".npy", bench_shards},
    {"BenchOfShardsOntoQueries", "q.npy", ".npy", bench_shards},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class OutputOntoInput : public ::testing::TestWithParam<std::tuple<Case, Alias>> {};

TEST_P(OutputOntoInput, IsRefusedAndTheInputKeepsItsBytes) {
    const auto& [c, alias] = GetParam();
    Inputs inputs;
    const PipelineScratch& dir = inputs.dir;
    const std::string input = dir / c.input;
    const std::string before = read_file(input);
    ASSERT_FALSE(before.empty());
    const std::string output = alias_of(dir, input, alias, c.suffix);

    const auto run = run_quarvo_bulk(c.command(dir, output));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Error: Output \"" + output + "\" is the same file as input \"" + input +
                           "\""),
              std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(input), before);
    EXPECT_TRUE(std::filesystem::exists(output));
}

// The side file that convert writes beside its output (the output's name with
// the extension json) is an output too.
TEST(OutputOntoInput, ConvertRefusesASideFileNamingTheInput) {
    Inputs inputs;
    const PipelineScratch& dir = inputs.dir;
    const std::string vectors = dir / "v.json";
    std::filesystem::copy_file(dir / "v.npy", vectors);
    const std::string before = read_file(vectors);
    const auto run = run_quarvo_bulk({"convert", "--input", vectors, "--from-format", "npy",
                                      "--output", dir / "v.raw", "--to-format", "raw_f32"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Error: Output \"" + vectors + "\" is the same file as input \"" +
                           vectors + "\""),
              std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(vectors), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "v.raw"));
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Case, Alias>>& info) {
    std::ostringstream alias;
    PrintTo(std::get<1>(info.param), &alias);
    return std::string(std::get<0>(info.param).name) + alias.str();
}

INSTANTIATE_TEST_SUITE_P(CommandsAndAliases, OutputOntoInput,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Alias::SamePath, Alias::SymbolicLink,
                                                              Alias::HardLink)),
                         case_name);

}  // namespace
}  // namespace quarvo_cli_test
