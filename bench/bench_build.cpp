// Index build benchmark: our batch builder against hnswlib on the same data.
//
// Every build runs in a forked child so that peak memory figures do not mix;
// the child reports through a pipe: build time, peak resident set (and its rise
// over the child's starting point, which already holds the shared data set),
// and recall@10 against brute force on held-out queries at two query breadths.
//
// Ours is built as the build-index command builds: an index with M and
// ef_construction, reserve(n), insert_batch_contiguous in batches of 1000 on a
// worker pool of --threads. hnswlib is built the usual way: HierarchicalNSW on
// an inner-product space over normalised vectors (cosine), addPoint from one
// std::thread per worker pulling the next row from a shared counter.
//
// With QUARVO_PROFILING=1 in the environment, each of our builds also prints
// the bulk builder's phase totals.
//
// Usage: bench_build [--data clustered|embedding|all] [--threads 2,1] [--n N]
//                    [--hnsw-efc 48,100] [--efc 100] [--m 16] [--queries 200]
//                    [--repeat R] [--only ours|hnswlib] [--quick] [--no-refine]
#include <hnswlib/hnswlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "data_generator.h"
#include "graph/hnsw_index.h"
#include "kernels/simd_distance.h"
#include "runtime/parallel_for.h"
#include "runtime/profiling.h"

namespace {

using quarvo_bench::DataSet;
using Clock = std::chrono::steady_clock;

// List flags replace their default list rather than adding to it, because parse clears or
// overwrites the field first.
struct Options {
    std::vector<std::string> data{"clustered", "embedding"};
    std::vector<unsigned> threads{2, 1};
    std::vector<size_t> hnsw_efc{48, 100};
    size_t efc = 100;
    size_t m = 16;
    size_t n = 0;  // 0: the data set's default size
    size_t queries = 200;
    size_t repeat = 1;
    // The two checks in main each skip one builder, so an empty string, or a value other than
    // these two, runs both.
    std::string only;  // "", "ours" or "hnswlib"
    // Lowers the default row counts, from 100000 to 20000 for clustered and from 50000 to 10000
    // for embedding. An explicit --n takes precedence.
    bool quick = false;
    bool refine = true;  // run the refinement pass after the last batch, as build-index does
};

// Crosses the pipe in in_child as raw bytes, so it must stay trivially copyable: a string or
// vector member would arrive as a pointer into the child's memory. Both memory figures are in
// kilobytes, and ok stays false until the build and its recall searches have finished.
struct BuildResult {
    double seconds = 0;
    double recall50 = 0;
    double recall100 = 0;
    long peak_kb = 0;
    long start_kb = 0;
    bool ok = false;
};

// Splits on commas and drops empty pieces, so "2,1" and "2,,1" both give 2 and 1. The end of the
// string counts as a last comma, which moves start to size + 1 and ends the loop.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos) comma = s.size();
        if (comma > start) out.push_back(s.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// Does not return, which main relies on: its branch for an unknown data set name calls this and
// leaves ds unfilled.
[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_build [--data clustered|embedding|all] [--threads 2,1] [--n N]\n"
                 "                   [--hnsw-efc 48,100] [--efc 100] [--m 16] [--queries 200]\n"
                 "                   [--repeat R] [--only ours|hnswlib] [--quick]\n"
                 "                   [--no-refine]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves the loop's own i past the value, so that the value is not read as a flag in the
        // next round. A flag with nothing after it ends in usage().
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--data") {
            std::string v = value();
            o.data = v == "all" ? std::vector<std::string>{"clustered", "embedding"} : split(v);
        } else if (a == "--threads") {
            o.threads.clear();
            for (auto& t : split(value()))
                o.threads.push_back(static_cast<unsigned>(std::stoul(t)));
        } else if (a == "--hnsw-efc") {
            o.hnsw_efc.clear();
            for (auto& t : split(value())) o.hnsw_efc.push_back(std::stoul(t));
        } else if (a == "--efc") {
            o.efc = std::stoul(value());
        } else if (a == "--m") {
            o.m = std::stoul(value());
        } else if (a == "--n") {
            o.n = std::stoul(value());
        } else if (a == "--queries") {
            o.queries = std::stoul(value());
        } else if (a == "--repeat") {
            // With zero repeats best_of would run nothing and hand back a result marked as failed,
            // hence the minimum of one.
            o.repeat = std::max<size_t>(1, std::stoul(value()));
        } else if (a == "--only") {
            o.only = value();
        } else if (a == "--no-refine") {
            o.refine = false;
        } else if (a == "--quick") {
            o.quick = true;
        } else {
            usage();
        }
    }
    return o;
}

