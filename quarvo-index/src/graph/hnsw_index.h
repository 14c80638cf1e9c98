#pragma once
// The in-memory HNSW index.
//
// Storage is laid out for the processor: every node lives in a dense internal
// slot; slots are grouped in segments that never move, so readers need no lock
// to reach a node. A segment holds the node records, the vectors with their
// layer-0 neighbour lists (ids inline) right behind them, and each vector's
// norm (so a cosine comparison costs one dot product). Neighbour lists
// hold slots; the node map turns 128-bit ids into slots. A node replaced by a
// later insertion of the same id forwards to its successor, so lists that name
// the id reach the new node, exactly as if they held ids.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/expected.h"
#include "core/hnsw_config.h"
#include "core/types.h"
#include "kernels/vector_quantized.h"
#include "quarvo/index.h"
#include "storage/id_map.h"
#include "storage/rw_spin_lock.h"

namespace quarvo_index {

struct PqCodebook;
class CodeQuery;
struct SlotFilter;

// One neighbour list of one node on one layer. Writers hold the lock and
// change the list only through its mutators, which store the count, the ids
// and the data pointer with release stores and then advance `version` by
// one; storage a list outgrows stays allocated until the list is released.
// So a list can also be read without its lock (copy_unlocked).
struct NeighborList {
    mutable RwSpinLock lock;
    uint32_t size = 0;
    uint32_t capacity = 0;
    bool heap = false;  // data was allocated on its own and is freed with the list
    // Changes made so far: 0 for a fresh or loaded list. Read under the lock,
    // or with acquire loads by unlocked readers.
    uint64_t version = 0;
    Slot* data = nullptr;

    // Appends, growing onto the heap when the room is used up.
    void push_back(Slot slot);
    // Replaces the ids, making room for at least `room` (so that a list
    // later filled up to its limit need not grow).
    void assign(const Slot* slots, size_t n, size_t room = 0);
    void set(uint32_t pos, Slot slot) {
        publish(data[pos], slot);
        advance_version();
    }
    // Points an entry at another slot of the same id (a loaded placeholder's
    // node, or an id's live node): the neighbours, and so the version, stay.
    void redirect(uint32_t pos, Slot slot) { publish(data[pos], slot); }
    // Fills a list nobody reads yet with the ids a file stored; its version
    // stays 0.
    void load(const Slot* slots, size_t n);
    // Frees the heap storage, and all the storage it replaced.
    void release();
    // The bytes of the heap storage in use (the storage it replaced is not
    // counted). Under the lock.
    size_t heap_bytes() const { return heap ? (kLinkSlots + capacity) * sizeof(Slot) : 0; }

    // Copies the ids into `out` (grown to fit) without taking the lock: their
    // count, or nullopt when a writer held the lock or changed the list
    // meanwhile.
    //
    // A change that overlaps the copy is caught: either its writer still holds
    // the lock at the end, or it let go, and then its version step (stored
    // before it let go) is visible once the lock word was read with acquire.
    // The count is read before the data pointer. The storage that pointer
    // named when the count was stored had room for it, and storage is only
    // ever replaced by larger storage, so the copy stays inside live storage
    // even when the two reads are of different states.
    std::optional<uint32_t> copy_unlocked(std::vector<Slot>& out) const {
        if (lock.writer_holds()) return std::nullopt;
        const uint64_t seen = observe(version);
        const uint32_t n = observe(size);
        const Slot* ids = observe(data);
        if (out.size() < n) out.resize(n);
        for (uint32_t i = 0; i < n; ++i) out[i] = observe(ids[i]);
        if (lock.writer_holds() || observe(version) != seen) return std::nullopt;
        return n;
    }

  private:
    // Heap storage starts with a pointer to the heap ids it replaced.
    static constexpr size_t kLinkSlots = sizeof(std::uintptr_t) / sizeof(Slot);
    void grow(uint32_t room);
    void store_ids(const Slot* slots, size_t n, size_t room);
    // Called by the lock's holder only, after the change's own stores.
    void advance_version() { publish(version, version + 1); }

    template <typename T>
    static void publish(T& field, T value) {
        std::atomic_ref<T>(field).store(value, std::memory_order_release);
    }
    template <typename T>
    static T observe(const T& field) {
        return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
    }
};

class HnswIndex {
  public:
    HnswIndex(uint64_t dimension, HnswConfig config);
    ~HnswIndex();
    HnswIndex(const HnswIndex&) = delete;
    HnswIndex& operator=(const HnswIndex&) = delete;

