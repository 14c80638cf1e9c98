#pragma once
// The in-memory HNSW index.
//
// Storage is laid out for the processor: every node lives in a dense internal
// slot; slots are grouped in segments that never move, so readers need no lock
// to reach a node. A segment holds the node records, the layer-0 neighbour
// lists with their ids inline, the vectors back to back, and each vector's norm
// (so a cosine comparison costs one dot product). Neighbour lists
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

#include "hnsw_config.h"
#include "id_map.h"
#include "kernels/vector_quantized.h"
#include "rng_scheduler.h"
#include "rw_spin_lock.h"
#include "types.h"

namespace quarvo_index {

struct PqCodebook;

// A value or an error text.
template <typename T>
class Expected {
  public:
    Expected(T value) : value_(std::move(value)) {}
    static Expected failure(std::string error) {
        Expected e;
        e.error_ = std::move(error);
        return e;
    }
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const std::string& error() const { return error_; }

  private:
    Expected() = default;
    std::optional<T> value_;
    std::string error_;
};

// Success, or an error text.
using Status = std::optional<std::string>;

// One neighbour list of one node on one layer. Writers hold the lock and
// store the count, the ids and the data pointer with release stores; storage
// a list outgrows stays allocated until the list is released. So a list can
// also be read without its lock (copy_unlocked).
struct NeighborList {
    mutable RwSpinLock lock;
    uint32_t version = 0;
    uint32_t size = 0;
    uint32_t capacity = 0;
    bool heap = false;  // data was allocated on its own and is freed with the list
    Slot* data = nullptr;

    // Appends, growing onto the heap when the room is used up.
    void push_back(Slot slot);
    // Replaces the ids, making room for at least `room` (so that a list
    // later filled up to its limit need not grow).
    void assign(const Slot* slots, size_t n, size_t room = 0);
    void set(uint32_t pos, Slot slot) { publish(data[pos], slot); }
    // Frees the heap storage, and all the storage it replaced.
    void release();

    // Copies the ids into `out` (grown to fit) without taking the lock: their
    // count, or nullopt when a writer held or took the lock meanwhile.
    //
    // The count is read before the data pointer. The storage that pointer
    // named when the count was stored had room for it, and storage is only
    // ever replaced by larger storage, so the copy stays inside live storage
    // even when the two reads are of different states.
    std::optional<uint32_t> copy_unlocked(std::vector<Slot>& out) const {
        const uint32_t stamp = lock.stamp();
        if (RwSpinLock::writer_holds(stamp)) return std::nullopt;
        const uint32_t n = observe(size);
        const Slot* ids = observe(data);
        if (out.size() < n) out.resize(n);
        for (uint32_t i = 0; i < n; ++i) out[i] = observe(ids[i]);
        if (!lock.unchanged_since(stamp)) return std::nullopt;
        return n;
    }

  private:
    // Heap storage starts with a pointer to the heap ids it replaced.
    static constexpr size_t kLinkSlots = sizeof(std::uintptr_t) / sizeof(Slot);
    void grow(uint32_t room);

    template <typename T>
    static void publish(T& field, T value) {
        std::atomic_ref<T>(field).store(value, std::memory_order_release);
    }
    template <typename T>
    static T observe(const T& field) {
        return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
    }
};

struct IndexStats {
    uint64_t num_vectors = 0;
    uint64_t max_layer = 0;
    uint64_t dimension = 0;
    float avg_connections = 0.0f;
};

// A node's data as it is saved and loaded.
struct NodeSnapshot {
    VectorId id = 0;
    std::vector<float> vector;
    std::vector<std::vector<VectorId>> layers;
    uint64_t level = 0;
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
    NodeSnapshot snapshot_node(Slot slot) const;

    // ---- Operations ----
    Status insert(VectorId id, std::vector<float> vector);
    Expected<std::vector<SearchCandidate>> search(const float* query, size_t len, uint64_t k,
                                                  std::optional<uint64_t> ef = {}) const;
    Expected<std::vector<SearchCandidate>> search(const std::vector<float>& query, uint64_t k,
                                                  std::optional<uint64_t> ef = {}) const {
        return search(query.data(), query.size(), k, ef);
    }
    IndexStats stats() const;
    Expected<uint64_t> insert_batch_contiguous(std::span<const VectorId> ids,
                                               std::span<const float> vectors, uint64_t dimension);
    uint64_t insert_batch_contiguous_bulk(std::span<const VectorId> ids,
                                          std::span<const float> vectors, uint64_t dimension);
    uint64_t random_level() const;
    // The bulk builder searches at most this breadth per node, whatever
    // ef_construction asks (kDefaultBuildBreadth unless set): a wider breadth
    // builds a better graph, proportionally slower. Not saved with the index.
    static constexpr uint64_t kDefaultBuildBreadth = 48;
    void set_build_breadth(uint64_t breadth) {
        build_breadth_.store(breadth, std::memory_order_relaxed);
    }
    uint64_t build_breadth() const { return build_breadth_.load(std::memory_order_relaxed); }
    // Maintenance after a build, with no insertion in flight: re-selects every
    // list with the nodes that list its owner as candidates too, and leaves
    // every node listed and reachable on layer 0.
    void refine_graph();

