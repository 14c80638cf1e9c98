/*
 * Checks that memory pages are given back behind a reader and brought in ahead of one, using
 * anonymous mappings in place of files. The first test fills a writable mapping with ones,
 * releases rows through ConsumedRows and counts the pages that then read as zeros. The others
 * prefault a read-only mapping and compare page counts, the returned report and the captured
 * stderr text. The expected numbers rest on pages of 4096 bytes.
 */
#include "io/residency.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <span>
#include <vector>

#include "io/consumed_rows.h"

namespace quarvo_tools::io {
namespace {

// An anonymous read-only mapping: touching it must only read.
struct ReadOnlyRegion {
    // Aborts on failure because a gtest ASSERT returns from its function and cannot be used in a
    // constructor.
    explicit ReadOnlyRegion(size_t length) : length(length) {
        void* p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        start = static_cast<const std::byte*>(p);
    }
    // Unmaps the whole region, so pointers into it must not outlive this object. The cast is
    // needed only because munmap takes a non-const pointer.
    ~ReadOnlyRegion() { ::munmap(const_cast<std::byte*>(start), length); }
    const std::byte* start;
    size_t length;
};

// Released pages of an owned (anonymous) buffer read as zeros, which shows
// what was handed back: whole pages inside the rows consumed, again for each
// pass that starts over.
TEST(ConsumedRows, ReleasesWholePagesBehindEachPass) {
    constexpr size_t kPage = 4096, kFloats = 4 * kPage / sizeof(float);
    // mmap returns a page-aligned address, so row 0 starts a page and each page holds exactly 1024
    // floats.
    void* p =
        ::mmap(nullptr, 4 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    const std::span<float> rows(static_cast<float*>(p), kFloats);
    const size_t per_page = kPage / sizeof(float);
    // Counts the pages in which all floats are zero. The rows are filled with ones beforehand, so
    // such a page must have been released; a page with a single one left does not count.
    const auto zero_pages = [&] {
        size_t pages = 0;
        for (size_t first = 0; first < kFloats; first += per_page) {
            pages += std::all_of(rows.begin() + first, rows.begin() + first + per_page,
                                 [](float x) { return x == 0.0f; });
        }
        return pages;
    };
    ConsumedRows consumed(rows);
    std::fill(rows.begin(), rows.end(), 1.0f);
    // 1034 rows cover the first page and 10 floats of the second. Those 10 share their page with
    // rows not yet consumed, so only one page may go.
    consumed.release_pass_through(per_page + 10);  // a page and a bit
    EXPECT_EQ(zero_pages(), 1u);
    consumed.release_pass_through(3 * per_page);
    EXPECT_EQ(zero_pages(), 3u);

    // The next pass fills the rows again and is released from the start.
    std::fill(rows.begin(), rows.end(), 1.0f);
    // 2048 rows are fewer than the 3072 of the call before, which marks a new pass. Pages 1 and 2
    // are released again although the earlier pass had already covered them.
    consumed.release_pass_through(2 * per_page);
    EXPECT_EQ(zero_pages(), 2u);
    // Plain release_through goes on from the furthest release.
    std::fill(rows.begin(), rows.end(), 1.0f);
    // The furthest release is that of the current pass, page 2, not page 3 of the pass before.
    // Pages 1 and 2 therefore keep their ones.
    consumed.release_through(kFloats);
    EXPECT_EQ(zero_pages(), 2u);  // pages 3 and 4
    ::munmap(p, 4 * kPage);
}

TEST(Prefault, RegionPageCounts) {
    ReadOnlyRegion region(3 * 4096);
    EXPECT_EQ(prefault_region(region.start, 0), 0u);
    EXPECT_EQ(prefault_region(region.start, 1), 1u);
    EXPECT_EQ(prefault_region(region.start, 4096), 1u);
    // A started page counts as a whole one: 5000 bytes are one page and 904 bytes more.
    EXPECT_EQ(prefault_region(region.start, 5000), 2u);
    EXPECT_EQ(prefault_region(region.start, 3 * 4096), 3u);
    // An unaligned start inside the region.
    EXPECT_EQ(prefault_region(region.start + 10, 3 * 4096 - 10), 3u);
}

TEST(Prefault, ProgressAndReportLines) {
    ReadOnlyRegion region(10 * 1048576);
    ::testing::internal::CaptureStderr();
    // The last argument is the quiet flag; false lets the messages through. 10 MiB are 2560 pages,
    // 256 for each tenth.
    const auto report = prefault_mapping(region.start, region.length, false);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.bytes, 10u * 1048576);
    EXPECT_EQ(report.pages, 2560u);

    std::string expected_progress;
    // Progress stops at 90%. The closing line follows directly, with neither a carriage return nor
    // a newline before it.
    for (int p = 10; p <= 90; p += 10)
        expected_progress += "\r[residency] Prefaulting... " + std::to_string(p) + "%";
    expected_progress += "[residency] Prefaulted 10.0 MB\n";
    ASSERT_EQ(out.substr(0, expected_progress.size()), expected_progress);
    // What remains contains measured times and rates, so only its fixed parts are compared. The
    // ASSERT above also ensures that the text is long enough for this substr.
    const std::string rest = out.substr(expected_progress.size());
    EXPECT_TRUE(rest.starts_with("[residency] 2560 pages resident in ")) << rest;
    EXPECT_NE(rest.find("\n[residency] Prefault: 10.0 MB, 2560 pages, "), std::string::npos)
        << rest;
    EXPECT_TRUE(rest.ends_with(" MB/s)\n")) << rest;
}

TEST(Prefault, SmallRegionHasNoProgressAndUnalignedStartIsReported) {
    ReadOnlyRegion region(2 * 4096);
    ::testing::internal::CaptureStderr();
    // 5000 bytes from offset 100 end at 5100, inside the second page. That is far below a tenth of
    // a megabyte, hence 0.0 MB in the output.
    const auto report = prefault_mapping(region.start + 100, 5000, false);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.pages, 2u);
    EXPECT_EQ(out.find("Prefaulting..."), std::string::npos);
    // madvise rejects an unaligned start; the touch still runs.
    EXPECT_TRUE(
        out.starts_with("[residency] madvise(WILLNEED) failed: Invalid argument (os error "
                        "22) (falling back to explicit prefault)\n"
                        "[residency] madvise(RANDOM) failed: Invalid argument (os error 22)\n"
                        "[residency] Prefaulted 0.0 MB\n"))
        << out;
}

TEST(Prefault, QuietAndEmpty) {
    ReadOnlyRegion region(4096);
    ::testing::internal::CaptureStderr();
    const auto quiet = prefault_mapping(region.start, 4096, true);
    // Quiet mode must print nothing even for an empty range, which otherwise still gets a summary
    // line.
    const auto empty_quiet = prefault_mapping(region.start, 0, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(quiet.pages, 1u);
    EXPECT_EQ(empty_quiet.pages, 0u);

    ::testing::internal::CaptureStderr();
    // An empty range skips the advice and the touching, so only the summary line appears. The rate
    // is set to 0 because there is no elapsed time to divide by.
    const auto empty = prefault_mapping(region.start, 0, false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[residency] Prefault: 0.0 MB, 0 pages, 0.00s (0 MB/s)\n");
    EXPECT_EQ(empty.elapsed_nanos, 0u);
    EXPECT_EQ(empty.throughput_mb_s, 0.0);
}

}  // namespace
}  // namespace quarvo_tools::io
