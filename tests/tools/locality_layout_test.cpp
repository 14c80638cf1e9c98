#include "pipeline/locality_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

namespace quarvo_tools::layout {
namespace {

// `blobs` tight groups far apart, their rows interleaved in the input: row i
// belongs to blob i % blobs.
std::vector<float> interleaved_blobs(size_t n, size_t dim, size_t blobs) {
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> rows(n * dim);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < dim; ++j) {
            const float centre = (j % blobs == i % blobs) ? 10.0f : 0.0f;
            rows[i * dim + j] = centre + noise(rng);
        }
    }
    return rows;
}

bool is_permutation_of_n(const std::vector<uint64_t>& order, size_t n) {
    std::vector<uint64_t> sorted(order);
    std::sort(sorted.begin(), sorted.end());
    std::vector<uint64_t> expected(n);
    std::iota(expected.begin(), expected.end(), uint64_t{0});
    return sorted == expected;
}

// A permutation that starts with the spread rows in input order, and then
// keeps each blob's rows together: the blob changes along the clustered part
// at most once per cluster (√n of them), against once per row in the input.
TEST(LocalityOrder, PutsRowsOfOneGroupTogetherAfterTheSpreadOnes) {
    for (const Geometry geometry : {Geometry::position, Geometry::direction}) {
        const size_t n = 4096, dim = 8, blobs = 4;
        const auto rows = interleaved_blobs(n, dim, blobs);
        std::vector<uint64_t> read;
        const auto order =
            locality_order(rows, dim, geometry, [&](uint64_t done) { read.push_back(done); });
        ASSERT_TRUE(is_permutation_of_n(order, n));
        ASSERT_FALSE(read.empty());
        EXPECT_EQ(read.back(), n);
        EXPECT_TRUE(std::is_sorted(read.begin(), read.end()));

        std::vector<uint64_t> spread_rows;
        for (uint64_t i = 0; i < n; ++i) {
            if (is_spread_row(i)) spread_rows.push_back(i);
        }
        const size_t spread = spread_rows.size();
        EXPECT_NEAR(static_cast<double>(spread), n / 4.0, n / 40.0);
        ASSERT_EQ(std::vector<uint64_t>(order.begin(), order.begin() + spread), spread_rows);
        size_t changes = 0;
        for (size_t p = spread + 1; p < n; ++p) {
            changes += order[p] % blobs != order[p - 1] % blobs;
        }
        EXPECT_LE(changes, 64u);
    }
}

// No rows, equal rows, zero rows (no direction), a single row: the input
// order (an empty result) or a permutation, never a crash.
TEST(LocalityOrder, SmallAndDegenerateInputs) {
    EXPECT_TRUE(locality_order({}, 4, Geometry::position).empty());
    EXPECT_TRUE(locality_order(std::vector<float>(8, 1.0f), 0, Geometry::position).empty());
    for (const auto& rows : {std::vector<float>(300, 1.0f), std::vector<float>(300, 0.0f),
                             std::vector<float>{1.0f, 2.0f, 3.0f}}) {
        for (const Geometry geometry : {Geometry::position, Geometry::direction}) {
            const auto order = locality_order(rows, 3, geometry);
            EXPECT_TRUE(order.empty() || is_permutation_of_n(order, rows.size() / 3));
        }
    }
}

// Uniform rows in 32 dimensions have no clusters worth a layout.
TEST(LocalityOrder, UniformRowsKeepTheirInputOrder) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<float> rows(4096 * 32);
    for (float& x : rows) x = uniform(rng);
    std::vector<uint64_t> reported;
    EXPECT_TRUE(locality_order(rows, 32, Geometry::position, [&](uint64_t rows_read) {
                    reported.push_back(rows_read);
                }).empty());
    // Decided on the sample, before a pass over the rows: only the sample's
    // reading reports, and never starts over.
    ASSERT_FALSE(reported.empty());
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(reported.back(), 4096u);
}

struct RepeatCase {
    const char* name;
    std::vector<uint64_t> ids;    // per position
    std::vector<uint64_t> order;  // row per position
    std::vector<uint64_t> expected;
};

TEST(KeepRepeatedIds, LaterRowsOfAnIdStayLater) {
    const RepeatCase cases[] = {
        {"distinct ids", {5, 6, 7}, {2, 0, 1}, {2, 0, 1}},
        {"a pair out of order", {9, 4, 9}, {3, 1, 0}, {0, 1, 3}},
        {"a pair in order", {9, 4, 9}, {0, 1, 3}, {0, 1, 3}},
        {"three of one id", {1, 1, 2, 1}, {7, 4, 0, 2}, {2, 4, 0, 7}},
        {"two groups", {8, 3, 8, 3}, {5, 6, 1, 2}, {1, 2, 5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> order = c.order;
        keep_repeated_ids_in_input_order(c.ids, order);
        EXPECT_EQ(order, c.expected);
    }
}

TEST(GatherInOrder, RowPHoldsRowOrderP) {
    const size_t n = 5000, dim = 3;
    std::vector<float> rows(n * dim);
    std::iota(rows.begin(), rows.end(), 0.0f);
    std::vector<uint64_t> order(n);
    std::iota(order.begin(), order.end(), uint64_t{0});
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    uint64_t last_read = 0;
    const auto out = gather_in_order(rows, dim, order, [&](uint64_t done) {
        EXPECT_GT(done, last_read);
        last_read = done;
    });
    EXPECT_EQ(last_read, n);
    ASSERT_EQ(out.count(), n);
    for (size_t p = 0; p < n; ++p) {
        for (size_t j = 0; j < dim; ++j) {
            ASSERT_EQ(out.data()[p * dim + j], rows[order[p] * dim + j]) << p;
        }
    }
}

}  // namespace
}  // namespace quarvo_tools::layout
