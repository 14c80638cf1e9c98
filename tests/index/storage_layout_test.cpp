// Rows and layer-0 lists share one record per node for rows of common sizes
// and live in spans of their own for long rows: either way a list never
// overwrites a row, nor a row a list, and both survive saving and loading.
#include <gtest/gtest.h>

#include <ostream>
#include <random>

#include "file/persistence.h"
#include "graph/hnsw_index.h"

using namespace quarvo_index;

namespace {

struct LayoutCase {
    const char* name;
    uint64_t dimension;
    VectorPrecision precision;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

// Small integers, which every precision stores exactly. The first one
// differs from row to row: a row repeated more often than a list holds ids
// fills its copies' lists with one another, and whether that island is
// reachable then depends on the order the build's threads link them in.
std::vector<float> integer_rows(size_t n, size_t dimension, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(-8, 8);
    std::vector<float> rows(n * dimension);
    for (float& x : rows) x = static_cast<float>(value(rng));
    for (size_t i = 0; i < n; ++i) rows[i * dimension] = static_cast<float>(i) - 125.0f;
    return rows;
}

class StorageLayout : public ::testing::TestWithParam<LayoutCase> {};

}  // namespace

TEST_P(StorageLayout, RowsAndListsStayApartAndSurviveAReload) {
    const LayoutCase& param = GetParam();
    const size_t n = 250, dim = param.dimension;
    HnswConfig config = HnswConfig::for_build(8, 32);
    config.metric = DistanceMetric::Euclidean;
    config.quantization = param.precision;
    HnswIndex index(dim, config);
    const std::vector<float> rows = integer_rows(n, dim, 5);
    std::vector<VectorId> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = i;
    // Single insertions seed the graph, the rest goes through the bulk builder.
    auto added = index.insert_batch_contiguous(ids, rows, dim);
    ASSERT_TRUE(added) << added.error();
    ASSERT_EQ(*added, n);
    index.refine_graph();

    auto saved = save_index_to_memory(index);
    ASSERT_TRUE(saved) << saved.error();
    auto loaded = load_index_from_memory(*saved);
    ASSERT_TRUE(loaded) << loaded.error();

    for (const HnswIndex* copy : {&index, loaded->get()}) {
        for (size_t i = 0; i < n; ++i) {
            const std::vector<float> expected(rows.begin() + i * dim, rows.begin() + (i + 1) * dim);
            ASSERT_EQ(copy->node_vector(i), expected) << "row " << i;
            const auto found = copy->search(expected.data(), dim, 1, 64);
            ASSERT_TRUE(found);
            ASSERT_FALSE(found->empty());
            EXPECT_EQ(found->front().distance, 0.0f) << "row " << i;
            for (VectorId neighbour : copy->neighbors(i, 0)) ASSERT_LT(neighbour, VectorId{n});
        }
    }
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(loaded->get()->neighbors(i, 0), index.neighbors(i, 0));
}

INSTANTIATE_TEST_SUITE_P(
    RowSizes, StorageLayout,
    ::testing::Values(LayoutCase{"f32_1d", 1, VectorPrecision::Float32},
                      LayoutCase{"f32_100d", 100, VectorPrecision::Float32},
                      // 4 KiB rows are the longest that share a record with their list.
                      LayoutCase{"f32_1024d_shared_record", 1024, VectorPrecision::Float32},
                      LayoutCase{"f32_1028d_own_spans", 1028, VectorPrecision::Float32},
                      LayoutCase{"f16_2048d_shared_record", 2048, VectorPrecision::Float16},
                      LayoutCase{"bf16_2056d_own_spans", 2056, VectorPrecision::BFloat16}),
    [](const auto& info) { return std::string(info.param.name); });
