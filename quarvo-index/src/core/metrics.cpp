/*
 * Keeps running totals and distributions that several threads can update without a lock.
 * Fractional totals live as the bit patterns of doubles in 64-bit atomics, and counters and
 * histogram sums share one compare-and-swap loop to add to them. The accessors at the end each
 * return a function-local static, so callers throughout the process share the same object.
 */
#include "core/metrics.h"

#include <bit>

namespace quarvo_index {
namespace {

void atomic_add_double(std::atomic<uint64_t>& bits, double amount) {
    uint64_t old = bits.load(std::memory_order_relaxed);
    // A failed exchange reloads old, so the sum is worked out again from the latest value and no
    // concurrent addition is lost.
    while (!bits.compare_exchange_weak(old,
                                       std::bit_cast<uint64_t>(std::bit_cast<double>(old) + amount),
                                       std::memory_order_relaxed)) {
    }
}

}  // namespace

void Counter::inc(double amount) {
    atomic_add_double(bits_, amount);
}

double Counter::value() const {
    return std::bit_cast<double>(bits_.load(std::memory_order_relaxed));
}

// Bounds must ascend, because observe stops at the first one not exceeded. The bucket count comes
// from bounds_, as the parameter has already been moved from; this relies on bounds_ being
// declared before buckets_.
Histogram::Histogram(std::string name, std::string help, std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      bounds_(std::move(bounds)),
      buckets_(bounds_.size() + 1) {}

void Histogram::observe(double value) {
    size_t bucket = 0;
    while (bucket < bounds_.size() && value > bounds_[bucket]) ++bucket;
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    // The three updates are separate, so a concurrent reader may see the new count before the new
    // sum.
    count_.fetch_add(1, std::memory_order_relaxed);
    atomic_add_double(sum_bits_, value);
}

double Histogram::sum() const {
    return std::bit_cast<double>(sum_bits_.load(std::memory_order_relaxed));
}

std::vector<uint64_t> Histogram::bucket_counts() const {
    std::vector<uint64_t> out;
    out.reserve(buckets_.size());
    for (const auto& b : buckets_) out.push_back(b.load(std::memory_order_relaxed));
    return out;
}

Counter& hnsw_insert_total() {
    static Counter c("hnsw_insert_total", "Total number of vector insertions");
    return c;
}
Counter& hnsw_errors_total() {
    static Counter c("hnsw_errors_total", "Total number of errors encountered");
    return c;
}
Counter& hnsw_search_total() {
    static Counter c("hnsw_search_total", "Total number of searches performed");
    return c;
}
Histogram& hnsw_insert_duration_seconds() {
    static Histogram h("hnsw_insert_duration_seconds", "Insert latency in seconds",
                       {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5});
    return h;
}
Histogram& hnsw_search_duration_seconds() {
    static Histogram h("hnsw_search_duration_seconds", "Search latency in seconds",
                       {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1});
    return h;
}
Histogram& hnsw_search_results_returned() {
    static Histogram h("hnsw_search_results_returned", "Number of results returned per search",
                       {1, 5, 10, 50, 100, 500, 1000});
    return h;
}

}  // namespace quarvo_index
