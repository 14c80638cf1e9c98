// Row kernels by stored precision: the dot product and squared difference of
// two stored rows, read in place, for every kernel set this processor runs,
// against decoding both 16-bit rows into floats first (what every 16-bit
// comparison did before the row kernels existed).
//
// "InCache" compares one pair of rows over and over; "OutOfCache" compares a
// cached query row against rows of a 512 MiB array visited in random order, as
// a graph walk does, where moving half the bytes counts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernels/simd_distance.h"
#include "kernels/vector_quantized.h"

namespace {

using quarvo_index::RowKernels;
using quarvo_index::SimdCapability;
using quarvo_index::VectorPrecision;

constexpr size_t kOutOfCacheBytes = size_t{1} << 29;

enum class Reduction { Dot, L2Squared, DecodeThenDot };

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using AlignedBytes = std::unique_ptr<unsigned char[], FreeDeleter>;

// `rows` random rows of `dim` elements in `precision`, each starting on a
// cache line.
AlignedBytes random_rows(size_t rows, size_t dim, VectorPrecision precision, size_t& stride) {
    stride = (dim * quarvo_index::element_size(precision) + 63) / 64 * 64;
    AlignedBytes out(static_cast<unsigned char*>(std::aligned_alloc(64, rows * stride)));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> row(dim);
    for (size_t r = 0; r < rows; ++r) {
        for (float& x : row) x = dist(rng);
        quarvo_index::encode_into(row.data(), dim, precision, out.get() + r * stride);
    }
    return out;
}

float reduce(Reduction reduction, const RowKernels& rows, const quarvo_index::KernelSet& set,
             VectorPrecision precision, const unsigned char* a, const unsigned char* b, size_t dim,
             std::vector<float>& fa, std::vector<float>& fb) {
    switch (reduction) {
        case Reduction::Dot:
            return rows.dot(a, b, dim);
        case Reduction::L2Squared:
            return rows.l2_squared(a, b, dim);
        case Reduction::DecodeThenDot:
            quarvo_index::decode_into(a, dim, precision, fa.data());
            quarvo_index::decode_into(b, dim, precision, fb.data());
            return set.dot(fa.data(), fb.data(), dim);
    }
    return 0.0f;
}

void BM_Rows(benchmark::State& state, SimdCapability capability, VectorPrecision precision,
             Reduction reduction, bool out_of_cache) {
    const auto dim = static_cast<size_t>(state.range(0));
    const quarvo_index::KernelSet& set = quarvo_index::kernels_for(capability);
    const RowKernels& rows = set.rows(precision);
    size_t stride = 0;
    const size_t count =
        out_of_cache ? kOutOfCacheBytes / (dim * quarvo_index::element_size(precision)) : 2;
    const AlignedBytes data = random_rows(count, dim, precision, stride);
    std::vector<uint32_t> order(1 << 16);
    std::mt19937 rng(3);
    for (uint32_t& i : order) i = static_cast<uint32_t>(rng() % (count - 1)) + 1;
    std::vector<float> fa(dim), fb(dim);
    size_t next = 0;
    for (auto _ : state) {
        const unsigned char* b = data.get() + stride * (out_of_cache ? order[next++ & 0xFFFF] : 1);
        benchmark::DoNotOptimize(
            reduce(reduction, rows, set, precision, data.get(), b, dim, fa, fb));
    }
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
    const struct {
        VectorPrecision precision;
        const char* name;
    } precisions[] = {{VectorPrecision::Float32, "f32"},
                      {VectorPrecision::Float16, "f16"},
                      {VectorPrecision::BFloat16, "bf16"}};
    const struct {
        Reduction reduction;
        const char* name;
    } reductions[] = {{Reduction::Dot, "dot"},
                      {Reduction::L2Squared, "l2"},
                      {Reduction::DecodeThenDot, "decode+dot"}};
    for (SimdCapability capability : {SimdCapability::Avx2, SimdCapability::Avx512,
                                      SimdCapability::Avx512Bf16, SimdCapability::Neon}) {
        if (!quarvo_index::capability_supported(capability)) continue;
        for (bool out_of_cache : {false, true}) {
            for (const auto& p : precisions) {
                for (const auto& r : reductions) {
                    if (r.reduction == Reduction::DecodeThenDot &&
                        p.precision == VectorPrecision::Float32) {
                        continue;
                    }
                    const std::string name =
                        std::string(out_of_cache ? "OutOfCache/" : "InCache/") +
                        quarvo_index::simd_capability_name(capability) + "/" + p.name + "/" +
                        r.name;
                    benchmark::RegisterBenchmark(name.c_str(), BM_Rows, capability, p.precision,
                                                 r.reduction, out_of_cache)
                        ->Arg(128)
                        ->Arg(768);
                }
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
