// Writes one benchmark data set: base.npy (indexed rows), queries.npy (held-out
// rows from the same distribution) and truth.npy (the 10 nearest base rows of
// each query under cosine distance, int64), all from a fixed seed.
//
// Usage: generate_data clustered|embedding|uniform N D QUERIES OUTDIR
#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "../data_generator.h"
#include "npy_io.h"

using namespace peer_bench;

int main(int argc, char** argv) {
    if (argc != 6) fail("usage: generate_data clustered|embedding|uniform N D QUERIES OUTDIR");
    const std::string kind = argv[1];
    const size_t n = std::strtoull(argv[2], nullptr, 10);
    const size_t d = std::strtoull(argv[3], nullptr, 10);
    const size_t q = std::strtoull(argv[4], nullptr, 10);
    const std::string dir = argv[5];
    quarvo_bench::DataSet set = kind == "clustered"   ? quarvo_bench::clustered_data(n, d, q)
                                : kind == "embedding" ? quarvo_bench::embedding_data(n, d, q)
                                : kind == "uniform"
                                    ? quarvo_bench::uniform_data(n, d, q)
                                    : (fail("unknown data set " + kind), quarvo_bench::DataSet{});
    write_npy(dir + "/base.npy", "<f4", n, d, set.rows.data(), 4);
    write_npy(dir + "/queries.npy", "<f4", q, d, set.rows.data() + n * d, 4);

    Matrix unit{n + q, d, std::move(set.rows)};
    normalize_rows(unit);
    constexpr size_t k = 10;
    std::vector<int64_t> truth(q * k);
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&, w] {
            std::vector<std::pair<float, int64_t>> best;
            for (size_t qi = w; qi < q; qi += workers) {
                const float* query = unit.row(n + qi);
                best.clear();
                for (size_t i = 0; i < n; ++i) {
                    const float* r = unit.row(i);
                    float dot = 0;
                    for (size_t j = 0; j < d; ++j) dot += query[j] * r[j];
                    std::pair<float, int64_t> s{1.0f - dot, int64_t(i)};
                    if (best.size() < k) {
                        best.push_back(s);
                        std::push_heap(best.begin(), best.end());
                    } else if (s < best.front()) {
                        std::pop_heap(best.begin(), best.end());
                        best.back() = s;
                        std::push_heap(best.begin(), best.end());
                    }
                }
                std::sort_heap(best.begin(), best.end());
                for (size_t j = 0; j < best.size(); ++j) truth[qi * k + j] = best[j].second;
            }
        });
    }
    for (auto& t : pool) t.join();
    write_npy(dir + "/truth.npy", "<i8", q, k, truth.data(), 8);
    std::printf("%s: %zu x %zu, %zu queries -> %s\n", kind.c_str(), n, d, q, dir.c_str());
    return 0;
}