// The second field of statm counts resident pages, so the page size scales it to kilobytes: 25600
// pages of 4096 bytes give 25600 * 4 = 102400. Returns 0 if the file cannot be opened or parsed.
long resident_kb() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    long size = 0, resident = 0;
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Linux reports ru_maxrss in kilobytes, the unit resident_kb also returns, so print_row can
// subtract one from the other. It is a high-water mark and does not fall, so the moment of the
// call decides which work it covers.
long peak_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Returns a unit-length copy and leaves the input alone. For (3, 4) the sum is 25 and inv is 0.2,
// giving (0.6, 0.8). A zero vector gets inv 0 and stays zero instead of causing a division by
// zero.
std::vector<float> normalised(const float* v, size_t d) {
    double s = 0;
    for (size_t j = 0; j < d; ++j) s += double(v[j]) * v[j];
    float inv = s > 0 ? static_cast<float>(1.0 / std::sqrt(s)) : 0.0f;
    std::vector<float> out(v, v + d);
    for (float& x : out) x *= inv;
    return out;
}

// The ten nearest indexed rows of every query by cosine distance.
std::vector<std::vector<size_t>> ground_truth(const DataSet& ds) {
    const size_t d = ds.dimension;
    const auto& k = quarvo_index::active_kernels();
    // Row norms are worked out once and reused for each query. The query's own norm is left out
    // because it scales all scores of that query alike and cannot change their order.
    std::vector<float> inv_norm(ds.count);
    for (size_t i = 0; i < ds.count; ++i) {
        float s = k.sum_squares(ds.row(i), d);
        inv_norm[i] = s > 0 ? 1.0f / std::sqrt(s) : 0.0f;
    }
    std::vector<std::vector<size_t>> truth(ds.queries);
    std::vector<std::pair<float, size_t>> scored(ds.count);
    for (size_t q = 0; q < ds.queries; ++q) {
        const float* qv = ds.query(q);
        for (size_t i = 0; i < ds.count; ++i)
            scored[i] = {-k.dot(qv, ds.row(i), d) * inv_norm[i], i};
        // Scores are negated cosines, so ascending order puts the nearest first, and equal scores
        // fall back to the lower row number. A row with dot 6 and norm 10 scores -0.6; one with
        // dot 4 and norm 5 scores -0.8 and comes before it. The range needs at least ten indexed
        // rows.
        std::partial_sort(scored.begin(), scored.begin() + 10, scored.end());
        for (size_t i = 0; i < 10; ++i) truth[q].push_back(scored[i].second);
    }
    return truth;
}

// The search callback takes a query pointer and returns row numbers in any order, since only
// membership counts. The divisor stays at ten per query, so a short result list lowers the figure:
// 200 queries with 1900 hits give 1900 / 2000 = 0.95.
template <typename SearchFn>
double recall_at_10(const DataSet& ds, const std::vector<std::vector<size_t>>& truth,
                    SearchFn&& search) {
    size_t hits = 0;
    for (size_t q = 0; q < ds.queries; ++q) {
        std::vector<size_t> found = search(ds.query(q));
        std::unordered_set<size_t> got(found.begin(), found.end());
        for (size_t t : truth[q]) hits += got.count(t);
    }
    return double(hits) / double(ds.queries * 10);
}

