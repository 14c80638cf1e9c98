// Locality ordering cost: the time `compute_ordering` takes for the k-means
// and random-projection strategies on a vector file, as build-index would run
// them (k = floor(sqrt(N)), the process-wide pool), and one k-means
// assignment pass on its own.
//
// Usage: bench_ordering FILE.npy|FILE.f32 [--dimension D] [--threads T] [--repeat R]
//
// Prints, per strategy, the median wall and CPU seconds of R runs (CPU seconds
// count every thread, so they stay meaningful on a busy machine).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "io/open_vectors.h"
#include "pipeline/centroid_assignment.h"
#include "pipeline/ordering.h"
#include "runtime/parallel_for.h"

namespace {

using quarvo_tools::ordering::OrderingStrategy;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timing {
    double wall, cpu;
};

Timing median_of(size_t repeat, const std::function<void()>& run) {
    std::vector<double> walls, cpus;
    for (size_t r = 0; r < repeat; ++r) {
        const double cpu0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        run();
        walls.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        cpus.push_back(cpu_seconds() - cpu0);
    }
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    return {walls[repeat / 2], cpus[repeat / 2]};
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: bench_ordering FILE [--dimension D] [--threads T] [--repeat R]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    std::optional<uint64_t> dimension;
    size_t threads = 0, repeat = 3;
    for (int i = 2; i < argc; ++i) {
        if (i + 1 >= argc) usage();
        const std::string flag = argv[i];
        const auto value = std::strtoull(argv[++i], nullptr, 10);
        if (flag == "--dimension") {
            dimension = value;
        } else if (flag == "--threads") {
            threads = value;
        } else if (flag == "--repeat") {
            repeat = std::max<size_t>(1, value);
        } else {
            usage();
        }
    }
    const quarvo::WorkerPoolLimit pool(threads);
    auto source = quarvo_tools::io::open_vectors(argv[1], std::nullopt, dimension);
    if (!source) {
        std::fprintf(stderr, "%s\n", source.error().message().c_str());
        return 1;
    }
    const auto rows = source->vectors();
    const size_t d = static_cast<size_t>(source->dimension());
    const size_t n = rows.size() / d;
    const uint64_t k = quarvo_tools::ordering::coarse_kmeans_k(n);
    std::printf("%s: %zu x %zu, k = %llu, median of %zu\n", argv[1], n, d,
                static_cast<unsigned long long>(k), repeat);

    const auto report = [](const char* what, Timing t) {
        std::printf("  %-26s %8.3f s wall %8.3f s cpu\n", what, t.wall, t.cpu);
    };
    for (const auto& strategy :
         {OrderingStrategy::coarse_kmeans(k), OrderingStrategy::random_projection()}) {
        report(strategy.debug_string().c_str(), median_of(repeat, [&] {
                   if (!quarvo_tools::ordering::compute_ordering(rows, d, strategy)) std::abort();
               }));
    }

    // One assignment pass with the first k rows as centroids.
    const auto centroids = rows.first(static_cast<size_t>(k) * d);
    std::vector<uint32_t> assignment(n);
    report("one assignment pass", median_of(repeat, [&] {
               quarvo_tools::ordering::assign_nearest_centroids(rows, d, centroids, assignment);
           }));
    return 0;
}
