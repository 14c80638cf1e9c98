// FAISS as a peer: IndexHNSWFlat with the inner-product metric over unit-length
// rows (cosine). FAISS parallelises with OpenMP; the thread count sets it.
// Queries are timed both ways FAISS is used: one batch call over all queries
// (the QPS FAISS users see) and one call per query (for the latency figures).
//
// Usage: faiss_peer build BASE.npy INDEX M EF_CONSTRUCTION THREADS
//        faiss_peer search INDEX QUERIES.npy TRUTH.npy EF_LIST THREADS K
#include <faiss/IndexHNSW.h>
#include <faiss/index_io.h>
#include <omp.h>

#include <memory>

#include "peer_harness.h"

using namespace peer_bench;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "build" && argc == 7) {
        Matrix base = read_matrix(argv[2]);
        const unsigned threads = unsigned(std::strtoul(argv[6], nullptr, 10));
        if (threads) omp_set_num_threads(int(threads));
        const auto start = Clock::now();
        normalize_rows(base);
        faiss::IndexHNSWFlat index(int(base.cols), int(std::strtoul(argv[4], nullptr, 10)),
                                   faiss::METRIC_INNER_PRODUCT);
        index.hnsw.efConstruction = int(std::strtoul(argv[5], nullptr, 10));
        index.add(faiss::Index::idx_t(base.rows), base.data.data());
        const double build = seconds_since(start);
        const auto save_start = Clock::now();
        faiss::write_index(&index, argv[3]);
        std::printf("system=faiss build_seconds=%.3f save_seconds=%.3f\n", build,
                    seconds_since(save_start));
        return 0;
    }
    if (mode == "search" && argc == 8) {
        Matrix queries = read_matrix(argv[3]);
        normalize_rows(queries);
        const Truth truth = read_truth(argv[4]);
        const auto load_start = Clock::now();
        std::unique_ptr<faiss::Index> loaded(faiss::read_index(argv[2]));
        std::printf("system=faiss load_seconds=%.3f\n", seconds_since(load_start));
        auto* index = dynamic_cast<faiss::IndexHNSWFlat*>(loaded.get());
        if (!index) fail("not an IndexHNSWFlat");
        unsigned threads = unsigned(std::strtoul(argv[6], nullptr, 10));
        if (!threads) threads = std::thread::hardware_concurrency();
        const size_t k = std::strtoull(argv[7], nullptr, 10);
        std::vector<float> distances(queries.rows * k);
        std::vector<faiss::Index::idx_t> labels(queries.rows * k);
        for (size_t ef : parse_list(argv[5])) {
            index->hnsw.efSearch = int(ef);
            // Batch: OpenMP over the queries.
            omp_set_num_threads(int(threads));
            index->search(faiss::Index::idx_t(std::min<size_t>(queries.rows, 200)),
                          queries.data.data(), faiss::Index::idx_t(k), distances.data(),
                          labels.data());
            const auto start = Clock::now();
            index->search(faiss::Index::idx_t(queries.rows), queries.data.data(),
                          faiss::Index::idx_t(k), distances.data(), labels.data());
            const double seconds = seconds_since(start);
            std::vector<int64_t> ids(labels.begin(), labels.end());
            std::printf("system=faiss-batch ef=%zu threads=%u recall=%.4f qps=%.1f\n", ef, threads,
                        recall_at_k(truth, ids, k), double(queries.rows) / seconds);
            // One call per query, on the same harness as the other systems.
            measure("faiss", ef, k, threads, queries, truth, [&](size_t q, int64_t* out) {
                omp_set_num_threads(1);
                std::vector<float> d(k);
                std::vector<faiss::Index::idx_t> l(k);
                index->search(1, queries.row(q), faiss::Index::idx_t(k), d.data(), l.data());
                for (size_t j = 0; j < k; ++j) out[j] = l[j];
            });
        }
        return 0;
    }
    fail(
        "usage: faiss_peer build BASE INDEX M EFC THREADS | search INDEX QUERIES TRUTH EFS "
        "THREADS K");
}
