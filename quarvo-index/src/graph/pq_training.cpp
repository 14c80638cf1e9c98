// The index's product quantizer slot: training from the stored vectors, and
// the approximate distance through a trained codebook. Graph walks always
// compare exactly.
#include <cstdio>

#include "graph/graph_internals.h"
#include "storage/product_quantizer.h"

namespace quarvo_index {

// Trains a codebook from up to pq_training_vectors stored rows and installs it in the index, where
// calculate_distance_pq measures through it. The two methods meet at pq_lock_: training holds it
// exclusively just for the swap, while distances hold it shared.
Expected<void> HnswIndex::train_product_quantization() {
    const RngOptimizationConfig& rng = config_.rng_optimization;
    if (!rng.pq_enabled) return {};
    std::vector<std::vector<float>> samples;
    if (precision_ == VectorPrecision::Float32) {
        ids_.for_each([&](VectorId, Slot slot) {
            if (samples.size() >= rng.pq_training_vectors) return;
            Slot s = resolve(slot);
            if (s == kNoSlot) return;
            const float* v = reinterpret_cast<const float*>(row(s));
            samples.emplace_back(v, v + dimension_);
        });
    }
    // For a precision other than Float32, samples is empty here. A failure returns before the
    // swap, so an earlier codebook stays in use.
    auto trained = train_pq_codebook(samples, rng.pq_segments, rng.pq_bits);
    if (!trained) return Expected<void>::failure(trained.error());
    auto codebook = std::make_shared<const PqCodebook>(std::move(*trained));
    {
        ExclusiveGuard g(pq_lock_);
        product_quantizer_ = codebook;
        pq_ready_.store(true, std::memory_order_release);
    }
    std::fputs(pq_trained_notice(rng.pq_segments, rng.pq_bits, samples.size()).c_str(), stdout);
    std::fflush(stdout);
    return {};
}

float HnswIndex::calculate_distance_pq(const QuantizedVector& a, const QuantizedVector& b) const {
    // Held until the return: the codebook is used through the member, with no shared_ptr copy, so
    // a swap during the computation could free it.
    SharedGuard g(pq_lock_);
    if (!product_quantizer_ || a.precision() != VectorPrecision::Float32 ||
        b.precision() != VectorPrecision::Float32) {
        return quarvo_index::calculate_distance(config_.metric, a, b);
    }
    return quarvo_index::pq_distance(*product_quantizer_, config_.metric, a.f32_data(),
                                     b.f32_data(), a.size());
}

}  // namespace quarvo_index
