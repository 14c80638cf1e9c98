/*
 * Moves matrices between NPY files and flat row-major vectors, ending the process through fail on
 * the errors it detects. Reading checks the fixed 10-byte prefix, then the text header for element
 * type and shape, and takes the rest as one block of rows * cols items. The caller's descr string
 * and the template type have to agree, since only the string is compared with the file.
 * Normalising is a separate step in place, left to callers that want cosine.
 */
#pragma once
// Minimal NPY reading and writing for the peer benchmark programs: float32
// matrices and int64 id tables, C order, format version 1.0.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace peer_bench {

// Row i starts at float i * cols. row() does no bounds check, and its pointer lasts only as long
// as data is not resized.
struct Matrix {
    size_t rows = 0;
    size_t cols = 0;
    std::vector<float> data;
    const float* row(size_t i) const { return data.data() + i * cols; }
};

[[noreturn]] inline void fail(const std::string& message) {
    std::fprintf(stderr, "error: %s\n", message.c_str());
    std::exit(1);
}

inline void write_npy(const std::string& path, const char* descr, size_t rows, size_t cols,
                      const void* data, size_t item_size) {
    std::string header = "{'descr': '" + std::string(descr) +
                         "', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                         std::to_string(cols) + "), }";
    // Prefix, header and newline together are padded to a multiple of 64. A 60-character header
    // gives 71, so 57 spaces bring it to 128; the outer modulo turns a padding of 64 into 0.
    const size_t unpadded = 10 + header.size() + 1;
    header.append((64 - unpadded % 64) % 64, ' ');
    header.push_back('\n');
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail("cannot write " + path);
    const unsigned char prefix[10] = {0x93,
                                      'N',
                                      'U',
                                      'M',
                                      'P',
                                      'Y',
                                      1,
                                      0,
                                      static_cast<unsigned char>(header.size() & 0xff),
                                      static_cast<unsigned char>(header.size() >> 8)};
    std::fwrite(prefix, 1, 10, f);
    std::fwrite(header.data(), 1, header.size(), f);
    std::fwrite(data, item_size, rows * cols, f);
    if (std::fclose(f) != 0) fail("cannot write " + path);
}

// Reads a (rows, cols) NPY of the given element type ("<f4" or "<i8").
template <typename T>
inline std::vector<T> read_npy(const std::string& path, const char* descr, size_t& rows,
                               size_t& cols) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) fail("cannot open " + path);
    unsigned char prefix[10];
    if (std::fread(prefix, 1, 10, f) != 10 || std::memcmp(prefix, "\x93NUMPY", 6) != 0 ||
        prefix[6] != 1) {
        fail(path + ": not a version 1 NPY file");
    }
    // The header length is stored low byte first; the high byte is widened before the shift.
    std::string header(prefix[8] | (size_t{prefix[9]} << 8), '\0');
    if (std::fread(header.data(), 1, header.size(), f) != header.size()) fail(path + ": short");
    if (header.find(descr) == std::string::npos) fail(path + ": expected " + descr);
    const size_t open = header.find("'shape': (");
    if (open == std::string::npos) fail(path + ": no shape");
    // The 10 skips "'shape': (" itself, so for "(3, 4)" rows parses from the 3 and cols from just
    // after the comma.
    rows = std::strtoull(header.c_str() + open + 10, nullptr, 10);
    const size_t comma = header.find(',', open + 10);
    cols = std::strtoull(header.c_str() + comma + 1, nullptr, 10);
    std::vector<T> out(rows * cols);
    if (std::fread(out.data(), sizeof(T), out.size(), f) != out.size()) fail(path + ": short");
    std::fclose(f);
    return out;
}

inline Matrix read_matrix(const std::string& path) {
    Matrix m;
    m.data = read_npy<float>(path, "<f4", m.rows, m.cols);
    return m;
}

// Scales every row to unit length (cosine as inner product).
inline void normalize_rows(Matrix& m) {
    for (size_t i = 0; i < m.rows; ++i) {
        float* r = m.data.data() + i * m.cols;
        double s = 0;
        for (size_t j = 0; j < m.cols; ++j) s += double(r[j]) * r[j];
        // A row of (3, 4) has s = 25 and is scaled by 0.2 to (0.6, 0.8). An all-zero row stays
        // zero instead of being divided by zero.
        const float inv = s > 0 ? float(1.0 / std::sqrt(s)) : 0.0f;
        for (size_t j = 0; j < m.cols; ++j) r[j] *= inv;
    }
}

}  // namespace peer_bench
