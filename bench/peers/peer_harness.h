#pragma once
// What the two peer programs share: timing, the per-query search loop on a
// number of threads, recall@k against a truth table and the printed lines the
// comparison script reads ("key=value" pairs).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "npy_io.h"

namespace peer_bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::vector<size_t> parse_list(const std::string& text) {
    std::vector<size_t> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        out.push_back(std::strtoull(text.c_str() + start, nullptr, 10));
        start = comma + 1;
    }
    return out;
}

// Runs `body(i)` for i in [0, count) on `threads` threads pulling from a
// shared counter (the main thread is one of them).
inline void parallel_for(size_t count, unsigned threads, const std::function<void(size_t)>& body) {
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next++; i < count; i = next++) body(i);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
}

struct Truth {
    size_t rows = 0;
    size_t cols = 0;
    std::vector<int64_t> ids;
};

inline Truth read_truth(const std::string& path) {
    Truth t;
    t.ids = read_npy<int64_t>(path, "<i8", t.rows, t.cols);
    return t;
}

// labels: queries × k, -1 for missing.
inline double recall_at_k(const Truth& truth, const std::vector<int64_t>& labels, size_t k) {
    size_t hits = 0, expected = 0;
    const size_t queries = labels.size() / k;
    for (size_t q = 0; q < queries; ++q) {
        const int64_t* ref = truth.ids.data() + q * truth.cols;
        const size_t considered = std::min(k, truth.cols);
        for (size_t j = 0; j < considered; ++j) expected += ref[j] >= 0;
        for (size_t j = 0; j < k; ++j) {
            const int64_t id = labels[q * k + j];
            if (id >= 0 && std::find(ref, ref + considered, id) != ref + considered) ++hits;
        }
    }
    return expected ? double(hits) / double(expected) : 0.0;
}

inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    size_t rank = size_t(std::ceil(fraction * double(values.size())));
    rank = std::clamp<size_t>(rank, 1, values.size());
    return values[rank - 1];
}

// Per-query search loop: `search(q, labels_out)` fills k labels for query q.
// Prints one result line for this ef.
inline void measure(const char* system, size_t ef, size_t k, unsigned threads,
                    const Matrix& queries, const Truth& truth,
                    const std::function<void(size_t, int64_t*)>& search) {
    std::vector<int64_t> labels(queries.rows * k, -1);
    std::vector<double> latency_ms(queries.rows);
    // Warm-up on a few queries, as the bench command does.
    parallel_for(std::min<size_t>(queries.rows, 200), threads,
                 [&](size_t q) { search(q, labels.data() + q * k); });
    const auto start = Clock::now();
    parallel_for(queries.rows, threads, [&](size_t q) {
        const auto t0 = Clock::now();
        search(q, labels.data() + q * k);
        latency_ms[q] = seconds_since(t0) * 1000.0;
    });
    const double seconds = seconds_since(start);
    std::printf("system=%s ef=%zu threads=%u recall=%.4f qps=%.1f p50_ms=%.3f p99_ms=%.3f\n",
                system, ef, threads, recall_at_k(truth, labels, k), double(queries.rows) / seconds,
                percentile(latency_ms, 0.50), percentile(latency_ms, 0.99));
    std::fflush(stdout);
}

}  // namespace peer_bench
