// The shape of a built graph, ours or hnswlib's, and what one plain HNSW
// search over it costs: the level distribution, out- and in-degrees per layer
// (layer 0 broken down by row norm), and per query the distances computed and
// the nodes expanded at each breadth, with recall@10. The same search code
// walks both graphs, so the counts compare the graphs alone.
//
// Usage: bench_graph_shape ours INDEX.qvi QUERIES.npy TRUTH.npy [--ef 10,50,100]
//        bench_graph_shape hnswlib INDEX.idx BASE.npy QUERIES.npy TRUTH.npy METRIC [--ef ...]
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <queue>
#include <string>
#include <vector>

#include "file/persistence.h"
#include "peers/npy_io.h"

namespace {

using peer_bench::Matrix;

// A graph flattened into plain arrays, so that one search and one report serve both loaders. Node
// ids are the 32-bit row numbers that the truth file is compared against, and they index `rows`,
// `level` and each layer of `lists` alike. Every layer holds a slot for every node; a node whose
// level is below that layer keeps an empty list there.
struct Graph {
    size_t dim = 0;
    std::vector<float> rows;                                // row i: the vector of node i
    std::vector<uint32_t> level;                            // per node
    std::vector<std::vector<std::vector<uint32_t>>> lists;  // [layer][node]
    uint32_t entry = 0;
    // Either way a smaller distance means nearer, so the search needs no case for the metric.
    bool negate_ip = true;  // distance = -ip (dot product, cosine) or squared L2
    const float* row(uint32_t i) const { return rows.data() + size_t{i} * dim; }
};

// Each call adds one to `count`, so the reported costs are exact. The inner product is taken raw:
// 0.8 becomes -0.8 and sorts before -0.3. Cosine therefore depends on the vectors having unit
// length before they get here.
float distance(const Graph& g, const float* q, uint32_t n, uint64_t& count) {
    ++count;
    const float* r = g.row(n);
    float s = 0;
    if (g.negate_ip) {
        for (size_t j = 0; j < g.dim; ++j) s += q[j] * r[j];
        return -s;
    }
    for (size_t j = 0; j < g.dim; ++j) s += (q[j] - r[j]) * (q[j] - r[j]);
    return s;
}

// Reads the graph through the index's own accessors. `cosine` is an output: it tells the caller to
// normalize the queries, which `negate_ip` alone cannot, as it is also set for the dot product.
Graph from_ours(const char* path, bool& cosine) {
    auto loaded = quarvo_index::load_index(path);
    if (!loaded) peer_bench::fail("load failed: " + loaded.error());
    const quarvo_index::HnswIndex& index = **loaded;
    Graph g;
    g.dim = index.dimension();
    g.negate_ip = index.config().metric != quarvo_index::DistanceMetric::Euclidean;
    cosine = index.config().metric == quarvo_index::DistanceMetric::Cosine;
    const size_t n = index.node_count();
    g.rows.resize(n * g.dim);
    g.level.resize(n);
    for (size_t i = 0; i < n; ++i) {
        auto v = index.node_vector(i);
        // Ids double as positions in every array of the graph, so a gap in them cannot be
        // represented.
        if (!v) peer_bench::fail("ids are not 0 .. n-1");
        std::copy(v->begin(), v->end(), g.rows.begin() + static_cast<std::ptrdiff_t>(i * g.dim));
        g.level[i] = static_cast<uint32_t>(index.node_level(i).value_or(0));
    }
    g.lists.resize(index.max_layer() + 1);
    for (size_t l = 0; l < g.lists.size(); ++l) {
        g.lists[l].resize(n);
        for (size_t i = 0; i < n; ++i) {
            if (g.level[i] < l) continue;
            for (auto id : index.neighbors(i, l))
                g.lists[l][i].push_back(static_cast<uint32_t>(id));
        }
    }
    g.entry = static_cast<uint32_t>(index.entry_point().value_or(0));
    return g;
}

// Copies vectors, levels and links out of the hnswlib index, taking only the dimension from
// `base`. hnswlib links nodes by internal number, so everything is filed under the external label
// instead. Labels must run from 0 to n-1, because they index arrays of n entries.
Graph from_hnswlib(const char* path, const Matrix& base, const std::string& metric) {
    // Must outlive `h`, which keeps a pointer into the space for its distance parameter; declaring
    // it first has it destroyed last.
    std::unique_ptr<hnswlib::SpaceInterface<float>> space;
    if (metric == "euclidean") {
        space = std::make_unique<hnswlib::L2Space>(base.cols);
    } else {
        space = std::make_unique<hnswlib::InnerProductSpace>(base.cols);
    }
    hnswlib::HierarchicalNSW<float> h(space.get(), path);
    Graph g;
    g.dim = base.cols;
    g.negate_ip = metric != "euclidean";
    const size_t n = h.cur_element_count;
    g.rows.resize(n * g.dim);
    g.level.resize(n);
    g.lists.resize(h.maxlevel_ + 1);
    for (auto& layer : g.lists) layer.resize(n);
    for (size_t internal = 0; internal < n; ++internal) {
        const auto label = static_cast<uint32_t>(h.getExternalLabel(internal));
        const float* v = reinterpret_cast<const float*>(h.getDataByInternalId(internal));
        std::copy(v, v + g.dim,
                  g.rows.begin() + static_cast<std::ptrdiff_t>(size_t{label} * g.dim));
        g.level[label] = static_cast<uint32_t>(h.element_levels_[internal]);
        // The bound is inclusive: a node of level 2 has lists on layers 0, 1 and 2.
        for (int l = 0; l <= h.element_levels_[internal]; ++l) {
            const auto* ll = h.get_linklist_at_level(static_cast<hnswlib::tableint>(internal), l);
            const auto count = h.getListCount(const_cast<hnswlib::linklistsizeint*>(ll));
            // The first word of a link list holds its length, and the neighbour ids follow it.
            const auto* ids = reinterpret_cast<const hnswlib::tableint*>(ll + 1);
            for (size_t j = 0; j < count; ++j) {
                g.lists[l][label].push_back(static_cast<uint32_t>(h.getExternalLabel(ids[j])));
            }
        }
    }
    g.entry = static_cast<uint32_t>(h.getExternalLabel(h.enterpoint_node_));
    return g;
}

// Takes the entry at floor(p * size) of a sorted copy. With four values, p = 0.5 gives index 2,
// the upper of the middle two; p = 1.0 gives 4, which the clamp lowers to 3, the maximum.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void print_shape(const Graph& g) {
    const size_t n = g.level.size();
    std::vector<size_t> per_level;
    for (uint32_t l : g.level) {
        if (per_level.size() <= l) per_level.resize(l + 1);
        ++per_level[l];
    }
    std::printf("nodes %zu  top %zu  entry %u (level %u)  nodes per level:", n, g.lists.size() - 1,
                g.entry, g.level[g.entry]);
    for (size_t c : per_level) std::printf(" %zu", c);
    std::printf("\n");
    for (size_t l = 0; l < g.lists.size(); ++l) {
        // `out` gets entries for members of this layer only, while `in` has a slot for every node,
        // because link targets turn up in any order.
        std::vector<double> out, in(n, 0);
        for (size_t i = 0; i < n; ++i) {
            if (g.level[i] < l) continue;
            out.push_back(static_cast<double>(g.lists[l][i].size()));
            for (uint32_t m : g.lists[l][i]) in[m] += 1;
        }
        // Nodes that do not reach this layer are left out; their zeros would pull the percentiles
        // down and be counted as having no in-link.
        std::vector<double> in_members;
        for (size_t i = 0; i < n; ++i) {
            if (g.level[i] >= l) in_members.push_back(in[i]);
        }
        double mean = 0;
        for (double o : out) mean += o;
        mean /= static_cast<double>(std::max<size_t>(out.size(), 1));
        size_t zero_in = 0;
        for (double x : in_members) zero_in += x == 0;
        std::printf(
            "layer %zu: %zu nodes  out mean %.2f p50 %.0f p99 %.0f max %.0f  in p50 %.0f p99 %.0f "
            "max %.0f  no in-link %zu\n",
            l, out.size(), mean, percentile(out, 0.5), percentile(out, 0.99), percentile(out, 1.0),
            percentile(in_members, 0.5), percentile(in_members, 0.99), percentile(in_members, 1.0),
            zero_in);
        // Layer 0 is the one layer every node belongs to, so the norm table below can cover all n
        // nodes.
        if (l != 0) continue;
        // Layer 0 by norm quintile: where the edges go under an inner product.
        std::vector<std::pair<double, size_t>> by_norm(n);
        for (size_t i = 0; i < n; ++i) {
            double s = 0;
            for (size_t j = 0; j < g.dim; ++j) s += double{g.row(i)[j]} * g.row(i)[j];
            by_norm[i] = {std::sqrt(s), i};
        }
        std::sort(by_norm.begin(), by_norm.end());
        for (size_t q = 0; q < 5; ++q) {
            double o = 0, in_sum = 0, in_max = 0;
            // Multiplying before dividing spreads the remainder and leaves no node out: n = 12
            // gives the bounds 0, 2, 4, 7, 9, 12.
            const size_t lo = q * n / 5, hi = (q + 1) * n / 5;
            for (size_t k = lo; k < hi; ++k) {
                o += static_cast<double>(g.lists[0][by_norm[k].second].size());
                in_sum += in[by_norm[k].second];
                in_max = std::max(in_max, in[by_norm[k].second]);
            }
            const double c = static_cast<double>(hi - lo);
            std::printf("  norm quintile %zu (%.2f-%.2f): out mean %.2f  in mean %.2f max %.0f\n",
                        q + 1, by_norm[lo].first, by_norm[hi - 1].first, o / c, in_sum / c, in_max);
        }
    }
}

