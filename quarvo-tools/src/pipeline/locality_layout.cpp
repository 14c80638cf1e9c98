#include "pipeline/locality_layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <utility>

#include "runtime/parallel_for.h"
#include "runtime/parallel_sort.h"

namespace quarvo_tools::layout {

namespace {

// Sample rows per coarse cluster squared: enough for both levels' centroids
// to settle, few enough that the k-means costs a fraction of the row pass.
constexpr size_t kSamplePerCluster = 32;
constexpr int kIterations = 4;
// One row in kSpreadEvery (chosen by a hash of its number, so that no
// period in the input lines up with the choice) is built first, in input
// order, before the rows grouped by cluster: a graph over the whole space
// that the clusters then grow on. Built cluster after cluster from nothing,
// the late clusters hang off the early ones and recall@10 at ef 50 drops by
// about 0.01 (100k x 128); with one row in 10 spread it still drops by 0.005.
constexpr uint64_t kSpreadEvery = 4;

uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Below this share of the spread explained by the clusters (see
// explained_share) the rows keep their input order: in such data (uniform in
// 96 dimensions: 0.13; the clustered and embedding-like sets measured: 0.44 to
// 0.86) rows of one cluster are hardly nearer each other than any two rows,
// and the layout cost 10 % of the build time without a gain.
constexpr double kMinExplained = 0.3;
// Rows of a pass are read window by window, each window on the worker pool.
constexpr size_t kWindowBytes = size_t{8} << 20;

size_t rows_per_window(size_t d) {
    return std::max<size_t>(1, kWindowBytes / std::max<size_t>(1, d * sizeof(float)));
}

// Eight running sums, which the compiler keeps in vector registers.
float dot(const float* a, const float* b, size_t d) {
    float sums[8] = {};
    size_t j = 0;
    for (; j + 8 <= d; j += 8) {
        for (size_t l = 0; l < 8; ++l) sums[l] += a[j + l] * b[j + l];
    }
    float total = 0.0f;
    for (; j < d; ++j) total += a[j] * b[j];
    for (float s : sums) total += s;
    return total;
}

// What a row is multiplied by before it is compared: 1 / its length when rows
// are compared by direction (0 for a zero row), else 1.
float scale_of(const float* row, size_t d, Geometry geometry) {
    if (geometry == Geometry::position) return 1.0f;
    const float length = std::sqrt(dot(row, row, d));
    return length > 0.0f ? 1.0f / length : 0.0f;
}

struct Centroids {
    size_t dim = 0;
    std::vector<float> values;
    std::vector<float> norms;  // squared lengths

    size_t count() const { return norms.size(); }
    const float* at(size_t c) const { return values.data() + c * dim; }
    void append(const float* centroid) {
        values.insert(values.end(), centroid, centroid + dim);
        norms.push_back(dot(centroid, centroid, dim));
    }
    // The nearest of centroids [first, first + n) to `row` × `scale`, by
    // |c|² − 2·scale·(row · c), which orders them as the squared distance does.
    size_t nearest(const float* row, float scale, size_t first, size_t n) const {
        size_t best = first;
        float best_score = std::numeric_limits<float>::infinity();
        for (size_t c = first; c != first + n; ++c) {
            const float score = norms[c] - 2.0f * scale * dot(row, at(c), dim);
            if (score < best_score) {
                best_score = score;
                best = c;
            }
        }
        return best;
    }
};

// Lloyd's k-means over `points` (m rows of d floats, already scaled), starting
// from k evenly spaced points; an empty cluster keeps its centroid.
Centroids kmeans(const std::vector<float>& points, size_t m, size_t d, size_t k) {
    Centroids centroids{d, {}, {}};
    for (size_t c = 0; c < k; ++c) centroids.append(points.data() + (c * m / k) * d);
    std::vector<uint32_t> assigned(m);
    std::vector<double> sums(k * d);
    std::vector<size_t> members(k);
    for (int iteration = 0; iteration < kIterations; ++iteration) {
        for (size_t i = 0; i < m; ++i) {
            assigned[i] =
                static_cast<uint32_t>(centroids.nearest(points.data() + i * d, 1.0f, 0, k));
        }
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(members.begin(), members.end(), 0);
        for (size_t i = 0; i < m; ++i) {
            const float* p = points.data() + i * d;
            double* sum = sums.data() + size_t{assigned[i]} * d;
            for (size_t j = 0; j < d; ++j) sum[j] += p[j];
            ++members[assigned[i]];
        }
        for (size_t c = 0; c < k; ++c) {
            if (members[c] == 0) continue;
            float* centroid = centroids.values.data() + c * d;
            for (size_t j = 0; j < d; ++j) {
                centroid[j] = static_cast<float>(sums[c * d + j] / static_cast<double>(members[c]));
            }
            centroids.norms[c] = dot(centroid, centroid, d);
        }
    }
    return centroids;
}

// The two levels: coarse centroids, and for coarse cluster g the fine
// centroids [first_fine[g], first_fine[g] + fine_count[g]) of `fine`.
struct TwoLevels {
    Centroids coarse;
    Centroids fine;
    std::vector<size_t> first_fine;
    std::vector<size_t> fine_count;
    double explained = 0.0;  // see explained_share

    size_t cluster_of(const float* row, float scale) const {
        const size_t g = coarse.nearest(row, scale, 0, coarse.count());
        return fine.nearest(row, scale, first_fine[g], fine_count[g]);
    }
};

// The share of the sample's spread about its mean that the fine clusters
// account for: 1 − (squared distances to their fine centroids) / (squared
// distances to the mean).
double explained_share(const TwoLevels& levels, const std::vector<float>& sample, size_t m,
                       size_t d) {
    std::vector<double> mean(d, 0.0);
    for (size_t i = 0; i < m; ++i) {
        for (size_t j = 0; j < d; ++j) mean[j] += sample[i * d + j];
    }
    for (double& x : mean) x /= static_cast<double>(m);
    double about_mean = 0.0, about_centroids = 0.0;
    for (size_t i = 0; i < m; ++i) {
        const float* p = sample.data() + i * d;
        const float* c = levels.fine.at(levels.cluster_of(p, 1.0f));
        for (size_t j = 0; j < d; ++j) {
            about_mean += (p[j] - mean[j]) * (p[j] - mean[j]);
            about_centroids += double(p[j] - c[j]) * (p[j] - c[j]);
        }
    }
    return about_mean > 0.0 ? 1.0 - about_centroids / about_mean : 0.0;
}

// Row picks[i] of `rows`, scaled, as row i of the sample. The rows are read in
// input order, so that the pages behind can be handed back as the reading
// goes (`rows_read`): a mapped file read at random stays resident as a whole.
std::vector<float> read_sample(std::span<const float> rows, size_t d, Geometry geometry,
                               std::span<const uint64_t> picks, const RowsRead& rows_read) {
    std::vector<std::pair<uint64_t, size_t>> by_row(picks.size());  // (row, place in the sample)
    for (size_t i = 0; i < picks.size(); ++i) by_row[i] = {picks[i], i};
    std::sort(by_row.begin(), by_row.end());
    const uint64_t window = rows_per_window(d);
    uint64_t next_report = window;
    std::vector<float> sample(picks.size() * d);
    for (const auto& [r, i] : by_row) {
        if (rows_read && r >= next_report) {
            rows_read(r);
            next_report = r + window;
        }
        const float* row = rows.data() + r * d;
        const float scale = scale_of(row, d, geometry);
        for (size_t j = 0; j < d; ++j) sample[i * d + j] = row[j] * scale;
    }
    if (rows_read) rows_read(rows.size() / std::max<size_t>(1, d));
    return sample;
}

TwoLevels train(std::span<const float> rows, size_t n, size_t d, Geometry geometry,
                const RowsRead& rows_read) {
    const size_t per_level =
        std::max<size_t>(1, static_cast<size_t>(std::lround(std::sqrt(std::sqrt(double(n))))));
    const size_t m = std::min(n, per_level * per_level * kSamplePerCluster);
    // A sample drawn with a fixed seed, so that the order is the same every run.
    std::vector<uint64_t> picks(n);
    std::iota(picks.begin(), picks.end(), uint64_t{0});
    std::mt19937_64 rng(n);
    for (size_t i = 0; i < m; ++i) {
        std::swap(picks[i], picks[i + std::uniform_int_distribution<size_t>(0, n - 1 - i)(rng)]);
    }
    const std::vector<float> sample =
        read_sample(rows, d, geometry, std::span(picks).first(m), rows_read);
    TwoLevels levels{kmeans(sample, m, d, std::min(per_level, m)), Centroids{d, {}, {}}, {}, {}};
    const size_t groups = levels.coarse.count();
    std::vector<std::vector<float>> members(groups);
    for (size_t i = 0; i < m; ++i) {
        const float* p = sample.data() + i * d;
        auto& group = members[levels.coarse.nearest(p, 1.0f, 0, groups)];
        group.insert(group.end(), p, p + d);
    }
    for (size_t g = 0; g < groups; ++g) {
        levels.first_fine.push_back(levels.fine.count());
        const size_t size = members[g].size() / d;
        if (size == 0) {
            levels.fine.append(levels.coarse.at(g));
        } else {
            const Centroids split = kmeans(members[g], size, d, std::min(per_level, size));
            for (size_t c = 0; c < split.count(); ++c) levels.fine.append(split.at(c));
        }
        levels.fine_count.push_back(levels.fine.count() - levels.first_fine.back());
    }
    levels.explained = explained_share(levels, sample, m, d);
    return levels;
}

// Calls body(lo, hi) on the worker pool for the rows of each window in turn,
// then rows_read with the rows done.
template <typename Body>
void by_windows(size_t n, size_t d, const RowsRead& rows_read, Body&& body) {
    const size_t window = rows_per_window(d);
    for (size_t first = 0; first < n; first += window) {
        const size_t last = std::min(n, first + window);
        quarvo::parallel_for_ranges(first, last, 256, body);
        if (rows_read) rows_read(last);
    }
}

}  // namespace

bool is_spread_row(uint64_t row) {
    return mix(row) % kSpreadEvery == 0;
}

std::vector<uint64_t> locality_order(std::span<const float> rows, uint64_t dimension,
                                     Geometry geometry, const RowsRead& rows_read) {
    const size_t d = static_cast<size_t>(dimension);
    const size_t n = d == 0 ? 0 : rows.size() / d;
    if (n == 0) return {};
    const TwoLevels levels = train(rows, n, d, geometry, rows_read);
    if (levels.explained < kMinExplained) return {};
    std::vector<uint64_t> order(n);
    std::vector<uint32_t> cluster(n);
    by_windows(n, d, rows_read, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i != hi; ++i) {
            const float* row = rows.data() + i * d;
            cluster[i] = static_cast<uint32_t>(levels.cluster_of(row, scale_of(row, d, geometry)));
        }
    });
    // The spread rows first, in input order, then the others grouped by
    // cluster (input order inside each; a counting sort).
    size_t placed = 0;
    for (size_t i = 0; i < n; ++i) {
        if (is_spread_row(i)) order[placed++] = i;
    }
    std::vector<size_t> starts(levels.fine.count() + 1, 0);
    starts[0] = placed;
    for (size_t i = 0; i < n; ++i) {
        if (!is_spread_row(i)) ++starts[cluster[i] + 1];
    }
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
    for (size_t i = 0; i < n; ++i) {
        if (!is_spread_row(i)) order[starts[cluster[i]]++] = i;
    }
    return order;
}

