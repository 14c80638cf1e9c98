// Arguments and index files that ask for more than the index can hold: an M
// beyond the lists' 32-bit counts, and small gzip files that decompress to
// lists, rows or records of gigabytes. Each ends with a clear error (or, for
// records that replace each other, with the one node they leave), within an
// address-space limit far below what the files once cost.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pipeline_test_data.h"
#include "process_runner.h"

namespace quarvo_cli_test {
namespace {

TEST(MaxConnections, AboveTheLimitIsRefusedNamingTheOption) {
    PipelineScratch dir;
    write_raw(dir / "rows.f32", clustered_rows(60, 4));
    const auto build = [&](const std::string& m) {
        return run_quarvo_bulk({"build-index", "-i", dir / "rows.f32", "-d", "4", "-o",
                                dir / "out.idx", "--quiet", "-m", m});
    };
    // 2^32 + 8 and 2^63 once corrupted the heap; 10^6 ran out of memory.
    for (const char* m : {"4294967304", "9223372036854775808", "1000000", "4097"}) {
        const ProcessResult r = build(m);
        EXPECT_EQ(r.status, 1) << m << "\n" << r.err;
        EXPECT_NE(r.err.find("Error: Invalid max connections: --max-connections must be at most "
                             "4096"),
                  std::string::npos)
            << m << "\n"
            << r.err;
    }
    const ProcessResult largest = build("4096");
    EXPECT_EQ(largest.status, 0) << largest.err;
}

// Writes a gzip file through zlib's stream, so that a record of gigabytes never
// exists in memory.
class GzipRecord {
  public:
    explicit GzipRecord(const std::string& path) : file_(gzopen(path.c_str(), "wb1")) {}
    ~GzipRecord() {
        flush();
        gzclose(file_);
    }
    GzipRecord(const GzipRecord&) = delete;
    GzipRecord& operator=(const GzipRecord&) = delete;

    GzipRecord& raw(const void* p, size_t n) {
        pending_.append(static_cast<const char*>(p), n);
        if (pending_.size() >= (size_t{1} << 20)) flush();
        return *this;
    }
    GzipRecord& u8(uint8_t v) { return raw(&v, 1); }
    GzipRecord& u32(uint32_t v) { return raw(&v, 4); }
    GzipRecord& u64(uint64_t v) { return raw(&v, 8); }
    GzipRecord& id(uint64_t v) { return u64(v).u64(0); }
    GzipRecord& zeros(uint64_t bytes) {
        static const std::vector<char> chunk(size_t{1} << 20, 0);
        for (; bytes > 0; bytes -= std::min<uint64_t>(bytes, chunk.size())) {
            raw(chunk.data(), static_cast<size_t>(std::min<uint64_t>(bytes, chunk.size())));
        }
        return *this;
    }
    // Version 1, M 16, Euclidean, float32, then the node count.
    GzipRecord& header(uint64_t nodes) {
        const float multiplier = 0.36067376f;
        u32(1).u64(16).u64(32).raw(&multiplier, 4).u64(20).u64(10).u32(1).u8(1).u32(0);
        for (uint8_t flag : {1, 1, 1, 1, 0, 0, 0}) u8(flag);
        return u64(8).u64(8).u64(50000).u64(nodes);
    }
    // A node of `dim` zero floats, one list of `ids` zero ids, level 0.
    GzipRecord& node(uint64_t node_id, uint64_t dim, uint64_t ids = 0) {
        id(node_id).u64(dim).zeros(4 * dim).u64(1).u64(ids).zeros(16 * ids);
        return u64(0);
    }
    GzipRecord& tail(uint64_t dim) { return u8(1).id(0).u64(0).u64(dim).u64(1700000000).u32(0); }

  private:
    void flush() {
        if (pending_.empty()) return;
        EXPECT_EQ(gzwrite(file_, pending_.data(), static_cast<unsigned>(pending_.size())),
                  static_cast<int>(pending_.size()));
        pending_.clear();
    }
    gzFile file_;
    std::string pending_;
};

// Runs quarvo-bulk with its address space limited to `limit` bytes.
ProcessResult run_limited(const std::vector<std::string>& arguments, rlim_t limit,
                          const std::string& err_path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit bound{limit, limit};
        if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(120);
        if (std::freopen(err_path.c_str(), "w", stderr) == nullptr) ::_exit(121);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(122);
        std::vector<char*> argv{const_cast<char*>(QUARVO_BULK_EXE)};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(QUARVO_BULK_EXE, argv.data());
        ::_exit(123);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ProcessResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.err = read_file(err_path);
    return result;
}

struct Bomb {
    const char* name;
    std::function<void(GzipRecord&)> write;
    int status;
    std::string expected;  // a part of standard error
};

TEST(IndexFileBombs, InfoEndsCleanlyWithinAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space";
#endif
    // quarvo-bulk info of a small index needs under 100 MiB of address space;
    // each file below took 1 GiB or more before its lengths were checked.
    constexpr rlim_t kLimit = rlim_t{256} << 20;
    constexpr uint64_t kRecords = uint64_t{1} << 22;
    // A compressed file that fails is read once more as stored, and that
    // attempt's error is the one reported (the library's tests check what the
    // first attempt refused).
    const char* kRefused = "Error: Failed to load index: Deserialization failed: ";
    const Bomb bombs[] = {
        {"one node whose list holds 2^24 ids",
         [](GzipRecord& w) { w.header(1).node(0, 2, uint64_t{1} << 24).tail(2); }, 1, kRefused},
        {"a first vector of 2^26 floats",
         [](GzipRecord& w) { w.header(1).node(0, uint64_t{1} << 26).tail(2); }, 1, kRefused},
        {"a vector of 2^24 floats after one of 2",
         [](GzipRecord& w) { w.header(2).node(0, 2).node(1, uint64_t{1} << 24).tail(2); }, 1,
         kRefused},
        {"2^22 records that all carry id 0",
         [](GzipRecord& w) {
             w.header(kRecords);
             for (uint64_t i = 0; i < kRecords; ++i) w.node(0, 16);
             w.tail(16);
         },
         0, "║  Vectors:                  1"},
    };
    PipelineScratch dir;
    for (const Bomb& bomb : bombs) {
        {
            GzipRecord w(dir / "bomb.idx");
            bomb.write(w);
        }
        const ProcessResult r =
            run_limited({"info", "-i", dir / "bomb.idx"}, kLimit, dir / "stderr.txt");
        EXPECT_EQ(r.status, bomb.status) << bomb.name << "\n" << r.err;
        EXPECT_NE(r.err.find(bomb.expected), std::string::npos) << bomb.name << "\n" << r.err;
    }
}

}  // namespace
}  // namespace quarvo_cli_test
