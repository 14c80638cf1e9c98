// Distance kernel throughput: our run-time selected kernels against hnswlib's
// compile-time SIMD distance functions and a plain scalar loop.
//
// "InCache" compares one pair of vectors over and over. "OutOfCache" compares
// a cached query against rows of a 1 GiB array visited in random order, as a
// graph walk does. The GFLOPs counter counts 2 floating-point operations per
// element (multiply and add) for every kernel.
#include <benchmark/benchmark.h>
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "kernels/simd_distance.h"

namespace {

using quarvo_index::active_kernels;

// Fixes the bytes and not the rows: dimension 128 gives 2097152 rows and dimension 1536 gives
// 174762.
constexpr size_t kOutOfCacheBytes = size_t{1} << 30;

// noinline keeps this a real call, as it is for the kernels reached through function pointers, so
// the baseline isn't merged into the timing loop.
__attribute__((noinline)) float scalar_dot(const float* a, const float* b, size_t n) {
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

__attribute__((noinline)) float scalar_l2(const float* a, const float* b, size_t n) {
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

enum class Kernel {
    OursDot,
    OursL2,
    OursCosine,           // calculate_distance_f32, Cosine: dot and both norms in one pass
    OursCosineWithNorms,  // distance_f32_with_norms, Cosine: one dot product
    HnswlibInnerProduct,
    HnswlibL2,
    ScalarDot,
    ScalarL2,
};

// A distance function of one kind bound to one dimension.
class BoundKernel {
  public:
    // The parameter pointers refer to the dimension stored inside the two space members. They stay
    // valid only while this object does, and a copied object would still point into the one it was
    // copied from.
    BoundKernel(Kernel kernel, size_t dim)
        : kernel_(kernel), dim_(dim), l2_space_(dim), ip_space_(dim) {
        hnsw_l2_ = l2_space_.get_dist_func();
        hnsw_ip_ = ip_space_.get_dist_func();
        hnsw_l2_param_ = l2_space_.get_dist_func_param();
        hnsw_ip_param_ = ip_space_.get_dist_func_param();
    }

    // All kernels share this signature so that one loop can time any of them. Only
    // OursCosineWithNorms reads the two norms. The switch is part of the timed work for every
    // kernel alike.
    float operator()(const float* a, float norm_a, const float* b, float norm_b) const {
        switch (kernel_) {
            case Kernel::OursDot:
                return active_kernels().dot(a, b, dim_);
            case Kernel::OursL2:
                return active_kernels().l2_squared(a, b, dim_);
            case Kernel::OursCosine:
                return quarvo_index::calculate_distance_f32(quarvo_index::DistanceMetric::Cosine, a,
                                                            b, dim_);
            case Kernel::OursCosineWithNorms:
                return quarvo_index::distance_f32_with_norms(quarvo_index::DistanceMetric::Cosine,
                                                             a, norm_a, b, norm_b, dim_);
            case Kernel::HnswlibInnerProduct:
                return hnsw_ip_(a, b, hnsw_ip_param_);
            case Kernel::HnswlibL2:
                return hnsw_l2_(a, b, hnsw_l2_param_);
            case Kernel::ScalarDot:
                return scalar_dot(a, b, dim_);
            case Kernel::ScalarL2:
                return scalar_l2(a, b, dim_);
        }
        // Not reached for any listed enumerator; it gives the function a value on every path.
        return 0.0f;
    }

  private:
    Kernel kernel_;
    size_t dim_;
    hnswlib::L2Space l2_space_;
    hnswlib::InnerProductSpace ip_space_;
    hnswlib::DISTFUNC<float> hnsw_l2_;
    hnswlib::DISTFUNC<float> hnsw_ip_;
    void* hnsw_l2_param_ = nullptr;
    void* hnsw_ip_param_ = nullptr;
};

// Vectors start on a cache-line boundary (as rows of a dimension that is a
// multiple of 16 do in 64-byte aligned storage): a 64-byte load that straddles
// two lines costs twice.
struct FreeDeleter {
    // Memory from aligned_alloc must go back through free; the default delete[] of unique_ptr
    // would not match it.
    void operator()(float* p) const { std::free(p); }
};
using AlignedFloats = std::unique_ptr<float[], FreeDeleter>;

AlignedFloats aligned_floats(size_t n) {
    // Rounds up to whole 64-byte lines, as aligned_alloc expects a size that is a multiple of the
    // alignment. For 100 floats, 400 bytes become 448; for 128 floats, 512 stay 512.
    const size_t bytes = (n * sizeof(float) + 63) / 64 * 64;
    return AlignedFloats(static_cast<float*>(std::aligned_alloc(64, bytes)));
}

// A fixed seed gives the same values on every run; callers use different seeds to get different
// vectors.
AlignedFloats random_floats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    AlignedFloats v = aligned_floats(n);
    for (size_t i = 0; i < n; ++i) v[i] = dist(rng);
    return v;
}

// Call it after the timing loop, when the iteration count is final. kIsRate divides the total by
// the elapsed time: dimension 128 with 10 million iterations in 0.5 s is 2.56e9 operations, or
// 5.12e9 per second.
void set_flop_counter(benchmark::State& state, size_t dim) {
    state.counters["GFLOPs"] =
        benchmark::Counter(2.0 * static_cast<double>(dim) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
    state.counters["dim"] = static_cast<double>(dim);
}

void BM_InCache(benchmark::State& state, Kernel kernel) {
    const auto dim = static_cast<size_t>(state.range(0));
    const BoundKernel distance(kernel, dim);
    const auto a = random_floats(dim, 1);
    const auto b = random_floats(dim, 2);
    // Norms are computed before the loop, so OursCosineWithNorms is timed without their cost.
    const float norm_a = quarvo_index::vector_norm(a.get(), dim);
    const float norm_b = quarvo_index::vector_norm(b.get(), dim);
    for (auto _ : state) {
        const float* pa = a.get();
        const float* pb = b.get();
        // Makes the compiler treat the pointers as possibly changed in each iteration. Without
        // this it could compute the distance once and reuse it, as the inputs never change.
        benchmark::DoNotOptimize(pa);
        benchmark::DoNotOptimize(pb);
        benchmark::DoNotOptimize(distance(pa, norm_a, pb, norm_b));
    }
    set_flop_counter(state, dim);
}

// One large row array shared by every out-of-cache benchmark of a dimension.
struct RowArray {
    // norms[r] belongs to row r, and order is a permutation of all row numbers.
    size_t dim = 0;
    size_t rows = 0;
    AlignedFloats data;
    std::vector<float> norms;
    std::vector<uint32_t> order;
};

// Keeps one array, for the dimension asked for last. A call with another dimension refills the
// same static object, so a reference from an earlier call then sees the new contents.
const RowArray& row_array(size_t dim) {
    static RowArray array;
    if (array.dim != dim) {
        // Releases the old data before the new allocation, so two 1 GiB arrays are never held at
        // once.
        array = RowArray{};
        array.dim = dim;
        array.rows = kOutOfCacheBytes / (dim * sizeof(float));
        array.data = aligned_floats(array.rows * dim);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (size_t i = 0; i < array.rows * dim; ++i) array.data[i] = dist(rng);
        array.norms.resize(array.rows);
        for (size_t r = 0; r < array.rows; ++r)
            array.norms[r] = quarvo_index::vector_norm(array.data.get() + r * dim, dim);
        array.order.resize(array.rows);
        std::iota(array.order.begin(), array.order.end(), 0u);
        // A shuffled permutation visits each row once before any repeats, so a row has long left
        // the cache when its turn comes again.
        std::shuffle(array.order.begin(), array.order.end(), rng);
    }
    return array;
}

void BM_OutOfCache(benchmark::State& state, Kernel kernel) {
    const auto dim = static_cast<size_t>(state.range(0));
    const BoundKernel distance(kernel, dim);
    const RowArray& rows = row_array(dim);
    const auto query = random_floats(dim, 3);
    const float query_norm = quarvo_index::vector_norm(query.get(), dim);
    size_t next = 0;
    for (auto _ : state) {
        const uint32_t row = rows.order[next];
        // Wraps with a comparison, which spares the timed loop a division.
        next = next + 1 == rows.rows ? 0 : next + 1;
        benchmark::DoNotOptimize(distance(query.get(), query_norm,
                                          rows.data.get() + static_cast<size_t>(row) * dim,
                                          rows.norms[row]));
    }
    set_flop_counter(state, dim);
}

// Only registers; nothing runs until main starts the benchmarks. Each group has 8 kernels at 4
// dimensions, which makes 32 runs.
void register_all() {
    const std::pair<Kernel, const char*> kernels[] = {
        {Kernel::OursDot, "ours_dot"},
        {Kernel::OursL2, "ours_l2sq"},
        {Kernel::OursCosine, "ours_cosine_calculate_distance"},
        {Kernel::OursCosineWithNorms, "ours_cosine_with_norms"},
        {Kernel::HnswlibInnerProduct, "hnswlib_ip"},
        {Kernel::HnswlibL2, "hnswlib_l2sq"},
        {Kernel::ScalarDot, "scalar_dot"},
        {Kernel::ScalarL2, "scalar_l2sq"},
    };
    const int64_t dims[] = {128, 384, 768, 1536};
    for (const auto& [kernel, name] : kernels) {
        // The lambda keeps its own copy of kernel, since it is called after this function and its
        // local table are gone.
        auto* bench = benchmark::RegisterBenchmark(
            (std::string("InCache/") + name).c_str(),
            [kernel = kernel](benchmark::State& s) { BM_InCache(s, kernel); });
        // The argument arrives in the benchmark as state.range(0).
        for (int64_t d : dims) bench->Arg(d);
    }
    // Grouped by dimension so that each 1 GiB row array is built once.
    for (int64_t d : dims) {
        for (const auto& [kernel, name] : kernels) {
            benchmark::RegisterBenchmark(
                (std::string("OutOfCache/") + name).c_str(),
                [kernel = kernel](benchmark::State& s) { BM_OutOfCache(s, kernel); })
                ->Arg(d);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    // Removes the flags the library knows from argv, so whatever is left counts as unrecognised
    // and ends the program with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Has to precede the run, because the context is printed with the report's header.
    benchmark::AddCustomContext(
        "simd_capability", quarvo_index::simd_capability_name(quarvo_index::simd_capability()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