    // ---- Building blocks, by id (tests and callers outside the hot paths) ----
    std::vector<SearchCandidate> search_layer_concurrent(const QuantizedVector& query,
                                                         const std::vector<SearchCandidate>& entry,
                                                         uint64_t ef, uint64_t layer) const;
    std::vector<VectorId> select_neighbors_heuristic(std::vector<SearchCandidate> candidates,
                                                     uint64_t m) const;
    bool add_connection_safe(VectorId target, VectorId new_id, const QuantizedVector& new_vector,
                             uint64_t layer, uint64_t limit);
    void force_add_reverse_edge(VectorId new_id, VectorId target,
                                const QuantizedVector& new_vector);
    float calculate_distance(const QuantizedVector& a, const QuantizedVector& b) const;
    float calculate_distance_pq(const QuantizedVector& a, const QuantizedVector& b) const;

    // ---- Product quantization ----
    Status train_product_quantization();
    bool has_product_quantizer() const { return pq_ready_.load(std::memory_order_acquire); }

    struct Internals;   // the graph algorithms, kept out of this header
    struct Refinement;  // the pass behind refine_graph

  private:
    friend struct Internals;
    friend struct Refinement;
    friend struct IndexLoader;     // index_loader.h: the index file reader
    friend struct IndexTestHooks;  // the tests' hand-built graphs

    // ---- Loading (through IndexLoader, on a fresh index) ----
    void load_node(VectorId id, const float* vector, size_t len, uint64_t level,
                   const std::vector<std::vector<VectorId>>& layers);
    void set_entry_for_load(std::optional<VectorId> entry, uint64_t max_layer);
    // Changes no result: every list entry still stands for the same id.
    void settle_loaded_references();

    struct NodeMeta {
        VectorId id = 0;
        std::atomic<uint32_t> state{0};
        std::atomic<Slot> forward{kNoSlot};
        uint32_t level = 0;
        NeighborList* upper = nullptr;  // lists of layers 1..level
    };
    enum NodeState : uint32_t { kUnpublished = 0, kLive = 1, kReplaced = 2 };

    // A run of kSegmentSize slots: node records, layer-0 blocks (list header plus
    // inline ids), rows, and the rows' norms in an array of their own (so a row
    // of a common size is a whole number of cache lines).
    struct Segment {
        NodeMeta* meta = nullptr;
        unsigned char* layer0 = nullptr;      // kSegmentSize blocks of l0_stride_ bytes
        unsigned char* rows = nullptr;        // kSegmentSize rows of row_bytes_ bytes
        float* norms = nullptr;               // kSegmentSize norms
        std::atomic<bool> huge_pages{false};  // rows and blocks asked for huge pages
    };
    static constexpr unsigned kSegmentBits = 14;
    static constexpr size_t kSegmentSize = size_t{1} << kSegmentBits;
    static constexpr size_t kMaxSegments = size_t{1} << 17;
    // Slots at or above this value name ids that have no node (from a loaded file).
    static constexpr Slot kPhantomBit = 0x80000000u;

    // Slot storage.
    Slot allocate_slots(size_t n);
    Segment& segment(Slot slot) const {
        return *segments_[slot >> kSegmentBits].load(std::memory_order_acquire);
    }
    void ensure_segments(size_t slots_end);
    void request_huge_pages(size_t first, size_t end);
    // The storage accessors sit on every distance of a graph walk: inline.
    static size_t offset(Slot slot) { return slot & (kSegmentSize - 1); }
    NodeMeta& meta(Slot slot) const { return segment(slot).meta[offset(slot)]; }
    NeighborList& layer0(Slot slot) const {
        return *reinterpret_cast<NeighborList*>(segment(slot).layer0 + offset(slot) * l0_stride_);
    }
    NeighborList& list(Slot slot, uint32_t layer) const {
        return layer == 0 ? layer0(slot) : meta(slot).upper[layer - 1];
    }
    unsigned char* row(Slot slot) const { return segment(slot).rows + offset(slot) * row_bytes_; }
    float row_norm(Slot slot) const { return segment(slot).norms[offset(slot)]; }
    // Fills a fresh slot: vector (encoded as the index stores it), level, empty lists.
    void init_node(Slot slot, VectorId id, const float* vector, uint64_t level, bool normalize);
    // Publishes a filled slot under its id; an existing node of that id forwards to it.
    void publish(Slot slot);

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
    Slot live_slot(VectorId id) const;
    Slot slot_for_list_id(VectorId id);
    VectorId slot_id(Slot slot) const;

    uint64_t dimension_;
    HnswConfig config_;
    VectorPrecision precision_;
    size_t row_bytes_;    // bytes of one stored row (the norm is kept apart)
    size_t l0_stride_;    // bytes of one layer-0 block (list header plus inline ids)
    uint32_t l0_inline_;  // ids stored inline in a layer-0 block

    IdMap ids_;
    std::unique_ptr<std::atomic<Segment*>[]> segments_;
    std::mutex segment_mutex_;
    std::atomic<size_t> slots_end_{0};
    std::atomic<bool> has_redirects_{false};

    mutable RwSpinLock entry_lock_;
    Slot entry_slot_ = kNoSlot;
    uint64_t max_layer_ = 0;

    mutable RwSpinLock pq_lock_;
    std::shared_ptr<const PqCodebook> product_quantizer_;
    std::atomic<bool> pq_ready_{false};

    RngOptimizationScheduler scheduler_;
    std::atomic<uint64_t> build_breadth_{kDefaultBuildBreadth};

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

    uint64_t generation_;
};

}  // namespace quarvo_index
