#pragma once
// Making memory-mapped vector data resident before the build: advise the
// operating system, then touch one byte per 4096-byte page.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarvo_tools::io {

inline constexpr uint64_t kPrefaultStep = 4096;

struct ResidencyReport {
    uint64_t bytes = 0;
    uint64_t pages = 0;
    uint64_t elapsed_nanos = 0;
    double throughput_mb_s = 0.0;

    // "{label}: {mb:.1} MB, {pages} pages, {seconds:.2}s ({throughput:.0} MB/s)"
    std::string summary(std::string_view label) const;
};

// Reads one byte every 4096 bytes of [start, start + length) and the last byte
// when length is not a multiple of 4096; returns the pages touched.
uint64_t prefault_region(const std::byte* start, uint64_t length);

// The whole prefault pass with its messages on standard error (progress and
// report lines unless `quiet`).
ResidencyReport prefault_mapping(const std::byte* start, uint64_t length, bool quiet);

}  // namespace quarvo_tools::io
