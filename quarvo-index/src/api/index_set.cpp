// quarvo::IndexSet: several indexes searched as one, their top-k merged.
#include "quarvo/index_set.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <numeric>
#include <string>
#include <type_traits>

#include "runtime/parallel_for.h"

namespace quarvo {

namespace {

// Distances ordered with a NaN (from a query holding one) last, so sorting
// stays well defined.
float order_key(float distance) {
    // A NaN answers false to each comparison, which would break the strict weak ordering std::sort
    // requires. Mapped to infinity, it ties with real infinities and the id decides.
    return std::isnan(distance) ? std::numeric_limits<float>::infinity() : distance;
}

// The id breaks ties, so rows at equal distance come out in the same order whichever index
// supplied them.
template <typename Answer>
bool nearer(const Answer& a, const Answer& b) {
    const float da = order_key(a.distance);
    const float db = order_key(b.distance);
    return da < db || (da == db && a.id < b.id);
}

// With k = 2, the (id, distance) pairs (7, 0.5), (3, 0.2), (7, 0.1), (9, 0.4) sort by id, drop the
// second 7, and give 7 at 0.1, then 3 at 0.2.
template <typename Answer>
std::vector<Answer> merge(std::vector<Answer> candidates, std::size_t k) {
    // Each id at its nearest distance, then the k nearest of those.
    std::sort(candidates.begin(), candidates.end(), [](const Answer& a, const Answer& b) {
        return a.id < b.id || (a.id == b.id && order_key(a.distance) < order_key(b.distance));
    });
    // std::unique keeps the first of each run of equal ids, which the sort above made the nearest
    // one. It sees only adjacent repeats, so it depends on that sort.
    candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                 [](const Answer& a, const Answer& b) { return a.id == b.id; }),
                     candidates.end());
    // Taken after the repeats are gone, so a repeated id cannot use up one of the k places.
    const std::size_t kept = std::min(k, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept),
                      candidates.end(), nearer<Answer>);
    candidates.resize(kept);
    return candidates;
}

}  // namespace

std::vector<Neighbor> merge_nearest(std::vector<Neighbor> candidates, std::size_t k) {
    return merge(std::move(candidates), k);
}

namespace {

// Scales a row to unit length (a zero row stays zero).
void normalize(float* row, std::size_t dimension) {
    // Summed in double, since the square of a large float can overflow a float.
    double norm = 0;
    for (std::size_t d = 0; d < dimension; ++d) norm += double{row[d]} * row[d];
    if (norm == 0) return;
    const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (std::size_t d = 0; d < dimension; ++d) row[d] *= scale;
}

}  // namespace

// The centroids lie row after row, so they must hold shards * dimension floats. For cosine they
// are scaled once here, which nearest_shards relies on for each query.
ShardRouting::ShardRouting(std::vector<float> centroids, std::size_t shards, std::size_t dimension,
                           Metric metric)
    : centroids_(std::move(centroids)),
      shards_(shards),
      dimension_(dimension),
      cosine_(metric == Metric::cosine) {
    if (cosine_) {
        for (std::size_t s = 0; s < shards_; ++s) {
            normalize(centroids_.data() + s * dimension_, dimension_);
        }
    }
}

std::vector<std::size_t> ShardRouting::nearest_shards(std::span<const float> query,
                                                      std::size_t probe) const {
    if (query.size() != dimension_) {
        throw Error("Vector dimension mismatch: expected " + std::to_string(dimension_) + ", got " +
                    std::to_string(query.size()));
    }
    // Cosine: the largest dot product with the unit centroids ranks first, so
    // the query need not be normalized. Otherwise the squared L2 distance.
    std::vector<double> cost(shards_);
    // For cosine, the query (3, 4) against unit centroids (1, 0) and (0, 1) costs -3 and -4, so
    // shard 1 ranks first. A longer query multiplies each cost by the same positive factor and
    // leaves the order alone.
    for (std::size_t s = 0; s < shards_; ++s) {
        const float* centroid = centroids_.data() + s * dimension_;
        double sum = 0;
        for (std::size_t d = 0; d < dimension_; ++d) {
            const double q = query[d];
            sum += cosine_ ? -q * centroid[d] : (q - centroid[d]) * (q - centroid[d]);
        }
        // A NaN cost would break the ordering below; as infinity it ranks last.
        cost[s] = std::isnan(sum) ? INFINITY : sum;
    }
    // Shard numbers are sorted by their cost, nearest first and the lower number on a tie. A probe
    // above the number of shards returns them all, and 0 returns none.
    std::vector<std::size_t> order(shards_);
    std::iota(order.begin(), order.end(), std::size_t{0});
    const std::size_t kept = std::min(probe, shards_);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
                      [&](std::size_t a, std::size_t b) {
                          return cost[a] < cost[b] || (cost[a] == cost[b] && a < b);
                      });
    order.resize(kept);
    return order;
}

// Comparing with index 0 alone is enough, because equality carries over between the others.
// Starting at 1 means an empty or single-element span never reads past its end.
std::optional<std::size_t> IndexSet::first_incompatible(std::span<const Index> indexes) {
    for (std::size_t i = 1; i < indexes.size(); ++i) {
        if (indexes[i].dimension() != indexes[0].dimension() ||
            indexes[i].options().metric != indexes[0].options().metric) {
            return i;
        }
    }
    return std::nullopt;
}

