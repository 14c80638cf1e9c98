// The bulk build's walk codes: their scales, derived from the rows, and the
// coding of each stored row.
#include <cmath>
#include <limits>

#include "graph/graph_internals.h"
#include "kernels/row_codes.h"

namespace quarvo_index {
namespace {

// Rows read for the scales: enough for each dimension's range, from the start
// of the rows, which the build reads first anyway.
constexpr size_t kScaleRows = HnswIndex::kCodeScaleRows;
// A byte has 256 codes and so 255 steps between them: a range from -1 to 1.55 gives a step of
// 0.01.
constexpr float kCodeLevels = 255.0f;

// Each range starts inverted, so the first finite value sets both ends. A dimension with no finite
// value stays inverted, which training detects.
struct Ranges {
    std::vector<float> low, high;
    explicit Ranges(size_t n)
        : low(n, std::numeric_limits<float>::infinity()),
          high(n, -std::numeric_limits<float>::infinity()) {}
    void widen(const float* values) {
        for (size_t d = 0; d < low.size(); ++d) {
            if (!std::isfinite(values[d])) continue;
            low[d] = std::min(low[d], values[d]);
            high[d] = std::max(high[d], values[d]);
        }
    }
};

}  // namespace

// Sets the scales once; later calls return early, because codes already written depend on them.
// With neither rows nor existing slots it leaves the codes untrained, so a later call can still do
// it.
void HnswIndex::train_walk_codes(std::span<const float> rows) {
    if (code_bytes_ == 0 || codes_ready() || dimension_ == 0) return;
    const size_t n = std::min(rows.size() / dimension_, kScaleRows);
    const size_t existing = slots_end_.load(std::memory_order_acquire);
    if (n == 0 && existing == 0) return;
    Ranges ranges(dimension_);
    // The extra float covers the rounding down: 10 row bytes need 3 floats, not 2.
    std::vector<float> values(dimension_), stored(row_bytes_ / sizeof(float) + 1);
    for (size_t i = 0; i < n; ++i) {
        // As the index would store the row.
        const float* src = rows.data() + i * dimension_;
        if (config_.normalizes() && normalize_into(src, dimension_, values.data())) {
            src = values.data();
        }
        encode_into(src, dimension_, precision_, stored.data());
        decode_into(stored.data(), dimension_, precision_, values.data());
        ranges.widen(values.data());
    }
    for (Slot s = 0; s < existing; ++s) {
        decode_into(row(s), dimension_, precision_, values.data());
        ranges.widen(values.data());
    }
    code_low_.assign(dimension_, 0.0f);
    code_step_.assign(dimension_, 1.0f);
    code_inverse_step_.assign(dimension_, 1.0f);
    for (size_t d = 0; d < dimension_; ++d) {
        if (!(ranges.low[d] <= ranges.high[d])) continue;  // no finite value seen
        code_low_[d] = ranges.low[d];
        const float step = (ranges.high[d] - ranges.low[d]) / kCodeLevels;
        // A constant dimension has step 0 and keeps step 1, which avoids dividing by zero. The
        // finite check catches a range too wide for float, such as -3e38 to 3e38.
        if (step > 0.0f && std::isfinite(step)) {
            code_step_[d] = step;
            code_inverse_step_[d] = 1.0f / step;
        }
    }
    // The release store publishes the scales to a thread that sees the flag through an acquire
    // load.
    codes_ready_.store(true, std::memory_order_release);
    for (Slot s = 0; s < existing; ++s) encode_walk_code(s);
}

// Writes the row's codes followed by one float, the part of the distance that depends on the row
// alone. For Euclidean that is the squared length of step times code; otherwise it is the row's
// norm.
void HnswIndex::encode_walk_code(Slot slot) {
    thread_local std::vector<float> values;
    values.resize(dimension_);
    decode_into(row(slot), dimension_, precision_, values.data());
    unsigned char* code = walk_code(slot);
    encode_code(values.data(), code_low_.data(), code_inverse_step_.data(), dimension_, code);
    float term = row_norm(slot);
    if (config_.metric == DistanceMetric::Euclidean) {
        term = 0.0f;
        for (size_t d = 0; d < dimension_; ++d) {
            const float coded = code_step_[d] * static_cast<float>(code[d]);
            term += coded * coded;
        }
    }
    std::memcpy(code + code_term_offset(), &term, sizeof term);
}

CodeQuery::CodeQuery(const HnswIndex::Internals& in, RowRef query)
    : weighted_sum_(active_code_kernels().weighted_sum),
      weights_(in.ix.dimension_),
      n_(in.ix.dimension_),
      term_offset_(in.ix.code_term_offset()),
      norm_(query.norm),
      metric_(in.metric),
      cosine_form_(in.cosine_form) {
    const HnswIndex& ix = in.ix;
    thread_local std::vector<float> terms;
    terms.resize(n_);
    decode_into(query.data, n_, ix.precision_, terms.data());
    const float* low = ix.code_low_.data();
    const float* steps = ix.code_step_.data();
    const bool euclidean = metric_ == DistanceMetric::Euclidean;
    // Splits the distance so that only a weighted sum of codes is left per row. For Euclidean with
    // low 1, step 0.5, code 4 and query 5: the offset is 16, the weighted sum 8, the row's term 4,
    // and 16 - 2 * 8 + 4 = 4, which is (5 - 3) squared. Otherwise the offset 5 plus the sum 10
    // gives the dot product 15.
    for (size_t d = 0; d < n_; ++d) {
        if (euclidean) {
            terms[d] -= low[d];
            offset_ += terms[d] * terms[d];
        } else {
            offset_ += terms[d] * low[d];
        }
        // Must follow the offset, which needs the terms before they are scaled.
        terms[d] *= steps[d];
    }
    scale_ = encode_code_weights(terms.data(), n_, weights_.data());
    if (euclidean) scale_ *= -2.0f;
}

}  // namespace quarvo_index
