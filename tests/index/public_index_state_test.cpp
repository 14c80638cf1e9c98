// quarvo::Index's state seen from outside: copies through the file's bytes,
// the stored rows, the default search breadth, and why a load fails (the
// system's failure or a file that is not an index).
#include <gtest/gtest.h>
#include <quarvo/index.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "test_data.h"

namespace {

using quarvo_test::ScratchDir;

// Drives quarvo::Index through its public calls alone, on small clustered indexes whose ids equal
// their row numbers. The tests recreate the indexed rows by calling clustered_vectors again with
// the count, cluster count and seed that built() used, so those literals must change together.
// Indexes go out as bytes or files and come back, and their options, ids and distances are
// compared with the source's. Failures are turned into a kind and a text by thrown_by(), which
// lets the tests list them in tables.
constexpr std::size_t kDim = 8;

// The defaults of 400 rows and seed 3 are repeated as literals in the tests that need the same
// rows; changing them here alone breaks those tests.
quarvo::Index built(quarvo::IndexOptions options, std::size_t rows = 400, std::uint32_t seed = 3) {
    auto index = quarvo::Index::create(kDim, options);
    // The empty id list makes the index number the rows itself, from 0, so row r is stored under
    // id r.
    index.add(quarvo_test::clustered_vectors(rows, kDim, 4, seed), {}, 1);
    return index;
}

// `row` counts rows of `rows`, not ids: row 77 is the eight floats from offset 616. An empty `ef`
// leaves the breadth to the index's own ef_search.
std::vector<quarvo::Neighbor> search_row(const quarvo::Index& index, const std::vector<float>& rows,
                                         std::size_t row, std::size_t k,
                                         std::optional<std::size_t> ef = {}) {
    return index.search(std::span(rows).subspan(row * kDim, kDim), k, ef);
}

// Distances are compared for exact equality, without a tolerance, because both sides are expected
// to run the same search. The size assertion keeps b[i] in range; when it fails it leaves only
// this helper, and the calling test goes on.
void expect_same_results(const std::vector<quarvo::Neighbor>& a,
                         const std::vector<quarvo::Neighbor>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].id, b[i].id);
        EXPECT_EQ(a[i].distance, b[i].distance);
    }
}

