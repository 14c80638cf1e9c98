#pragma once
// The IDs of `build-index --ids`: a raw file of little-endian uint64 values, or,
// by the extension npy, an NPY array of integers of shape (N,) or (N, 1).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

#include "base/command_error.h"
#include "io/ids.h"

namespace quarvo_tools::io {

class IdValues {
  public:
    explicit IdValues(IdFile file) : source_(std::move(file)) {}
    explicit IdValues(std::vector<uint64_t> ids) : source_(std::move(ids)) {}

    uint64_t count() const;
    uint64_t operator[](uint64_t i) const;

  private:
    std::variant<IdFile, std::vector<uint64_t>> source_;
};

// A raw file fails with the tool error of open_ids itself; an NPY file with a
// message naming the file.
Result<IdValues, CommandError> open_id_values(const std::filesystem::path& path);

}  // namespace quarvo_tools::io
