#pragma once
// The index file: one gzip member holding the binary index record (version 1).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hnsw_index.h"

namespace quarvo_index {

inline constexpr uint32_t kIndexFormatVersion = 1;

// The uncompressed record of an index, as the file stores it.
std::vector<unsigned char> encode_index_record(const HnswIndex& index);

// Deflate levels of the usual 0 to 9 scale: 0 stores the record uncompressed
// (still one gzip member), 9 compresses it most, 6 is the default.
inline constexpr int kMinCompressionLevel = 0;
inline constexpr int kMaxCompressionLevel = 9;
inline constexpr int kDefaultCompressionLevel = 6;

// Writes the file atomically: a temporary file in the same directory, renamed
// into place only after everything (compressor, trailer, sync, close)
// succeeded, then the directory synced. Temporary files that earlier saves to
// the same path left behind when their process died are removed first. A
// level outside 0 to 9 is refused. The error text is the caller's to wrap
// ("Failed to save: {}").
Status save_index(const HnswIndex& index, const std::filesystem::path& path,
                  int compression_level = kDefaultCompressionLevel);

// Reads a compressed file, or else the same record stored uncompressed. The
// error text already starts with "Failed to load index: ".
Expected<std::unique_ptr<HnswIndex>> load_index(const std::filesystem::path& path);

}  // namespace quarvo_index
