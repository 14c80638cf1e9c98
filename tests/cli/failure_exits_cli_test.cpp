// Failures that used to abort the process (status 134, "terminate called
// after throwing ...") end with "Error: ..." and status 1: an allocation the
// system refuses, and an index path the system cannot even examine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pipeline_test_data.h"
#include "process_runner.h"

namespace quarvo_cli_test {
namespace {

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif
#else
constexpr bool kSanitizer = false;
#endif

// A direct read allocates the whole file at once: a 4 GiB file (sparse, so
// it costs no disk) under a 1 GiB address space cannot be allocated.
TEST(cli_OutOfMemory, AFailedAllocationIsACommandError) {
    if (kSanitizer) {
        GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves, "
                        "and abort on a failed allocation by design";
    }
    PipelineScratch dir;
    const std::string input = dir / "huge.f32";
    {
        std::filesystem::path path(input);
        write_file(input, "", 0);
        std::filesystem::resize_file(path, uint64_t{4} << 30);
    }
    const auto run =
        run_quarvo_bulk_with_memory_limit({"build-index", "-i", input, "-o", dir / "out.idx", "-d",
                                           "1024", "--direct-read", "--quiet", "--threads", "2"},
                                          uint64_t{1} << 30);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(ends_with(run.err,
                          "Error: Out of memory: the command needed more memory than the system "
                          "could give\n"))
        << run.err;
    EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.idx"));
}

// `query -i` and `bench -i` first ask whether the path is a directory (a
// sharded set); a path whose status cannot be read fails with the system's
// reason, as `info` does.
TEST(cli_IndexPathErrors, PathsThatCannotBeExaminedAreCommandErrors) {
    PipelineScratch dir;
    const std::string loop = dir / "loop";
    std::filesystem::create_symlink(dir / "loop-back", loop);
    std::filesystem::create_symlink(loop, dir / "loop-back");
    const std::string too_long = dir / std::string(5000, 'a');
    const std::vector<float> query(8, 0.5f);
    write_file(dir / "q.f32", query.data(), query.size() * sizeof(float));

    struct Case {
        std::string name;
        std::string path;
        std::string reason;
    };
    const std::vector<Case> paths = {
        {"symbolic link loop", loop, "Too many levels of symbolic links (os error 40)"},
        {"5000-character name", too_long, "File name too long (os error 36)"},
    };
    for (const auto& c : paths) {
        for (const std::string command : {"query", "bench"}) {
            const std::string queries_option = command == "query" ? "-q" : "--queries";
            const auto run =
                run_quarvo_bulk({command, "-i", c.path, queries_option, dir / "q.f32"});
            EXPECT_EQ(run.status, 1) << command << ", " << c.name << ": " << run.err;
            EXPECT_TRUE(ends_with(run.err,
                                  "Error: Failed to load index: Failed to read file "
                                  "status: " +
                                      c.reason + "\n"))
                << command << ", " << c.name << ": " << run.err;
        }
    }
}

}  // namespace
}  // namespace quarvo_cli_test
