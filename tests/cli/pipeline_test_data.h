#pragma once
// Small deterministic vector files for the pipeline tests through the executable.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace quarvo_cli_test {

class PipelineScratch {
  public:
    PipelineScratch() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quarvo-pipeline-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~PipelineScratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    PipelineScratch(const PipelineScratch&) = delete;
    PipelineScratch& operator=(const PipelineScratch&) = delete;

    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// `count` rows of `dim` floats around a few centres, from a fixed seed.
inline std::vector<float> clustered_rows(uint64_t count, uint64_t dim, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    std::vector<std::vector<float>> centres(8, std::vector<float>(dim));
    for (auto& c : centres)
        for (float& x : c) x = unit(rng);
    std::vector<float> rows;
    rows.reserve(count * dim);
    for (uint64_t i = 0; i < count; ++i) {
        const auto& c = centres[rng() % centres.size()];
        for (uint64_t j = 0; j < dim; ++j) rows.push_back(c[j] + 0.3f * unit(rng));
    }
    return rows;
}

// The whole file as bytes (empty when it cannot be read).
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline void write_raw(const std::string& path, const std::vector<float>& rows) {
    write_file(path, rows.data(), rows.size() * sizeof(float));
}

// A version 1.0 NPY file of `count` rows of `cols` elements of type `descr`.
inline void write_npy_bytes(const std::string& path, const std::string& descr, uint64_t count,
                            uint64_t cols, const void* data, size_t bytes_of_data) {
    std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" +
                         std::to_string(count) + ", " + std::to_string(cols) + "), }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    std::string bytes = "\x93NUMPY";
    bytes += '\x01';
    bytes += '\x00';
    bytes += static_cast<char>(header.size() & 0xFF);
    bytes += static_cast<char>((header.size() >> 8) & 0xFF);
    bytes += header;
    bytes.append(static_cast<const char*>(data), bytes_of_data);
    write_file(path, bytes.data(), bytes.size());
}

// A version 1.0 NPY file of float32 rows, shape (count, dim).
inline void write_npy(const std::string& path, const std::vector<float>& rows, uint64_t dim) {
    const uint64_t count = dim == 0 ? 0 : rows.size() / dim;
    write_npy_bytes(path, "<f4", count, dim, rows.data(), rows.size() * sizeof(float));
}

inline void write_ids(const std::string& path, const std::vector<uint64_t>& ids) {
    write_file(path, ids.data(), ids.size() * sizeof(uint64_t));
}

// Row `row` of `rows` as a single-vector raw query file.
inline void write_query(const std::string& path, const std::vector<float>& rows, uint64_t dim,
                        uint64_t row) {
    write_file(path, rows.data() + row * dim, dim * sizeof(float));
}

// Every number (with the blanks in front of it) replaced by " #", so that
// transcripts with times and rates compare as text.
inline std::string mask_numbers(const std::string& text) {
    static const std::regex number(R"( *[0-9]+(?:\.[0-9]+)?)");
    return std::regex_replace(text, number, " #");
}

// The throughput warning depends on how fast this machine happened to be (a
// busy machine prints it); transcripts compare without it.
inline std::string without_throughput_warning(const std::string& text) {
    static const std::regex warning(
        "\n\xE2\x9A\xA0\xEF\xB8\x8F  PERFORMANCE WARNING:[^\n]*\nPossible causes:\n(?:- [^\n]*\n)*"
        "Set QUARVO_DEBUG_PERF=1 for more details[.]\n");
    return std::regex_replace(text, warning, "");
}

}  // namespace quarvo_cli_test
