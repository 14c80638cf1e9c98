#pragma once
// Process-wide operational metrics: counters and fixed-bucket histograms,
// created on first use and updated with single atomic operations.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quarvo_index {

class Counter {
  public:
    Counter(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
    void inc(double amount = 1.0);
    double value() const;
    const std::string& name() const { return name_; }
    const std::string& help() const { return help_; }

  private:
    std::string name_;
    std::string help_;
    std::atomic<uint64_t> bits_{0};  // a double's bit pattern
};

class Histogram {
  public:
    Histogram(std::string name, std::string help, std::vector<double> bounds);
    void observe(double value);
    uint64_t count() const { return count_.load(std::memory_order_relaxed); }
    double sum() const;
    // Per-bucket counts (not cumulative); the last one is the implicit +Inf bucket.
    std::vector<uint64_t> bucket_counts() const;
    const std::vector<double>& bounds() const { return bounds_; }
    const std::string& name() const { return name_; }
    const std::string& help() const { return help_; }

  private:
    std::string name_;
    std::string help_;
    std::vector<double> bounds_;
    std::vector<std::atomic<uint64_t>> buckets_;
    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> sum_bits_{0};
};

// Observes the elapsed seconds into a histogram when it goes out of scope.
class HistogramTimer {
  public:
    explicit HistogramTimer(Histogram& histogram)
        : histogram_(histogram), start_(std::chrono::steady_clock::now()) {}
    ~HistogramTimer() {
        histogram_.observe(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    }
    HistogramTimer(const HistogramTimer&) = delete;
    HistogramTimer& operator=(const HistogramTimer&) = delete;

  private:
    Histogram& histogram_;
    std::chrono::steady_clock::time_point start_;
};

// The six metrics of the index library.
Counter& hnsw_insert_total();
Counter& hnsw_errors_total();
Counter& hnsw_search_total();
Histogram& hnsw_insert_duration_seconds();
Histogram& hnsw_search_duration_seconds();
Histogram& hnsw_search_results_returned();

}  // namespace quarvo_index
