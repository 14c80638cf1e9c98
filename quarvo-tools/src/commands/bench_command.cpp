// `bench`: loads an index once and runs a query set at one or more values of
// ef, printing recall@k (against a ground-truth file or an exhaustive
// search), queries per second and the median and 99th-percentile latency.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <vector>

#include "base/quoted_path.h"
#include "commands/bench_neighbors.h"
#include "commands/bench_results_file.h"
#include "commands/commands.h"
#include "commands/index_directory.h"
#include "commands/index_set.h"
#include "io/neighbor_table.h"
#include "io/open_vectors.h"
#include "io/same_file.h"
#include "report/progress.h"
#include "report/report_box.h"
#include "runtime/parallel_for.h"

namespace quarvo_tools {

namespace {

using Clock = std::chrono::steady_clock;

// "50,100,200" → {50, 100, 200}; blanks around the numbers are allowed.
std::optional<std::vector<uint64_t>> parse_ef_list(std::string_view text) {
    std::vector<uint64_t> values;
    size_t start = 0;
    // The bound is <= so that the empty item after a trailing comma is still examined: "50,"
    // reaches start = 3 with size 3 and is refused, as is an empty text. After the last item start
    // becomes size + 1, which ends the loop.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view item = text.substr(start, comma - start);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the
        // multiplication below cannot overflow. Leading zeros count towards the limit.
        if (item.empty() || item.size() > 19) return std::nullopt;
        uint64_t value = 0;
        for (char c : item) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        if (value == 0) return std::nullopt;
        values.push_back(value);
        start = comma + 1;
    }
    // Not empty at this point: each pass either stores a value or returns, and callers may take
    // front() of the list. Order and duplicates are kept.
    return values;
}

// The value below which `fraction` of the sorted latencies lie (nearest rank).
double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0.0;
    // Ranks count from 1: for 5 latencies and 0.50, 2.5 rounds up to rank 3, the element at index
    // 2; for 10 latencies and 0.99, 9.9 rounds up to rank 10, the largest.
    size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    // Keeps rank - 1 inside the vector, including for a fraction of 0, where the rank would
    // otherwise be 0 and the subtraction would wrap.
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

// A view of row-major floats that it does not own; the source of the data must outlive it.
struct QuerySet {
    const float* data = nullptr;
    size_t count = 0;
    size_t dimension = 0;
    const float* row(size_t i) const { return data + i * dimension; }
};

// Searches every query once, on the worker pool; fills the results and the
// per-query latencies in milliseconds, and returns the wall-clock seconds. A
// failure is the first failed search's error.
CommandResult run_queries(const quarvo::IndexSet& index, const QuerySet& queries, size_t count,
                          uint64_t k, uint64_t ef,
                          std::vector<std::vector<quarvo::WideNeighbor>>& results,
                          std::vector<double>& latencies_ms, double& seconds) {
    // Both vectors get their full size before the workers start, so each query writes only its own
    // element and no lock is needed. Whatever the caller's vectors held before is dropped.
    results.assign(count, {});
    latencies_ms.assign(count, 0.0);
    // One slot per query, so that the error reported is that of the lowest-numbered failed query,
    // whichever worker finished first.
    std::vector<std::string> errors(count);
    const auto start = Clock::now();
    quarvo::parallel_for_ranges(0, count, 1, [&](size_t first, size_t last) {
        for (size_t q = first; q != last; ++q) {
            const auto t0 = Clock::now();
            // Caught per query, so one failed search does not stop the rest of its range.
            // Exceptions of other types, such as std::bad_alloc, are not handled here.
            try {
                results[q] = index.search_wide({queries.row(q), queries.dimension}, k, ef);
            } catch (const quarvo::Error& error) {
                errors[q] = error.what();
            }
            const auto t1 = Clock::now();
            latencies_ms[q] = progress::seconds_between(t0, t1) * 1000.0;
        }
    });
    // Time for the whole pass, not the sum of the latencies: with several workers the searches
    // overlap, so queries per second has to come from this figure.
    seconds = progress::seconds_between(start, Clock::now());
    for (const std::string& error : errors) {
        if (!error.empty()) return CommandError(error);
    }
    return {};
}

// Both forms are 10 wide to stay under the recall heading that bench_index prints; a dash stands
// for a recall that could not be measured.
std::string recall_cell(const std::optional<double>& recall) {
    return recall ? fmt::format("{:>10.4f}", *recall) : fmt::format("{:>10}", "-");
}

// What the options ask for that can be checked without reading a file: the
// --ef list (absent: the index's ef_search) and the results file's format.
struct BenchPlan {
    // Empty only when --ef was not given; a list that fails to parse ends in an error before a
    // plan is returned.
    std::optional<std::vector<uint64_t>> efs;
    std::optional<bench::ResultsFormat> results_format;
};

// Refuses contradictory or malformed options before the slow load. On success, results_format is
// set exactly when options.output is, which bench_index relies on when it dereferences it.
Result<BenchPlan, CommandError> plan_bench(const BenchOptions& options) {
    if (options.exact && options.ground_truth) {
        return CommandError("Use either --ground-truth or --exact, not both");
    }
    if (options.ground_truth_dataset && !options.ground_truth) {
        return CommandError("--ground-truth-dataset needs --ground-truth");
    }
    BenchPlan plan;
    if (options.ef) {
        plan.efs = parse_ef_list(*options.ef);
        if (!plan.efs) {
            return CommandError(fmt::format(
                "Invalid --ef value '{}': expected positive integers separated by commas",
                *options.ef));
        }
    }
    if (options.output) {
        plan.results_format = bench::results_format_for(*options.output);
        if (!plan.results_format) {
            return CommandError(fmt::format("Results file must end in .npy or .json: {}",
                                            quoted_path(*options.output)));
        }
        // Opening the results file for writing truncates it, so an output path that is also an
        // input would destroy that input. The indexes are checked here, the queries, ground truth
        // and filter below.
        for (const auto& index : options.indexes) {
            if (auto done = io::refuse_output_onto_input({*options.output}, {index}); !done)
                return std::move(done).error();
        }
        if (auto done = io::refuse_output_onto_input(
                {*options.output}, {options.queries, options.ground_truth, options.filter});
            !done) {
            return std::move(done).error();
        }
    }
    return plan;
}

// The indexes searched, loaded (with the loading lines) and restricted to the
// --filter IDs when given.
Result<quarvo::IndexSet, CommandError> load_searched(const BenchOptions& options) {
    // All the loading lines come first because the indexes are then loaded by a single call.
    for (const auto& path : options.indexes) {
        write_stderr(fmt::format("Loading index from {}...\n", quoted_path(path)));
    }
    const auto load_start = Clock::now();
    auto loaded = load_index_set(options.indexes, options.probe,
                                 options.codes ? quarvo::Walk::codes : quarvo::Walk::rows);
    if (!loaded) return std::move(loaded).error();
    const double load_seconds = progress::seconds_between(load_start, Clock::now());
    quarvo::IndexSet& index = loaded.value();
    write_stderr(fmt::format("{} (in {:.3f}s)\n", loaded_summary(index), load_seconds));
    if (options.codes) write_stderr("Walk: on codes derived at load, candidates ranked on rows\n");
    if (options.filter) {
        // The restriction is applied to `index` itself; the value returned is only the line to
        // print.
        auto restricted = restrict_index_set(index, *options.filter);
        if (!restricted) return std::move(restricted).error();
        write_stderr(restricted.value() + "\n");
    }
    // `index` is a reference into `loaded`, so the move has to be spelled out to hand the set over
    // rather than copy it.
    return std::move(index);
}

// The query file: NPY and the data-set formats by their extensions, anything
// else raw float32 rows of the index's dimension. An empty file is refused.
Result<io::VectorSource, CommandError> open_queries(const BenchOptions& options,
                                                    uint64_t dimension) {
    const auto extension_format = io::VectorFormat::from_extension(options.queries);
    // A recognised extension is not enough: one that stands for some other format also falls back
    // to raw float32.
    const bool known = extension_format && (*extension_format == io::VectorFormat::Npy ||
                                            extension_format->is_data_set_vectors());
    const io::VectorFormat query_format = known ? *extension_format : io::VectorFormat::RawF32;
    auto source = io::open_vectors(options.queries, query_format, dimension,
                                   {options.queries_dataset, "test"});
    if (!source) return source.error().with_context("Failed to open query file");
    // From here on there is at least one query, so the timings and percentiles are taken over a
    // non-empty set.
    if (source->count() == 0) return CommandError("The query file holds no vectors");
    write_stderr(
        fmt::format("Queries: {} from {}\n", source->count(), quoted_path(options.queries)));
    return std::move(source).value();
}

// The neighbours recall is measured against: the --ground-truth table (which
// must match the queries and hold k columns), an exact search (--exact), or
// none.
Result<std::optional<bench::NeighborTable>, CommandError> reference_neighbors(
    const BenchOptions& options, const quarvo::IndexSet& index, const QuerySet& queries) {
    if (options.ground_truth) {
        auto table =
            bench::read_neighbor_table(*options.ground_truth, options.ground_truth_dataset);
        if (!table) {
            return CommandError(fmt::format("Failed to read ground truth {}: {}",
                                            quoted_path(*options.ground_truth),
                                            bench::reason(table.error())));
        }
        // Row q of the table is compared with the results of query q, so a different row count
        // would mean the two do not belong together.
        if (table->rows != queries.count) {
            return CommandError(fmt::format("Ground truth has {} rows but there are {} queries",
                                            table->rows, queries.count));
        }
        // With fewer columns the figure would be a recall over a shorter list, yet still be
        // labelled recall@k. Extra columns are fine, since only the first k are used.
        if (table->cols < options.k) {
            return CommandError(
                fmt::format("Ground truth has {} neighbors per query, fewer than k = {}",
                            table->cols, options.k));
        }
        write_stderr(fmt::format("Ground truth: {} ({} neighbors per query)\n",
                                 quoted_path(*options.ground_truth), table->cols));
        return std::optional<bench::NeighborTable>(std::move(*table));
    }
    if (options.exact) {
        const auto exact_start = Clock::now();
        auto truth = bench::exact_neighbors(index, queries.data, queries.count,
                                            static_cast<size_t>(options.k));
        write_stderr(fmt::format("Ground truth: exact search over {} vectors (in {:.3f}s)\n",
                                 index.searched_count(),
                                 progress::seconds_between(exact_start, Clock::now())));
        return std::optional<bench::NeighborTable>(std::move(truth));
    }
    // An empty optional inside a successful result means that no reference was asked for; the
    // benchmark still runs and shows a dash for recall.
    return std::optional<bench::NeighborTable>();
}

// Every query searched at `ef`, timed, and the table's line for it printed.
// The run keeps its results only when a results file will take them.
Result<bench::BenchRun, CommandError> measure_at(uint64_t ef, const quarvo::IndexSet& index,
                                                 const QuerySet& queries,
                                                 const BenchOptions& options,
                                                 const std::optional<bench::NeighborTable>& truth) {
    bench::BenchRun run;
    run.ef = ef;
    std::vector<double> latencies;
    double seconds = 0;
    if (auto done = run_queries(index, queries, queries.count, options.k, ef, run.results,
                                latencies, seconds);
        !done) {
        return std::move(done).error();
    }
    // percentile needs ascending order. Sorting loses which query each latency belongs to, which
    // nothing after this uses.
    std::sort(latencies.begin(), latencies.end());
    // 1000 queries in 0.25 s give 4000. The test avoids a division by zero when the clock shows no
    // elapsed time.
    run.queries_per_second = seconds > 0 ? static_cast<double>(queries.count) / seconds : 0.0;
    run.p50_ms = percentile(latencies, 0.50);
    run.p99_ms = percentile(latencies, 0.99);
    if (truth) {
        const double ratio =
            bench::recall_at_k(*truth, run.results, static_cast<size_t>(options.k)).ratio();
        // The ratio is negative when the considered part of the reference holds no ids at all;
        // recall then stays unset instead of showing as 0.
        if (ratio >= 0) run.recall = ratio;
    }
    write_stderr(fmt::format("{:>8}  {}  {:>12.1f}  {:>10.3f}  {:>10.3f}\n", ef,
                             recall_cell(run.recall), run.queries_per_second, run.p50_ms,
                             run.p99_ms));
    // Must follow the recall computation, which reads these lists. Dropping them keeps memory from
    // growing with the number of ef values.
    if (!options.output) run.results.clear();
    return run;
}

}  // namespace

