// The index configuration as the build creates it, and a new index.
#include <gtest/gtest.h>

#include <bit>

#include "graph_builder.h"
#include "index_test_hooks.h"

using namespace quarvo_index;
using quarvo_test::id_list;
using quarvo_test::ids;

// Only the two connection limits may follow M: at M = 48 layer 0 allows 96. Every other field must
// hold the same value for all three M.
TEST(IndexModel, BuildConfigurationDefaults) {
    for (uint64_t m : {4u, 16u, 48u}) {
        HnswConfig c = HnswConfig::for_build(m, 200);
        EXPECT_EQ(c.max_connections, m);
        EXPECT_EQ(c.max_connections_layer0, 2 * m);
        // Compared as bits, so even a last-digit rounding difference fails. The common 1/ln(M)
        // rule gives this same value at M = 16, so the runs with 4 and 48 are what prove it a
        // constant.
        EXPECT_EQ(std::bit_cast<uint32_t>(c.level_multiplier), 0x3EB8AA3Bu) << "whatever M is";
        EXPECT_EQ(c.ef_construction, 200u);
        EXPECT_EQ(c.ef_search, 50u);
        EXPECT_EQ(c.metric, DistanceMetric::Cosine);
        // An assertion that stops the test, since the next line dereferences the optional.
        ASSERT_TRUE(c.quantization.has_value());
        EXPECT_EQ(*c.quantization, VectorPrecision::Float32);
        const RngOptimizationConfig& r = c.rng_optimization;
        EXPECT_TRUE(r.reserved_flag_1 && r.reserved_flag_2 && r.reserved_flag_3);
        EXPECT_TRUE(r.normalize_for_cosine);
        EXPECT_FALSE(r.reserved_flag_5 || r.reserved_flag_6 || r.pq_enabled);
        // The pq_ fields carry their values even though pq_enabled is false.
        EXPECT_EQ(r.pq_segments, 8u);
        EXPECT_EQ(r.pq_bits, 8u);
        EXPECT_EQ(r.pq_training_vectors, 50000u);
    }
    // The enumeration values are the numbers the index file stores.
    EXPECT_EQ(static_cast<uint32_t>(DistanceMetric::Cosine), 0u);
    EXPECT_EQ(static_cast<uint32_t>(DistanceMetric::Euclidean), 1u);
    EXPECT_EQ(static_cast<uint32_t>(DistanceMetric::DotProduct), 2u);
    EXPECT_EQ(static_cast<uint32_t>(VectorPrecision::Float16), 1u);
    EXPECT_EQ(static_cast<uint32_t>(VectorPrecision::BFloat16), 2u);
}

TEST(IndexModel, NewIndexIsEmpty) {
    HnswIndex index(16, HnswConfig::for_build(16, 100));
    EXPECT_EQ(index.node_count(), 0u);
    // max_layer() is 0 both for an empty index and for one whose nodes all sit on layer 0, so the
    // missing entry point is what tells them apart.
    EXPECT_FALSE(index.entry_point().has_value());
    EXPECT_EQ(index.max_layer(), 0u);
    EXPECT_EQ(index.dimension(), 16u);
    EXPECT_TRUE(index.config() == HnswConfig::for_build(16, 100));
}

TEST(IndexModel, DegenerateConfigurationsAreAcceptedAndUsedAsGiven) {
    // M = 0: nothing is selected, yet the repair still links each new node
    // with one neighbour both ways.
    HnswConfig zero_m = HnswConfig::for_build(0, 100);
    // Under cosine the one-component rows 1 to 4 would all point the same way; Euclidean keeps
    // them apart.
    zero_m.metric = DistanceMetric::Euclidean;
    zero_m.level_multiplier = 0.0f;
    HnswIndex index(1, zero_m);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(index.insert(i, {float(i)}));
    EXPECT_EQ(index.node_count(), 5u);
    // Starts at 1 because node 0 had no other node to link with when it was inserted.
    for (int i = 1; i < 5; ++i) EXPECT_FALSE(index.neighbors(i, 0).empty()) << i;
    auto found = index.search(std::vector<float>{4.0f}, 1);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u);

    // ef_search = 0: the list size is k.
    HnswConfig zero_ef = HnswConfig::for_build(4, 100);
    zero_ef.ef_search = 0;
    HnswIndex other(2, zero_ef);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(other.insert(i, {1.0f, float(i)}));
    auto some = other.search(std::vector<float>{1.0f, 3.0f}, 3);
    ASSERT_TRUE(some.ok());
    EXPECT_EQ(some->size(), 3u);

    // Dimension 0.
    HnswIndex empty_rows(0, HnswConfig::for_build(4, 100));
    ASSERT_TRUE(empty_rows.insert(1, {}));
    // The second insertion is the one that finds a node already there, with no components to
    // compare.
    ASSERT_TRUE(empty_rows.insert(2, {}));
    EXPECT_EQ(empty_rows.node_count(), 2u);
    EXPECT_TRUE(empty_rows.search(std::vector<float>{}, 2).ok());
}

TEST(IndexModel, InsertingAnIdTwiceKeepsTheLaterNode) {
    HnswIndex index(2, HnswConfig::for_build(4, 100));
    ASSERT_TRUE(index.insert(7, {1.0f, 0.0f}));
    ASSERT_TRUE(index.insert(8, {0.0f, 1.0f}));
    // Already of unit length, so the cosine normalization leaves the values checked below
    // unchanged.
    ASSERT_TRUE(index.insert(7, {0.0f, -1.0f}));
    EXPECT_EQ(index.node_count(), 2u);
    EXPECT_EQ(index.stats().size, 2u);
    auto v = *index.node_vector(7);
    EXPECT_FLOAT_EQ(v[0], 0.0f);
    EXPECT_FLOAT_EQ(v[1], -1.0f);
    size_t seen = 0;
    // Counts visits rather than trusting node_count(): a replaced node still being walked would
    // make this 2.
    index.for_each_node([&](VectorId id, Slot) { seen += id == 7; });
    EXPECT_EQ(seen, 1u);
}

TEST(IndexModel, HundredTwentyEightBitIdsSurvive) {
    HnswIndex index(1, HnswConfig::for_build(4, 100));
    // The high half is widened to VectorId before the shift; shifting a 64-bit value by 64 is
    // undefined.
    const VectorId big = (VectorId{0xFEDCBA9876543210ull} << 64) | 0x0123456789ABCDEFull;
    const VectorId low = 0x0123456789ABCDEFull;  // same low half
    ASSERT_TRUE(index.insert(big, {1.0f}));
    ASSERT_TRUE(index.insert(low, {2.0f}));
    // Ids cut to their low 64 bits would collide, and the second insertion would replace the
    // first, leaving one node.
    EXPECT_EQ(index.node_count(), 2u);
    auto found = index.search(std::vector<float>{1.0f}, 2);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 2u);
    // Under cosine {1} and {2} have the same direction and tie, so either order is accepted.
    EXPECT_TRUE((*found)[0].id == big || (*found)[1].id == big);
    EXPECT_TRUE((*found)[0].id == low || (*found)[1].id == low);
}
