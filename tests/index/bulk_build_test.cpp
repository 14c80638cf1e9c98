// The parallel bulk builder: what it publishes, links and leaves alone, where
// the entry point ends up, and what it records.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/metrics.h"
#include "graph/hnsw_index.h"
#include "index_test_hooks.h"
#include "runtime/profiling.h"
#include "test_data.h"

using namespace quarvo_index;

namespace {

// Every row buffer here is a flat float array with this stride, so row i starts at i * kDim.
constexpr size_t kDim = 8;

// Ids run upwards without gaps, so row i of a batch has id first + i. Tests use this to get from
// an id back to its row.
std::vector<VectorId> ids_from(size_t first, size_t n) {
    std::vector<VectorId> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = first + i;
    return ids;
}

// An index of M = 16 already past the seed limit: ids 0..63, inserted singly.
std::unique_ptr<HnswIndex> seeded_index(HnswConfig config = HnswConfig::for_build(16, 100)) {
    auto index = std::make_unique<HnswIndex>(kDim, config);
    // The generator arguments fix these rows: ANarrowBreadthStillSelectsDiverseNeighbours calls it
    // with the same ones to get the stored vectors again, so the two calls must change together.
    const auto rows = quarvo_test::clustered_vectors(64, kDim, 4, 11);
    const auto ids = ids_from(0, 64);
    auto got = index->insert_batch_contiguous(ids, rows, kDim);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(got.ok() && *got == 64);
    return index;
}

std::vector<VectorId> all_ids(const HnswIndex& index) {
    std::vector<VectorId> out;
    index.for_each_node([&](VectorId id, auto) { out.push_back(id); });
    return out;
}

// Ids reachable from the entry point along layer-0 lists.
std::set<VectorId> reachable_on_layer0(const HnswIndex& index) {
    // Breadth-first walk. An id enters the set before it is queued, so each node is expanded once
    // and cycles end. Without an entry point the set stays empty.
    std::set<VectorId> seen;
    auto entry = index.entry_point();
    if (!entry) return seen;
    std::deque<VectorId> queue{*entry};
    seen.insert(*entry);
    while (!queue.empty()) {
        VectorId id = queue.front();
        queue.pop_front();
        for (VectorId n : index.neighbors(id, 0)) {
            // A listed id that the index does not hold is skipped, so the size of the result
            // counts only real nodes. The insert's second value is true only the first time an id
            // is met.
            if (index.contains(n) && seen.insert(n).second) queue.push_back(n);
        }
    }
    return seen;
}

}  // namespace

TEST(BulkBuild, EmptyBatchReturnsZeroAndRecordsNothing) {
    auto index = seeded_index();
    // The counter is shared by the whole process and earlier tests may have raised it, so only the
    // difference across the call means anything.
    const double before = hnsw_insert_total().value();
    EXPECT_EQ(index->insert_batch_contiguous_bulk({}, {}, kDim), 0u);
    EXPECT_EQ(hnsw_insert_total().value(), before);
    EXPECT_EQ(index->node_count(), 64u);
}

TEST(BulkBuild, IndexWithoutEntryPointGetsAllNodesUnlinkedAndTheLastHighestAsEntry) {
    // Nothing is seeded and the bulk builder is called directly, since insert_batch_contiguous
    // would insert the first 64 rows singly and so create an entry point. With no node to start a
    // search from, the batch stays unlinked.
    HnswIndex index(kDim, HnswConfig::for_build(16, 100));
    const size_t n = 300;
    const auto rows = quarvo_test::clustered_vectors(n, kDim, 4, 3);
    // Ids start at 1000 so that an id cannot be mistaken for a row position.
    const auto ids = ids_from(1000, n);
    const double before = hnsw_insert_total().value();

    EXPECT_EQ(index.insert_batch_contiguous_bulk(ids, rows, kDim), n);

    EXPECT_EQ(hnsw_insert_total().value() - before, static_cast<double>(n));
    EXPECT_EQ(index.node_count(), n);
    VectorId expected_entry = ids[0];
    uint64_t top = 0;
    // Walks the ids in batch order, which decides ties: with levels 0, 2, 1, 2 the expected entry
    // is the fourth id, not the second.
    for (VectorId id : ids) {
        auto level = index.node_level(id);
        ASSERT_TRUE(level.has_value());
        if (*level >= top) {  // the later one wins among equal levels
            top = *level;
            expected_entry = id;
        }
        // The bound is inclusive: a node of level 2 has lists on layers 0, 1 and 2.
        for (uint64_t l = 0; l <= *level; ++l) {
            EXPECT_TRUE(index.neighbors(id, l).empty()) << uint64_t(id) << " layer " << l;
        }
    }
    EXPECT_EQ(index.entry_point(), expected_entry);
    EXPECT_EQ(index.max_layer(), top);
}

