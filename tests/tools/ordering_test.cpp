/*
 * Checks the strategies that reorder vectors before they are stored, and the step that applies an
 * order to vectors and ids. An order is a list in which position p holds the old index of the row
 * that moves to p; compute_ordering produces it, and the two apply functions consume it. Since the
 * strategies may draw random numbers, the tests check properties that hold for any draw, or nearly
 * any, instead of fixed results. The last test repeats the main checks inside a task arena with 8
 * slots.
 */
#include "pipeline/ordering.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "io/ids.h"
#include "tools_test_support.h"

namespace quarvo_tools::ordering {
namespace {

using Kind = OrderingStrategy::Kind;

// With exactly n entries, all below n and none repeated, every index must occur once. The range
// test comes first because it guards the access to seen.
bool is_permutation_of_n(const std::vector<uint64_t>& perm, size_t n) {
    if (perm.size() != n) return false;
    std::vector<bool> seen(n, false);
    for (uint64_t i : perm) {
        if (i >= n || seen[i]) return false;
        seen[i] = true;
    }
    return true;
}

std::vector<uint64_t> identity(size_t n) {
    std::vector<uint64_t> v(n);
    std::iota(v.begin(), v.end(), uint64_t{0});
    return v;
}

// Returns n rows of d floats, one row after another. The fixed seed makes the input repeatable
// from run to run with the same standard library.
std::vector<float> random_vectors(size_t n, size_t d, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<float> v(n * d);
    for (auto& x : v) x = normal(rng);
    return v;
}

TEST(Ordering, ParseTable) {
    // Names match in any of the letter cases listed. The k-means names give k = 0, as the text
    // carries no cluster count; other tests obtain one from coarse_kmeans_k. The word "none" is
    // not a parsable name, although a none strategy exists.
    const std::vector<std::pair<std::string, std::optional<OrderingStrategy>>> cases = {
        {"rp", OrderingStrategy::random_projection()},
        {"RP", OrderingStrategy::random_projection()},
        {"Random_Projection", OrderingStrategy::random_projection()},
        {"kmeans", OrderingStrategy::coarse_kmeans(0)},
        {"KMEANS", OrderingStrategy::coarse_kmeans(0)},
        {"coarse_kmeans", OrderingStrategy::coarse_kmeans(0)},
        {"Block", OrderingStrategy::block_shuffle(1024)},
        {"random", std::nullopt},
        {"none", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_ordering(text), expected) << text;
}

TEST(Ordering, DiagnosticForms) {
    EXPECT_EQ(OrderingStrategy::none().debug_string(), "None");
    EXPECT_EQ(OrderingStrategy::random_projection().debug_string(), "RandomProjection");
    // The cluster count is the square root of the number of vectors, rounded down: 1000 gives 31
    // (31.6), 1024000 gives 1011 (1011.9) and 3 gives 1 (1.7).
    EXPECT_EQ(OrderingStrategy::coarse_kmeans(coarse_kmeans_k(1000)).debug_string(),
              "CoarseKMeans { k: 31 }");
    EXPECT_EQ(coarse_kmeans_k(1024000), 1011u);
    EXPECT_EQ(coarse_kmeans_k(3), 1u);
    EXPECT_EQ(OrderingStrategy::block_shuffle(1024).debug_string(),
              "BlockShuffle { block_size: 1024 }");
}

TEST(Ordering, EveryStrategyGivesAPermutation) {
    const size_t n = 2000, d = 8;
    const auto vectors = random_vectors(n, d, 1);
    // Block size 100 splits the 2000 vectors into 20 whole blocks. Block size 0 must also yield a
    // valid permutation and not fail.
    const std::vector<OrderingStrategy> strategies = {
        OrderingStrategy::none(), OrderingStrategy::random_projection(),
        OrderingStrategy::coarse_kmeans(coarse_kmeans_k(n)), OrderingStrategy::block_shuffle(100),
        OrderingStrategy::block_shuffle(0)};
    for (const auto& s : strategies) {
        auto perm = compute_ordering(vectors, d, s);
        ASSERT_TRUE(perm) << s.debug_string();
        EXPECT_TRUE(is_permutation_of_n(perm.value(), n)) << s.debug_string();
    }
    EXPECT_EQ(compute_ordering(vectors, d, OrderingStrategy::none()).value(), identity(n));
}

TEST(Ordering, EmptyInputAndZeroDimension) {
    const std::vector<float> none;
    for (const auto& s : {OrderingStrategy::random_projection(), OrderingStrategy::coarse_kmeans(5),
                          OrderingStrategy::block_shuffle(1024)}) {
        auto perm = compute_ordering(none, 4, s);
        ASSERT_TRUE(perm);
        EXPECT_TRUE(perm->empty());
    }
    // Eight floats with dimension 0 have no defined row count, so this is an error, unlike the
    // empty input above, which succeeds with an empty order.
    const std::vector<float> some(8, 1.0f);
    auto zero = compute_ordering(some, 0, OrderingStrategy::coarse_kmeans(2));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "Invalid argument: Dimension cannot be 0");
}

TEST(Ordering, BlockShuffleKeepsRunsOf1024) {
    const size_t n = 2500;
    const std::vector<float> vectors(n, 0.0f);
    // A shuffle may leave the blocks in place. If the 6 orders of 3 blocks are equally likely, 20
    // attempts in a row do so with probability (1/6)^20, so seeing only the identity means that
    // nothing is shuffled.
    bool saw_non_identity = false;
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto perm = compute_ordering(vectors, 1, OrderingStrategy::block_shuffle(1024)).value();
        ASSERT_TRUE(is_permutation_of_n(perm, n));
        // A concatenation of the blocks 0-1023, 1024-2047 and 2048-2499, each whole
        // and ascending.
        std::vector<uint64_t> block_starts;
        // Each pass consumes one whole block, so p advances by the block's length and not by one.
        for (size_t p = 0; p < n;) {
            const uint64_t first = perm[p];
            ASSERT_EQ(first % 1024, 0u) << "at " << p;
            // The last block is short: for first = 2048 the length is 2500 - 2048 = 452. The
            // permutation check above guarantees first < n, so the subtraction cannot wrap.
            const size_t length = std::min<size_t>(1024, n - first);
            for (size_t i = 0; i < length; ++i) ASSERT_EQ(perm[p + i], first + i) << "at " << p + i;
            block_starts.push_back(first);
            p += length;
        }
        std::sort(block_starts.begin(), block_starts.end());
        ASSERT_EQ(block_starts, (std::vector<uint64_t>{0, 1024, 2048}));
        saw_non_identity |= perm != identity(n);
    }
    EXPECT_TRUE(saw_non_identity);

