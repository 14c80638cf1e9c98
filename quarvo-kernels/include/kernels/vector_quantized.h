#pragma once
// Stored-vector encodings: 32-bit floats, IEEE binary16 and bfloat16.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kernels/metric_precision.h"

namespace quarvo_index {

// Element-wise conversions (round to nearest, ties to even; NaNs stay NaN).
uint16_t f32_to_bf16(float value);
float bf16_to_f32(uint16_t word);
uint16_t f32_to_f16(float value);
float f16_to_f32(uint16_t word);

// Bulk conversions used by the index's contiguous storage. `dst` holds n floats
// for Float32 and n 16-bit words otherwise.
void encode_into(const float* src, size_t n, VectorPrecision precision, void* dst);
void decode_into(const void* src, size_t n, VectorPrecision precision, float* dst);
size_t element_size(VectorPrecision precision);

// The precision's name as the command line spells it ("f32", "f16", "bf16"),
// and the precision a name names, if any.
const char* precision_name(VectorPrecision precision);
std::optional<VectorPrecision> parse_precision(std::string_view name);

// Normalising step of from_f32_normalized: writes src / |src| into dst and
// returns true, or returns false (dst untouched) when the norm is below 1e-10.
bool normalize_into(const float* src, size_t n, float* dst);

// A stored vector seen in place: its elements, in the precision and of the
// length its holder knows (every row of an index has the index's), and its
// norm. Two words, so that the graph's hot loops pass it in registers.
struct RowRef {
    const unsigned char* data = nullptr;
    float norm = 0.0f;
};

class QuantizedVector {
  public:
    QuantizedVector() = default;
    static QuantizedVector from_f32(std::vector<float> floats, VectorPrecision precision);
    static QuantizedVector from_f32_normalized(std::vector<float> floats,
                                               VectorPrecision precision);
    std::vector<float> to_f32() const;

    VectorPrecision precision() const { return precision_; }
    size_t size() const {
        return precision_ == VectorPrecision::Float32 ? f32_.size() : words_.size();
    }
    const float* f32_data() const { return f32_.data(); }
    const uint16_t* words() const { return words_.data(); }
    // The elements' bytes, in the vector's precision.
    const unsigned char* bytes() const {
        return precision_ == VectorPrecision::Float32
                   ? reinterpret_cast<const unsigned char*>(f32_.data())
                   : reinterpret_cast<const unsigned char*>(words_.data());
    }

  private:
    VectorPrecision precision_ = VectorPrecision::Float32;
    std::vector<float> f32_;
    std::vector<uint16_t> words_;
};

}  // namespace quarvo_index
