// Filtered search benchmark: recall@k against the exact answer over the
// allowed rows, and queries per second on one thread, at a range of
// selectivities, for each of our strategies (the one the index picks marked
// "*") and for hnswlib at the same breadth.
//
// Debian's hnswlib (0.6) predates the filter functor; its rows marked deleted
// take the same path through the search that the functor's rejected rows take
// in later versions (they route the walk but are not returned), so every row
// a filter rejects is marked deleted for the searches at that selectivity.
//
// Each figure is the median of --rounds rounds; the rounds of all systems
// alternate, so that a change in the machine's load falls on all of them.
//
// Usage: bench_filtered_search [--data clustered|embedding] [--n N] [--dim D]
//                              [--queries Q] [--ef 50] [--k 10] [--m 16]
//                              [--efc 100] [--threads 2] [--rounds 3]
//                              [--shares 1,0.5,0.2,0.1,0.05,0.02,0.01,0.001]
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "data_generator.h"
#include "graph/hnsw_index.h"
#include "runtime/parallel_for.h"

namespace {

using quarvo_bench::DataSet;
using quarvo_index::HnswIndex;
using quarvo_index::SlotFilter;
using Clock = std::chrono::steady_clock;
using Strategy = HnswIndex::FilterStrategy;

struct Options {
    std::string data = "clustered";
    size_t n = 100000, dim = 128, queries = 200, ef = 50, k = 10, m = 16, efc = 100;
    unsigned threads = 2;
    size_t rounds = 3;
    // Fractions of the rows that the filter lets through, each of which gets its own block of
    // table rows.
    std::vector<double> shares{1.0, 0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.001};
};

Options parse(int argc, char** argv) {
    Options o;
    // Arguments are read as flag and value pairs, so each flag takes exactly one value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const char* value = argv[i + 1];
        auto number = [&] { return std::strtoull(value, nullptr, 10); };
        if (flag == "--data") {
            o.data = value;
        } else if (flag == "--n") {
            o.n = number();
        } else if (flag == "--dim") {
            o.dim = number();
        } else if (flag == "--queries") {
            o.queries = number();
        } else if (flag == "--ef") {
            o.ef = number();
        } else if (flag == "--k") {
            o.k = number();
        } else if (flag == "--m") {
            o.m = number();
        } else if (flag == "--efc") {
            o.efc = number();
        } else if (flag == "--threads") {
            o.threads = unsigned(number());
        } else if (flag == "--rounds") {
            o.rounds = number();
        } else if (flag == "--shares") {
            o.shares.clear();
            // strtod moves p to the first character it did not use. For "1,0.5" it reads 1 and
            // stops at the comma, which is skipped, then reads 0.5 and stops at the terminator.
            for (char* p = argv[i + 1]; *p != '\0';) {
                o.shares.push_back(std::strtod(p, &p));
                if (*p == ',') ++p;
            }
        } else {
            std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
            std::exit(2);
        }
    }
    return o;
}

// Scales the row in place. A zero row has no direction, so it gets scale 1 and stays as it is.
void normalize(float* row, size_t dim) {
    double sum = 0;
    for (size_t j = 0; j < dim; ++j) sum += double(row[j]) * row[j];
    const float scale = sum > 0 ? float(1.0 / std::sqrt(sum)) : 1.0f;
    for (size_t j = 0; j < dim; ++j) row[j] *= scale;
}

// The k allowed rows nearest each query by cosine (the rows are unit length).
std::vector<std::vector<size_t>> exact_truth(const DataSet& data,
                                             const std::vector<size_t>& allowed, size_t k) {
    std::vector<std::vector<size_t>> truth(data.queries);
    for (size_t q = 0; q < data.queries; ++q) {
        std::vector<std::pair<float, size_t>> scored;
        scored.reserve(allowed.size());
        for (size_t id : allowed) {
            float dot = 0;
            for (size_t j = 0; j < data.dimension; ++j) dot += data.row(id)[j] * data.query(q)[j];
            // The dot product is negated so that an ascending sort puts the most similar row
            // first; ties go to the lower row number.
            scored.emplace_back(-dot, id);
        }
        // A narrow filter can leave fewer than k rows. With k = 10 and 4 allowed rows the list
        // holds 4, and measure lowers its target to match.
        const size_t n = std::min(k, scored.size());
        std::partial_sort(scored.begin(), scored.begin() + std::ptrdiff_t(n), scored.end());
        for (size_t i = 0; i < n; ++i) truth[q].push_back(scored[i].second);
    }
    return truth;
}

struct Figures {
    double recall = 0, qps = 0;
};

