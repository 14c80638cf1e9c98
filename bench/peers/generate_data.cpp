// Writes one benchmark data set: base.npy (indexed rows), queries.npy (held-out
// rows from the same distribution) and truth.npy (the 10 nearest base rows of
// each query under METRIC, cosine unless given, int64), all from a fixed seed.
//
// Usage: generate_data clustered|embedding|uniform N D QUERIES OUTDIR
//        [cosine|euclidean|dot_product]
#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "../data_generator.h"
#include "npy_io.h"

using namespace peer_bench;

namespace {

// Sixteen running sums that the compiler keeps in vector registers.
float dot(const float* a, const float* b, size_t d) {
    constexpr size_t kLanes = 16;
    float sums[kLanes] = {};
    size_t j = 0;
    for (; j + kLanes <= d; j += kLanes)
        for (size_t l = 0; l < kLanes; ++l) sums[l] += a[j + l] * b[j + l];
    float total = 0;
    for (; j < d; ++j) total += a[j] * b[j];
    for (float sum : sums) total += sum;
    return total;
}

// Keeps the k smallest pairs seen so far as a max-heap.
void keep_nearest(std::vector<std::pair<float, int64_t>>& heap, std::pair<float, int64_t> seen,
                  size_t k) {
    if (heap.size() < k) {
        heap.push_back(seen);
        std::push_heap(heap.begin(), heap.end());
    } else if (seen < heap.front()) {
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = seen;
        std::push_heap(heap.begin(), heap.end());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        fail(
            "usage: generate_data clustered|embedding|uniform N D QUERIES OUTDIR "
            "[cosine|euclidean|dot_product]");
    }
    const std::string kind = argv[1];
    const size_t n = std::strtoull(argv[2], nullptr, 10);
    const size_t d = std::strtoull(argv[3], nullptr, 10);
    const size_t q = std::strtoull(argv[4], nullptr, 10);
    const std::string dir = argv[5];
    const std::string metric = argc == 7 ? argv[6] : "cosine";
    if (metric != "cosine" && metric != "euclidean" && metric != "dot_product") {
        fail("unknown metric " + metric + " (want cosine, euclidean or dot_product)");
    }
    quarvo_bench::DataSet set = kind == "clustered"   ? quarvo_bench::clustered_data(n, d, q)
                                : kind == "embedding" ? quarvo_bench::embedding_data(n, d, q)
                                : kind == "uniform"
                                    ? quarvo_bench::uniform_data(n, d, q)
                                    : (fail("unknown data set " + kind), quarvo_bench::DataSet{});
    write_npy(dir + "/base.npy", "<f4", n, d, set.rows.data(), 4);
    write_npy(dir + "/queries.npy", "<f4", q, d, set.rows.data() + n * d, 4);

    Matrix unit{n + q, d, std::move(set.rows)};
    if (metric == "cosine") normalize_rows(unit);
    // Euclidean order is that of |b|^2 - 2 q.b; cosine and dot product that of -q.b.
    const bool euclidean = metric == "euclidean";
    std::vector<float> squares(n, 0.0f);
    if (euclidean) {
        for (size_t i = 0; i < n; ++i) squares[i] = dot(unit.row(i), unit.row(i), d);
    }
    constexpr size_t k = 10;
    std::vector<int64_t> truth(q * k);
    // Rows are taken in blocks that stay in cache while every query of a
    // worker meets them: one pass over the rows in all, not one per query.
    constexpr size_t kBlockRows = 4096;
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&, w] {
            std::vector<size_t> mine;
            for (size_t qi = w; qi < q; qi += workers) mine.push_back(qi);
            std::vector<std::vector<std::pair<float, int64_t>>> best(mine.size());
            for (size_t first = 0; first < n; first += kBlockRows) {
                const size_t last = std::min(n, first + kBlockRows);
                for (size_t m = 0; m < mine.size(); ++m) {
                    const float* query = unit.row(n + mine[m]);
                    for (size_t i = first; i < last; ++i) {
                        const float p = dot(query, unit.row(i), d);
                        const float key = euclidean ? squares[i] - 2.0f * p : -p;
                        std::pair<float, int64_t> s{key, int64_t(i)};
                        keep_nearest(best[m], s, k);
                    }
                }
            }
            for (size_t m = 0; m < mine.size(); ++m) {
                std::sort_heap(best[m].begin(), best[m].end());
                for (size_t j = 0; j < best[m].size(); ++j)
                    truth[mine[m] * k + j] = best[m][j].second;
            }
        });
    }
    for (auto& t : pool) t.join();
    write_npy(dir + "/truth.npy", "<i8", q, k, truth.data(), 8);
    std::printf("%s: %zu x %zu, %zu queries, %s truth -> %s\n", kind.c_str(), n, d, q,
                metric.c_str(), dir.c_str());
    return 0;
}
