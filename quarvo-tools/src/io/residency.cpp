/*
 * Brings a memory range into residence by reading it step by step, and reports how much was read
 * and how fast. prefault_mapping is the timed pass: it advises the kernel, then touches the range,
 * through prefault_region when quiet or in its own loop when progress is printed. The advice is
 * optional, as a failure is at most printed and the touching goes on.
 */
#include "io/residency.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/error.h"

namespace quarvo_tools::io {

namespace {

constexpr double kMb = 1048576.0;

// A real load the compiler must keep; the value is discarded.
inline void touch(const std::byte* p) {
    const unsigned char value = *reinterpret_cast<const volatile unsigned char*>(p);
    (void)value;
}

// Rounds up without adding to length first, which could overflow: 8192 gives 2 and 8193 gives 3.
uint64_t page_count(uint64_t length) {
    return length / kPrefaultStep + (length % kPrefaultStep != 0);
}

// madvise refuses a start that is not page-aligned with EINVAL; that takes the same path as any
// other failure.
void advise(const std::byte* start, uint64_t length, int advice, std::string_view name,
            std::string_view suffix, bool quiet) {
    if (::madvise(const_cast<std::byte*>(start), static_cast<size_t>(length), advice) != 0) {
        // Saved at once, because later calls may overwrite errno.
        const int code = errno;
        if (!quiet) {
            fmt::print(stderr, "[residency] madvise({}) failed: {}{}\n", name,
                       OsError::from_errno(code).to_string(), suffix);
        }
    }
}

}  // namespace

std::string ResidencyReport::summary(std::string_view label) const {
    return fmt::format("{}: {:.1f} MB, {} pages, {:.2f}s ({:.0f} MB/s)", label,
                       static_cast<double>(bytes) / kMb, pages,
                       static_cast<double>(elapsed_nanos) / 1e9, throughput_mb_s);
}

uint64_t prefault_region(const std::byte* start, uint64_t length) {
    for (uint64_t offset = 0; offset < length; offset += kPrefaultStep) touch(start + offset);
    // Steps count from start, not from page boundaries. If start lies 4000 bytes into a page and
    // length is 200, the loop touches only the first page; this read reaches the second.
    if (length % kPrefaultStep != 0) touch(start + length - 1);
    return page_count(length);
}

ResidencyReport prefault_mapping(const std::byte* start, uint64_t length, bool quiet) {
    ResidencyReport report;
    // Returns the all-zero report without calling madvise or reading a byte.
    if (length == 0) {
        if (!quiet) fmt::print(stderr, "[residency] {}\n", report.summary("Prefault"));
        return report;
    }
    const auto begin = std::chrono::steady_clock::now();
    advise(start, length, MADV_WILLNEED, "WILLNEED", " (falling back to explicit prefault)", quiet);
    // This advice stays on the range after the pass, so later faults there get little read-ahead.
    advise(start, length, MADV_RANDOM, "RANDOM", "", quiet);

    if (quiet) {
        prefault_region(start, length);
    } else {
        uint64_t last = 0;
        for (uint64_t offset = 0; offset < length; offset += kPrefaultStep) {
            touch(start + offset);
            // Prints about once per MiB, or every 256 steps: a 3 MiB range shows 33% and then 67%.
            if (offset - last >= 1048576) {
                fmt::print(stderr, "\r[residency] Prefaulting... {:.0f}%",
                           static_cast<double>(offset) * 100.0 / static_cast<double>(length));
                last = offset;
            }
        }
        if (length % kPrefaultStep != 0) touch(start + length - 1);
        fmt::print(stderr, "[residency] Prefaulted {:.1f} MB\n", static_cast<double>(length) / kMb);
    }
    const auto end = std::chrono::steady_clock::now();

    report.bytes = length;
    report.pages = page_count(length);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count();
    report.elapsed_nanos = nanos > 0 ? static_cast<uint64_t>(nanos) : 0;
    // With no measurable time the throughput stays 0 and the division is avoided.
    if (report.elapsed_nanos > 0) {
        report.throughput_mb_s =
            (static_cast<double>(length) / kMb) / (static_cast<double>(report.elapsed_nanos) / 1e9);
    }
    if (!quiet) {
        fmt::print(stderr, "[residency] {} pages resident in {:.2f}s ({:.0f} MB/s)\n", report.pages,
                   static_cast<double>(report.elapsed_nanos) / 1e9, report.throughput_mb_s);
        fmt::print(stderr, "[residency] {}\n", report.summary("Prefault"));
    }
    return report;
}

}  // namespace quarvo_tools::io
