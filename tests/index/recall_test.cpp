// Recall of indexes built one vector at a time and in bulk, against brute force.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <set>

#include "graph/hnsw_index.h"
#include "test_data.h"

using namespace quarvo_index;

namespace {

constexpr size_t kDim = 16;

double recall_at_10(const HnswIndex& index, const std::vector<float>& data,
                    const std::vector<float>& queries, uint64_t ef) {
    size_t nq = queries.size() / kDim;
    size_t hits = 0;
    for (size_t q = 0; q < nq; ++q) {
        const float* qv = queries.data() + q * kDim;
        auto truth = quarvo_test::brute_force_cosine(data, kDim, qv, 10);
        auto found = index.search(qv, kDim, 10, ef);
        EXPECT_TRUE(found.ok());
        std::set<VectorId> got;
        for (const auto& c : *found) got.insert(c.id);
        for (size_t t : truth) hits += got.count(VectorId(t));
    }
    return double(hits) / double(nq * 10);
}

std::vector<VectorId> sequential_ids(size_t n) {
    std::vector<VectorId> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = i;
    return ids;
}

}  // namespace

std::unique_ptr<HnswIndex> build_bulk(const std::vector<float>& data, uint64_t efc) {
    const size_t n = data.size() / kDim;
    auto ids = sequential_ids(n);
    auto owned = std::make_unique<HnswIndex>(kDim, HnswConfig::for_build(16, efc));
    HnswIndex& index = *owned;
    for (size_t first = 0; first < n; first += 1000) {
        size_t count = std::min<size_t>(1000, n - first);
        auto r = index.insert_batch_contiguous(
            std::span(ids).subspan(first, count),
            std::span<const float>(data).subspan(first * kDim, count * kDim), kDim);
        EXPECT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, count);
    }
    return owned;
}

void build_single(HnswIndex& index, const std::vector<float>& data) {
    for (size_t i = 0; i < data.size() / kDim; ++i) {
        ASSERT_TRUE(index.insert(
            i, std::vector<float>(data.begin() + i * kDim, data.begin() + (i + 1) * kDim)));
    }
}

TEST(Recall, SingleInsertionReachesHighRecallOnClusteredData) {
    auto data = quarvo_test::clustered_vectors(10000, kDim, 50, 7);
    auto queries = quarvo_test::clustered_vectors(200, kDim, 50, 8);
    HnswIndex index(kDim, HnswConfig::for_build(16, 100));
    build_single(index, data);
    EXPECT_EQ(index.node_count(), 10000u);
    EXPECT_GE(recall_at_10(index, data, queries, 100), 0.95);
}

TEST(Recall, BulkBuildKeepsTheRecallOfSingleInsertionAtTheSameBreadth) {
    // The bulk builder caps its search breadth at 48, so compare at that breadth.
    // On one worker thread with seeded level draws both builders are
    // deterministic and give every node the same level, so the comparison
    // measures the builders, not the draws or the thread timing. A few seeds
    // keep it from resting on one graph.
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    auto data = quarvo_test::clustered_vectors(10000, kDim, 50, 11);
    auto queries = quarvo_test::clustered_vectors(400, kDim, 50, 12);
    const uint32_t seeds[] = {101, 202, 303};
    double bulk_recall = 0, single_recall = 0;
    for (uint32_t seed : seeds) {
        HnswIndex::seed_level_draws(seed);
        auto bulk = build_bulk(data, 48);
        EXPECT_EQ(bulk->node_count(), 10000u);
        bulk_recall += recall_at_10(*bulk, data, queries, 100) / std::size(seeds);
        HnswIndex::seed_level_draws(seed);
        HnswIndex single(kDim, HnswConfig::for_build(16, 48));
        build_single(single, data);
        single_recall += recall_at_10(single, data, queries, 100) / std::size(seeds);
    }
    std::printf("mean recall@10 at ef 100: bulk %.4f, single %.4f\n", bulk_recall, single_recall);
    EXPECT_GE(bulk_recall, single_recall - 0.01);
}