    uint64_t dimension() const { return dimension_; }
    const HnswConfig& config() const { return config_; }
    // The breadth of searches that name none; not while searches run.
    void set_ef_search(uint64_t ef) { config_.ef_search = ef; }
    // Room for this many more nodes, when the caller knows how many are coming.
    void reserve(size_t additional);
    // The most slots an index has (a removed node keeps its slot), and how
    // many more nodes it takes.
    static constexpr size_t kMaxSlots = (size_t{1} << 31) - 1;
    size_t slots_left() const { return kMaxSlots - slots_end_.load(std::memory_order_acquire); }

    // ---- The node map and the graph's entry ----
    size_t node_count() const { return ids_.size(); }
    std::optional<VectorId> entry_point() const;
    uint64_t max_layer() const;
    bool contains(VectorId id) const { return live_slot(id) != kNoSlot; }
    std::optional<uint64_t> node_level(VectorId id) const;
    // The stored vector decoded to floats, or nullopt for a missing id.
    std::optional<std::vector<float>> node_vector(VectorId id) const;
    // The neighbour ids on a layer (empty when missing or above the node's level).
    std::vector<VectorId> neighbors(VectorId id, uint64_t layer) const;
    std::optional<uint64_t> list_version(VectorId id, uint64_t layer) const;
    // Every node, shard by shard (the order of the map).
    template <typename Fn>
    void for_each_node(Fn&& fn) const {
        ids_.for_each([&](VectorId id, Slot slot) { fn(id, slot); });
    }

    // ---- Operations ----
    Expected<void> insert(VectorId id, std::vector<float> vector);
    // `on_codes`: layer 0 is walked on the walk codes and its ef candidates
    // are then ranked on their rows (the distances returned are exact), for
    // an index that keeps codes (an error otherwise). With removals pending
    // the search is the filtered one, on the rows.
    Expected<std::vector<SearchCandidate>> search(const float* query, size_t len, uint64_t k,
                                                  std::optional<uint64_t> ef = {},
                                                  bool on_codes = false) const;
    Expected<std::vector<SearchCandidate>> search(const std::vector<float>& query, uint64_t k,
                                                  std::optional<uint64_t> ef = {}) const {
        return search(query.data(), query.size(), k, ef);
    }
    quarvo::IndexStats stats() const;
    Expected<uint64_t> insert_batch_contiguous(std::span<const VectorId> ids,
                                               std::span<const float> vectors, uint64_t dimension);
    uint64_t insert_batch_contiguous_bulk(std::span<const VectorId> ids,
                                          std::span<const float> vectors, uint64_t dimension);
    uint64_t random_level() const;
    // Reseeds the calling thread's level draws. A build whose worker pool is
    // limited to one thread then draws the same levels every time.
    static void seed_level_draws(uint32_t seed);
    // The largest ef the bulk builder links a node with, whatever
    // ef_construction asks (quarvo::kDefaultMaxBuildEf unless set): a larger
    // one builds a better graph, proportionally slower. Not saved with the index.
    void set_max_build_ef(uint64_t ef) { max_build_ef_.store(ef, std::memory_order_relaxed); }
    uint64_t max_build_ef() const { return max_build_ef_.load(std::memory_order_relaxed); }
    // Graph walks of the bulk build compare one-byte codes of the rows (kept
    // in each node's record beside its layer-0 list, not saved) and decide
    // every list on the rows themselves. Only an index that holds no node yet
    // can start keeping codes: false otherwise (unless it keeps them already).
    bool keep_walk_codes();
    bool keeps_walk_codes() const { return code_bytes_ != 0; }
    // Derives the codes' scales from these rows (the first kCodeScaleRows of
    // them) unless they are derived already; the bulk build does so from its
    // first batch when no caller did.
    void train_walk_codes(std::span<const float> rows);
    static constexpr size_t kCodeScaleRows = 16384;
    // Maintenance after a build, with no insertion in flight: re-selects every
    // list with the nodes that list its owner as candidates too, and leaves
    // every node listed and reachable on layer 0.
    void refine_graph();