    // Exactly 1024 vectors form a single block, which leaves nothing to shuffle.
    const std::vector<float> small(1024, 0.0f);
    EXPECT_EQ(compute_ordering(small, 1, OrderingStrategy::block_shuffle(1024)).value(),
              identity(1024));
}

TEST(Ordering, RandomProjectionSortsAlongADirection) {
    // In one dimension the direction is ±1: the order is sorted either way.
    std::vector<float> values = random_vectors(5000, 1, 2);
    auto perm = compute_ordering(values, 1, OrderingStrategy::random_projection()).value();
    ASSERT_TRUE(is_permutation_of_n(perm, values.size()));
    std::vector<float> ordered;
    for (uint64_t i : perm) ordered.push_back(values[i]);
    // Reading the sequence backwards turns a descending order into an ascending one, so the second
    // half accepts a direction of -1.
    EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end()) ||
                std::is_sorted(ordered.rbegin(), ordered.rend()));
}

TEST(Ordering, RandomProjectionIsStableOnEqualKeys) {
    // Equal vectors have equal keys whatever the direction: input order is kept.
    std::vector<float> vectors;
    // Builds 3000 vectors of only three kinds, (0,0,0,0), (1,1,1,1) and (2,2,2,2), so each key is
    // shared by 1000 rows.
    for (int i = 0; i < 3000; ++i) {
        const float a = static_cast<float>(i % 3);
        vectors.insert(vectors.end(), {a, a, a, a});
    }
    auto perm = compute_ordering(vectors, 4, OrderingStrategy::random_projection()).value();
    ASSERT_TRUE(is_permutation_of_n(perm, 3000));
    for (size_t p = 1; p < perm.size(); ++p) {
        // All four components of a row are equal, so comparing the first is enough to tell whether
        // two neighbours are the same vector.
        if (vectors[perm[p] * 4] == vectors[perm[p - 1] * 4]) {
            ASSERT_LT(perm[p - 1], perm[p]) << "at " << p;
        }
    }
    EXPECT_EQ(compute_ordering(std::vector<float>{3, 4}, 2, OrderingStrategy::random_projection())
                  .value(),
              identity(1));
}

