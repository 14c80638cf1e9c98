// The public index: quarvo::Index on top of the HNSW graph, its build path and
// its file.
#include "quarvo/index.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <type_traits>

#include "api/filter_state.h"
#include "file/persistence.h"
#include "graph/hnsw_index.h"
#include "runtime/parallel_for.h"
#include "storage/finite_rows.h"

namespace quarvo {

using quarvo_index::DistanceMetric;
using quarvo_index::HnswConfig;
using quarvo_index::HnswIndex;
using quarvo_index::VectorId;
using quarvo_index::VectorPrecision;

namespace {

// Among 64-bit ids, 2^64 - 1 stands for "no row" (it pads results that find
// fewer rows than asked for), so a row's id is at most one less. An id above
// that is named only by the wide-id accessors.
constexpr std::uint64_t kMissingNarrowId = std::numeric_limits<std::uint64_t>::max();
constexpr VectorId kLargestNarrowId = kMissingNarrowId - 1;
// The graph is refined after an addition once the rows added since the last
// refinement are at least 1/kRefineAfterGrowth of all rows.
constexpr std::size_t kRefineAfterGrowth = 4;
// The graph is repaired around removed rows once they are more than
// 1/kRepairAfterRemoved of the rows left.
constexpr std::size_t kRepairAfterRemoved = 10;

void check_ef_search(std::size_t ef) {
    if (ef == 0) throw Error("Invalid ef_search: must be at least 1");
}

static_assert(kMaxM == quarvo_index::kMaxConnectionsLimit);
// The public options are the defaults' one home; the graph's own
// configuration starts from the same values.
static_assert(IndexOptions{}.m == HnswConfig{}.max_connections &&
              IndexOptions{}.ef_construction == HnswConfig{}.ef_construction &&
              IndexOptions{}.ef_search == HnswConfig{}.ef_search);
static_assert(kMaxDimension == quarvo_index::kMaxDimension);

// What the storage can hold, checked also where zeros are allowed.
void check_storable(std::size_t dimension, const IndexOptions& options) {
    if (dimension > kMaxDimension) {
        throw Error("Invalid dimension: must be at most " + std::to_string(kMaxDimension));
    }
    if (options.m > kMaxM) throw Error("Invalid M: must be at most " + std::to_string(kMaxM));
}

void check_options(const IndexOptions& options) {
    if (options.m == 0) throw Error("Invalid M: must be at least 1");
    if (options.ef_construction == 0) throw Error("Invalid ef_construction: must be at least 1");
    check_ef_search(options.ef_search);
}

// Rows of this many values or more are read mostly for the distances of the
// build's walks: one-byte codes of them pay for their upkeep there.
constexpr std::size_t kWalkCodesFromDimension = 256;

bool wants_walk_codes(AddOptions::WalkCodes choice, std::size_t dimension) {
    switch (choice) {
        case AddOptions::WalkCodes::on:
            return true;
        case AddOptions::WalkCodes::off:
            return false;
        case AddOptions::WalkCodes::automatic:
            break;
    }
    return dimension >= kWalkCodesFromDimension;
}

HnswConfig config_for(const IndexOptions& options) {
    HnswConfig config = HnswConfig::for_build(options.m, options.ef_construction);
    config.ef_search = options.ef_search;
    config.metric = options.metric;
    config.quantization = options.precision;
    if (options.levels == LevelDraw::sparse) {
        config.level_multiplier = quarvo_index::sparse_level_multiplier(options.m);
    }
    return config;
}

IndexOptions options_of(const HnswConfig& config) {
    IndexOptions options;
    options.metric = config.metric;
    options.precision = config.precision();
    options.m = static_cast<std::size_t>(config.max_connections);
    options.ef_construction = static_cast<std::size_t>(config.ef_construction);
    options.ef_search = static_cast<std::size_t>(config.ef_search);
    const bool sparse =
        config.level_multiplier != quarvo_index::kDefaultLevelMultiplier &&
        config.level_multiplier == quarvo_index::sparse_level_multiplier(config.max_connections);
    options.levels = sparse ? LevelDraw::sparse : LevelDraw::standard;
    return options;
}

WideId wide_of(VectorId id) {
    return {static_cast<std::uint64_t>(id >> 64), static_cast<std::uint64_t>(id)};
}

// An id as the public interface gives it: 64-bit (narrowed by the caller's
// check) or wide.
template <typename Id>
Id public_id(VectorId id) {
    if constexpr (std::is_same_v<Id, WideId>) {
        return wide_of(id);
    } else {
        return static_cast<std::uint64_t>(id);
    }
}

VectorId internal_of(WideId id) {
    return (VectorId{id.high} << 64) | id.low;
}

VectorId internal_of(std::uint64_t id) {
    return id;
}

bool is_wide(const std::optional<VectorId>& id) {
    return id && *id > kLargestNarrowId;
}

// Why a wide id has no 64-bit form.
std::string not_narrow(VectorId id) {
    const std::string text = "ID " + quarvo_index::id_to_string(id);
    if (id == kMissingNarrowId) return text + " is the missing-neighbour marker of 64-bit ids";
    return text + " does not fit in 64 bits";
}

// The largest id a loaded graph holds.
std::optional<VectorId> largest_id(const HnswIndex& graph) {
    std::optional<VectorId> largest;
    graph.for_each_node([&](VectorId id, auto) {
        if (!largest || id > *largest) largest = id;
    });
    return largest;
}

// The first id of n new rows that name none: the next after the largest so far.
VectorId first_new_id(std::size_t n, std::optional<VectorId> largest) {
    const VectorId first = largest ? *largest + 1 : VectorId{0};
    // A wide largest id is tested first: one past 2^128 - 1 would wrap.
    if (n != 0 && (is_wide(largest) || first + (n - 1) > kLargestNarrowId)) {
        throw Error("ID overflow: " + std::to_string(n) + " new IDs after " +
                    quarvo_index::id_to_string(*largest) + " pass 2^64 - 2");
    }
    return first;
}

// The ids of the rows [start, start + count): the caller's, or consecutive
// from `first`.
void ids_of_batch(std::span<const std::uint64_t> given, VectorId first, std::size_t start,
                  std::size_t count, std::vector<VectorId>& out) {
    out.resize(count);
    if (!given.empty()) {
        std::copy_n(given.begin() + static_cast<std::ptrdiff_t>(start), count, out.begin());
        return;
    }
    for (std::size_t i = 0; i < count; ++i) out[i] = first + start + i;
}

template <typename Answer>
std::vector<Answer> answers_of(const std::vector<quarvo_index::SearchCandidate>& found) {
    std::vector<Answer> out;
    out.reserve(found.size());
    for (const auto& hit : found) {
        out.push_back({public_id<decltype(Answer::id)>(hit.id), hit.distance});
    }
    return out;
}

// The rows of one addition: one span that holds them all, or a reader that
// supplies them as they are needed (Index::add_read).
class AdditionRows {
  public:
    AdditionRows(std::span<const float> all, std::size_t n, std::size_t dimension)
        : all_(all), n_(n), dim_(dimension) {}
    AdditionRows(std::size_t n, const Index::RowReader& reader, std::size_t dimension)
        : reader_(&reader), n_(n), dim_(dimension) {}