// Each build has a process of its own, so the totals of one build do not run into those of the
// next. Phases absent from the snapshot are skipped, and the rest come out in the order of this
// list.
void print_profile() {
    if (!quarvo::profiling_enabled()) return;
    const char* order[] = {"hnsw.phase1.quantize_parallel", "hnsw.phase2.map_insert",
                           "hnsw.phase3.connect_total",     "hnsw.phase3.search_layer",
                           "hnsw.phase3.neighbor_select",   "hnsw.phase3.add_connections"};
    auto phases = quarvo::ProfileCollector::global().snapshot();
    for (const char* name : order) {
        auto it = phases.find(name);
        if (it == phases.end()) continue;
        std::fprintf(stderr, "    %-30s %9.1f ms  (%llu calls, %llu items)\n", name,
                     double(it->second.total_ns) / 1e6,
                     static_cast<unsigned long long>(it->second.calls),
                     static_cast<unsigned long long>(it->second.items));
    }
}

BuildResult build_ours(const DataSet& ds, const std::vector<std::vector<size_t>>& truth,
                       unsigned threads, size_t m, size_t efc, bool refine) {
    using namespace quarvo_index;
    BuildResult r;
    // Read before the ids and the index exist, so that the rise in memory includes both.
    r.start_kb = resident_kb();
    // A named object, so it lives until the function returns and spans the inserts, the refinement
    // and the recall searches.
    const quarvo::WorkerPoolLimit pool(threads);
    std::vector<VectorId> ids(ds.count);
    // Ids equal row numbers, which lets recall_at_10 compare search results directly with the rows
    // in truth.
    for (size_t i = 0; i < ds.count; ++i) ids[i] = i;
    const size_t d = ds.dimension;

    // The measured time includes constructing the index and reserving its space, as it does for
    // hnswlib below.
    auto t0 = Clock::now();
    HnswIndex index(d, HnswConfig::for_build(m, efc));
    index.reserve(ds.count);
    const std::span<const float> rows(ds.rows.data(), ds.count * d);
    // The last batch takes what is left: 2500 rows go in as 1000, 1000 and 500. Offsets into rows
    // are in floats, so with d = 128 the second batch starts at 1000 * 128 = 128000.
    for (size_t first = 0; first < ds.count; first += 1000) {
        const size_t count = std::min<size_t>(1000, ds.count - first);
        auto got =
            index.insert_batch_contiguous(std::span<const VectorId>(ids).subspan(first, count),
                                          rows.subspan(first * d, count * d), d);
        // The result goes back with ok still false. The child then exits normally, and print_row
        // shows the row as failed.
        if (!got.ok()) {
            std::fprintf(stderr, "insert failed: %s\n", got.error().c_str());
            return r;
        }
    }
    // Splits off the refinement's share for the message below; r.seconds still runs from t0 and so
    // includes it.
    const auto linked = Clock::now();
    if (refine) index.refine_graph();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::fprintf(stderr, "    refinement %.3f s of %.3f s\n",
                 std::chrono::duration<double>(Clock::now() - linked).count(), r.seconds);
    // Must come before the recall searches, or their memory would count towards the build's peak.
    r.peak_kb = peak_kb();
    print_profile();

    // Breadth 50 fills recall50 and breadth 100 fills recall100. A search that fails yields an
    // empty list and so counts as ten misses.
    for (uint64_t ef : {50u, 100u}) {
        double recall = recall_at_10(ds, truth, [&](const float* q) {
            std::vector<size_t> out;
            auto found = index.search(q, d, 10, ef);
            if (found.ok()) {
                for (const auto& c : *found) out.push_back(static_cast<size_t>(c.id));
            }
            return out;
        });
        (ef == 50 ? r.recall50 : r.recall100) = recall;
    }
    r.ok = true;
    return r;
}