TEST(Ordering, CoarseKMeansGroupsClusters) {
    // Four tight, far-apart clusters interleaved in the input.
    const size_t n = 400, d = 3;
    std::vector<float> vectors(n * d);
    const auto noise = random_vectors(n, d, 3);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < d; ++j)
            vectors[i * d + j] = 1000.0f * (i % 4) + 0.01f * noise[i * d + j];
    }
    // With 64 centroids every true cluster draws some (all but surely), and a
    // centroid never leaves its true cluster, so every group is pure: the true
    // cluster changes only at group boundaries, at most k - 1 times (input
    // order would change it 399 times). Inside a group indices ascend, so
    // descents also mark boundaries.
    const uint64_t k = 64;
    auto perm = compute_ordering(vectors, d, OrderingStrategy::coarse_kmeans(k)).value();
    ASSERT_TRUE(is_permutation_of_n(perm, n));
    // Since the input was interleaved, index modulo 4 names the true cluster of a row. The loop
    // compares each position with the one before it.
    size_t changes = 0, descents = 0;
    for (size_t p = 1; p < n; ++p) {
        changes += (perm[p] % 4) != (perm[p - 1] % 4);
        descents += perm[p] < perm[p - 1];
    }
    EXPECT_LE(changes, k - 1);
    // All four clusters occur in a permutation of the input, and passing through four takes at
    // least three changes.
    EXPECT_GE(changes, 3u);
    EXPECT_LE(descents, k - 1);

    // Six floats of dimension 2 are three vectors, for which the cluster count is 1. A single
    // group keeps ascending indices, so the result is the identity.
    const std::vector<float> three = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(
        compute_ordering(three, 2, OrderingStrategy::coarse_kmeans(coarse_kmeans_k(3))).value(),
        identity(3));
}

TEST(Ordering, ApplyGathersRowsAndIdsFollow) {
    const std::vector<float> vectors = {0, 0.5f, 1, 1.5f, 2, 2.5f};
    // Position 0 takes old row 2, so the output starts with 2, 2.5. Reading the list the other way
    // round, as old to new, would give a different result here.
    const std::vector<uint64_t> perm = {2, 0, 1};
    const auto gathered = apply_ordering(vectors, 2, perm);
    EXPECT_EQ(gathered.count(), 3u);
    EXPECT_EQ(std::vector<float>(gathered.vectors().begin(), gathered.vectors().end()),
              (std::vector<float>{2, 2.5f, 0, 0.5f, 1, 1.5f}));

    // Without an id file, a vector's id is its old index, so the ids equal the permutation itself.
    // With ids 100, 101, 102 the same order gives 102, 100, 101.
    EXPECT_EQ(apply_ordering_to_ids(perm, nullptr), (std::vector<uint64_t>{2, 0, 1}));
    quarvo_tools::testing::ScratchDir dir;
    quarvo_tools::testing::write_bytes(dir / "ids.bin",
                                       quarvo_tools::testing::u64_bytes({100, 101, 102}));
    auto ids = io::open_ids(dir / "ids.bin");
    ASSERT_TRUE(ids);
    EXPECT_EQ(apply_ordering_to_ids(perm, &ids.value()), (std::vector<uint64_t>{102, 100, 101}));
}