// The stream is closed when the function returns, so a caller can load the file straight
// afterwards. Binary mode keeps byte values that look like line ends from being translated.
void write_bytes(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The kind of error a call throws and its text.
struct Thrown {
    std::string kind;
    std::string text;
};

// The IoError handler has to stand before the Error one: handlers are tried in order, and a
// handler for a base class placed first would take the narrower error too. Exceptions of other
// types pass through to the test framework.
Thrown thrown_by(const std::function<void()>& call) {
    try {
        call();
    } catch (const quarvo::IoError& e) {
        return {"IoError", e.what()};
    } catch (const quarvo::Error& e) {
        return {"Error", e.what()};
    }
    return {"none", ""};
}

TEST(PublicIndexState, BytesAreTheFileAndCopyTheIndex) {
    ScratchDir dir;
    // All five options compared after loading are set here by name, so the comparison does not
    // depend on the library's defaults.
    const quarvo::IndexOptions options{.metric = quarvo::Metric::euclidean,
                                       .precision = quarvo::Precision::f16,
                                       .m = 12,
                                       .ef_construction = 60,
                                       .ef_search = 33};
    const auto index = built(options);
    const auto rows = quarvo_test::clustered_vectors(400, kDim, 4, 3);
    const std::vector<std::byte> bytes = index.to_bytes();

    // The bytes are an index file: the file loader reads them.
    write_bytes(dir / "from-bytes.qvi", bytes);
    const auto from_file = quarvo::Index::load(dir / "from-bytes.qvi");
    // Not const, unlike from_file, because a row is added to it further down.
    auto copy = quarvo::Index::from_bytes(bytes);

    // The cast gives both list elements the type const Index*; with two different pointer types
    // the list's element type could not be deduced.
    for (const quarvo::Index* loaded : {&from_file, static_cast<const quarvo::Index*>(&copy)}) {
        EXPECT_EQ(loaded->size(), 400u);
        const auto kept = loaded->options();
        EXPECT_EQ(kept.metric, options.metric);
        EXPECT_EQ(kept.precision, options.precision);
        EXPECT_EQ(kept.m, options.m);
        EXPECT_EQ(kept.ef_construction, options.ef_construction);
        EXPECT_EQ(kept.ef_search, options.ef_search);
        // The first row, one from the middle and the last.
        for (std::size_t row : {0u, 77u, 399u}) {
            expect_same_results(search_row(index, rows, row, 10),
                                search_row(*loaded, rows, row, 10));
        }
    }
    // The copy is an index of its own: it goes on where the original's ids end.
    copy.add(std::span(rows).first(kDim));
    EXPECT_EQ(copy.size(), 401u);
    EXPECT_EQ(index.size(), 400u);
    // Both twins are at distance 0, so their order is left open and only the sum of the ids is
    // checked: 0 + 400 in either order.
    const auto twins = search_row(copy, rows, 0, 2);  // ids 0 and 400, both at distance 0
    ASSERT_EQ(twins.size(), 2u);
    EXPECT_EQ(twins[0].id + twins[1].id, 400u);
    EXPECT_EQ(twins[1].distance, 0.0f);

    // An empty index copies too.
    EXPECT_EQ(quarvo::Index::from_bytes(quarvo::Index::create(kDim).to_bytes()).size(), 0u);
}

TEST(PublicIndexState, LoadTellsTheSystemsFailuresFromFilesThatAreNoIndex) {
    ScratchDir dir;
    const auto bytes = built({}).to_bytes();
    // Half of a valid file: it starts as an index does and then ends too early, whereas the junk
    // file is wrong from its first byte.
    write_bytes(dir / "cut.qvi", std::span(bytes).first(bytes.size() / 2));
    const std::string junk = "this is a text file, not an index";
    write_bytes(dir / "junk.qvi", std::as_bytes(std::span(junk)));
    // On Linux a directory can be opened for reading and fails only when it is read, so this case
    // reaches a later stage of loading than the missing file does.
    std::filesystem::create_directory(dir / "a-directory");

    // `text_starts` is a prefix, so a case can pin the stable part of a message and leave the
    // deserializer's own detail open.
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* kind;
        const char* text_starts;
    };
    // The kind, not the wording, separates the two groups. The directory and the cut file share
    // the text "Deserialization failed", yet only the directory is an IoError; the empty input
    // mentions an "io error" in its text, yet is a plain Error because no system call failed.
    const Case cases[] = {
        {"a missing file", [&] { quarvo::Index::load(dir / "absent.qvi"); }, "IoError",
         "Failed to load index: Failed to open file: No such file or directory (os error 2)"},
        {"a directory", [&] { quarvo::Index::load(dir / "a-directory"); }, "IoError",
         "Failed to load index: Deserialization failed: io error: Is a directory (os error 21)"},
        {"a file cut in half", [&] { quarvo::Index::load(dir / "cut.qvi"); }, "Error",
         "Failed to load index: Deserialization failed: "},
        {"a text file", [&] { quarvo::Index::load(dir / "junk.qvi"); }, "Error",
         "Failed to load index: Deserialization failed: "},
        {"bytes cut in half",
         [&] { quarvo::Index::from_bytes(std::span(bytes).first(bytes.size() / 2)); }, "Error",
         "Failed to load index: Deserialization failed: "},
        {"no bytes", [&] { quarvo::Index::from_bytes({}); }, "Error",
         "Failed to load index: Deserialization failed: io error: failed to fill whole buffer"},
        {"a save into a missing directory",
         [&] { quarvo::Index::create(kDim).save(dir / "no-dir" / "x.qvi"); }, "IoError",
         "Failed to save: Failed to create file: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        const Thrown thrown = thrown_by(c.call);
        EXPECT_EQ(thrown.kind, c.kind) << c.what << ": " << thrown.text;
        // Searching backwards from position 0 can match only at the start, so the result is 0 for
        // a matching prefix and npos otherwise.
        EXPECT_EQ(thrown.text.rfind(c.text_starts, 0), 0u) << c.what << ": " << thrown.text;
    }
}

TEST(PublicIndexState, GetReturnsTheStoredRowsDecoded) {
    const auto rows = quarvo_test::clustered_vectors(400, kDim, 4, 3);
    // Out of order and with 17 twice, so get must return one row per requested id, in the order
    // asked, rather than sorted or merged.
    const std::vector<std::uint64_t> ids{399, 0, 17, 17};
    struct Case {
        const char* what;
        quarvo::IndexOptions options;
    };
    const Case cases[] = {
        {"euclidean f32: the rows as given", {.metric = quarvo::Metric::euclidean}},
        {"cosine f32: unit length", {.metric = quarvo::Metric::cosine}},
        {"euclidean f16: the nearest half floats",
         {.metric = quarvo::Metric::euclidean, .precision = quarvo::Precision::f16}},
    };
    for (const Case& c : cases) {
        const auto index = built(c.options);
        const std::vector<float> got = index.get(ids);
        ASSERT_EQ(got.size(), ids.size() * kDim) << c.what;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const float* given = rows.data() + ids[i] * kDim;
            double norm = 0.0;
            for (std::size_t d = 0; d < kDim; ++d) norm += double{given[d]} * given[d];
            // Under cosine the stored row comes back at unit length, so the expected value is the
            // given one divided by its norm; the other cases compare with the row unscaled.
            const double scale = c.options.metric == quarvo::Metric::cosine ? std::sqrt(norm) : 1.0;
            // A half float has 11 significant bits, a relative rounding error of up to about
            // 0.0005, so 2e-3 leaves some room.
            const double tolerance = c.options.precision == quarvo::Precision::f16 ? 2e-3 : 1e-5;
            for (std::size_t d = 0; d < kDim; ++d) {
                // The tolerance is absolute up to magnitude 1 and relative above it: for f16, an
                // expected 0.5 may be off by 0.002 and an expected 10 by 0.02.
                EXPECT_NEAR(got[i * kDim + d], given[d] / scale,
                            tolerance * std::max(1.0, std::abs(given[d] / scale)))
                    << c.what << ", id " << ids[i] << ", column " << d;
            }
        }
    }

    const auto index = built({});
    // Id 3 exists and 400 is the first past the end, so one unknown id makes the whole call throw
    // instead of returning the rows that were found.
    const std::vector<std::uint64_t> with_unknown{3, 400};
    const Thrown thrown = thrown_by([&] { index.get(with_unknown); });
    EXPECT_EQ(thrown.kind, "Error");
    EXPECT_EQ(thrown.text, "Unknown ID 400: not in the index");
    EXPECT_TRUE(index.get({}).empty());
}

