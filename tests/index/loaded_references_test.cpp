// A loaded index holds its lists' references to nodes stored later in the file
// as direct links; searches on it must give exactly what the saved index gives,
// and ids named by lists but missing from the file must still forward to a node
// that arrives later.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hnsw_index.h"
#include "index_test_hooks.h"
#include "persistence.h"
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

TEST(LoadedReferences, SearchesMatchTheSavedIndexExactly) {
    ScratchDir dir;
    const size_t n = 2000, dim = 24;
    HnswIndex index(dim, HnswConfig::for_build(8, 60));
    auto data = quarvo_test::clustered_vectors(n + 50, dim, 6, 21);
    std::vector<VectorId> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = 7000 + 3 * i;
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
}

TEST(LoadedReferences, AnIdWithoutANodeStillLeadsToTheNodeAddedLater) {
    ScratchDir dir;
    HnswIndex index(2, HnswConfig::for_build(4, 10));
    IndexTestHooks::add_unlinked_node(index, 1, {1.0f, 0.0f}, 0);
    IndexTestHooks::add_unlinked_node(index, 2, {0.9f, 0.1f}, 0);
    // Node 1 lists node 2 and id 3, which the file holds no node for.
    IndexTestHooks::set_neighbors(index, 1, 0, {2, 3});
    IndexTestHooks::set_entry(index, 1, 0);
    auto copy = reloaded(index, dir);
    EXPECT_EQ(copy->neighbors(1, 0), (std::vector<VectorId>{2, 3}));

    // A node of id 3 arrives unlinked: only node 1's list can lead a search to it.
    IndexTestHooks::add_unlinked_node(*copy, 3, {0.0f, 1.0f}, 0);
    auto found = copy->search(std::vector<float>{0.0f, 1.0f}, 3, 10);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 3u);
    EXPECT_EQ((*found)[0].id, VectorId{3});
}
