// Many threads on one index: insertions, bulk builds, searches, statistics and
// reverse edges at once, then the structural checks on the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "graph_builder.h"
#include "graph_invariants.h"
#include "test_data.h"

using namespace quarvo_index;

namespace {

constexpr size_t kDim = 8;

std::vector<float> row(const std::vector<float>& data, size_t i) {
    return {data.begin() + static_cast<long>(i * kDim),
            data.begin() + static_cast<long>((i + 1) * kDim)};
}

// Searches random queries until told to stop (or a bound is reached), checking
// each answer on the spot. Returns how many searches ran.
size_t search_until(const HnswIndex& index, const std::atomic<bool>& stop, uint32_t seed,
                    std::atomic<size_t>& bad) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> value(0.0f, 1.0f);
    size_t done = 0;
    while (!stop.load() && done < 5000) {
        std::vector<float> q(kDim);
        for (float& x : q) x = value(rng);
        auto found = index.search(q, 10);
        ++done;
        if (!found.ok()) {
            // Legitimate only while an insertion has named a new entry point
            // but not yet put its node in the map.
            if (found.error() != "Entry point not found") ++bad;
            continue;
        }
        if (found->size() > 10) ++bad;
        if (!std::is_sorted(found->begin(), found->end(),
                            [](const auto& a, const auto& b) { return a.distance < b.distance; })) {
            ++bad;
        }
        std::set<VectorId> distinct;
        for (const auto& c : *found) {
            if (!index.contains(c.id) || !distinct.insert(c.id).second) ++bad;
        }
        (void)index.stats();
    }
    return done;
}

size_t self_hits(const HnswIndex& index, const std::vector<float>& data,
                 const std::vector<VectorId>& ids) {
    size_t hits = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        auto found = index.search(row(data, i), 1);
        hits += found.ok() && !found->empty() && (*found)[0].id == ids[i];
    }
    return hits;
}

}  // namespace

TEST(GraphConcurrency, InsertionsAndSearchesOnOneIndex) {
    const size_t threads = 3, per_thread = 150, n = threads * per_thread;
    auto data = quarvo_test::clustered_vectors(n, kDim, 6, 31);
    HnswIndex index(kDim, HnswConfig::for_build(8, 60));
    std::atomic<bool> stop{false};
    std::atomic<size_t> bad{0};
    std::atomic<size_t> insert_errors{0};

    std::vector<std::thread> searchers;
    std::atomic<size_t> searches{0};
    for (uint32_t s = 0; s < 2; ++s) {
        searchers.emplace_back([&, s] { searches += search_until(index, stop, 100 + s, bad); });
    }
    std::vector<std::thread> inserters;
    for (size_t t = 0; t < threads; ++t) {
        inserters.emplace_back([&, t] {
            for (size_t i = t; i < n; i += threads) {
                if (!index.insert(i, row(data, i))) ++insert_errors;
            }
        });
    }
    for (auto& th : inserters) th.join();
    stop = true;
    for (auto& th : searchers) th.join();

    EXPECT_EQ(insert_errors.load(), 0u);
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(searches.load(), 0u);
    EXPECT_EQ(index.node_count(), n);
    EXPECT_EQ(index.stats().size, n);
    quarvo_test::expect_graph_invariants(index);
    // How well rows are found after concurrent insertion depends on thread
    // timing; after the refinement that ends a build it must not.
    index.refine_graph();
    quarvo_test::expect_graph_invariants(index);
    std::vector<VectorId> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = i;
    EXPECT_GE(self_hits(index, data, ids), n * 95 / 100);
}

TEST(GraphConcurrency, BulkInsertWhileSearching) {
    // 600 vectors in batches of 200: the first batch seeds the index one by one
    // and hands the rest to the bulk builder on the worker pool.
    const size_t n = 600, batch = 200;
    auto data = quarvo_test::clustered_vectors(n, kDim, 8, 32);
    std::vector<VectorId> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = 5000 + i;
    HnswIndex index(kDim, HnswConfig::for_build(8, 60));
    std::atomic<bool> stop{false};
    std::atomic<size_t> bad{0};
    std::vector<std::thread> searchers;
    for (uint32_t s = 0; s < 2; ++s) {
        searchers.emplace_back([&, s] { search_until(index, stop, 200 + s, bad); });
    }
    for (size_t first = 0; first < n; first += batch) {
        auto r = index.insert_batch_contiguous(
            std::span<const VectorId>(ids).subspan(first, batch),
            std::span<const float>(data).subspan(first * kDim, batch * kDim), kDim);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, batch);
    }
    stop = true;
    for (auto& th : searchers) th.join();

    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(index.node_count(), n);
    quarvo_test::expect_graph_invariants(index);
    EXPECT_GE(self_hits(index, data, ids), n * 95 / 100);
}

TEST(GraphConcurrency, SameIdsInsertedFromSeveralThreads) {
    // Every id is inserted by each thread with its own vector: one node per id
    // remains, and lists reach it through the id.
    const size_t n = 120, threads = 3;
    auto data = quarvo_test::clustered_vectors(n * threads, kDim, 4, 33);
    HnswIndex index(kDim, HnswConfig::for_build(8, 60));
    std::vector<std::thread> inserters;
    for (size_t t = 0; t < threads; ++t) {
        inserters.emplace_back([&, t] {
            for (size_t i = 0; i < n; ++i) (void)index.insert(i, row(data, t * n + i));
        });
    }
    for (auto& th : inserters) th.join();

    EXPECT_EQ(index.node_count(), n);
    quarvo_test::expect_graph_invariants(index, /*ids_replaced=*/true);
    // A search as wide as the index meets each id at most once.
    auto found = index.search(row(data, 0), n);
    ASSERT_TRUE(found.ok());
    std::set<VectorId> distinct;
    for (const auto& c : *found) EXPECT_TRUE(distinct.insert(c.id).second) << "id met twice";
}

TEST(GraphConcurrency, ReverseEdgesFromManyThreadsOnOneList) {
    // Layer 1 (limit 32, no eviction): every call that reports success has its
    // id in the list afterwards, and the list never overflows or repeats.
    quarvo_test::GraphBuilder g(1, quarvo_test::small_config(DistanceMetric::Euclidean, 32, 64));
    g.node(1, {0.0f}, 1);
    const int threads = 4, per_thread = 16;
    for (int i = 0; i < threads * per_thread; ++i) g.node(100 + i, {1.0f + i}, 1);
    HnswIndex& index = g.index();
    std::vector<std::vector<VectorId>> accepted(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                VectorId id = 100 + t * per_thread + i;
                if (index.add_connection_safe(1, id, g.stored(id), 1, 32)) {
                    accepted[t].push_back(id);
                }
            }
        });
    }
    for (auto& th : workers) th.join();

    auto list = index.neighbors(1, 1);
    std::set<VectorId> listed(list.begin(), list.end());
    EXPECT_EQ(listed.size(), list.size()) << "an id listed twice";
    EXPECT_LE(list.size(), 32u);
    size_t total = 0;
    for (const auto& ids : accepted) {
        total += ids.size();
        for (VectorId id : ids) EXPECT_TRUE(listed.count(id)) << "accepted but not listed";
    }
    EXPECT_EQ(total, list.size());
    EXPECT_EQ(*index.list_version(1, 1), list.size()) << "one version step per change";
}