    // ---- Building blocks, by id (tests and callers outside the hot paths) ----
    // An id given that has no node is registered as a placeholder (as a
    // loaded list naming it would be), so these two change the index's id
    // table although they change no list.
    std::vector<SearchCandidate> search_layer_concurrent(const QuantizedVector& query,
                                                         const std::vector<SearchCandidate>& entry,
                                                         uint64_t ef, uint64_t layer);
    std::vector<VectorId> select_neighbors_heuristic(std::vector<SearchCandidate> candidates,
                                                     uint64_t m);
    bool add_connection_safe(VectorId target, VectorId new_id, const QuantizedVector& new_vector,
                             uint64_t layer, uint64_t limit);
    void force_add_reverse_edge(VectorId new_id, VectorId target,
                                const QuantizedVector& new_vector);
    float calculate_distance(const QuantizedVector& a, const QuantizedVector& b) const;
    float calculate_distance_pq(const QuantizedVector& a, const QuantizedVector& b) const;

    // ---- Filtered search and removal (filtered_search.cpp, removal.cpp) ----
    // The live nodes of the given ids, ids without a node left out.
    SlotFilter slots_of_ids(std::span<const uint64_t> ids) const;
    // The live nodes whose id `admitted` accepts (called once per node).
    template <typename Predicate>
    SlotFilter slots_where(Predicate&& admitted) const;
    // How a filtered search finds its nodes: comparing every admitted node;
    // walking the graph comparing every node met; or walking it comparing
    // admitted nodes only, reached through the others.
    enum class FilterStrategy { kScan, kWalk, kWalkAdmitted };
    // The strategy search_filtered picks for a filter (null: none) and breadth.
    FilterStrategy filter_strategy(const SlotFilter* filter, uint64_t breadth) const;
    // The k nearest nodes that `filter` admits (all when null), removed nodes
    // never among them, by the strategy given or else the one filter_strategy picks.
    Expected<std::vector<SearchCandidate>> search_filtered(
        const float* query, size_t len, uint64_t k, std::optional<uint64_t> ef,
        const SlotFilter* filter, std::optional<FilterStrategy> strategy = {}) const;
    // Takes the node of `id` out of the node map: no search returns it from
    // now on, but it routes searches until unlink_removed. False when no node
    // has the id. Not concurrent with insertions or other removals; searches
    // may run meanwhile.
    bool remove(VectorId id);
    // Removed nodes still linked into the graph.
    size_t removals_pending() const { return removals_pending_.load(std::memory_order_acquire); }
    // Rewrites every list that names a removed node from the node's other
    // neighbours and those of the removed ones, after which no list names one.
    // Same concurrency as remove.
    void unlink_removed();
    bool is_removed(Slot slot) const {
        const uint64_t word =
            segment(slot).removed[offset(slot) >> 6].load(std::memory_order_acquire);
        return (word >> (slot & 63)) & 1;
    }

    // ---- Exact search and storage size (exact_search.cpp) ----
    // The k nearest of the nodes `filter` admits (all when null) to each of
    // the queries (`queries` holds whole rows of the index's dimension), found
    // by comparing every query with every node: closest first, equal distances
    // smaller id first, NaN distances last. Runs on the worker pool.
    std::vector<std::vector<SearchCandidate>> search_exact(std::span<const float> queries,
                                                           uint64_t k,
                                                           const SlotFilter* filter) const;
    // The bytes the index's storage holds for the slots in use: node records,
    // rows and norms, layer-0 blocks, lists grown on the heap, upper layers'
    // lists, the node map and the placeholders of a loaded file.
    size_t memory_bytes() const;

    // ---- Product quantization ----
    Expected<void> train_product_quantization();
    bool has_product_quantizer() const { return pq_ready_.load(std::memory_order_acquire); }

    struct Internals;      // the graph algorithms, kept out of this header
    struct Linker;         // those of them that change lists
    struct Refinement;     // the pass behind refine_graph
    struct ScratchSpaces;  // the searches' per-thread working space

  private:
    friend struct Internals;
    friend struct Linker;
    friend struct Refinement;
    friend class CodeQuery;
    friend struct RecordIds;       // file/record_ids.h: ids and slots in the index file
    friend struct IndexTestHooks;  // the tests' hand-built graphs

    // search_layer_concurrent through `in` (whose distance count then tells
    // what the search cost), on the walk codes when `codes`.
    std::vector<SearchCandidate> search_layer_by_id(const Internals& in,
                                                    const QuantizedVector& query,
                                                    const std::vector<SearchCandidate>& entry,
                                                    uint64_t ef, uint64_t layer,
                                                    bool codes = false);

