// Vectors holding NaN or infinities handed to the index directly (the build
// command leaves them out before): insertion and queries end and stay within
// bounds (the sanitizer runs check the latter), and the graph stays well formed.
// Their distances compare as neither closer nor farther, so they do cost the
// finite vectors recall: which is why the build command leaves such rows out.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "graph/hnsw_index.h"
#include "graph_invariants.h"
#include "test_data.h"

using namespace quarvo_index;

namespace {

constexpr size_t kDim = 8;

TEST(NonFiniteVectors, InsertionAndQueriesEndWithAWellFormedGraph) {
    const size_t n = 1200;
    auto data = quarvo_test::clustered_vectors(n, kDim, 8, 19);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (size_t i = 3; i < n; i += 37) {
        data[i * kDim + i % kDim] = (i % 3 == 0) ? nan : (i % 3 == 1 ? inf : -inf);
    }
    std::vector<VectorId> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = i;

    for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
        HnswConfig config = HnswConfig::for_build(8, 60);
        config.metric = metric;
        HnswIndex index(kDim, config);
        // Batches through the single-insertion seed and the bulk builder.
        for (size_t start = 0; start < n; start += 300) {
            auto inserted = index.insert_batch_contiguous(
                std::span<const VectorId>(ids).subspan(start, 300),
                std::span<const float>(data).subspan(start * kDim, 300 * kDim), kDim);
            ASSERT_TRUE(inserted.ok()) << inserted.error();
        }
        EXPECT_EQ(index.node_count(), n);
        quarvo_test::expect_graph_invariants(index);

        size_t answered = 0;
        for (size_t i = 0; i < n; ++i) {
            const std::vector<float> q(data.begin() + static_cast<std::ptrdiff_t>(i * kDim),
                                       data.begin() + static_cast<std::ptrdiff_t>((i + 1) * kDim));
            auto hits = index.search(q, 10);
            ASSERT_TRUE(hits.ok()) << hits.error();
            EXPECT_LE(hits->size(), 10u);
            for (const SearchCandidate& hit : *hits) EXPECT_TRUE(index.contains(hit.id));
            answered += !hits->empty();
        }
        EXPECT_EQ(answered, n);
    }
}

}  // namespace
