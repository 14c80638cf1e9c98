#pragma once
// The index file: one gzip member holding the binary index record (version 1).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "file/record_codec.h"
#include "graph/hnsw_index.h"

namespace quarvo_index {

// Deflate levels of the usual 0 to 9 scale: 0 stores the record uncompressed
// (still one gzip member), 9 compresses it most, 6 is the default.
inline constexpr int kMinCompressionLevel = 0;
inline constexpr int kMaxCompressionLevel = 9;
inline constexpr int kDefaultCompressionLevel = 6;

// Writes the file atomically: a temporary file in the same directory, renamed
// into place only after everything (compressor, trailer, sync, close)
// succeeded, then the directory synced. Temporary files that earlier saves to
// the same path left behind when their process died are removed first; a
// SIGINT or SIGTERM that ends the process during the save removes its own. A
// level outside 0 to 9 is refused. The error text is the caller's to wrap
// ("Failed to save: {}").
Expected<void> save_index(const HnswIndex& index, const std::filesystem::path& path,
                          int compression_level = kDefaultCompressionLevel);

// The file's bytes, as save_index writes them, in memory. The error text is
// the caller's to wrap, as save_index's.
Expected<std::vector<std::byte>> save_index_to_memory(const HnswIndex& index);

// Why a load failed: the system could not open or read the file, or what it
// holds is not an index record (damaged, cut short or another kind of file).
enum class LoadFailure { none, system, content };

// Reads a compressed file, or else the same record stored uncompressed. The
// error text already starts with "Failed to load index: ". `failure`, when
// given, is set to why the load failed. `walk_codes`: the index keeps walk
// codes (HnswIndex::keep_walk_codes), derived from the loaded rows, for
// searches on codes.
Expected<std::unique_ptr<HnswIndex>> load_index(const std::filesystem::path& path,
                                                LoadFailure* failure = nullptr,
                                                bool walk_codes = false);

// The same from the file's bytes in memory (compressed or not).
Expected<std::unique_ptr<HnswIndex>> load_index_from_memory(std::span<const std::byte> bytes);

}  // namespace quarvo_index