    // ---- Loading (through RecordIds, on a fresh index) ----
    // Stores a node read from a file, live, with empty lists for the reader to
    // fill: in a slot of its own, or in the slot of an earlier node of the same
    // id, which it replaces. Returns the slot.
    Slot load_node(VectorId id, const float* vector, size_t len, uint64_t level);
    void set_entry_for_load(Slot entry, uint64_t max_layer);
    // Frees a node's lists (and their heap storage) before its slot is filled again.
    void release_lists(Slot slot);

    // Half a cache line per node. The id is kept in two halves: a 128-bit
    // member would align the record to 16 bytes and pad it to 48.
    struct NodeMeta {
        uint64_t id_low = 0;
        uint64_t id_high = 0;
        // Lists of layers 1..level, upper_stride_ bytes apart in one block,
        // each with room for its ids right behind it (upper_list()).
        NeighborList* upper = nullptr;
        std::atomic<Slot> forward{kNoSlot};
        std::atomic<uint8_t> state{0};
        uint8_t level = 0;  // at most 16 when drawn, 64 when loaded

        VectorId id() const { return (VectorId{id_high} << 64) | id_low; }
        void set_id(VectorId id) {
            id_low = static_cast<uint64_t>(id);
            id_high = static_cast<uint64_t>(id >> 64);
        }
    };
    // Frees a node's upper-layer lists, their block and their heap storage.
    void release_upper_lists(NodeMeta& m) const;
    // A removed node is live until unlinked: it still routes searches.
    enum NodeState : uint8_t { kUnpublished = 0, kLive = 1, kReplaced = 2, kUnlinked = 3 };
    static_assert(sizeof(NodeMeta) == 32);

    // A run of kSegmentSize slots: node records, layer-0 blocks (list header plus
    // inline ids), rows, and the rows' norms in an array of their own (so a row
    // of a common size is a whole number of cache lines).
    struct Segment {
        NodeMeta* meta = nullptr;
        unsigned char* layer0 = nullptr;           // kSegmentSize blocks, l0_step_ bytes apart
        unsigned char* rows = nullptr;             // kSegmentSize rows, row_step_ bytes apart
        float* norms = nullptr;                    // kSegmentSize norms
        float* list_distances = nullptr;           // kSegmentSize records of distance_stride_
        std::atomic<uint64_t>* removed = nullptr;  // kSegmentSize bits: removed nodes
        std::atomic<bool> huge_pages{false};       // rows and blocks asked for huge pages
    };
    static constexpr unsigned kSegmentBits = 14;
    static constexpr size_t kSegmentSize = size_t{1} << kSegmentBits;
    static constexpr size_t kMaxSegments = size_t{1} << 17;
    // Slots at or above this value name ids that have no node (from a loaded file).
    static constexpr Slot kPhantomBit = 0x80000000u;
    static_assert(kMaxSlots < kPhantomBit && kMaxSlots <= kMaxSegments * kSegmentSize);