// Runs every query through `search` (which writes ids) once for recall, then
// for at least 0.2 s for the rate.
Figures measure(const DataSet& data, const std::vector<std::vector<size_t>>& truth, size_t k,
                const std::function<void(size_t, std::vector<size_t>&)>& search) {
    // One vector serves all calls, so the search callback must replace its contents rather than
    // append to them.
    std::vector<size_t> found;
    size_t hits = 0, wanted = 0;
    for (size_t q = 0; q < data.queries; ++q) {
        search(q, found);
        const std::set<size_t> got(found.begin(), found.end());
        for (size_t id : truth[q]) hits += got.count(id);
        // Recall is taken against what could be found: a query with 3 allowed rows and k = 10 adds
        // 3 here, not 10. If nothing is allowed at all, wanted stays 0 and the recall is reported
        // as 1.
        wanted += std::min(k, truth[q].size());
    }
    // The recall pass above lies outside the clock and also warms the caches. Timing then goes by
    // whole passes over the queries, so each query weighs the same: 200 queries at 0.05 s a pass
    // take 4 passes, and 800 / 0.2 s gives 4000 per second.
    size_t done = 0;
    const auto start = Clock::now();
    double seconds = 0;
    do {
        for (size_t q = 0; q < data.queries; ++q) search(q, found);
        done += data.queries;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < 0.2);
    return {wanted ? double(hits) / double(wanted) : 1.0, double(done) / seconds};
}

const char* strategy_name(Strategy s) {
    switch (s) {
        case Strategy::kScan:
            return "scan";
        case Strategy::kWalk:
            return "walk";
        case Strategy::kWalkAdmitted:
            return "walk-admitted";
    }
    return "?";
}