BuildResult build_hnswlib(const DataSet& ds, const std::vector<std::vector<size_t>>& truth,
                          unsigned threads, size_t m, size_t efc) {
    BuildResult r;
    r.start_kb = resident_kb();
    const size_t d = ds.dimension;

    auto t0 = Clock::now();
    // On unit vectors hnswlib's inner-product distance, 1 - dot, is the cosine distance, which is
    // why add_row and the query side both normalise. The index is created with room for exactly
    // ds.count rows.
    hnswlib::InnerProductSpace space(d);
    hnswlib::HierarchicalNSW<float> index(&space, ds.count, m, efc, 100);
    // Normalising happens inside the timed section. The buffer comes from the caller so that
    // workers do not overwrite each other's vector, and it can be reused because addPoint copies
    // the data. The label is the row number, as truth expects.
    auto add_row = [&](size_t i, std::vector<float>& buffer) {
        const float* v = ds.row(i);
        double s = 0;
        for (size_t j = 0; j < d; ++j) s += double(v[j]) * v[j];
        const float inv = s > 0 ? static_cast<float>(1.0 / std::sqrt(s)) : 0.0f;
        for (size_t j = 0; j < d; ++j) buffer[j] = v[j] * inv;
        index.addPoint(buffer.data(), i);
    };
    if (threads <= 1) {
        std::vector<float> buffer(d);
        for (size_t i = 0; i < ds.count; ++i) add_row(i, buffer);
    } else {
        // Each fetch_add hands out a different row, so no row is added twice. A worker stops at
        // its first number past the end: with 5 rows and 2 workers the counter finishes at 7.
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                std::vector<float> buffer(d);
                for (size_t i = next.fetch_add(1); i < ds.count; i = next.fetch_add(1))
                    add_row(i, buffer);
            });
        }
        for (auto& w : workers) w.join();
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.peak_kb = peak_kb();

    for (size_t ef : {50u, 100u}) {
        index.setEf(ef);
        double recall = recall_at_10(ds, truth, [&](const float* q) {
            std::vector<float> nq = normalised(q, d);
            auto heap = index.searchKnn(nq.data(), 10);
            std::vector<size_t> out;
            // The heap yields the farthest result first, an order that makes no difference to
            // recall_at_10.
            while (!heap.empty()) {
                out.push_back(heap.top().second);
                heap.pop();
            }
            return out;
        });
        (ef == 50 ? r.recall50 : r.recall100) = recall;
    }
    r.ok = true;
    return r;
}

// Runs fn in a forked child and returns what it reports.
template <typename Fn>
BuildResult in_child(Fn&& fn) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    // Text still buffered at the fork would exist in both processes and be printed twice, since
    // the child flushes its own copy later.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        close(fds[0]);
        BuildResult r = fn();
        ssize_t written = write(fds[1], &r, sizeof r);
        close(fds[1]);
        std::fflush(nullptr);
        // Leaves without running the exit handlers and static destructors inherited from the
        // parent; the flush above is therefore needed to keep the child's output.
        _exit(written == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    // The parent has to drop its copy of the write end, or read would wait forever for a child
    // that died before writing.
    close(fds[1]);
    BuildResult r;
    ssize_t got = read(fds[0], &r, sizeof r);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A short read, a signal or a non-zero exit status discards the result, leaving a default one
    // with ok false. A crash in one build thus costs one table row and not the run.
    if (got != static_cast<ssize_t>(sizeof r) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        r = BuildResult{};
    }
    return r;
}

struct Row {
    std::string builder;
    size_t efc;
    BuildResult result;
};

// The two base pointers may be null, when hnswlib was not run at that breadth; the columns that
// need them then show "-", as they do on hnswlib's own rows.
void print_row(const DataSet& ds, unsigned threads, const Row& row, const BuildResult* hnsw48,
               const BuildResult* hnsw100) {
    const BuildResult& r = row.result;
    if (!r.ok) {
        std::printf("| %-9s | %u | %-8s | %4zu | failed |\n", ds.name.c_str(), threads,
                    row.builder.c_str(), row.efc);
        return;
    }
    auto ratio = [&](const BuildResult* base) {
        if (base == nullptr || !base->ok || row.builder == "hnswlib") return std::string("-");
        char buf[32];
        // Above 1 means ours was faster: 30 s against 20 s prints 1.50.
        std::snprintf(buf, sizeof buf, "%.2f", base->seconds / r.seconds);
        return std::string(buf);
    };
    // Here below 1 means ours used less. Peaks of 600 and 800 MB, both from a start of 400 MB,
    // print "0.75 / 0.50", because the rise leaves out the data set that both children inherit.
    auto mem_ratio = [&](const BuildResult* base) {
        if (base == nullptr || !base->ok || row.builder == "hnswlib") return std::string("-");
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f / %.2f", double(r.peak_kb) / double(base->peak_kb),
                      double(r.peak_kb - r.start_kb) / double(base->peak_kb - base->start_kb));
        return std::string(buf);
    };
    std::printf(
        "| %-9s | %u | %-8s | %4zu | %7.2f | %9.0f | %6s | %6s | %.4f | %.4f | %7.1f | %7.1f | "
        "%-11s |\n",
        ds.name.c_str(), threads, row.builder.c_str(), row.efc, r.seconds,
        double(ds.count) / r.seconds, ratio(hnsw48).c_str(), ratio(hnsw100).c_str(), r.recall50,
        r.recall100, double(r.peak_kb) / 1024.0, double(r.peak_kb - r.start_kb) / 1024.0,
        mem_ratio(hnsw48).c_str());
    std::fflush(stdout);
}

