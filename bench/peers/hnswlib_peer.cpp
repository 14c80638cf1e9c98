// hnswlib as a peer: cosine as inner product over unit-length rows (the
// default), or Euclidean distance or inner product over the rows as they are.
//
// Usage: hnswlib_peer build BASE.npy INDEX M EF_CONSTRUCTION THREADS [METRIC]
//        hnswlib_peer search INDEX QUERIES.npy TRUTH.npy EF_LIST THREADS K [METRIC]
// METRIC: cosine (default), euclidean or dot_product.
#include <hnswlib/hnswlib.h>

#include <memory>

#include "peer_harness.h"

using namespace peer_bench;

namespace {

// The space of `metric`; cosine rows (and queries) are normalised by the caller.
std::unique_ptr<hnswlib::SpaceInterface<float>> make_space(const std::string& metric, size_t dim) {
    if (metric == "cosine") return std::make_unique<hnswlib::InnerProductSpace>(dim);
    if (metric == "euclidean") return std::make_unique<hnswlib::L2Space>(dim);
    if (metric == "dot_product") return std::make_unique<hnswlib::InnerProductSpace>(dim);
    fail("unknown metric " + metric + " (want cosine, euclidean or dot_product)");
    return nullptr;
}

}  // namespace

// Picks the mode by name and argument count, where argc includes the program name and the mode
// itself. The optional last argument is the metric, and a combination that matches neither mode
// falls through to the usage error.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "build" && (argc == 7 || argc == 8)) {
        const std::string metric = argc == 8 ? argv[7] : "cosine";
        Matrix base = read_matrix(argv[2]);
        // The clock starts after the file is read, so build_seconds covers normalising, allocating
        // the index and adding the rows, but not input time.
        const auto start = Clock::now();
        if (metric == "cosine") normalize_rows(base);
        // The index keeps a pointer into the space for its distance function, so the space is
        // declared first and destroyed last.
        const auto space = make_space(metric, base.cols);
        // base.rows is the fixed capacity: one slot for each row added below.
        hnswlib::HierarchicalNSW<float> index(space.get(), base.rows,
                                              std::strtoull(argv[4], nullptr, 10),
                                              std::strtoull(argv[5], nullptr, 10));
        const unsigned threads = unsigned(std::strtoul(argv[6], nullptr, 10));
        // The row number becomes the label, which is what search later compares with the truth
        // table. THREADS 0 means one thread per hardware thread.
        parallel_for(base.rows, threads ? threads : std::thread::hardware_concurrency(),
                     [&](size_t i) { index.addPoint(base.row(i), i); });
        const double build = seconds_since(start);
        const auto save_start = Clock::now();
        index.saveIndex(argv[3]);
        std::printf("system=hnswlib build_seconds=%.3f save_seconds=%.3f\n", build,
                    seconds_since(save_start));
        return 0;
    }
    if (mode == "search" && (argc == 8 || argc == 9)) {
        const std::string metric = argc == 9 ? argv[8] : "cosine";
        Matrix queries = read_matrix(argv[3]);
        if (metric == "cosine") normalize_rows(queries);
        const Truth truth = read_truth(argv[4]);
        // The metric has to be the one given at build time, because hnswlib's index file does not
        // record it.
        const auto space = make_space(metric, queries.cols);
        const auto load_start = Clock::now();
        hnswlib::HierarchicalNSW<float> index(space.get(), argv[2]);
        std::printf("system=hnswlib load_seconds=%.3f\n", seconds_since(load_start));
        const unsigned threads = unsigned(std::strtoul(argv[6], nullptr, 10));
        const size_t k = std::strtoull(argv[7], nullptr, 10);
        for (size_t ef : parse_list(argv[5])) {
            // ef is a setting of the whole index, so it is changed between runs of measure and not
            // while queries are in flight. hnswlib searches with the larger of ef and k.
            index.setEf(ef);
            measure("hnswlib", ef, k, threads ? threads : std::thread::hardware_concurrency(),
                    queries, truth, [&](size_t q, int64_t* out) {
                        auto found = index.searchKnn(queries.row(q), k);
                        // A max-heap: the farthest comes out first.
                        for (size_t j = found.size(); j-- > 0;) {
                            // Filling from the back gives nearest-first order: with 3 results,
                            // slots 2, 1 and 0 are written. If fewer than k are found, the slots
                            // after them keep the -1 that measure put there.
                            out[j] = int64_t(found.top().second);
                            found.pop();
                        }
                    });
        }
        return 0;
    }
    fail(
        "usage: hnswlib_peer build BASE INDEX M EFC THREADS [METRIC] | search INDEX QUERIES TRUTH "
        "EFS THREADS K [METRIC] (METRIC cosine or euclidean, default cosine)");
}
