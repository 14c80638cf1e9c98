// Builds, queries, saves and loads an index through the installed public header
// only. Exits non-zero, naming the check, when anything is wrong.
#include <quarvo/index.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Failed checks are counted instead of ending the run, so one run can report several of them, and
// main turns the count into the exit status. The index in memory answers a query first; the copy
// read back from disk must then return the same ids in the same order. An exception outside the
// single try block is not caught and ends the program.
int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer INDEX_FILE\n");
        // Status 2 keeps wrong usage apart from a failed check.
        return 2;
    }
    constexpr std::size_t dim = 8, rows = 600;
    std::vector<float> data(rows * dim);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::sin(0.37f * static_cast<float>(i));

    quarvo::IndexOptions options;
    options.metric = quarvo::Metric::euclidean;
    auto index = quarvo::Index::create(dim, options);
    // The 4800 floats are split by the dimension: 4800 / 8 = 600 rows.
    index.add(data);
    check(index.size() == rows, "size after add");

    const std::span<const float> row_17(data.data() + 17 * dim, dim);
    const auto hits = index.search(row_17, 5);
    // The size is tested first, so hits[0] is not read from an empty result. The distance can be
    // compared exactly because identical floats differ by zero.
    check(hits.size() == 5 && hits[0].id == 17 && hits[0].distance == 0.0f, "a row finds itself");

    bool refused = false;
    try {
        index.search(std::span<const float>(data.data(), dim - 1), 5);
    } catch (const quarvo::Error&) {
        refused = true;
    }
    check(refused, "a short query is refused");

    index.save(argv[1]);
    const auto loaded = quarvo::Index::load(argv[1]);
    check(loaded.size() == rows && loaded.dimension() == dim, "loaded size and dimension");
    check(loaded.options().metric == quarvo::Metric::euclidean, "loaded metric");
    const auto again = loaded.search(row_17, 5);
    bool same = again.size() == hits.size();
    // Starting from the size comparison keeps again[i] in range, and the loop stops at the first
    // differing id.
    for (std::size_t i = 0; same && i < hits.size(); ++i) same = again[i].id == hits[i].id;
    check(same, "the loaded index answers the same");

    if (failures == 0) std::printf("consumer: ok\n");
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