TEST(Ordering, ApplyWithComputedPermutationKeepsVectorsWithTheirIds) {
    const size_t n = 3000, d = 5;
    const auto vectors = random_vectors(n, d, 4);
    std::vector<uint64_t> file_ids(n);
    // Ids that start at a million and step by 7 cannot be confused with row indices below 3000, so
    // a mix-up of the two would show.
    for (size_t i = 0; i < n; ++i) file_ids[i] = 1'000'000 + 7 * i;
    quarvo_tools::testing::ScratchDir dir;
    quarvo_tools::testing::write_bytes(dir / "ids.bin", quarvo_tools::testing::u64_bytes(file_ids));
    auto ids = io::open_ids(dir / "ids.bin");
    ASSERT_TRUE(ids);
    for (const auto& s : {OrderingStrategy::random_projection(),
                          OrderingStrategy::coarse_kmeans(coarse_kmeans_k(n)),
                          OrderingStrategy::block_shuffle(1024)}) {
        const auto perm = compute_ordering(vectors, d, s).value();
        const auto gathered = apply_ordering(vectors, d, perm);
        const auto plain_ids = apply_ordering_to_ids(perm, nullptr);
        const auto mapped_ids = apply_ordering_to_ids(perm, &ids.value());
        for (size_t p = 0; p < n; ++p) {
            // The plain id is the old row index and links the two outputs: at position p, both the
            // file id and the gathered vector must come from that same old row.
            const size_t old = static_cast<size_t>(plain_ids[p]);
            ASSERT_EQ(mapped_ids[p], file_ids[old]);
            for (size_t j = 0; j < d; ++j) ASSERT_EQ(gathered.row(p)[j], vectors[old * d + j]);
        }
    }
}

}  // namespace
}  // namespace quarvo_tools::ordering

namespace quarvo_tools::ordering {
namespace {

// The parallel passes on a pool wider than the machine: each task writes only
// its own slots, so the results are whole and in index order.
TEST(OrderingConcurrency, ParallelPassesOnAWidePool) {
    tbb::task_arena arena(8);
    // Work started inside execute runs in this arena, so the parallel passes use its slots. A
    // failing ASSERT returns from the lambda only.
    arena.execute([] {
        const size_t n = 20000;
        std::vector<float> line(n);
        // 7919 shares no factor with 20000, so the products modulo n take each value from 0 to
        // 19999 exactly once. The input is thus scrambled but free of ties, and integers of this
        // size are exact in a float.
        for (size_t i = 0; i < n; ++i) line[i] = static_cast<float>((i * 7919) % n);
        auto rp = compute_ordering(line, 1, OrderingStrategy::random_projection()).value();
        ASSERT_TRUE(is_permutation_of_n(rp, n));
        std::vector<float> ordered;
        for (uint64_t i : rp) ordered.push_back(line[i]);
        EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end()) ||
                    std::is_sorted(ordered.rbegin(), ordered.rend()));

        const auto vectors = random_vectors(n, 4, 5);
        auto km = compute_ordering(vectors, 4, OrderingStrategy::coarse_kmeans(coarse_kmeans_k(n)));
        ASSERT_TRUE(km);
        EXPECT_TRUE(is_permutation_of_n(km.value(), n));
        const auto gathered = apply_ordering(vectors, 4, km.value());
        for (size_t p = 0; p < n; ++p) {
            // Comparing the last of the four components is a cheap check per row that the gather
            // copied from the right place up to the row's end.
            ASSERT_EQ(gathered.row(p)[3], vectors[km.value()[p] * 4 + 3]);
        }
    });
}

}  // namespace
}  // namespace quarvo_tools::ordering