IndexSet::IndexSet(std::vector<Index> indexes) : indexes_(std::move(indexes)) {
    // The checks read the member, since the parameter has already been moved from.
    if (indexes_.empty()) throw Error("An index set needs at least one index");
    if (const auto other = first_incompatible(indexes_)) {
        throw Error("Index " + std::to_string(*other) +
                    " differs from index 0: indexes searched together must share dimension and "
                    "metric");
    }
}

// An id held by two indexes counts twice here, though a merged search returns it once.
std::size_t IndexSet::row_count() const {
    std::size_t total = 0;
    for (const Index& index : indexes_) total += index.size();
    return total;
}

// Each index gets its own filter at the same position, because a filter remembers the admitted
// nodes of only the index it was last used on; a shared one would work them out again at each
// switch. A later call replaces the earlier list, and an empty list admits nothing.
void IndexSet::restrict_to(std::span<const std::uint64_t> ids) {
    std::vector<std::uint64_t> allowed(ids.begin(), ids.end());
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    filters_.clear();
    for (std::size_t i = 0; i < indexes_.size(); ++i) filters_.push_back(Filter::ids(allowed));
    allowed_ = std::move(allowed);
}

// Needs the sorted list that restrict_to leaves; with no list set, every id passes.
bool IndexSet::admits(std::uint64_t id) const {
    return !allowed_ || std::binary_search(allowed_->begin(), allowed_->end(), id);
}

// The list holds 64-bit ids, so {1, 5} is refused even when 5 is listed.
bool IndexSet::admits(WideId id) const {
    return !allowed_ || (id.high == 0 && admits(id.low));
}

std::size_t IndexSet::searched_count() const {
    // No filters means no restriction: restrict_to makes one per index, and the constructor
    // refuses an empty set.
    if (filters_.empty()) return row_count();
    std::size_t total = 0;
    for (std::size_t i = 0; i < indexes_.size(); ++i) total += indexes_[i].count(filters_[i]);
    return total;
}

std::vector<Neighbor> IndexSet::search(std::span<const float> query, std::size_t k,
                                       std::optional<std::size_t> ef) const {
    return search_as<Neighbor>(query, k, ef);
}

std::vector<WideNeighbor> IndexSet::search_wide(std::span<const float> query, std::size_t k,
                                                std::optional<std::size_t> ef) const {
    return search_as<WideNeighbor>(query, k, ef);
}

std::vector<std::vector<WideNeighbor>> IndexSet::search_exact_wide(std::span<const float> queries,
                                                                   std::size_t k) const {
    std::vector<std::vector<WideNeighbor>> merged;
    for (std::size_t i = 0; i < indexes_.size(); ++i) {
        auto found = filters_.empty() ? indexes_[i].search_exact_wide(queries, k)
                                      : indexes_[i].search_exact_wide(queries, k, filters_[i]);
        if (i == 0) {
            merged = std::move(found);
            continue;
        }
        for (std::size_t q = 0; q < merged.size(); ++q) {
            merged[q].insert(merged[q].end(), found[q].begin(), found[q].end());
            // Cutting to k after each index bounds memory: with k = 10, a query never holds more
            // than 20 candidates. A dropped id already has k nearer ids ahead of it, so it can
            // return only if a later index finds it closer.
            merged[q] = merge(std::move(merged[q]), k);
        }
    }
    return merged;
}

// Searches the chosen indexes in parallel, then merges their answers; Answer decides whether the
// 64-bit or the wide accessors are used.
template <typename Answer>
std::vector<Answer> IndexSet::search_as(std::span<const float> query, std::size_t k,
                                        std::optional<std::size_t> ef) const {
    auto search_one = [&](std::size_t i) {
        const Index& index = indexes_[i];
        // The 64-bit search throws if an index holds a wider id. walk_ applies only without
        // filters, as the filtered overloads take no walk.
        if constexpr (std::is_same_v<Answer, WideNeighbor>) {
            return filters_.empty() ? index.search_wide(query, k, ef, walk_)
                                    : index.search_wide(query, k, ef, filters_[i]);
        } else {
            return filters_.empty() ? index.search(query, k, ef, walk_)
                                    : index.search(query, k, ef, filters_[i]);
        }
    };
    std::vector<std::size_t> searched;
    if (router_) {
        // The router's numbers are used directly as positions in indexes_, so each must be below
        // its size.
        searched = router_(query);
    } else {
        searched.resize(indexes_.size());
        std::iota(searched.begin(), searched.end(), std::size_t{0});
    }
    // A single index needs no merge, and its exception reaches the caller directly.
    if (searched.size() == 1) return search_one(searched.front());
    // Each task writes only its own slot of these two vectors, so no lock is needed.
    std::vector<std::vector<Answer>> found(searched.size());
    std::vector<std::exception_ptr> failures(searched.size());
    parallel_for_ranges(0, searched.size(), 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i != last; ++i) {
            try {
                found[i] = search_one(searched[i]);
            } catch (...) {
                // Held until the parallel loop is over, so one failing index does not interrupt
                // the others.
                failures[i] = std::current_exception();
            }
        }
    });
    std::vector<Answer> candidates;
    for (std::size_t i = 0; i < searched.size(); ++i) {
        // The failure earliest in the searched order is the one reported, whichever happened
        // first, and any failure discards the whole answer.
        if (failures[i]) std::rethrow_exception(failures[i]);
        candidates.insert(candidates.end(), found[i].begin(), found[i].end());
    }
    return merge(std::move(candidates), k);
}

}  // namespace quarvo
