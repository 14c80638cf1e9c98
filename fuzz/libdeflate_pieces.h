#pragma once
// Deflating a fuzzer's bytes with libdeflate, as saving deflates its pieces.
#include <libdeflate.h>

#include <cstddef>
#include <vector>

namespace quarvo_fuzz {

// A raw deflate stream of the bytes at a libdeflate level (0 to 12). One
// compressor per level for the whole run: allocating one costs more than
// compressing a fuzzer's input.
inline std::vector<unsigned char> deflate_with_libdeflate(const unsigned char* data, size_t size,
                                                          int level) {
    static libdeflate_compressor* compressors[13] = {};
    libdeflate_compressor*& c = compressors[level];
    if (c == nullptr) c = libdeflate_alloc_compressor(level);
    if (c == nullptr) __builtin_trap();
    std::vector<unsigned char> out(libdeflate_deflate_compress_bound(c, size));
    const size_t written = libdeflate_deflate_compress(c, data, size, out.data(), out.size());
    if (written == 0) __builtin_trap();
    out.resize(written);
    return out;
}

}  // namespace quarvo_fuzz