// Running totals over all queries at one breadth; `print_costs` divides them by the query count.
// `distances` includes those in `descent`.
struct Cost {
    uint64_t distances = 0, hops = 0;
    uint64_t descent = 0;  // the distances of the greedy descent over the upper layers
};

// The textbook HNSW search: greedy descent, then a best-first search of
// layer 0 at breadth ef.
std::vector<uint32_t> search(const Graph& g, const float* q, size_t ef, size_t k, Cost& cost) {
    // `cost` carries over from earlier queries, so the descent's share is taken as a difference
    // from this point.
    const uint64_t descent_start = cost.distances;
    uint32_t cur = g.entry;
    float cur_d = distance(g, q, cur, cost.distances);
    for (size_t l = g.lists.size() - 1; l > 0; --l) {
        // The final pass, which finds nothing nearer, also counts as a hop, so each upper layer
        // costs at least one. The strict comparison below ensures the loop ends.
        for (bool moved = true; moved;) {
            moved = false;
            ++cost.hops;
            // The list is bound once at the start of the loop: when `cur` changes midway, the old
            // node's list is still scanned to its end, so the move goes to its nearest neighbour.
            for (uint32_t m : g.lists[l][cur]) {
                const float d = distance(g, q, m, cost.distances);
                if (d < cur_d) {
                    cur_d = d;
                    cur = m;
                    moved = true;
                }
            }
        }
    }
    cost.descent += cost.distances - descent_start;
    using P = std::pair<float, uint32_t>;
    // `cands` has the nearest node on top, to be expanded next; `results` has the farthest on top,
    // to be evicted first.
    std::priority_queue<P, std::vector<P>, std::greater<>> cands;
    std::priority_queue<P> results;
    std::vector<char> seen(g.level.size(), 0);
    seen[cur] = 1;
    cands.push({cur_d, cur});
    results.push({cur_d, cur});
    while (!cands.empty()) {
        const P c = cands.top();
        cands.pop();
        // With `ef` results held, a nearest candidate farther than the worst of them ends the
        // search. Until then even far candidates are expanded.
        if (results.size() >= ef && c.first > results.top().first) break;
        ++cost.hops;
        for (uint32_t m : g.lists[0][c.second]) {
            if (seen[m]) continue;
            // Marked before the distance is computed, so layer 0 measures a node at most once,
            // whether or not it is kept.
            seen[m] = 1;
            const float d = distance(g, q, m, cost.distances);
            if (results.size() < ef || d < results.top().first) {
                cands.push({d, m});
                results.push({d, m});
                // With ef = 2 and results at 1.0 and 3.0, a node at 2.0 is pushed and 3.0 is
                // popped.
                if (results.size() > ef) results.pop();
            }
        }
    }
    std::vector<uint32_t> out;
    while (!results.empty()) {
        out.push_back(results.top().second);
        results.pop();
    }
    // The heap empties farthest first; reversing puts the nearest first, so the cut to `k` drops
    // the farthest.
    std::reverse(out.begin(), out.end());
    if (out.size() > k) out.resize(k);
    return out;
}