    std::size_t count() const { return n_; }
    // Rows [first, first + count): of the span, or of the rows read last when
    // they hold them, else read now (the rows read before are then dropped).
    std::span<const float> read(std::size_t first, std::size_t count) {
        if (reader_ == nullptr) return all_.subspan(first * dim_, count * dim_);
        if (first < held_first_ || first + count > held_first_ + held_count_) {
            if (held_.size() != count * dim_) held_ = std::vector<float>(count * dim_);
            (*reader_)(first, held_);
            held_first_ = first;
            held_count_ = count;
        }
        return std::span<const float>(held_).subspan((first - held_first_) * dim_, count * dim_);
    }
    // The sum of count(rows) over the rows, in pieces read in turn (a batch
    // of `batch` rows from a reader, a few megabytes of a span), with
    // `checked` called after each.
    template <typename Count>
    std::size_t count_in_pieces(std::size_t batch, const AddOptions& options, Count&& count) {
        const std::size_t row_bytes = sizeof(float) * std::max<std::size_t>(1, dim_);
        const std::size_t piece =
            reader_ != nullptr ? batch : std::max<std::size_t>(1, kCheckedBytes / row_bytes);
        std::size_t total = 0;
        for (std::size_t first = 0; first < n_; first += piece) {
            total += count(read(first, std::min(piece, n_ - first)));
            if (options.checked) options.checked(std::min(n_, first + piece));
        }
        return total;
    }

