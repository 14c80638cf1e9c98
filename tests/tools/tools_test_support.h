#pragma once
// Helpers shared by the tools tests: a scratch directory, file writers, crafted
// NPY bytes and NPY files written by numpy.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quarvo_tools::testing {

// A fresh directory under the system temporary directory, removed afterwards.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quarvo-tools-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string float_bytes(const std::vector<float>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

inline std::string u64_bytes(const std::vector<uint64_t>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()),
                       values.size() * sizeof(uint64_t));
}

// An NPY file of the given version with `header` as its header text (used as
// is, without padding) followed by `data`.
inline std::string npy_bytes(int major, const std::string& header, const std::string& data,
                             int minor = 0) {
    std::string out = "\x93NUMPY";
    out += static_cast<char>(major);
    out += static_cast<char>(minor);
    const auto len = static_cast<uint32_t>(header.size());
    out += static_cast<char>(len & 0xFF);
    out += static_cast<char>((len >> 8) & 0xFF);
    if (major != 1) {
        out += static_cast<char>((len >> 16) & 0xFF);
        out += static_cast<char>((len >> 24) & 0xFF);
    }
    return out + header + data;
}

inline std::string npy_header(const std::string& descr, const std::string& fortran,
                              const std::string& shape) {
    return "{'descr': '" + descr + "', 'fortran_order': " + fortran + ", 'shape': " + shape +
           ", }\n";
}

// Runs numpy to save `expression` (a Python expression using `np`) to `path`
// as NPY `version` ("(1, 0)" etc.). Returns false when numpy is unavailable.
inline bool numpy_save(const std::filesystem::path& path, const std::string& expression,
                       const std::string& version) {
    const std::string script =
        "import numpy as np\n"
        "with open(r'" +
        path.string() +
        "', 'wb') as f:\n"
        "    np.lib.format.write_array(f, " +
        expression + ", version=" + version + ")\n";
    const std::filesystem::path script_path = path.string() + ".py";
    write_bytes(script_path, script);
    const std::string command = "/usr/bin/python3 '" + script_path.string() + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    std::filesystem::remove(script_path);
    return status == 0;
}

}  // namespace quarvo_tools::testing