// The rule is a strict comparison between the batch's highest level and the entry point's level.
// Ties inside the batch go to the later node, but a tie with the existing entry point changes
// nothing.
TEST(BulkBuild, EntryPointMovesOnlyForAStrictlyHigherBatchTopNode) {
    // Level multiplier 0 puts every node on layer 0, 1 puts every node on layer 16.
    struct Case {
        const char* name;
        float batch_multiplier;
        uint64_t entry_level;
        bool moves;
    };
    const Case cases[] = {
        {"equal level keeps the entry point", 0.0f, 0, false},
        {"equal level 16 keeps the entry point", 1.0f, 16, false},
        {"higher level takes over, the last of equals", 1.0f, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HnswConfig config = HnswConfig::for_build(16, 100);
        // The multiplier has to be set before the index is constructed from the config. It governs
        // the batch's levels only, as the old entry node gets its level through the hook.
        config.level_multiplier = c.batch_multiplier;
        HnswIndex index(kDim, config);
        // The hook gives node 7 an exact level, which a normal insertion would derive from the
        // multiplier. The node must exist before it is named as the entry point.
        IndexTestHooks::add_unlinked_node(index, 7, std::vector<float>(kDim, 1.0f), c.entry_level);
        IndexTestHooks::set_entry(index, VectorId{7}, c.entry_level);

        const size_t n = 40;
        const auto rows = quarvo_test::clustered_vectors(n, kDim, 2, 5);
        const auto ids = ids_from(100, n);
        EXPECT_EQ(index.insert_batch_contiguous_bulk(ids, rows, kDim), n);

        const uint64_t batch_level = c.batch_multiplier == 0.0f ? 0 : 16;
        EXPECT_EQ(index.node_level(ids.back()), batch_level);
        // The batch's ids are 100 to 139, all on one level, so a takeover must end at 139.
        EXPECT_EQ(index.entry_point(), c.moves ? ids.back() : VectorId{7});
        // The top layer is the higher of the two levels: 0, 16 and 16 for the three cases.
        EXPECT_EQ(index.max_layer(), std::max(batch_level, c.entry_level));
        // Every new node was linked: the old entry node is reachable from all of them.
        for (VectorId id : ids) EXPECT_FALSE(index.neighbors(id, 0).empty()) << uint64_t(id);
    }
}

TEST(BulkBuild, BatchHoldingTheEntryPointsIdLinksTheReplacement) {
    auto index = seeded_index();
    // The id is copied out of the optional, so it still names the old entry after the batch has
    // replaced that node.
    const VectorId entry = *index->entry_point();
    const uint64_t top = index->max_layer();
    // The norm is sqrt(9 + 16) = 5, so the stored unit vector must hold 3 / 5 = 0.6 and 4 / 5 =
    // 0.8 at positions 0 and 4.
    const std::vector<float> fresh{3, 0, 0, 0, 4, 0, 0, 0};

    EXPECT_EQ(index->insert_batch_contiguous_bulk(std::span(&entry, 1), fresh, kDim), 1u);

    // Still 64: a repeated id replaces its node and does not add one.
    EXPECT_EQ(index->node_count(), 64u);
    auto stored = index->node_vector(entry);
    ASSERT_TRUE(stored.has_value());
    EXPECT_NEAR((*stored)[0], 0.6f, 1e-6);
    EXPECT_NEAR((*stored)[4], 0.8f, 1e-6);
    // The replacement keeps the entry's place on every layer, and is linked.
    EXPECT_EQ(index->entry_point(), entry);
    // The new node may draw a higher level of its own, but a lower one would leave the entry point
    // missing from the upper layers where searches begin.
    EXPECT_GE(*index->node_level(entry), top);
    EXPECT_FALSE(index->neighbors(entry, 0).empty());
    const auto found = index->search(fresh, 3);
    ASSERT_TRUE(static_cast<bool>(found));
    ASSERT_EQ(found->size(), 3u);
    EXPECT_EQ((*found)[0].id, entry);
}

TEST(BulkBuild, ThirtyThreeNodesAreAllLinkedAcrossTwoChunks) {
    // The index is past its seed limit and has an entry point, so all 33 rows are linked in bulk:
    // 32 fill the first chunk and one is left for the second.
    auto index = seeded_index();
    const auto rows = quarvo_test::clustered_vectors(33, kDim, 4, 12);
    const auto ids = ids_from(64, 33);

    EXPECT_EQ(index->insert_batch_contiguous_bulk(ids, rows, kDim), 33u);

    EXPECT_EQ(index->node_count(), 97u);
    for (VectorId id : ids) {
        const auto list = index->neighbors(id, 0);
        EXPECT_FALSE(list.empty()) << uint64_t(id);
        // The layer-0 limit is 2 x M = 32.
        EXPECT_LE(list.size(), 32u) << uint64_t(id);
    }
    // The 33rd node is linked alone in the second chunk, against a finished
    // first chunk: some node lists it and the search walks to it.
    const VectorId last = ids.back();
    EXPECT_TRUE(reachable_on_layer0(*index).count(last));
    // Row 32, counted from zero, is the vector of the last id. Searching for it with k = 1 must
    // return that id.
    auto found = index->search(rows.data() + 32 * kDim, kDim, 1, 50);
    ASSERT_TRUE(found.ok());
    ASSERT_FALSE(found->empty());
    EXPECT_EQ((*found)[0].id, last);
}

// Cosine distance computed apart from the index, in double and on unscaled rows: 0 for the same
// direction, 1 for orthogonal, 2 for opposite. Both vectors must be non-zero, or the division has
// no meaning.
double cosine_distance(const float* a, const float* b) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t j = 0; j < kDim; ++j) {
        ab += double{a[j]} * b[j];
        aa += double{a[j]} * a[j];
        bb += double{b[j]} * b[j];
    }
    return 1.0 - ab / std::sqrt(aa * bb);
}

