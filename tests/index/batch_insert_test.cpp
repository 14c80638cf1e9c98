// The batch entry: argument checks, and how a batch is split between single
// insertions that seed a young index and the parallel bulk builder.
//
// Single insertions are told apart from bulk ones by the insert-latency
// histogram: every single insertion observes it once, the bulk builder never
// does, while both add to hnsw_insert_total.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "core/metrics.h"
#include "graph/hnsw_index.h"
#include "test_data.h"

using namespace quarvo_index;

namespace {

constexpr size_t kDim = 8;

std::vector<VectorId> ids_from(size_t first, size_t n) {
    std::vector<VectorId> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = first + i;
    return ids;
}

// Process-wide insertion figures, read before and after an operation.
struct InsertFigures {
    double total = 0;
    uint64_t timed = 0;  // single insertions
    double errors = 0;

    static InsertFigures now() {
        return {hnsw_insert_total().value(), hnsw_insert_duration_seconds().count(),
                hnsw_errors_total().value()};
    }
    InsertFigures since(const InsertFigures& before) const {
        return {total - before.total, timed - before.timed, errors - before.errors};
    }
};

}  // namespace

TEST(BatchInsert, EmptyBatchReturnsZeroWithoutCheckingOrRecording) {
    HnswIndex index(kDim, HnswConfig::for_build(16, 100));
    const std::vector<float> floats(5, 1.0f);  // neither n x dimension nor empty
    const auto before = InsertFigures::now();

    // Even a wrong dimension argument is not looked at when there are no ids.
    for (uint64_t dimension : {uint64_t{kDim}, uint64_t{3}}) {
        auto got = index.insert_batch_contiguous({}, floats, dimension);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, 0u);
    }
    const auto delta = InsertFigures::now().since(before);
    EXPECT_EQ(delta.total, 0.0);
    EXPECT_EQ(delta.timed, 0u);
    EXPECT_EQ(index.node_count(), 0u);
    EXPECT_FALSE(index.entry_point().has_value());
}

TEST(BatchInsert, RefusedBatchesLeaveTheIndexAndMetricsUntouched) {
    struct Case {
        const char* name;
        uint64_t index_dimension;
        size_t n;
        uint64_t dimension;
        size_t floats;
        const char* error;
    };
    const Case cases[] = {
        {"buffer one float short", 4, 3, 4, 11,
         "Vector data size mismatch: expected 12 floats, got 11"},
        {"buffer one float long", 4, 3, 4, 13,
         "Vector data size mismatch: expected 12 floats, got 13"},
        // A dimension argument other than the index's would otherwise seed
        // nothing (every single insertion fails) and bulk-insert misread rows.
        {"dimension below the index's", 4, 2, 3, 6, "Vector dimension mismatch: expected 4, got 3"},
        {"dimension above the index's", 4, 2, 8, 16,
         "Vector dimension mismatch: expected 4, got 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HnswIndex index(c.index_dimension, HnswConfig::for_build(16, 100));
        // Put a seed in first so that a wrongly accepted batch would show.
        ASSERT_TRUE(index.insert(999, std::vector<float>(c.index_dimension, 1.0f)));
        const auto before = InsertFigures::now();

        const auto ids = ids_from(0, c.n);
        const std::vector<float> floats(c.floats, 0.5f);
        auto got = index.insert_batch_contiguous(ids, floats, c.dimension);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), c.error);

        const auto delta = InsertFigures::now().since(before);
        EXPECT_EQ(delta.total, 0.0);
        EXPECT_EQ(delta.timed, 0u);
        EXPECT_EQ(delta.errors, 0.0);
        EXPECT_EQ(index.node_count(), 1u);
        for (VectorId id : ids) EXPECT_FALSE(index.contains(id));
    }
}

