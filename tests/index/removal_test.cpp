// Removal from the public index: removed ids never come back (before a
// repair, after it, and through a saved file), the rest are found as well as
// in an index built without them, and searches run safely meanwhile.
#include <gtest/gtest.h>
#include <quarvo/index.h>

#include <atomic>
#include <numeric>
#include <random>
#include <thread>

#include "file/persistence.h"
#include "graph/hnsw_index.h"
#include "public_index_fixture.h"
#include "scratch_dir.h"

namespace {

using quarvo_test::PublicFixture;

constexpr std::size_t kDim = 24;
constexpr std::size_t kK = 10;

std::vector<std::uint64_t> shuffled_ids(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint64_t> ids(n);
    std::iota(ids.begin(), ids.end(), 0);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(seed));
    return ids;
}

// Ids 0..n-1 without `removed`, ascending.
std::vector<std::uint64_t> rest_of(std::size_t n, std::vector<std::uint64_t> removed) {
    std::sort(removed.begin(), removed.end());
    std::vector<std::uint64_t> rest;
    for (std::uint64_t id = 0; id < n; ++id) {
        if (!std::binary_search(removed.begin(), removed.end(), id)) rest.push_back(id);
    }
    return rest;
}

// Recall at a breadth of k, where a worse graph shows.
double mean_recall(const quarvo::Index& index, const PublicFixture& data,
                   const std::vector<std::uint64_t>& rest) {
    double total = 0.0;
    for (std::size_t q = 0; q < data.query_count(); ++q) {
        total += quarvo_test::recall(index.search(data.query(q), kK, kK), data.exact(q, rest, kK));
    }
    return total / static_cast<double>(data.query_count());
}

// No search result is one of `removed` (sorted).
void expect_none_of(const quarvo::Index& index, const PublicFixture& data,
                    const std::vector<std::uint64_t>& removed, const char* when) {
    for (std::size_t q = 0; q < data.query_count(); ++q) {
        for (const auto& hit : index.search(data.query(q), 50, 100)) {
            ASSERT_FALSE(std::binary_search(removed.begin(), removed.end(), hit.id))
                << when << ": removed id " << hit.id << " returned";
        }
    }
}

TEST(Removal, TheRestAreFoundAsWellAsInAFreshBuild) {
    constexpr std::size_t kRows = 8000;
    const PublicFixture data(kRows, 48, 200, 21);
    auto ids = shuffled_ids(kRows, 4);
    std::vector<std::uint64_t> removed(ids.begin(), ids.begin() + kRows * 3 / 10);
    const auto rest = rest_of(kRows, removed);
    // Levels are drawn at random: compare averages over a few builds of each.
    constexpr int kBuilds = 2;
    double after_removal = 0.0, fresh = 0.0;
    for (int b = 0; b < kBuilds; ++b) {
        auto index = data.build();
        EXPECT_EQ(index.remove(removed), removed.size());
        EXPECT_EQ(index.size(), rest.size());
        after_removal += mean_recall(index, data, rest) / kBuilds;
        fresh += mean_recall(data.build(rest), data, rest) / kBuilds;
    }
    EXPECT_GE(after_removal, fresh - 0.01) << "fresh build " << fresh;
}

TEST(Removal, RemovedIdsNeverComeBackNorReachTheFile) {
    constexpr std::size_t kRows = 6000;
    const PublicFixture data(kRows, kDim, 60, 22);
    auto index = data.build();
    const auto order = shuffled_ids(kRows, 8);
    // A few, below the share that repairs the graph: still linked in.
    std::vector<std::uint64_t> removed(order.begin(), order.begin() + 300);
    // The entry point is among the removed when it is any of them.
    EXPECT_EQ(index.remove(removed), removed.size());
    std::sort(removed.begin(), removed.end());
    expect_none_of(index, data, removed, "linked in");

    quarvo_test::ScratchDir dir;
    index.save(dir / "removed.qvi");
    const auto loaded = quarvo::Index::load(dir / "removed.qvi");
    EXPECT_EQ(loaded.size(), kRows - removed.size());
    expect_none_of(loaded, data, removed, "saved and loaded");
    // No list in the file names a removed id (the graph, read as it is stored).
    auto graph = quarvo_index::load_index(dir / "removed.qvi");
    ASSERT_TRUE(graph) << graph.error();
    (*graph)->for_each_node([&](quarvo_index::VectorId id, auto) {
        for (std::uint64_t layer = 0; layer <= *(*graph)->node_level(id); ++layer) {
            for (const auto n : (*graph)->neighbors(id, layer)) {
                ASSERT_TRUE((*graph)->contains(n)) << "a list names a removed id";
            }
        }
    });

    index.compact();
    expect_none_of(index, data, removed, "unlinked");
}