// At a breadth no larger than the layer-0 limit (16 against 32 here) the
// search's candidates would all fit the list: they still pass the diversity
// rule, so no neighbour is closer to an earlier one than to the node. Taken
// whole, the list would fill with near neighbours of each other at once.
TEST(BulkBuild, ANarrowBreadthStillSelectsDiverseNeighbours) {
    auto index = seeded_index(HnswConfig::for_build(16, 16));
    const auto seed_rows = quarvo_test::clustered_vectors(64, kDim, 4, 11);
    // A copy of seed row 5 moved by 0.01 in each coordinate, so the new node lies close to a
    // stored one and inside its cluster, where many candidates are near each other.
    std::vector<float> row(seed_rows.begin() + 5 * kDim, seed_rows.begin() + 6 * kDim);
    for (float& x : row) x += 0.01f;
    const VectorId id = 1000;
    ASSERT_EQ(index->insert_batch_contiguous_bulk(std::vector<VectorId>{id}, row, kDim), 1u);

    const auto list = index->neighbors(id, 0);
    ASSERT_FALSE(list.empty());
    // A list of 16 would mean that the whole search breadth had been accepted unfiltered.
    EXPECT_LT(list.size(), 16u);
    // Valid because the seed ids are 0 to 63 and equal their row numbers. The new node's id 1000
    // has no row here, so the list must not contain it.
    auto seed_row = [&](VectorId n) { return seed_rows.data() + static_cast<size_t>(n) * kDim; };
    // Compares each neighbour with those before it, so the check depends on the list keeping the
    // order of selection. The 1e-5 allows for rounding between the index's distances and the
    // double ones computed here.
    for (size_t later = 1; later < list.size(); ++later) {
        const double to_node = cosine_distance(seed_row(list[later]), row.data());
        for (size_t earlier = 0; earlier < later; ++earlier) {
            EXPECT_GE(cosine_distance(seed_row(list[later]), seed_row(list[earlier])),
                      to_node - 1e-5)
                << "neighbours " << earlier << " and " << later;
        }
    }
}

