#pragma once
// Readers take paths: each fuzz input is written to a file in a private
// directory under /dev/shm (or /tmp), overwritten in place every iteration.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace quarvo_fuzz {

class FuzzInputFile {
  public:
    // `name` is the file name inside the private directory (its extension
    // matters to readers that pick the format from it).
    explicit FuzzInputFile(const std::string& name) {
        std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/quarvo-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir_ = pattern;
        path_ = dir_ / name;
    }
    ~FuzzInputFile() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // Replaces the file's content with `size` bytes.
    const std::filesystem::path& write(const uint8_t* data, size_t size) {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::perror("open");
            std::abort();
        }
        size_t done = 0;
        while (done < size) {
            ssize_t w = ::write(fd, data + done, size - done);
            if (w <= 0) {
                std::perror("write");
                std::abort();
            }
            done += static_cast<size_t>(w);
        }
        ::close(fd);
        return path_;
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
};

// Reads every float of a view so that a view longer than its memory shows up
// under the address sanitizer.
inline float touch_all(const float* data, size_t count) {
    volatile float sink = 0.0f;
    float sum = 0.0f;
    for (size_t i = 0; i < count; ++i) sum += data[i];
    sink = sum;
    return sink;
}

}  // namespace quarvo_fuzz
