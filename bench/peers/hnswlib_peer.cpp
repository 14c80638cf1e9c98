// hnswlib as a peer: cosine as inner product over unit-length rows.
//
// Usage: hnswlib_peer build BASE.npy INDEX M EF_CONSTRUCTION THREADS
//        hnswlib_peer search INDEX QUERIES.npy TRUTH.npy EF_LIST THREADS K
#include <hnswlib/hnswlib.h>

#include <memory>

#include "peer_harness.h"

using namespace peer_bench;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "build" && argc == 7) {
        Matrix base = read_matrix(argv[2]);
        const auto start = Clock::now();
        normalize_rows(base);
        hnswlib::InnerProductSpace space(base.cols);
        hnswlib::HierarchicalNSW<float> index(&space, base.rows,
                                              std::strtoull(argv[4], nullptr, 10),
                                              std::strtoull(argv[5], nullptr, 10));
        const unsigned threads = unsigned(std::strtoul(argv[6], nullptr, 10));
        parallel_for(base.rows, threads ? threads : std::thread::hardware_concurrency(),
                     [&](size_t i) { index.addPoint(base.row(i), i); });
        const double build = seconds_since(start);
        const auto save_start = Clock::now();
        index.saveIndex(argv[3]);
        std::printf("system=hnswlib build_seconds=%.3f save_seconds=%.3f\n", build,
                    seconds_since(save_start));
        return 0;
    }
    if (mode == "search" && argc == 8) {
        Matrix queries = read_matrix(argv[3]);
        normalize_rows(queries);
        const Truth truth = read_truth(argv[4]);
        hnswlib::InnerProductSpace space(queries.cols);
        const auto load_start = Clock::now();
        hnswlib::HierarchicalNSW<float> index(&space, argv[2]);
        std::printf("system=hnswlib load_seconds=%.3f\n", seconds_since(load_start));
        const unsigned threads = unsigned(std::strtoul(argv[6], nullptr, 10));
        const size_t k = std::strtoull(argv[7], nullptr, 10);
        for (size_t ef : parse_list(argv[5])) {
            index.setEf(ef);
            measure("hnswlib", ef, k, threads ? threads : std::thread::hardware_concurrency(),
                    queries, truth, [&](size_t q, int64_t* out) {
                        auto found = index.searchKnn(queries.row(q), k);
                        // A max-heap: the farthest comes out first.
                        for (size_t j = found.size(); j-- > 0;) {
                            out[j] = int64_t(found.top().second);
                            found.pop();
                        }
                    });
        }
        return 0;
    }
    fail(
        "usage: hnswlib_peer build BASE INDEX M EFC THREADS | search INDEX QUERIES TRUTH EFS "
        "THREADS K");
}