    // Slot storage.
    Slot allocate_slots(size_t n);
    Segment& segment(Slot slot) {
        return *segments_[slot >> kSegmentBits].load(std::memory_order_acquire);
    }
    const Segment& segment(Slot slot) const {
        return *segments_[slot >> kSegmentBits].load(std::memory_order_acquire);
    }
    void ensure_segments(size_t slots_end);
    void request_huge_pages(size_t first, size_t end);
    // The storage accessors sit on every distance of a graph walk: inline.
    static size_t offset(Slot slot) { return slot & (kSegmentSize - 1); }
    NodeMeta& meta(Slot slot) { return segment(slot).meta[offset(slot)]; }
    const NodeMeta& meta(Slot slot) const { return segment(slot).meta[offset(slot)]; }
    NeighborList& layer0(Slot slot) {
        return *reinterpret_cast<NeighborList*>(segment(slot).layer0 + offset(slot) * l0_step_);
    }
    const NeighborList& layer0(Slot slot) const {
        return *reinterpret_cast<const NeighborList*>(segment(slot).layer0 +
                                                      offset(slot) * l0_step_);
    }
    NeighborList& list(Slot slot, uint32_t layer) {
        return layer == 0 ? layer0(slot) : upper_list(meta(slot), layer);
    }
    const NeighborList& list(Slot slot, uint32_t layer) const {
        return layer == 0 ? layer0(slot) : upper_list(meta(slot), layer);
    }
    NeighborList& upper_list(const NodeMeta& m, uint32_t layer) const {
        return *reinterpret_cast<NeighborList*>(reinterpret_cast<unsigned char*>(m.upper) +
                                                (layer - 1) * upper_stride_);
    }
    unsigned char* row(Slot slot) { return segment(slot).rows + offset(slot) * row_step_; }
    const unsigned char* row(Slot slot) const {
        return segment(slot).rows + offset(slot) * row_step_;
    }
    float row_norm(Slot slot) const { return segment(slot).norms[offset(slot)]; }
    // The code block of a slot: `dimension_` codes, then (at a multiple of 4
    // bytes) the row's term of a code comparison: the row's norm, or under
    // Euclidean the coded row's sum of squares over the lows,
    // sum_d (step_d c_d)^2 (kernels/row_codes.h).
    unsigned char* walk_code(Slot slot) {
        return reinterpret_cast<unsigned char*>(&layer0(slot)) - code_bytes_;
    }
    const unsigned char* walk_code(Slot slot) const {
        return reinterpret_cast<const unsigned char*>(&layer0(slot)) - code_bytes_;
    }
    // An index that keeps walk codes also keeps, per slot, the distances from
    // the node to the entries of its layer-0 list, in list order, for the
    // reverse edges' evictions: a record of distance_stride_ floats, the
    // first two holding the version of the list they were measured for plus
    // one (0: none), then max_connections_layer0 distances. Read and written
    // under the list's exclusive lock only.
    bool keeps_list_distances() const { return distance_stride_ != 0; }
    uint64_t* list_distances_version(Slot slot) {
        return reinterpret_cast<uint64_t*>(segment(slot).list_distances +
                                           offset(slot) * distance_stride_);
    }
    float* list_distances(Slot slot) {
        return segment(slot).list_distances + offset(slot) * distance_stride_ + 2;
    }
    size_t code_term_offset() const { return (dimension_ + 3) & ~size_t{3}; }
    bool codes_ready() const { return codes_ready_.load(std::memory_order_acquire); }
    void encode_walk_code(Slot slot);
    void lay_out_records();
    // Fills a fresh slot: vector (encoded as the index stores it), level, empty lists.
    void init_node(Slot slot, VectorId id, const float* vector, uint64_t level, bool normalize);
    // Publishes a filled slot under its id; an existing node of that id forwards to it.
    void publish(Slot slot);
    // Until it is linked, a node that replaces `old` lists what `old` listed,
    // so that a search reaching it through the id (the old node forwards to
    // it) goes on from there instead of stopping at an empty list.
    void inherit_lists(Slot slot, Slot old);

    // Where every search starts: the entry node and the top layer, always
    // read and changed together.
    struct Entry {
        Slot slot = kNoSlot;
        uint64_t top = 0;
    };
    Entry entry() const;
    // Makes `slot` the entry when the graph has none or `level` is above the
    // top layer; returns the entry as it was before.
    Entry raise_entry(Slot slot, uint64_t level);
    // Counts a search, and a query of the wrong length as an error: its message.
    std::optional<std::string> count_search(size_t len) const;
    // The level of a new node of `id`: drawn, but at least the entry's top
    // when it takes over the entry's id.
    uint64_t level_for(VectorId id, Entry current) const;

    // Resolution of list entries to live nodes.
    // A live slot resolves to itself; replaced and phantom slots take the long way.
    Slot resolve(Slot slot) const {
        if (slot < slots_end_.load(std::memory_order_acquire) &&
            meta(slot).state.load(std::memory_order_acquire) == kLive) {
            return slot;
        }
        return resolve_slow(slot);
    }
    Slot resolve_slow(Slot slot) const;
    // An index of more than 512 dimensions made with an ef_construction above
    // 512 answers every query with nothing while its ef_search is 0.
    bool answers_nothing() const {
        return dimension_ > 512 && config_.ef_construction > 512 && config_.ef_search == 0;
    }
    Slot live_slot(VectorId id) const;
    Slot slot_for_list_id(VectorId id);
    VectorId slot_id(Slot slot) const;

