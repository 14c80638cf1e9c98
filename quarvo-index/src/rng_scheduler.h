#pragma once
// The graph-optimisation scheduler: a task queue whose consuming end is dropped
// at creation, so every submission is refused; and the (empty) cluster index.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "types.h"

namespace quarvo_index {

struct RngOptimizationTask {
    struct PruneLevel {  // variant 0
        VectorId id;
        float alpha;
        float beta;
        uint64_t level;
        uint64_t budget;
    };
    struct Rebalance {  // variant 1
        VectorId id;
        uint64_t degree;
        uint64_t layer;
        uint64_t budget;
    };
    struct Refresh {  // variant 2
        VectorId id;
        uint64_t rounds;
        uint64_t min_degree;
        uint64_t max_degree;
        uint64_t start;
        uint64_t budget;
    };
    struct DimensionPass {  // variant 3
        VectorId id;
        uint64_t dimension;
        uint64_t start;
        uint64_t budget;
    };
    std::variant<PruneLevel, Rebalance, Refresh, DimensionPass> value;
};

// An unbounded multi-producer channel; sending fails once the receiver is gone.
template <typename T>
class Channel {
  public:
    struct State {
        std::mutex mutex;
        std::deque<T> queue;
        // Written under the mutex, read before taking it: a closed channel
        // refuses without making senders queue up for the lock.
        std::atomic<bool> receiver_alive{true};
    };
    Channel() : state_(std::make_shared<State>()) {}
    void drop_receiver() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->receiver_alive.store(false, std::memory_order_release);
        state_->queue.clear();
    }
    // Empty optional on success, else the channel's error text.
    std::optional<std::string> send(T value) {
        if (!state_->receiver_alive.load(std::memory_order_acquire)) return closed_error();
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->receiver_alive.load(std::memory_order_relaxed)) return closed_error();
        state_->queue.push_back(std::move(value));
        return std::nullopt;
    }

  private:
    static std::string closed_error() { return "sending on a closed channel"; }
    std::shared_ptr<State> state_;
};

class IVFIndex {
  public:
    IVFIndex(uint64_t ef_construction, uint64_t cluster_count);
    // Cluster numbers nearest first, at most nprobe.
    std::vector<uint64_t> search_clusters(const float* query, size_t len, uint64_t nprobe) const;

    std::vector<std::vector<float>> centroids;
    std::vector<std::vector<VectorId>> inverted_lists;
    std::unordered_map<VectorId, uint64_t> assignments;
    uint64_t ef_construction;
    uint64_t cluster_count;
};

// clamp(floor(ef_construction / 100), 10, 100) clusters above 512, else none.
std::optional<uint64_t> ivf_cluster_count(uint64_t ef_construction);

struct AsyncRngWorker {};

class RngOptimizationScheduler {
  public:
    explicit RngOptimizationScheduler(uint64_t ef_construction);
    // Empty optional on success, else the error text.
    std::optional<std::string> schedule_task(RngOptimizationTask task);

    uint64_t scheduled() const { return scheduled_->load(); }
    const std::shared_ptr<IVFIndex>& clusters() const { return clusters_; }

  private:
    Channel<RngOptimizationTask> sender_;
    std::vector<AsyncRngWorker> workers_;
    std::shared_ptr<std::atomic<uint64_t>> scheduled_;
    std::shared_ptr<std::atomic<bool>> enabled_;
    std::shared_ptr<IVFIndex> clusters_;
};

}  // namespace quarvo_index
