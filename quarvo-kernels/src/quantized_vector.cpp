// QuantizedVector: a stored vector in one of the three precisions.
#include <utility>

#include "kernels/vector_quantized.h"

namespace quarvo_index {

QuantizedVector QuantizedVector::from_f32(std::vector<float> floats, VectorPrecision precision) {
    QuantizedVector vector;
    vector.precision_ = precision;
    if (precision == VectorPrecision::Float32) {
        vector.f32_ = std::move(floats);
    } else {
        vector.words_.resize(floats.size());
        encode_into(floats.data(), floats.size(), precision, vector.words_.data());
    }
    return vector;
}

QuantizedVector QuantizedVector::from_f32_normalized(std::vector<float> floats,
                                                     VectorPrecision precision) {
    // In place: each element is read before it is overwritten, and the norm is
    // complete before the first write.
    normalize_into(floats.data(), floats.size(), floats.data());
    return from_f32(std::move(floats), precision);
}

std::vector<float> QuantizedVector::to_f32() const {
    if (precision_ == VectorPrecision::Float32) return f32_;
    std::vector<float> out(words_.size());
    decode_into(words_.data(), words_.size(), precision_, out.data());
    return out;
}

}  // namespace quarvo_index