  private:
    static constexpr std::size_t kCheckedBytes = std::size_t{8} << 20;
    std::span<const float> all_;
    const Index::RowReader* reader_ = nullptr;
    std::size_t n_ = 0;
    std::size_t dim_ = 0;
    std::vector<float> held_;
    std::size_t held_first_ = 0;
    std::size_t held_count_ = 0;
};

// Every index gets its own number, so a filter can tell indexes apart.
std::atomic<std::uint64_t> g_index_serials{1};

}  // namespace

struct Index::Impl {
    std::unique_ptr<HnswIndex> graph;
    const std::uint64_t serial = g_index_serials.fetch_add(1);
    std::atomic<std::uint64_t> changes{0};  // additions and removals so far
    std::optional<VectorId> largest_id;     // none while the index is empty
    std::size_t unrefined_rows = 0;         // rows added since the last refinement

    // The accessors of 64-bit ids cannot name a row of a wider id.
    void refuse_wide_ids() const {
        if (is_wide(largest_id)) {
            throw Error(not_narrow(*largest_id) +
                        ": this index answers only through its wide-id accessors");
        }
    }
    // The k nearest rows the filter (if any) admits.
    std::vector<quarvo_index::SearchCandidate> nearest(std::span<const float> query, std::size_t k,
                                                       std::optional<std::size_t> ef,
                                                       const Filter* filter,
                                                       Walk walk = Walk::rows) const;
    // The exact k nearest rows the filter (if any) admits, per query.
    template <typename Answer>
    std::vector<std::vector<Answer>> exact_nearest(std::span<const float> queries, std::size_t k,
                                                   const Filter* filter) const;
    template <typename Id>
    std::vector<Id> all_ids() const;
    template <typename Id>
    std::vector<float> rows_of(std::span<const Id> ids) const;
    // Index::add and Index::add_read.
    void add(AdditionRows& rows, std::span<const std::uint64_t> ids, const AddOptions& options);
};

Index::Index(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {

std::unique_ptr<Index::Impl> impl_of(std::unique_ptr<HnswIndex> loaded, IdWidth ids) {
    auto impl = std::make_unique<Index::Impl>();
    impl->graph = std::move(loaded);
    impl->largest_id = largest_id(*impl->graph);
    if (ids == IdWidth::bits64 && is_wide(impl->largest_id)) {
        throw Error("Failed to load index: " + not_narrow(*impl->largest_id));
    }
    return impl;
}

}  // namespace
Index::Index(Index&&) noexcept = default;
Index& Index::operator=(Index&&) noexcept = default;
Index::~Index() = default;

Index Index::create(std::size_t dimension, IndexOptions options) {
    if (dimension == 0) throw Error("Invalid dimension: must be at least 1");
    check_options(options);
    return create_unchecked(dimension, options);
}

Index Index::create_unchecked(std::size_t dimension, IndexOptions options) {
    check_storable(dimension, options);
    auto impl = std::make_unique<Impl>();
    impl->graph = std::make_unique<HnswIndex>(dimension, config_for(options));
    return Index(std::move(impl));
}

Index Index::load(const std::filesystem::path& path, IdWidth ids) {
    return load(path, ids, Walk::rows);
}

Index Index::load(const std::filesystem::path& path, IdWidth ids, Walk walk) {
    quarvo_index::LoadFailure failure{};
    auto loaded = quarvo_index::load_index(path, &failure, walk == Walk::codes);
    if (!loaded) {
        if (failure == quarvo_index::LoadFailure::system) throw IoError(loaded.error());
        throw Error(loaded.error());
    }
    return Index(impl_of(std::move(*loaded), ids));
}

Index Index::from_bytes(std::span<const std::byte> bytes, IdWidth ids) {
    auto loaded = quarvo_index::load_index_from_memory(bytes);
    if (!loaded) throw Error(loaded.error());
    return Index(impl_of(std::move(*loaded), ids));
}

std::vector<std::byte> Index::to_bytes() const {
    auto bytes = quarvo_index::save_index_to_memory(*impl_->graph);
    if (!bytes) throw Error("Failed to save: " + bytes.error());
    return std::move(*bytes);
}

void Index::add(std::span<const float> rows, std::span<const std::uint64_t> ids,
                std::size_t threads) {
    AddOptions options;
    options.threads = threads;
    add(rows, ids, options);
}

void Index::add(std::span<const float> rows, std::span<const std::uint64_t> ids,
                const AddOptions& options) {
    const std::size_t dim = dimension();
    if (dim == 0 ? !rows.empty() : rows.size() % dim != 0) {
        throw Error("Vector data size mismatch: " + std::to_string(rows.size()) +
                    " floats is not a whole number of rows of dimension " + std::to_string(dim));
    }
    AdditionRows all(rows, dim == 0 ? ids.size() : rows.size() / dim, dim);
    impl_->add(all, ids, options);
}

void Index::add_read(std::size_t count, const RowReader& read, std::span<const std::uint64_t> ids,
                     const AddOptions& options) {
    AdditionRows all(count, read, dimension());
    impl_->add(all, ids, options);
}

void Index::Impl::add(AdditionRows& rows, std::span<const std::uint64_t> ids,
                      const AddOptions& options) {
    const std::size_t dim = graph->dimension();
    const std::size_t n = rows.count();
    if (!ids.empty() && ids.size() != n) {
        throw Error("ID count mismatch: " + std::to_string(ids.size()) + " IDs vs " +
                    std::to_string(n) + " vectors");
    }
    // Checked before any row is read: the storage has a fixed number of slots.
    if (n > graph->slots_left()) {
        throw Error("Index full: " + std::to_string(n) + " new rows, room for " +
                    std::to_string(graph->slots_left()) + " (an index holds at most " +
                    std::to_string(HnswIndex::kMaxSlots) +
                    " rows, removed ones included); no rows were added");
    }
    const std::size_t batch = options.batch_size == 0 ? n : options.batch_size;
    if (options.non_finite == AddOptions::NonFinite::refuse) {
        const auto bad = rows.count_in_pieces(batch, options, [&](std::span<const float> piece) {
            return count_non_finite_rows(piece, dim);
        });
        if (bad != 0) {
            throw Error(std::to_string(bad) + " of " + std::to_string(n) +
                        " rows contain NaN or infinite values; no rows were added");
        }
    }
    if (options.marker_id == AddOptions::MarkerId::refuse &&
        std::find(ids.begin(), ids.end(), kMissingNarrowId) != ids.end()) {
        throw Error("Invalid ID " + std::to_string(kMissingNarrowId) +
                    ": 2^64 - 1 marks a missing neighbour; no rows were added");
    }
    // Rows scaled to unit length always fit; others may hold values that the
    // stored precision turns into infinities, which no distance orders.
    const auto overflowing =
        graph->config().normalizes()
            ? 0
            : rows.count_in_pieces(batch, options, [&](std::span<const float> piece) {
                  return quarvo_index::count_rows_beyond_precision(graph->config().precision(),
                                                                   piece, dim);
              });
    if (overflowing != 0) {
        throw Error(std::to_string(overflowing) + " of " + std::to_string(n) +
                    " rows hold values beyond the stored precision's range; no rows were added");
    }
    if (n == 0) return;
    const VectorId first = ids.empty() ? first_new_id(n, largest_id) : VectorId{0};
    changes.fetch_add(1, std::memory_order_acq_rel);
    graph->set_max_build_ef(options.max_build_ef);
    if (wants_walk_codes(options.walk_codes, dim) && graph->keep_walk_codes()) {
        graph->train_walk_codes(rows.read(0, std::min(n, HnswIndex::kCodeScaleRows)));
    }
    graph->reserve(n);

    std::vector<VectorId> batch_ids;
    // One worker limit for all the batches and the maintenance pass.
    quarvo::run_on_workers(options.threads, [&] {
        for (std::size_t start = 0; start < n; start += batch) {
            const std::size_t count = std::min(batch, n - start);
            ids_of_batch(ids, first, start, count, batch_ids);
            auto inserted = graph->insert_batch_contiguous(batch_ids, rows.read(start, count), dim);
            if (!inserted) throw Error("Insert failed: " + inserted.error());
            const VectorId largest = *std::max_element(batch_ids.begin(), batch_ids.end());
            largest_id = largest_id ? std::max(*largest_id, largest) : largest;
            if (options.progress) options.progress(start + count);
        }
        // The maintenance pass that ends a command-line build walks the whole
        // graph: run it once the graph has grown by a quarter since the last
        // one, so that many small additions cost no more than one large one.
        unrefined_rows += n;
        if (unrefined_rows * kRefineAfterGrowth >= graph->node_count()) {
            graph->refine_graph();
            unrefined_rows = 0;
        }
    });
}

std::vector<quarvo_index::SearchCandidate> Index::Impl::nearest(std::span<const float> query,
                                                                std::size_t k,
                                                                std::optional<std::size_t> ef,
                                                                const Filter* filter,
                                                                Walk walk) const {
    std::optional<std::uint64_t> search_ef;
    if (ef) search_ef = *ef;
    auto found = [&] {
        if (!filter) {
            return graph->search(query.data(), query.size(), k, search_ef, walk == Walk::codes);
        }
        const auto admitted =
            filter->state().slots_in(*graph, serial, changes.load(std::memory_order_acquire));
        return graph->search_filtered(query.data(), query.size(), k, search_ef, admitted.get());
    }();
    if (!found) throw Error("Search failed: " + found.error());
    return std::move(*found);
}

std::vector<Neighbor> Index::search(std::span<const float> query, std::size_t k,
                                    std::optional<std::size_t> ef) const {
    impl_->refuse_wide_ids();
    return answers_of<Neighbor>(impl_->nearest(query, k, ef, nullptr));
}

std::vector<Neighbor> Index::search(std::span<const float> query, std::size_t k,
                                    std::optional<std::size_t> ef, Walk walk) const {
    impl_->refuse_wide_ids();
    return answers_of<Neighbor>(impl_->nearest(query, k, ef, nullptr, walk));
}

std::vector<Neighbor> Index::search(std::span<const float> query, std::size_t k,
                                    std::optional<std::size_t> ef, const Filter& filter) const {
    impl_->refuse_wide_ids();
    return answers_of<Neighbor>(impl_->nearest(query, k, ef, &filter));
}

std::vector<WideNeighbor> Index::search_wide(std::span<const float> query, std::size_t k,
                                             std::optional<std::size_t> ef) const {
    return answers_of<WideNeighbor>(impl_->nearest(query, k, ef, nullptr));
}

std::vector<WideNeighbor> Index::search_wide(std::span<const float> query, std::size_t k,
                                             std::optional<std::size_t> ef, Walk walk) const {
    return answers_of<WideNeighbor>(impl_->nearest(query, k, ef, nullptr, walk));
}

std::vector<WideNeighbor> Index::search_wide(std::span<const float> query, std::size_t k,
                                             std::optional<std::size_t> ef,
                                             const Filter& filter) const {
    return answers_of<WideNeighbor>(impl_->nearest(query, k, ef, &filter));
}

template <typename Answer>
std::vector<std::vector<Answer>> Index::Impl::exact_nearest(std::span<const float> queries,
                                                            std::size_t k,
                                                            const Filter* filter) const {
    const auto dim = static_cast<std::size_t>(graph->dimension());
    if (dim == 0 ? !queries.empty() : queries.size() % dim != 0) {
        throw Error("Search failed: Query data size mismatch: " + std::to_string(queries.size()) +
                    " floats is not a whole number of queries of dimension " + std::to_string(dim));
    }
    std::shared_ptr<const quarvo_index::SlotFilter> admitted;
    if (filter) {
        admitted =
            filter->state().slots_in(*graph, serial, changes.load(std::memory_order_acquire));
    }
    const auto found = graph->search_exact(queries, k, admitted.get());
    std::vector<std::vector<Answer>> out;
    out.reserve(found.size());
    for (const auto& one : found) out.push_back(answers_of<Answer>(one));
    return out;
}

std::vector<std::vector<Neighbor>> Index::search_exact(std::span<const float> queries,
                                                       std::size_t k) const {
    impl_->refuse_wide_ids();
    return impl_->exact_nearest<Neighbor>(queries, k, nullptr);
}

std::vector<std::vector<Neighbor>> Index::search_exact(std::span<const float> queries,
                                                       std::size_t k, const Filter& filter) const {
    impl_->refuse_wide_ids();
    return impl_->exact_nearest<Neighbor>(queries, k, &filter);
}

std::vector<std::vector<WideNeighbor>> Index::search_exact_wide(std::span<const float> queries,
                                                                std::size_t k) const {
    return impl_->exact_nearest<WideNeighbor>(queries, k, nullptr);
}

std::vector<std::vector<WideNeighbor>> Index::search_exact_wide(std::span<const float> queries,
                                                                std::size_t k,
                                                                const Filter& filter) const {
    return impl_->exact_nearest<WideNeighbor>(queries, k, &filter);
}

std::size_t Index::remove(std::span<const std::uint64_t> ids) {
    HnswIndex& graph = *impl_->graph;
    std::size_t removed = 0;
    for (const std::uint64_t id : ids) removed += graph.remove(id) ? 1 : 0;
    if (removed == 0) return 0;
    impl_->changes.fetch_add(1, std::memory_order_acq_rel);
    if (graph.removals_pending() * kRepairAfterRemoved > graph.node_count()) compact();
    return removed;
}

void Index::compact() {
    HnswIndex& graph = *impl_->graph;
    if (graph.removals_pending() == 0) return;
    graph.unlink_removed();
    // Rows whose lists lost entries, and rows only removed ones listed: the
    // maintenance pass re-selects every list and relinks every row no list
    // names any more.
    graph.refine_graph();
    impl_->unrefined_rows = 0;
}

void Index::save(const std::filesystem::path& path) const {
    save(path, quarvo_index::kDefaultCompressionLevel);
}

void Index::save(const std::filesystem::path& path, int compression_level) const {
    if (compression_level < quarvo_index::kMinCompressionLevel ||
        compression_level > quarvo_index::kMaxCompressionLevel) {
        throw Error("Failed to save: Invalid compression level: " +
                    std::to_string(compression_level) + " (expected 0 to 9)");
    }
    if (auto saved = quarvo_index::save_index(*impl_->graph, path, compression_level); !saved) {
        throw IoError("Failed to save: " + saved.error());
    }
}

template <typename Id>
std::vector<float> Index::Impl::rows_of(std::span<const Id> ids) const {
    std::vector<float> rows;
    rows.reserve(ids.size() * static_cast<std::size_t>(graph->dimension()));
    for (const Id id : ids) {
        const VectorId internal = internal_of(id);
        const auto row = graph->node_vector(internal);
        if (!row) {
            throw Error("Unknown ID " + quarvo_index::id_to_string(internal) +
                        ": not in the index");
        }
        rows.insert(rows.end(), row->begin(), row->end());
    }
    return rows;
}

std::vector<float> Index::get(std::span<const std::uint64_t> ids) const {
    return impl_->rows_of(ids);
}

std::vector<float> Index::get_wide(std::span<const WideId> ids) const {
    return impl_->rows_of(ids);
}

void Index::set_ef_search(std::size_t ef) {
    check_ef_search(ef);
    impl_->graph->set_ef_search(ef);
}

std::size_t Index::size() const {
    return impl_->graph->node_count();
}

std::size_t Index::dimension() const {
    return static_cast<std::size_t>(impl_->graph->dimension());
}

IndexOptions Index::options() const {
    return options_of(impl_->graph->config());
}

IndexStats Index::stats() const {
    return impl_->graph->stats();
}

template <typename Id>
std::vector<Id> Index::Impl::all_ids() const {
    std::vector<Id> out;
    out.reserve(graph->node_count());
    graph->for_each_node([&](VectorId id, auto) {
        if (graph->contains(id)) out.push_back(public_id<Id>(id));
    });
    return out;
}

std::vector<std::uint64_t> Index::ids() const {
    impl_->refuse_wide_ids();
    return impl_->all_ids<std::uint64_t>();
}

bool Index::contains(std::uint64_t id) const {
    return impl_->graph->contains(id);
}

std::size_t Index::memory_usage() const {
    return sizeof(Impl) + impl_->graph->memory_bytes();
}

std::vector<WideId> Index::ids_wide() const {
    return impl_->all_ids<WideId>();
}

std::optional<WideId> Index::largest_id() const {
    if (!impl_->largest_id) return std::nullopt;
    return wide_of(*impl_->largest_id);
}

std::string to_string(WideId id) {
    return quarvo_index::id_to_string(internal_of(id));
}

std::size_t Index::count(const Filter& filter) const {
    return filter.state()
        .slots_in(*impl_->graph, impl_->serial, impl_->changes.load(std::memory_order_acquire))
        ->slots.size();
}

std::size_t count_non_finite_rows(std::span<const float> rows, std::size_t dimension) {
    if (dimension == 0) return 0;
    return static_cast<std::size_t>(
        quarvo_index::count_non_finite_rows(rows, rows.size() / dimension, dimension));
}

}  // namespace quarvo