void keep_repeated_ids_in_input_order(std::span<const uint64_t> ids, std::vector<uint64_t>& order) {
    std::vector<std::pair<uint64_t, uint64_t>> by_id(ids.size());  // (id, position)
    for (size_t p = 0; p < ids.size(); ++p) by_id[p] = {ids[p], p};
    quarvo::parallel_sort(by_id.begin(), by_id.end());
    std::vector<uint64_t> rows;
    for (size_t first = 0; first < by_id.size();) {
        size_t last = first + 1;
        while (last < by_id.size() && by_id[last].first == by_id[first].first) ++last;
        if (last - first > 1) {
            // Positions ascend within the group; their rows are dealt out ascending.
            rows.clear();
            for (size_t i = first; i != last; ++i) rows.push_back(order[by_id[i].second]);
            std::sort(rows.begin(), rows.end());
            for (size_t i = first; i != last; ++i) order[by_id[i].second] = rows[i - first];
        }
        first = last;
    }
}

io::VectorBuffer gather_in_order(std::span<const float> rows, uint64_t dimension,
                                 std::span<const uint64_t> order, const RowsRead& rows_read) {
    const size_t d = static_cast<size_t>(dimension);
    const size_t n = order.size();
    std::vector<uint64_t> position(n);
    for (size_t p = 0; p < n; ++p) position[order[p]] = p;
    io::VectorBuffer out(n, dimension);
    float* dst = out.data();
    by_windows(n, d, rows_read, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i != hi; ++i) {
            std::memcpy(dst + position[i] * d, rows.data() + i * d, d * sizeof(float));
        }
    });
    return out;
}

}  // namespace quarvo_tools::layout