TEST(PublicIndexState, EfSearchIsTheBreadthOfSearchesThatNameNone) {
    ScratchDir dir;
    auto index = built({.metric = quarvo::Metric::euclidean}, 2000, 9);
    // Another seed than the index's, so the queries are drawn separately from the stored rows.
    const auto queries = quarvo_test::clustered_vectors(200, kDim, 4, 10);
    // Becomes true once a single query ends in a different last neighbour at ef 1 than at ef 300.
    // Without it the equalities below would also hold for an index that ignored ef altogether.
    bool breadth_matters = false;
    // The order matters: 300 comes last and is the value that the save and the refused changes
    // below expect to find.
    for (const std::size_t ef : {1u, 300u}) {
        index.set_ef_search(ef);
        EXPECT_EQ(index.options().ef_search, ef);
        for (std::size_t q = 0; q < 200; ++q) {
            const auto by_default = search_row(index, queries, q, 10);
            expect_same_results(by_default, search_row(index, queries, q, 10, ef));
            if (ef == 300u) {
                const auto narrow = search_row(index, queries, q, 10, 1);
                breadth_matters = breadth_matters || narrow.back().id != by_default.back().id;
            }
        }
    }
    EXPECT_TRUE(breadth_matters) << "ef 1 and 300 gave the same results: the test shows nothing";

    index.save(dir / "index.qvi");
    EXPECT_EQ(quarvo::Index::load(dir / "index.qvi").options().ef_search, 300u);
    EXPECT_EQ(thrown_by([&] { index.set_ef_search(0); }).text,
              "Invalid ef_search: must be at least 1");
    EXPECT_EQ(thrown_by([] { quarvo::Index::create(kDim, {.ef_search = 0}); }).text,
              "Invalid ef_search: must be at least 1");
    // The refused 0 left the earlier value in place.
    EXPECT_EQ(index.options().ef_search, 300u);
}

}  // namespace
