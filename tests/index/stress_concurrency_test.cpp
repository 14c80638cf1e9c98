// A bounded stress run: several threads insert and search on one index at the
// same time for a couple of seconds, each thread mixing both, one of them also
// reading lists, levels and statistics; afterwards every structural invariant
// must hold and every inserted vector must be findable.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "graph/hnsw_index.h"
#include "graph_invariants.h"
#include "test_data.h"

using namespace quarvo_index;

namespace {

constexpr size_t kDim = 12;
constexpr size_t kThreads = 4;
constexpr size_t kPerThread =
    2500;  // an upper bound; under the sanitizers the deadline comes first
constexpr auto kRunTime = std::chrono::milliseconds(2500);

std::vector<float> row(const std::vector<float>& data, size_t i) {
    return {data.begin() + static_cast<std::ptrdiff_t>(i * kDim),
            data.begin() + static_cast<std::ptrdiff_t>((i + 1) * kDim)};
}

// Checks one answer on the spot: at most k hits, closest first, distinct ids
// that are all nodes.
bool answer_is_sound(const HnswIndex& index, const Expected<std::vector<SearchCandidate>>& found,
                     size_t k) {
    if (!found.ok()) return found.error() == "Entry point not found";  // a new entry in flight
    if (found->size() > k) return false;
    std::set<VectorId> distinct;
    for (size_t i = 0; i < found->size(); ++i) {
        const SearchCandidate& hit = (*found)[i];
        if (i > 0 && hit.distance < (*found)[i - 1].distance) return false;
        if (!index.contains(hit.id) || !distinct.insert(hit.id).second) return false;
    }
    return true;
}

}  // namespace

TEST(StressConcurrency, InsertAndSearchFromSeveralThreadsKeepsEveryInvariant) {
    const auto data = quarvo_test::clustered_vectors(kThreads * kPerThread, kDim, 10, 77);
    HnswIndex index(kDim, HnswConfig::for_build(6, 40));
    const auto deadline = std::chrono::steady_clock::now() + kRunTime;
    std::atomic<size_t> unsound{0}, insert_errors{0}, searches{0};
    std::vector<size_t> inserted(kThreads, 0);

    std::vector<std::thread> workers;
    for (size_t t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 rng(static_cast<uint32_t>(t + 1));
            for (size_t i = 0; i < kPerThread && std::chrono::steady_clock::now() < deadline; ++i) {
                const size_t r = t * kPerThread + i;
                if (!index.insert(VectorId{r}, row(data, r))) ++insert_errors;
                inserted[t] = i + 1;
                // Search for a row some thread may be inserting right now.
                const size_t probe = rng() % (kThreads * kPerThread);
                const size_t k = 1 + rng() % 12;
                if (!answer_is_sound(index, index.search(row(data, probe), k), k)) ++unsound;
                ++searches;
                if (t == 0) {
                    // Readers of single nodes beside the writers.
                    const VectorId other{rng() % (kThreads * kPerThread)};
                    if (auto level = index.node_level(other)) {
                        for (uint64_t l = 0; l <= *level; ++l) (void)index.neighbors(other, l);
                    }
                    (void)index.entry_point();
                    (void)index.stats();
                }
            }
        });
    }
    for (auto& w : workers) w.join();

    EXPECT_EQ(insert_errors.load(), 0u);
    EXPECT_EQ(unsound.load(), 0u);
    EXPECT_GT(searches.load(), 0u);
    std::vector<VectorId> ids;
    for (size_t t = 0; t < kThreads; ++t) {
        for (size_t i = 0; i < inserted[t]; ++i) ids.push_back(VectorId{t * kPerThread + i});
    }
    ASSERT_EQ(index.node_count(), ids.size());
    for (VectorId id : ids) ASSERT_TRUE(index.contains(id));
    // Level + 1 lists per node, listed ids are nodes, no self loop, the entry
    // point is a node of the top layer.
    quarvo_test::expect_graph_invariants(index);

    // Everything inserted under contention is reachable once the refinement
    // that ends a build has run: a node's own vector finds it (allowing a few
    // exact duplicates among the clustered rows). Without it, a loaded machine
    // drops enough reverse edges to hide a tenth of the nodes at this small M.
    index.refine_graph();
    quarvo_test::expect_graph_invariants(index);
    size_t found_self = 0;
    for (VectorId id : ids) {
        auto hits = index.search(row(data, static_cast<size_t>(id)), 1);
        found_self += hits.ok() && !hits->empty() && (*hits)[0].id == id;
    }
    EXPECT_GE(found_self, ids.size() * 99 / 100);
}
