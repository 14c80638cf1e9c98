#pragma once
// An owned, contiguous, row-major buffer of N × D floats.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quarvo_tools::io {

class VectorBuffer {
  public:
    VectorBuffer() = default;
    // Allocates count × dimension floats without initialising them; the caller
    // fills every float. The product must already have been checked to fit.
    VectorBuffer(uint64_t count, uint64_t dimension)
        : data_(std::make_unique_for_overwrite<float[]>(static_cast<size_t>(count * dimension))),
          count_(count),
          dimension_(dimension) {}

    uint64_t count() const { return count_; }
    uint64_t dimension() const { return dimension_; }
    float* data() { return data_.get(); }
    const float* data() const { return data_.get(); }
    std::span<const float> vectors() const {
        return {data_.get(), static_cast<size_t>(count_ * dimension_)};
    }
    std::span<float> mutable_vectors() {
        return {data_.get(), static_cast<size_t>(count_ * dimension_)};
    }
    std::span<const float> row(uint64_t i) const {
        return vectors().subspan(static_cast<size_t>(i * dimension_),
                                 static_cast<size_t>(dimension_));
    }

  private:
    std::unique_ptr<float[]> data_;
    uint64_t count_ = 0;
    uint64_t dimension_ = 0;
};

}  // namespace quarvo_tools::io