// Seed limit 2 x max_connections_layer0 = 4 x M; at most 128 seeds per call.
TEST(BatchInsert, YoungIndexIsSeededOneVectorAtATimeThenBulkBuilt) {
    struct Batch {
        size_t n;
        uint64_t singles;
    };
    struct Case {
        const char* name;
        uint64_t m;
        std::vector<Batch> batches;
    };
    const Case cases[] = {
        {"M 16, one batch of 1000", 16, {{1000, 64}}},
        {"M 16, second batch goes entirely to the bulk builder", 16, {{1000, 64}, {300, 0}}},
        {"M 16, batch of 10 then 100", 16, {{10, 10}, {100, 54}, {50, 0}}},
        {"M 16, exactly the seed limit", 16, {{64, 64}, {5, 0}}},
        {"M 40, the per-call cap of 128 seeds", 40, {{128, 128}, {200, 32}, {100, 0}}},
        {"M 40, a capped first batch bulk-inserts the rest", 40, {{200, 128}, {200, 0}}},
        {"M 40, small batches keep seeding", 40, {{100, 100}, {100, 60}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HnswIndex index(kDim, HnswConfig::for_build(c.m, 100));
        size_t next_id = 0;
        for (size_t b = 0; b < c.batches.size(); ++b) {
            SCOPED_TRACE("batch " + std::to_string(b));
            const Batch& batch = c.batches[b];
            const auto rows = quarvo_test::clustered_vectors(batch.n, kDim, 4, 100 + b);
            const auto ids = ids_from(next_id, batch.n);
            const auto before = InsertFigures::now();

            auto got = index.insert_batch_contiguous(ids, rows, kDim);
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(*got, batch.n);

            const auto delta = InsertFigures::now().since(before);
            EXPECT_EQ(delta.timed, batch.singles);
            EXPECT_EQ(delta.total, static_cast<double>(batch.n));  // each vector counted once
            next_id += batch.n;
            EXPECT_EQ(index.node_count(), next_id);
        }
        for (VectorId id = 0; id < next_id; ++id) ASSERT_TRUE(index.contains(id)) << uint64_t(id);
    }
}

TEST(BatchInsert, EveryVectorIsCopiedIntoTheIndex) {
    HnswIndex index(kDim, HnswConfig::for_build(16, 100));
    auto rows = quarvo_test::clustered_vectors(200, kDim, 4, 7);
    const auto ids = ids_from(0, 200);
    ASSERT_TRUE(index.insert_batch_contiguous(ids, rows, kDim).ok());
    const auto original = rows;
    std::fill(rows.begin(), rows.end(), 0.0f);  // the caller's buffer is only read

    // Stored vectors are the rows scaled to unit length (cosine), whichever
    // path inserted them: the first 64 singly, the rest in bulk.
    for (size_t i : {size_t{0}, size_t{63}, size_t{64}, size_t{199}}) {
        SCOPED_TRACE(i);
        auto stored = index.node_vector(i);
        ASSERT_TRUE(stored.has_value());
        double norm = 0;
        for (size_t j = 0; j < kDim; ++j)
            norm += double(original[i * kDim + j]) * original[i * kDim + j];
        norm = std::sqrt(norm);
        for (size_t j = 0; j < kDim; ++j) {
            EXPECT_NEAR((*stored)[j], original[i * kDim + j] / norm, 1e-6);
        }
    }
}

TEST(BatchInsert, DimensionZeroAcceptsIdsWithAnEmptyBuffer) {
    for (size_t n : {size_t{3}, size_t{100}}) {  // seeding only, and seeding plus bulk
        SCOPED_TRACE(n);
        HnswIndex index(0, HnswConfig::for_build(16, 100));
        const auto ids = ids_from(0, n);
        auto got = index.insert_batch_contiguous(ids, {}, 0);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, n);
        EXPECT_EQ(index.node_count(), n);
        auto stored = index.node_vector(n - 1);
        ASSERT_TRUE(stored.has_value());
        EXPECT_TRUE(stored->empty());
    }
}