// Plans, loads the indexes, opens the queries and gets the reference neighbours, then warms up and
// measures one run per ef. The results file is written only after every run has succeeded, so a
// failed search leaves none. The table and messages go to stderr.
CommandResult bench_index(const BenchOptions& options) {
    // Everything that can be checked without reading a file comes first.
    auto plan = plan_bench(options);
    if (!plan) return std::move(plan).error();
    // Created before the load and kept until the function returns, so loading, the exact search
    // and the measured runs all happen while it exists. The thread count is read after it for the
    // same reason.
    const quarvo::WorkerPoolLimit pool_limit(static_cast<size_t>(options.threads));
    const size_t threads = quarvo::WorkerPoolLimit::workers();

    auto loaded = load_searched(options);
    if (!loaded) return std::move(loaded).error();
    const quarvo::IndexSet& index = *loaded;
    auto source = open_queries(options, index.dimension());
    if (!source) return std::move(source).error();
    // Points into the data held by `source`, which therefore has to stay alive until the last
    // search is done.
    const QuerySet queries{source->data(), static_cast<size_t>(source->count()),
                           static_cast<size_t>(index.dimension())};
    auto truth = reference_neighbors(options, index, queries);
    if (!truth) return std::move(truth).error();

    // Without --ef there is a single run at the ef_search stored in the first index; when several
    // indexes are searched, the others' settings are not consulted. Either way the list has at
    // least one value, so efs.front() below is valid.
    const std::vector<uint64_t> efs =
        plan->efs.value_or(std::vector<uint64_t>{index[0].options().ef_search});
    write_stderr(fmt::format("Searching for {} neighbors on {} thread{}\n\n", options.k, threads,
                             threads == 1 ? "" : "s"));
    write_stderr(fmt::format("{:>8}  {:>10}  {:>12}  {:>10}  {:>10}\n", "ef",
                             fmt::format("recall@{}", options.k), "QPS", "p50 ms", "p99 ms"));

    // A short unmeasured pass brings the graph and the code into the caches.
    std::vector<std::vector<quarvo::WideNeighbor>> warm_results;
    std::vector<double> warm_latencies;
    double warm_seconds = 0;
    // Uses up to 200 queries at the first ef. The results and timings are discarded, but an error
    // still ends the command before any line is measured.
    if (auto done = run_queries(index, queries, std::min<size_t>(queries.count, 200), options.k,
                                efs.front(), warm_results, warm_latencies, warm_seconds);
        !done) {
        return done;
    }

    std::vector<bench::BenchRun> runs;
    // One run per listed value in the order given: "100,50,100" measures three times and yields
    // three runs.
    for (uint64_t ef : efs) {
        auto run = measure_at(ef, index, queries, options, *truth);
        if (!run) return std::move(run).error();
        runs.push_back(std::move(run).value());
    }

    if (options.output) {
        // A list cannot hold more neighbours than there are rows, so further columns would be
        // padding only: k = 10 over 4 rows gives 4 columns.
        const uint64_t columns = std::min<uint64_t>(options.k, index.row_count());
        if (auto done = bench::write_results_file(*options.output, *plan->results_format, options.k,
                                                  columns, runs);
            !done) {
            return done;
        }
        write_stderr(fmt::format("\nResults written to {}\n", quoted_path(*options.output)));
    }
    return {};
}

}  // namespace quarvo_tools