// `truth` is row-major with `truth_k` ids per query, of which the first ten are used, so it needs
// at least ten columns and a row for each query.
void print_costs(const Graph& g, const Matrix& queries, const std::vector<int64_t>& truth,
                 size_t truth_k, const std::vector<size_t>& efs) {
    std::printf("%6s %10s %14s %10s %10s\n", "ef", "recall@10", "distances/q", "hops/q",
                "descent/q");
    for (size_t ef : efs) {
        Cost cost;
        size_t hits = 0;
        for (size_t i = 0; i < queries.rows; ++i) {
            // The breadth is raised to at least 10, since a smaller one could not return ten
            // results.
            auto found = search(g, queries.row(i), std::max<size_t>(ef, 10), 10, cost);
            for (uint32_t f : found) {
                for (size_t j = 0; j < 10; ++j) hits += truth[i * truth_k + j] == f;
            }
        }
        const double nq = static_cast<double>(queries.rows);
        std::printf("%6zu %10.4f %14.1f %10.1f %10.1f\n", ef,
                    static_cast<double>(hits) / (10.0 * nq),
                    static_cast<double>(cost.distances) / nq, static_cast<double>(cost.hops) / nq,
                    static_cast<double>(cost.descent) / nq);
    }
}

Matrix read_matrix(const char* path) {
    Matrix m;
    m.data = peer_bench::read_npy<float>(path, "<f4", m.rows, m.cols);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(
            stderr,
            "usage: bench_graph_shape ours INDEX QUERIES TRUTH [--ef 10,50]\n"
            "       bench_graph_shape hnswlib INDEX BASE QUERIES TRUTH METRIC [--ef ..]\n");
        return 2;
    }
    const bool ours = std::strcmp(argv[1], "ours") == 0;
    // Position of the first optional argument: after TRUTH for `ours`, after METRIC for `hnswlib`.
    int next = ours ? 5 : 7;
    std::vector<size_t> efs{10, 50, 100};
    if (next + 1 < argc && std::strcmp(argv[next], "--ef") == 0) {
        efs.clear();
        for (const char* p = argv[next + 1]; *p;) {
            char* end;
            efs.push_back(std::strtoull(p, &end, 10));
            // Steps over the separator, or stops on the terminator: "10,50" yields 10, then 50.
            p = *end ? end + 1 : end;
        }
    }
    Graph g;
    std::string metric;
    bool cosine = false;
    Matrix queries;
    const char* truth_path;
    if (ours) {
        g = from_ours(argv[2], cosine);
        queries = read_matrix(argv[3]);
        truth_path = argv[4];
    } else {
        metric = argv[6];
        Matrix base = read_matrix(argv[3]);
        cosine = metric == "cosine";
        if (cosine) peer_bench::normalize_rows(base);
        g = from_hnswlib(argv[2], base, metric);
        queries = read_matrix(argv[4]);
        truth_path = argv[5];
    }
    // `distance` does not divide by norms, so cosine queries are scaled here; dot-product and
    // Euclidean queries must keep their lengths.
    if (cosine) peer_bench::normalize_rows(queries);
    size_t truth_rows, truth_k;
    auto truth = peer_bench::read_npy<int64_t>(truth_path, "<i8", truth_rows, truth_k);
    print_shape(g);
    print_costs(g, queries, truth, truth_k, efs);
    return 0;
}
