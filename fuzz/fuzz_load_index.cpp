// Fuzzes the index file reader. The input is an uncompressed index record; every
// iteration loads it as stored and once more gzip-compressed, so the mutations
// reach the decoder through both attempts. A loaded index must then answer
// `info` (stats), queries and encoding its record without reading out of bounds.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input_file.h"
#include "persistence.h"

using namespace quarvo_index;

namespace {

std::vector<uint8_t> gzip(const uint8_t* data, size_t size) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) __builtin_trap();
    std::vector<uint8_t> out(deflateBound(&z, size) + 64);
    z.next_in = const_cast<uint8_t*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) __builtin_trap();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void exercise(const std::filesystem::path& path) {
    auto loaded = load_index(path);
    if (!loaded) {
        if (loaded.error().rfind("Failed to load index: ", 0) != 0) __builtin_trap();
        return;
    }
    HnswIndex& index = **loaded;
    (void)index.stats();
    if (index.dimension() <= 4096) {
        std::vector<float> query(index.dimension(), 0.5f);
        for (uint64_t k : {uint64_t{1}, uint64_t{10}}) (void)index.search(query, k);
    }
    // The record a save would write (the file itself is not needed here).
    (void)encode_index_record(index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static quarvo_fuzz::FuzzInputFile file("index.qvi");
    exercise(file.write(data, size));
    const std::vector<uint8_t> compressed = gzip(data, size);
    exercise(file.write(compressed.data(), compressed.size()));
    return 0;
}