    uint64_t dimension_;
    HnswConfig config_;
    VectorPrecision precision_;
    size_t row_bytes_;  // bytes of one stored row (the norm is kept apart)
    size_t l0_stride_;  // bytes of one layer-0 block (list header plus inline ids)
    // Rows of common sizes sit in one record with their node's layer-0 block
    // right behind them ([row][block], records on cache-line boundaries): an
    // expansion then reads memory next to the row its distance just read.
    // Long rows keep rows and blocks in spans of their own.
    size_t l0_step_;   // bytes from one slot's layer-0 block to the next
    size_t row_step_;  // bytes from one slot's row to the next
    // (Apart, a block is far shorter than a row: at most 1,056 bytes against over 4 KiB.)
    bool interleaved() const { return row_step_ == l0_step_; }
    uint32_t l0_inline_;          // ids stored inline in a layer-0 block
    uint32_t upper_inline_;       // ids stored inline behind an upper layer's list
    size_t upper_stride_;         // bytes of one upper layer's list and its inline ids
    size_t code_bytes_ = 0;       // bytes of a walk-code block right before each layer-0 block
    size_t distance_stride_ = 0;  // floats of a slot's list distances (0: none kept)
    // Dimension d is coded as round((x_d - code_low_[d]) / code_step_[d]).
    std::vector<float> code_low_, code_step_, code_inverse_step_;
    std::atomic<bool> codes_ready_{false};

    IdMap ids_;
    std::unique_ptr<std::atomic<Segment*>[]> segments_;
    std::mutex segment_mutex_;
    std::atomic<size_t> slots_end_{0};
    std::atomic<bool> has_redirects_{false};

    // The entry and the top layer change together, under this lock.
    mutable RwSpinLock entry_lock_;
    Slot entry_slot_ = kNoSlot;
    uint64_t max_layer_ = 0;

    mutable RwSpinLock pq_lock_;
    std::shared_ptr<const PqCodebook> product_quantizer_;
    std::atomic<bool> pq_ready_{false};

    std::atomic<uint64_t> max_build_ef_{quarvo::kDefaultMaxBuildEf};

    // Ids named by loaded lists that have no node (yet). Only loading creates
    // them, on an index nobody else sees yet.
    // Looked up through an open-addressing table of their indices (kNoSlot
    // marks an empty bucket), a few bytes per id: a file whose lists name many
    // missing ids costs memory in proportion to its size.
    std::mutex phantom_mutex_;
    std::deque<VectorId> phantom_ids_;
    std::deque<std::atomic<Slot>> phantom_forward_;
    std::vector<uint32_t> phantom_table_;
    uint32_t find_phantom(VectorId id) const;  // its index, or kNoSlot
    void add_phantom_to_table(uint32_t index);

    // Removed nodes not yet unlinked (removal.cpp).
    std::mutex removal_mutex_;
    std::vector<Slot> removed_pending_;
    std::atomic<size_t> removals_pending_{0};
    std::atomic<bool> has_removals_{false};  // some node was ever removed
    // Whether a list entry stands for a removed node (saves leave such entries out).
    bool names_removed(Slot entry) const;
    void choose_entry_without(Slot removed);

    std::unique_ptr<ScratchSpaces> scratch_;
};

// A set of nodes, by slot.
struct SlotFilter {
    std::vector<uint64_t> bits;  // bit s is set when slot s is admitted
    std::vector<Slot> slots;     // the admitted slots, ascending

    void admit(Slot s) {
        if (bits.size() <= s >> 6) bits.resize((s >> 6) + 1, 0);
        bits[s >> 6] |= uint64_t{1} << (s & 63);
        slots.push_back(s);
    }
    bool admits(Slot s) const {
        const size_t word = s >> 6;
        return word < bits.size() && ((bits[word] >> (s & 63)) & 1);
    }
};

template <typename Predicate>
SlotFilter HnswIndex::slots_where(Predicate&& admitted) const {
    // The predicate is called outside the node map's locks.
    std::vector<std::pair<VectorId, Slot>> nodes;
    nodes.reserve(node_count());
    for_each_node([&](VectorId id, Slot slot) { nodes.emplace_back(id, slot); });
    SlotFilter out;
    out.bits.assign((slots_end_.load(std::memory_order_acquire) + 63) / 64, 0);
    for (const auto& [id, slot] : nodes) {
        const Slot live = resolve(slot);
        if (live != kNoSlot && admitted(id)) out.admit(live);
    }
    std::sort(out.slots.begin(), out.slots.end());
    return out;
}

}  // namespace quarvo_index