// Keeps the fastest of several repeats (the machine is shared; slower runs are noise).
BuildResult best_of(size_t repeat, const std::function<BuildResult()>& fn) {
    BuildResult best;
    for (size_t i = 0; i < repeat; ++i) {
        BuildResult r = in_child(fn);
        if (r.ok && (!best.ok || r.seconds < best.seconds)) {
            // The peak kept is the lower of the old best's and the new one's, while the time,
            // recall and starting memory come from the faster run. Runs of 12 s at 900 MB and then
            // 11 s at 950 MB give 11 s at 900 MB. A slower repeat changes nothing, its peak
            // included.
            const long peak = best.ok ? std::min(best.peak_kb, r.peak_kb) : r.peak_kb;
            best = r;
            best.peak_kb = peak;
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    std::printf(
        "# build benchmark: M = %zu, cosine, batches of 1000; kernels: %s; %u logical processors\n",
        o.m, quarvo_index::simd_capability_name(quarvo_index::simd_capability()),
        std::thread::hardware_concurrency());
    std::printf(
        "# ours: ef_construction = %zu (bulk breadth min(ef_construction, 48)); "
        "x hnsw = hnswlib time / our time at hnswlib efc 48 and 100;\n"
        "# peak = peak RSS of the build's child (data set included), rise = peak minus "
        "the child's starting RSS; mem = our peak / hnswlib(48) peak, and the same for rise\n",
        o.efc);
    std::printf(
        "| data      | t | builder  |  efc | build s |     vec/s | x hnsw48 | x hnsw100 | R@10 "
        "ef50 | R@10 ef100 | peak MB | rise MB | mem x hnsw48 |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);

    for (const std::string& name : o.data) {
        DataSet ds;
        if (name == "clustered") {
            size_t n = o.n ? o.n : (o.quick ? 20000 : 100000);
            ds = quarvo_bench::clustered_data(n, 128, o.queries);
        } else if (name == "embedding") {
            size_t n = o.n ? o.n : (o.quick ? 10000 : 50000);
            ds = quarvo_bench::embedding_data(n, 768, o.queries);
        } else {
            usage();
        }
        // Worked out once in the parent; the forked children inherit it along with the data set.
        const auto truth = ground_truth(ds);
        for (unsigned threads : o.threads) {
            std::vector<Row> rows;
            const BuildResult* h48 = nullptr;
            const BuildResult* h100 = nullptr;
            if (o.only != "ours") {
                for (size_t efc : o.hnsw_efc) {
                    rows.push_back({"hnswlib", efc, best_of(o.repeat, [&] {
                                        return build_hnswlib(ds, truth, threads, o.m, efc);
                                    })});
                }
            }
            if (o.only != "hnswlib") {
                rows.push_back({"ours", o.efc, best_of(o.repeat, [&] {
                                    return build_ours(ds, truth, threads, o.m, o.efc, o.refine);
                                })});
            }
            // The base pointers are taken after the last push_back, since growing the vector would
            // move its elements and leave earlier pointers dangling.
            for (const Row& r : rows) {
                if (r.builder != "hnswlib") continue;
                if (r.efc == 48) h48 = &r.result;
                if (r.efc == 100) h100 = &r.result;
            }
            for (const Row& r : rows) print_row(ds, threads, r, h48, h100);
        }
    }
    return 0;
}