// Takes a copy, so the caller's order is kept. An even count gives the upper of the two middle
// values, index 2 of 4, and the list must hold at least one value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    DataSet data = o.data == "embedding" ? quarvo_bench::embedding_data(o.n, o.dim, o.queries)
                                         : quarvo_bench::clustered_data(o.n, o.dim, o.queries);
    // Queries sit behind the indexed rows in the same buffer, so one loop covers both. Unit length
    // is what makes the plain dot products in exact_truth and the inner-product space of hnswlib
    // rank by cosine.
    for (size_t i = 0; i < data.count + data.queries; ++i) {
        normalize(data.rows.data() + i * data.dimension, data.dimension);
    }
    // Stops at data.count rows, which keeps the queries out of the index.
    const std::span<const float> rows(data.rows.data(), data.count * data.dimension);

    auto config = quarvo_index::HnswConfig::for_build(o.m, o.efc);
    // The unfiltered search below passes no breadth of its own, so it is set in the configuration;
    // peer gets the same value through setEf.
    config.ef_search = o.ef;
    HnswIndex ours(data.dimension, config);
    {
        std::vector<quarvo_index::VectorId> ids(data.count);
        // Ids are row numbers, so search results can be checked against truth without translation.
        std::iota(ids.begin(), ids.end(), 0);
        const auto start = Clock::now();
        // The reserve, the insert and the refinement all run inside this one call and are timed
        // together. The whole data set goes in as a single batch, and a failed insert aborts
        // because no later figure would mean anything.
        quarvo::run_on_workers(o.threads, [&] {
            ours.reserve(data.count);
            if (!ours.insert_batch_contiguous(ids, rows, data.dimension)) std::abort();
            ours.refine_graph();
        });
        std::printf("ours: built %zu x %zu in %.1f s\n", data.count, data.dimension,
                    std::chrono::duration<double>(Clock::now() - start).count());
    }
    hnswlib::InnerProductSpace space(data.dimension);
    hnswlib::HierarchicalNSW<float> peer(&space, data.count, o.m, o.efc);
    {
        const auto start = Clock::now();
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        // At least one worker, as otherwise --threads 0 would leave peer empty.
        for (unsigned t = 0; t < std::max(1u, o.threads); ++t) {
            workers.emplace_back([&] {
                // Each worker draws its next row from the shared counter, so rows are handed out
                // once each. The rows are already unit length and need no buffer here.
                for (size_t i; (i = next++) < data.count;) peer.addPoint(data.row(i), i);
            });
        }
        for (auto& w : workers) w.join();
        peer.setEf(o.ef);
        std::printf("hnswlib: built in %.1f s\n",
                    std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::printf("%s, %zu queries, k %zu, ef %zu, one search thread, median of %zu rounds\n\n",
                data.name.c_str(), data.queries, o.k, o.ef, o.rounds);
    std::printf(
        "| selectivity | allowed | strategy | recall@%zu | QPS | hnswlib recall@%zu | "
        "hnswlib QPS |\n|---|---|---|---|---|---|---|\n",
        o.k, o.k);

    const Strategy strategies[] = {Strategy::kScan, Strategy::kWalk, Strategy::kWalkAdmitted};
    for (const double share : o.shares) {
        // The generator restarts from the same seed for each share, so a share selects the same
        // rows however the list of shares is ordered.
        std::mt19937_64 rng(7);
        std::bernoulli_distribution keep(share);
        // One selection kept in three forms: row numbers for exact_truth, a mask for marking
        // peer's rows, and ids for our slot filter. All three must describe the same rows, or the
        // two systems would answer different questions.
        std::vector<size_t> allowed;
        std::vector<bool> mask(data.count, false);
        std::vector<uint64_t> allowed_ids;
        for (size_t i = 0; i < data.count; ++i) {
            // A share of 1 or more skips the random draw and keeps every row.
            if (share >= 1.0 || keep(rng)) {
                allowed.push_back(i);
                allowed_ids.push_back(i);
                mask[i] = true;
            }
        }
        const auto truth = exact_truth(data, allowed, o.k);
        // Built once per share and outside measure, so turning ids into slots does not count in
        // our query rate.
        const SlotFilter slots = ours.slots_of_ids(allowed_ids);
        const bool unfiltered = share >= 1.0;
        // Used for the "*" in the table alone, since each strategy is forced in turn below. The
        // breadth passed is the larger of k and ef, 50 with the defaults.
        const Strategy picked = ours.filter_strategy(&slots, std::max(o.k, o.ef));

        auto run_ours = [&](std::optional<Strategy> how) {
            return measure(data, truth, o.k, [&](size_t q, std::vector<size_t>& out) {
                auto found = unfiltered ? ours.search(data.query(q), data.dimension, o.k)
                                        : ours.search_filtered(data.query(q), data.dimension, o.k,
                                                               {}, &slots, how);
                out.clear();
                for (const auto& c : *found) out.push_back(size_t(c.id));
            });
        };
        // These marks belong to this share and are taken off again after the rounds; left in
        // place, they would still reject rows at the next share.
        for (size_t i = 0; i < data.count; ++i) {
            if (!mask[i]) peer.markDelete(i);
        }
        auto run_peer = [&] {
            return measure(data, truth, o.k, [&](size_t q, std::vector<size_t>& out) {
                auto found = peer.searchKnn(data.query(q), o.k);
                out.resize(found.size());
                // The heap gives the farthest result first, so the list is filled from the back
                // and ends up nearest first.
                for (size_t j = found.size(); j-- > 0; found.pop()) out[j] = found.top().second;
            });
        };

        // Without a filter there is no strategy to choose, so a single configuration runs.
        const size_t configs = unfiltered ? 1 : std::size(strategies);
        std::vector<std::vector<Figures>> ours_rounds(configs);
        std::vector<Figures> peer_rounds;
        // With three strategies and three rounds this makes 3 * (3 + 1) = 12 measurements per
        // share, each timed for 0.2 s or longer.
        for (size_t r = 0; r < o.rounds; ++r) {
            for (size_t c = 0; c < configs; ++c) {
                ours_rounds[c].push_back(
                    run_ours(unfiltered ? std::nullopt : std::optional(strategies[c])));
            }
            peer_rounds.push_back(run_peer());
        }
        for (size_t i = 0; i < data.count; ++i) {
            if (!mask[i]) peer.unmarkDelete(i);
        }
        // The member pointer selects recall or rate. The two medians are taken separately, so they
        // may come from different rounds.
        auto med = [](const std::vector<Figures>& f, double Figures::*field) {
            std::vector<double> v;
            for (const auto& x : f) v.push_back(x.*field);
            return median(v);
        };
        for (size_t c = 0; c < configs; ++c) {
            const std::string name = unfiltered ? "unfiltered"
                                                : std::string(strategy_name(strategies[c])) +
                                                      (strategies[c] == picked ? " *" : "");
            // peer has one result per share, printed on the first row and left blank on the
            // others. The temporary strings behind c_str() live until the printf call has
            // finished. Cutting to_string's output to five characters turns 0.987000 into 0.987.
            const bool first = c == 0;
            std::printf(
                "| %g%% | %zu | %s | %.3f | %.0f | %s | %s |\n", share * 100, allowed.size(),
                name.c_str(), med(ours_rounds[c], &Figures::recall),
                med(ours_rounds[c], &Figures::qps),
                first ? std::to_string(med(peer_rounds, &Figures::recall)).substr(0, 5).c_str()
                      : "",
                first ? std::to_string(long(med(peer_rounds, &Figures::qps))).c_str() : "");
        }
        std::fflush(stdout);
    }
    return 0;
}