TEST(Removal, CountsOnlyRowsThatWereThereAndTakesRemovedIdsBack) {
    const PublicFixture data(500, kDim, 1, 23);
    auto index = data.build();
    EXPECT_EQ(index.remove(std::vector<std::uint64_t>{3, 3, 9999, 4}), 2u);
    EXPECT_EQ(index.remove(std::vector<std::uint64_t>{3}), 0u);
    EXPECT_EQ(index.size(), 498u);
    // Added again with the query as its row: found first.
    index.add(data.query(0), std::vector<std::uint64_t>{3}, 1);
    const auto found = index.search(data.query(0), 2);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].id, 3u);
    EXPECT_NEAR(found[0].distance, 0.0f, 1e-4f);
    // Everything removed: an empty answer, and the index still takes rows.
    std::vector<std::uint64_t> all(500);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(index.remove(all), 499u);
    EXPECT_TRUE(index.search(data.query(0), 5).empty());
    index.add(data.query(0), std::vector<std::uint64_t>{77}, 1);
    EXPECT_EQ(index.search(data.query(0), 5).at(0).id, 77u);
}

// Adding an id the index holds replaces its row, with or without a new
// vector, whichever node (the entry included) it was: the search finds the
// replacing row first and still has its neighbours behind it.
TEST(Removal, AddingAnExistingIdReplacesItsRow) {
    const PublicFixture data(2000, kDim, 100, 24);
    auto index = data.build();
    for (std::uint64_t id = 0; id < 2000; ++id) {
        const bool moved = id % 20 == 0;  // every 20th row moves to a query's place
        const std::vector<float> row =
            moved ? std::vector<float>(data.query(id / 20).begin(), data.query(id / 20).end())
                  : index.get(std::vector<std::uint64_t>{id});
        index.add(row, std::vector<std::uint64_t>{id}, 1);
        const auto found = index.search(row, 3);
        ASSERT_EQ(found.size(), 3u) << "after replacing " << id;
        EXPECT_EQ(found[0].id, id);
        EXPECT_NEAR(found[0].distance, 0.0f, 1e-4f);
        EXPECT_NE(found[1].id, id);
    }
    EXPECT_EQ(index.size(), 2000u);
}

// Searches on other threads while rows are removed in batches (with the
// repairs that brings): none fails, and none started after a batch was
// removed returns one of its ids.
TEST(RemovalConcurrency, SearchesOnOtherThreadsWhileRowsAreRemoved) {
    constexpr std::size_t kRows = 6000;
    const PublicFixture data(kRows, kDim, 64, 25);
    auto index = data.build();
    const auto order = shuffled_ids(kRows, 12);
    std::vector<std::size_t> rank(kRows);  // when each id is removed
    for (std::size_t i = 0; i < kRows; ++i) rank[order[i]] = i;
    constexpr std::size_t kBatch = 150, kRemoved = kRows / 2;
    std::atomic<std::size_t> removed_so_far{0};
    std::atomic<bool> done{false};
    std::atomic<std::size_t> failures{0}, stale{0}, searches{0};

    auto searcher = [&](std::size_t first) {
        for (std::size_t q = first; !done.load(); q = (q + 1) % data.query_count()) {
            const std::size_t before = removed_so_far.load();
            try {
                const auto found =
                    q % 2 == 0
                        ? index.search(data.query(q), kK)
                        : index.search(data.query(q), kK, 20,
                                       quarvo::Filter::where([](auto id) { return id % 3 != 0; }));
                for (const auto& hit : found) stale += rank[hit.id] < before ? 1 : 0;
            } catch (const quarvo::Error&) {
                ++failures;
            }
            ++searches;
        }
    };
    std::thread a(searcher, 0), b(searcher, 1);
    for (std::size_t first = 0; first < kRemoved; first += kBatch) {
        const std::span<const std::uint64_t> batch(order.data() + first, kBatch);
        EXPECT_EQ(index.remove(batch), kBatch);
        removed_so_far.store(first + kBatch);
        if (first == kRemoved / 2) index.compact();
    }
    done = true;
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(stale.load(), 0u);
    EXPECT_GT(searches.load(), 0u);
}

}  // namespace
