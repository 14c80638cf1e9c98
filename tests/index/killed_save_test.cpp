// A save killed mid-write: the file it was replacing stays whole and loadable.
// Killed by SIGKILL, its temporary file stays behind, and the next save to the
// same path removes it (but not the temporary files of processes still
// running); ended by SIGINT or SIGTERM, it removes its temporary file itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "file/persistence.h"
#include "graph/hnsw_index.h"
#include "scratch_dir.h"
#include "test_data.h"

extern char** environ;

using namespace quarvo_index;
namespace fs = std::filesystem;

namespace {

constexpr const char* kLoopDirVariable = "QUARVO_TEST_SAVE_LOOP_DIR";
constexpr const char* kSaveLoopTest = "KilledSave.DISABLED_SavesAgainAndAgainUntilKilled";

std::unique_ptr<HnswIndex> large_index() {
    // Wide rows make the file large (about 5 MB) for a short build.
    const size_t n = 2500, dim = 512;
    auto index = std::make_unique<HnswIndex>(dim, HnswConfig::for_build(4, 10));
    auto rows = quarvo_test::clustered_vectors(n, dim, 8, 11);
    std::vector<VectorId> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = i;
    EXPECT_TRUE(index->insert_batch_contiguous(ids, rows, dim).ok());
    return index;
}

// ".NAME.tmp-": how the temporary files beside `output` begin.
std::string temporary_prefix(const fs::path& output) {
    std::string prefix = ".";
    prefix.append(output.filename().string()).append(".tmp-");
    return prefix;
}

// The temporary files beside `output`, by name.
std::vector<std::string> temporary_files(const fs::path& output) {
    const std::string prefix = temporary_prefix(output);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(output.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

std::string temporary_prefix_of(const fs::path& output, pid_t pid) {
    return temporary_prefix(output).append(std::to_string(pid)).append("-");
}

// The size of a temporary file of process `pid` beside `output`, 0 when none.
uintmax_t temporary_size_of(const fs::path& output, pid_t pid) {
    const std::string prefix = temporary_prefix_of(output, pid);
    for (const std::string& name : temporary_files(output)) {
        if (name.rfind(prefix, 0) != 0) continue;
        std::error_code error;
        const uintmax_t size = fs::file_size(output.parent_path() / name, error);
        if (!error) return size;
    }
    return 0;
}

// Runs this test program again, as the saving child of the test below.
pid_t spawn_save_loop(const fs::path& dir) {
    const std::string filter = std::string("--gtest_filter=").append(kSaveLoopTest);
    const std::string variable = std::string(kLoopDirVariable).append("=").append(dir.string());
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char also_disabled[] = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe, const_cast<char*>(filter.c_str()), also_disabled, nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, exe, nullptr, nullptr, argv, env.data()) != 0) return 0;
    return pid;
}

// Sends `signal_number` to the saving `child` once its temporary file beside
// `output` holds more than `written` bytes (or after five minutes), and waits
// for it to end; `status` is how it ended.
void signal_while_writing(pid_t child, const fs::path& output, uintmax_t written, int signal_number,
                          int& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (temporary_size_of(output, child) <= written &&
           std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the saving child ended";
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(::kill(child, signal_number), 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
}

}  // namespace

// The child: loads source.idx and saves it to index.idx until it is killed
// (or, should the parent have died, for at most ten minutes).
TEST(KilledSave, DISABLED_SavesAgainAndAgainUntilKilled) {
    const char* dir = std::getenv(kLoopDirVariable);
    if (dir == nullptr)
        GTEST_SKIP() << "run by KilledSave.LeavesThePreviousFileAndTheNextSaveCleansUp";
    auto source = load_index(fs::path(dir) / "source.idx");
    ASSERT_TRUE(source.ok()) << source.error();
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(save_index(**source, fs::path(dir) / "index.idx"));
    }
}

TEST(KilledSave, LeavesThePreviousFileAndTheNextSaveCleansUp) {
    quarvo_test::ScratchDir dir;
    const fs::path output = dir / "index.idx";
    auto index = large_index();
    ASSERT_TRUE(save_index(*index, dir / "source.idx"));
    ASSERT_TRUE(save_index(*index, output));
    const uintmax_t whole_size = fs::file_size(output);

    // Kill the child once its temporary file holds a good part of the file;
    // the kill then almost always lands mid-write. Should the save have
    // finished first, the assertions still hold and the test tries again.
    std::vector<pid_t> children;
    bool killed_mid_write = false;
    for (int attempt = 0; attempt < 10 && !killed_mid_write; ++attempt) {
        const pid_t child = spawn_save_loop(dir / "");
        ASSERT_GT(child, 0);
        children.push_back(child);
        int status = 0;
        ASSERT_NO_FATAL_FAILURE(
            signal_while_writing(child, output, whole_size / 4, SIGKILL, status));

        // Whatever the kill interrupted, the file in place is a whole index.
        auto previous = load_index(output);
        ASSERT_TRUE(previous.ok()) << previous.error();
        EXPECT_EQ((*previous)->node_count(), index->node_count());
        EXPECT_EQ((*previous)->entry_point(), index->entry_point());
        killed_mid_write = temporary_size_of(output, child) > 0;
    }
    ASSERT_TRUE(killed_mid_write) << "no kill landed while a save was writing";

    // A temporary file of a process that is still running (the one that ran
    // this test) is not a leftover.
    const fs::path running =
        output.parent_path() / temporary_prefix_of(output, ::getppid()).append("1");
    std::ofstream(running) << "a save in progress";

    ASSERT_TRUE(save_index(*index, output));
    for (const std::string& name : temporary_files(output)) {
        for (pid_t child : children) {
            EXPECT_NE(name.rfind(temporary_prefix_of(output, child), 0), 0u)
                << name << " was left behind";
        }
    }
    EXPECT_TRUE(fs::exists(running));
    auto saved = load_index(output);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ((*saved)->node_count(), index->node_count());
}

// SIGINT (Ctrl-C) and SIGTERM during a save remove its temporary file on the
// way out; the process still ends by the signal, and the file in place stays
// the whole previous index. The signal is sent as soon as the child's
// temporary file is seen, so it lands while the save is writing; should it
// land between two saves instead, there is no temporary file either.
TEST(KilledSave, InterruptAndTerminateRemoveTheTemporaryFile) {
    quarvo_test::ScratchDir dir;
    const fs::path output = dir / "index.idx";
    auto index = large_index();
    ASSERT_TRUE(save_index(*index, dir / "source.idx"));
    ASSERT_TRUE(save_index(*index, output));

    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number == SIGINT ? "SIGINT" : "SIGTERM");
        const pid_t child = spawn_save_loop(dir / "");
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_NO_FATAL_FAILURE(signal_while_writing(child, output, 0, signal_number, status));
        EXPECT_EQ(WTERMSIG(status), signal_number);

        for (const std::string& name : temporary_files(output)) {
            EXPECT_NE(name.rfind(temporary_prefix_of(output, child), 0), 0u)
                << name << " was left behind";
        }
        auto previous = load_index(output);
        ASSERT_TRUE(previous.ok()) << previous.error();
        EXPECT_EQ((*previous)->node_count(), index->node_count());
    }
}
