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

// Writes the file atomically: a temporary file in the same directory, renamed
// into place only after everything (compressor, trailer, close) succeeded.
// The error text is the caller's to wrap ("Failed to save: {}").
Status save_index(const HnswIndex& index, const std::filesystem::path& path);

// Reads a compressed file, or else the same record stored uncompressed. The
// error text already starts with "Failed to load index: ".
Expected<std::unique_ptr<HnswIndex>> load_index(const std::filesystem::path& path);

}  // namespace quarvo_index