// Nodes of one chunk can find each other, and an id given again finds its
// earlier node forwarded to itself: neither may end up in its own lists.
TEST(BulkBuild, NoNodeEverListsItself) {
    struct Case {
        const char* name;
        std::vector<std::vector<VectorId>> batches;
    };
    auto range = [](size_t first, size_t n) { return ids_from(first, n); };
    // Overwrites position `to` with the id at `from`, so the id that stood there drops out. In the
    // third case position 20 becomes 1003 and position 900 becomes 1100: 1020 and 1900 are never
    // inserted, leaving 1998 distinct ids out of 2000 rows.
    auto twice = [](std::vector<VectorId> v, size_t from, size_t to) {
        v[to] = v[from];
        return v;
    };
    const Case cases[] = {
        {"fresh ids", {range(0, 1000), range(1000, 1000)}},
        {"ids given again in a later batch", {range(0, 1000), range(500, 1000)}},
        {"an id twice within one chunk and across chunks",
         {range(0, 1000), twice(twice(range(1000, 1000), 3, 20), 100, 900)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HnswIndex index(kDim, HnswConfig::for_build(16, 100));
        uint32_t seed = 40;
        std::set<VectorId> distinct;
        for (const auto& ids : c.batches) {
            // The seed changes with each batch, so an id given again arrives with a different
            // vector.
            const auto rows = quarvo_test::clustered_vectors(ids.size(), kDim, 8, seed++);
            auto got = index.insert_batch_contiguous(ids, rows, kDim);
            ASSERT_TRUE(got.ok()) << got.error();
            // The return value counts rows, repeated ids included, while node_count below counts
            // distinct ids.
            EXPECT_EQ(*got, ids.size());
            distinct.insert(ids.begin(), ids.end());
        }
        EXPECT_EQ(index.node_count(), distinct.size());
        size_t self_listed = 0;
        for (VectorId id : all_ids(index)) {
            const uint64_t level = *index.node_level(id);
            for (uint64_t l = 0; l <= level; ++l) {
                const auto list = index.neighbors(id, l);
                if (std::find(list.begin(), list.end(), id) != list.end()) {
                    // ADD_FAILURE does not stop the test, so every offending node and layer is
                    // reported.
                    ++self_listed;
                    ADD_FAILURE() << "node " << uint64_t(id) << " lists itself on layer " << l;
                }
            }
        }
        EXPECT_EQ(self_listed, 0u);
    }
}

TEST(BulkBuild, OneAndTwoWorkerBuildsAreEquallySound) {
    for (size_t threads : {size_t{1}, size_t{2}}) {
        SCOPED_TRACE(threads);
        // The limit holds only while this object lives, so it is declared ahead of the builds and
        // goes out of scope before the next thread count is set.
        tbb::global_control pool(tbb::global_control::max_allowed_parallelism, threads);
        HnswIndex index(kDim, HnswConfig::for_build(16, 100));
        const size_t n = 3000;
        const auto rows = quarvo_test::clustered_vectors(n, kDim, 10, 21);
        const auto ids = ids_from(0, n);
        // The first batch of 1000 seeds 64 rows singly and builds 936 in bulk; the other two are
        // bulk throughout.
        for (size_t first = 0; first < n; first += 1000) {
            auto got = index.insert_batch_contiguous(
                std::span(ids).subspan(first, 1000),
                std::span<const float>(rows).subspan(first * kDim, 1000 * kDim), kDim);
            ASSERT_TRUE(got.ok());
        }
        // Every row finds itself as its own nearest neighbour.
        size_t found_self = 0;
        for (size_t i = 0; i < n; i += 7) {
            auto got = index.search(rows.data() + i * kDim, kDim, 1, 50);
            ASSERT_TRUE(got.ok());
            found_self += !got->empty() && (*got)[0].id == ids[i];
        }
        // The step of 7 samples 3000 / 7 + 1 = 429 rows, and 429 * 99 / 100 rounds down to 424, so
        // at most five rows may miss themselves. The search is approximate, so a few misses are
        // accepted.
        EXPECT_GE(found_self, (n / 7 + 1) * 99 / 100);
        // A reverse edge evicted after the repair step can still leave a node
        // unlisted on layer 0, but only rarely.
        EXPECT_GE(reachable_on_layer0(index).size(), n * 995 / 1000);
    }
}

TEST(BulkBuildConcurrency, SearchesRunWhileBatchesAreLinked) {
    tbb::global_control pool(tbb::global_control::max_allowed_parallelism, 2);
    auto index = seeded_index();
    const size_t n = 2000;
    const auto rows = quarvo_test::clustered_vectors(n, kDim, 8, 31);
    const auto ids = ids_from(64, n);
    // The flag and both counters are touched by two threads, hence the atomics. The reader only
    // counts problems, and the assertions run on the main thread after the join.
    std::atomic<bool> done{false};
    std::atomic<size_t> searches{0}, bad{0};
    std::thread reader([&] {
        size_t i = 0;
        while (!done.load()) {
            // Cycles through all the rows, including those not inserted yet: the query reads the
            // caller's buffer and needs no matching node.
            auto got = index->search(rows.data() + (i++ % n) * kDim, kDim, 10, 40);
            if (!got.ok()) {
                ++bad;
                continue;
            }
            for (const auto& c : *got) {
                // Valid ids are 0 to 2063. The distance test is written as a negated range so that
                // NaN, for which every comparison is false, counts as bad too.
                if (c.id >= 64 + n || !(c.distance >= -1e-5f && c.distance <= 2.0f + 1e-5f)) ++bad;
            }
            ++searches;
        }
    });
    // The batches start once the reader is searching, however late a loaded
    // machine schedules it.
    while (searches.load() == 0) std::this_thread::yield();
    // EXPECT is used in this loop because a fatal assertion would leave the function with the
    // reader still joinable, and destroying a joinable std::thread ends the process.
    for (size_t first = 0; first < n; first += 500) {
        EXPECT_EQ(index->insert_batch_contiguous_bulk(
                      std::span(ids).subspan(first, 500),
                      std::span<const float>(rows).subspan(first * kDim, 500 * kDim), kDim),
                  500u);
    }
    // The flag must be set before the join, as the reader loops until it sees it.
    done = true;
    reader.join();
    EXPECT_GT(searches.load(), 0u);
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(index->node_count(), 64 + n);
}

// The profiling switch is decided once per process, so this runs in a fresh
// copy of the test binary (the thread-safe death-test style re-executes it).
TEST(BulkBuildProfiling, RecordsSixPhasesPerCallWhenSwitchedOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [] {
        // Both variables are changed before the first index is made, so that the once-only
        // decision sees them. Clearing the output path makes the default one appear in the message
        // matched at the end.
        setenv("QUARVO_PROFILING", "TRUE", 1);
        unsetenv("QUARVO_PROFILE_FILE");
        auto index = seeded_index();  // single insertions record no phases
        auto& collector = quarvo::ProfileCollector::global();
        int failures = 0;
        // The parent sees only the child's exit status and stderr, so a failed check prints its
        // text and is counted, and the count becomes the status.
        auto check = [&](bool ok, const std::string& what) {
            if (!ok) {
                std::fprintf(stderr, "FAILED: %s\n", what.c_str());
                ++failures;
            }
        };
        check(collector.snapshot().empty(), "nothing recorded before the first bulk build");
        check(index->insert_batch_contiguous_bulk({}, {}, kDim) == 0, "empty batch returns 0");
        check(collector.snapshot().empty(), "an empty batch records nothing");

        const auto rows = quarvo_test::clustered_vectors(100, kDim, 4, 9);
        const auto ids = ids_from(64, 100);
        // Figures add up over calls: after the first call each phase shows 1 call and 50 items,
        // after the second 2 calls and 100 items.
        for (uint64_t call = 1; call <= 2; ++call) {
            auto got = index->insert_batch_contiguous_bulk(
                std::span(ids).subspan((call - 1) * 50, 50),
                std::span<const float>(rows).subspan((call - 1) * 50 * kDim, 50 * kDim), kDim);
            check(got == 50, "bulk build returns n");
            const auto phases = collector.snapshot();
            check(phases.size() == 6, "six phases, got " + std::to_string(phases.size()));
            for (const char* name :
                 {"hnsw.phase1.quantize_parallel", "hnsw.phase2.map_insert",
                  "hnsw.phase3.connect_total", "hnsw.phase3.search_layer",
                  "hnsw.phase3.neighbor_select", "hnsw.phase3.add_connections"}) {
                auto it = phases.find(name);
                check(it != phases.end(), std::string("phase ") + name);
                // A missing phase has already been counted as a failure, and its end iterator must
                // not be dereferenced below.
                if (it == phases.end()) continue;
                check(it->second.calls == call, std::string(name) + " calls");
                check(it->second.items == 50 * call, std::string(name) + " items");
            }
            // The lookups above go by name and say nothing about sequence, so the order is checked
            // on the ordered snapshot.
            std::vector<std::string> order;
            for (const auto& entry : collector.ordered_snapshot()) order.push_back(entry.first);
            check(order ==
                      std::vector<std::string>{
                          "hnsw.phase1.quantize_parallel", "hnsw.phase2.map_insert",
                          "hnsw.phase3.connect_total", "hnsw.phase3.search_layer",
                          "hnsw.phase3.neighbor_select", "hnsw.phase3.add_connections"},
                  "phases recorded in order");
            const auto& connect = phases.at("hnsw.phase3.connect_total");
            check(connect.total_ns > 0, "linking takes time");
        }
        // exit() unwinds nothing: the index (and the scratch its worker
        // threads searched with) goes first, or the leak check counts it.
        index.reset();
        std::exit(failures == 0 ? 0 : 1);
    };
    // Passes only if the child exits with 0 and its stderr matches the pattern. The doubled
    // backslashes give the regular expression a literal bracket and literal dots.
    EXPECT_EXIT(child(), testing::ExitedWithCode(0),
                "\\[QUARVO\\] Profiling enabled\\. Output: /tmp/quarvo_profile\\.json");
}
