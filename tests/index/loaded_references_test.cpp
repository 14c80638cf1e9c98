// A loaded index holds its lists' references to nodes stored later in the file
// as direct links; searches on it must give exactly what the saved index gives,
// and ids named by lists but missing from the file must still forward to a node
// that arrives later.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "file/persistence.h"
#include "file/record_codec.h"
#include "graph/hnsw_index.h"
#include "index_test_hooks.h"
#include "scratch_dir.h"
#include "test_data.h"

using namespace quarvo_index;
namespace fs = std::filesystem;

namespace {

using quarvo_test::ScratchDir;

std::unique_ptr<HnswIndex> reloaded(const HnswIndex& index, const ScratchDir& dir) {
    EXPECT_TRUE(save_index(index, dir / "index.qvi"));
    auto loaded = load_index(dir / "index.qvi");
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    return std::move(*loaded);
}

}  // namespace

// How a file's ids relate to the order of its nodes. Ids of a range about as
// wide as the node count (row numbers, a permutation of them as a build in
// locality order saves, or such ids from an offset) are found through a table
// of the range; the others through the id map, and ids of 2^31 and more by
// their own table; lists read before a node must reach it in every case.
struct IdScheme {
    const char* name;
    VectorId (*id_of)(size_t i, size_t n);
};

const IdScheme kIdSchemes[] = {
    {"spread", [](size_t i, size_t) { return VectorId{7000 + 3 * i}; }},
    {"row_numbers", [](size_t i, size_t) { return VectorId{i}; }},
    {"permuted_row_numbers", [](size_t i, size_t n) { return VectorId{i * 7919 % n}; }},
    {"permuted_from_an_offset",
     [](size_t i, size_t n) { return VectorId{(uint64_t{1} << 30) + i * 7919 % n}; }},
    {"permuted_wide", [](size_t i, size_t n) { return (VectorId{1} << 90) + i * 7919 % n; }},
    // The second half's ids are one higher than their positions: lists of the
    // first half name ids that match slots of other nodes.
    {"row_numbers_then_a_gap", [](size_t i, size_t n) { return VectorId{i < n / 2 ? i : i + 1}; }},
    {"row_numbers_then_far",
     [](size_t i, size_t n) { return VectorId{i < n / 2 ? i : 1000000 + i}; }},
    {"row_numbers_then_wide",
     [](size_t i, size_t n) { return i < n / 2 ? VectorId{i} : (VectorId{1} << 100) + i; }},
};

class LoadedReferences : public ::testing::TestWithParam<IdScheme> {};

TEST_P(LoadedReferences, SearchesMatchTheSavedIndexExactly) {
    ScratchDir dir;
    const size_t n = 2000, dim = 24;
    HnswIndex index(dim, HnswConfig::for_build(8, 60));
    auto data = quarvo_test::clustered_vectors(n + 50, dim, 6, 21);
    std::vector<VectorId> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = GetParam().id_of(i, n);
    ASSERT_TRUE(index.insert_batch_contiguous(ids, std::span(data).first(n * dim), dim).ok());
    auto copy = reloaded(index, dir);

    for (size_t q = 0; q < 50; ++q) {
        const float* query = data.data() + (n + q) * dim;
        for (uint64_t ef : {1, 10, 64, 300}) {
            auto a = index.search(query, dim, 10, ef);
            auto b = copy->search(query, dim, 10, ef);
            ASSERT_TRUE(a.ok() && b.ok());
            ASSERT_EQ(a->size(), b->size());
            for (size_t i = 0; i < a->size(); ++i) {
                EXPECT_EQ((*a)[i].id, (*b)[i].id) << "query " << q << " ef " << ef;
                EXPECT_EQ((*a)[i].distance, (*b)[i].distance);
            }
        }
    }
    for (size_t i = 0; i < n; i += 97) {
        for (uint64_t l = 0; l <= *index.node_level(ids[i]); ++l) {
            EXPECT_EQ(copy->neighbors(ids[i], l), index.neighbors(ids[i], l));
        }
    }
    // Saved again, the copy's record is the original's, but for the time of
    // saving (its last 12 bytes).
    auto original = encode_index_record(index);
    auto again = encode_index_record(*copy);
    ASSERT_EQ(original.size(), again.size());
    ASSERT_GT(original.size(), 12u);
    EXPECT_TRUE(std::equal(original.begin(), original.end() - 12, again.begin()));
}

INSTANTIATE_TEST_SUITE_P(IdSchemes, LoadedReferences, ::testing::ValuesIn(kIdSchemes),
                         [](const auto& info) { return std::string(info.param.name); });

// Ids 1, 2 and 0, 1 (the missing id is past the last node) and ids above 2^100.
TEST(LoadedReferencesToMissingIds, AnIdWithoutANodeStillLeadsToTheNodeAddedLater) {
    for (const VectorId first : {VectorId{1}, VectorId{0}, VectorId{1} << 100}) {
        SCOPED_TRACE(static_cast<uint64_t>(first));
        const VectorId second = first + 1, missing = first + 2;
        ScratchDir dir;
        HnswIndex index(2, HnswConfig::for_build(4, 10));
        IndexTestHooks::add_unlinked_node(index, first, {1.0f, 0.0f}, 0);
        IndexTestHooks::add_unlinked_node(index, second, {0.9f, 0.1f}, 0);
        // The first node lists the second and an id the file holds no node for.
        IndexTestHooks::set_neighbors(index, first, 0, {second, missing});
        IndexTestHooks::set_entry(index, first, 0);
        auto copy = reloaded(index, dir);
        EXPECT_EQ(copy->neighbors(first, 0), (std::vector<VectorId>{second, missing}));

        // A node of the missing id arrives unlinked: only the first node's list can
        // lead a search to it.
        IndexTestHooks::add_unlinked_node(*copy, missing, {0.0f, 1.0f}, 0);
        auto found = copy->search(std::vector<float>{0.0f, 1.0f}, 3, 10);
        ASSERT_TRUE(found.ok());
        ASSERT_EQ(found->size(), 3u);
        EXPECT_EQ((*found)[0].id, missing);
    }
}
