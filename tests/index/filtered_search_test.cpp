// Searches restricted to allowed ids: recall against the exact answer over the
// allowed rows at every selectivity, the scan of few allowed rows, the test
// form of a filter, and a filter's view of an index that changes.
#include <gtest/gtest.h>
#include <quarvo/index.h>

#include <functional>
#include <string>

#include "public_index_fixture.h"

namespace {

using quarvo_test::PublicFixture;

// The tests rely on ids running from 0 to kRows - 1; ids from kRows upwards serve as ones the
// shared index does not hold.
constexpr std::size_t kRows = 20000;
constexpr std::size_t kDim = 24;
constexpr std::size_t kQueries = 100;
constexpr std::size_t kK = 10;

const PublicFixture& fixture() {
    // Built on first use and shared by the tests after that. index() depends on it in the same
    // way, so the large graph is built once per process and must not be changed by a test.
    static const PublicFixture data(kRows, kDim, kQueries, 11);
    return data;
}

const quarvo::Index& index() {
    static const quarvo::Index built = fixture().build();
    return built;
}

struct SelectivityCase {
    double share;
    // Without a value the search picks its own breadth. A value also marks the case that gets the
    // lower recall limit below.
    std::optional<std::size_t> ef;
    const char* what;
};

// Shares and breadths chosen so that every strategy runs: a walk that compares
// every node (half admitted), one that compares admitted nodes only (a tenth,
// at a breadth small enough not to scan), and the scan.
const SelectivityCase kSelectivities[] = {
    {0.5, std::nullopt, "half admitted, default breadth"},
    {0.1, std::nullopt, "a tenth, default breadth (scan)"},
    {0.1, 10, "a tenth, breadth 10 (walk)"},
    {0.01, std::nullopt, "a hundredth"},
    {0.001, std::nullopt, "a thousandth"},
};

TEST(FilteredSearch, RecallOverTheAllowedRowsAtEverySelectivity) {
    const PublicFixture& data = fixture();
    for (const SelectivityCase& c : kSelectivities) {
        // The fixed seed gives the same subset on each run. binary_search below needs this list in
        // ascending order.
        const auto allowed = quarvo_test::random_subset(kRows, c.share, 5);
        const auto filter = quarvo::Filter::ids(allowed);
        double total = 0.0;
        for (std::size_t q = 0; q < kQueries; ++q) {
            const auto found = index().search(data.query(q), kK, c.ef, filter);
            for (const auto& hit : found) {
                ASSERT_TRUE(std::binary_search(allowed.begin(), allowed.end(), hit.id))
                    << c.what << ": id " << hit.id << " is not allowed";
            }
            // A filter must not cost results: while at least kK rows are allowed, a search returns
            // the full kK. Even a share of 0.001 leaves about 20 of the 20000 rows.
            ASSERT_EQ(found.size(), std::min(kK, allowed.size())) << c.what;
            // The exact answer is taken over the allowed rows only, so near rows that the filter
            // excludes do not count as misses.
            total += quarvo_test::recall(found, data.exact(q, allowed, kK));
        }
        // The graph is built with random levels: some slack below the 0.95
        // the defaults reach.
        EXPECT_GE(total / kQueries, c.ef ? 0.85 : 0.93) << c.what;
    }
}

// About 40 of the 20000 rows are allowed, few enough to be compared one by one. The result is
// therefore checked position by position against the exact answer, not by recall.
TEST(FilteredSearch, FewAllowedRowsGiveTheExactAnswerInOrder) {
    const PublicFixture& data = fixture();
    const auto allowed = quarvo_test::random_subset(kRows, 0.002, 9);
    const auto filter = quarvo::Filter::ids(allowed);
    for (std::size_t q = 0; q < 20; ++q) {
        const auto found = index().search(data.query(q), kK, std::nullopt, filter);
        const auto truth = data.exact(q, allowed, kK);
        ASSERT_EQ(found.size(), truth.size());
        for (std::size_t i = 0; i < truth.size(); ++i) EXPECT_EQ(found[i].id, truth[i]);
    }
}

TEST(FilteredSearch, ATestOnIdsAdmitsWhatTheSameListAdmits) {
    const PublicFixture& data = fixture();
    // Admits 3, 10, 17 and so on, about a seventh of the rows.
    auto every_seventh = [](std::uint64_t id) { return id % 7 == 3; };
    std::vector<std::uint64_t> listed;
    for (std::uint64_t id = 0; id < kRows; ++id) {
        if (every_seventh(id)) listed.push_back(id);
    }
    // Listed out of order and with repeats: neither changes what is admitted.
    std::vector<std::uint64_t> shuffled(listed.rbegin(), listed.rend());
    shuffled.insert(shuffled.end(), listed.begin(), listed.begin() + 50);
    const auto by_list = quarvo::Filter::ids(shuffled);
    const auto by_test = quarvo::Filter::where(every_seventh);
    for (std::size_t q = 0; q < 10; ++q) {
        const auto a = index().search(data.query(q), kK, std::nullopt, by_list);
        const auto b = index().search(data.query(q), kK, std::nullopt, by_test);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].id, b[i].id);
    }
}

TEST(FilteredSearch, AFilterSeesRowsAddedAfterItsFirstUse) {
    const PublicFixture& data = fixture();
    // A small index of its own, since this test adds a row and the shared one must stay as built.
    // The local name hides the function index().
    auto index = data.build({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // 1048576, well above the fixture's row ids, so it cannot clash with one of them.
    const std::uint64_t later = 1u << 20;
    const auto filter = quarvo::Filter::ids(std::vector<std::uint64_t>{1, 2, 3, later});
    // This first search matters: it uses the filter while the later id has no row yet, so anything
    // the filter kept from it would be out of date after the add. Three of the four listed ids
    // exist, hence 3 results for k = 5.
    EXPECT_EQ(index.search(data.query(0), 5, std::nullopt, filter).size(), 3u);
    index.add(data.query(0), std::vector<std::uint64_t>{later}, 1);
    const auto found = index.search(data.query(0), 5, std::nullopt, filter);
    ASSERT_EQ(found.size(), 4u);
    // The added row is the query itself, so nothing can be nearer.
    EXPECT_EQ(found[0].id, later);
}

TEST(FilteredSearch, EdgeCasesAndErrors) {
    const PublicFixture& data = fixture();
    const auto nothing = quarvo::Filter::ids(std::vector<std::uint64_t>{kRows + 5, kRows + 9});
    EXPECT_TRUE(index().search(data.query(0), kK, std::nullopt, nothing).empty());
    const auto one = quarvo::Filter::ids(std::vector<std::uint64_t>{42});
    const auto found = index().search(data.query(0), kK, 200, one);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, 42u);

    auto error_of = [](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const quarvo::Error& e) {
            return e.what();
        }
        return "(no error)";
    };
    EXPECT_EQ(error_of([&] {
                  index().search(std::span<const float>(data.queries).first(kDim - 1), kK,
                                 std::nullopt, one);
              }),
              "Search failed: Query dimension mismatch: expected 24, got 23");
    EXPECT_EQ(error_of([] { quarvo::Filter::where({}); }), "Invalid filter: no test given");
}

}  // namespace
