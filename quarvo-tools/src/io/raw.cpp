/*
 * Maps a headerless float32 file and derives the row count from its size and the caller's
 * dimension, since the file states neither. open does the checks and from_mmap takes ownership of
 * the mapping without repeating them.
 */
#include "io/raw.h"

#include "report/logging.h"

namespace quarvo_tools::io {

ToolsResult<RawF32Reader> RawF32Reader::open(const std::filesystem::path& path,
                                             std::optional<uint64_t> dimension) {
    if (!dimension) return ToolsError::invalid_argument("Dimension required for raw_f32 format");
    auto map = MemoryMap::open_readonly(path);
    if (!map) return std::move(map).error();
    const uint64_t length = map->size();
    // Must come before the division by the dimension below.
    if (*dimension == 0) return ToolsError::invalid_argument("Dimension cannot be 0");
    const uint64_t floats = length / 4;
    if (*dimension > floats) {
        // dimension × 4 may not fit; saturate the reported need.
        uint64_t needed = 0;
        if (__builtin_mul_overflow(*dimension, uint64_t{4}, &needed)) needed = UINT64_MAX;
        return ToolsError::file_too_small(needed, length);
    }
    // The count is at least 1 here. Both divisions round down: 50 bytes at dimension 4 give 12
    // floats and 3 rows, and the last 2 bytes are left out.
    return from_mmap(std::move(map).value(), floats / *dimension, *dimension);
}

RawF32Reader RawF32Reader::from_mmap(MemoryMap map, uint64_t count, uint64_t dimension) {
    if (reinterpret_cast<uintptr_t>(map.data()) % 4 != 0) {
        log_warn("quarvo_tools::io::raw", "Memory map not 4-byte aligned, may impact performance");
    }
    RawF32Reader reader;
    reader.map_ = std::move(map);
    reader.count_ = count;
    reader.dimension_ = dimension;
    return reader;
}

}  // namespace quarvo_tools::io
