#include "graph/hnsw_index.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "graph/graph_internals.h"
#include "kernels/simd_distance.h"

namespace quarvo_index {
namespace {

// Bounds of the ids a layer-0 block holds inline.
constexpr uint64_t kMinInlineIds = 4;
constexpr uint64_t kMaxInlineIds = 256;

size_t round_up(size_t value, size_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

void* aligned_block(size_t bytes, size_t alignment = 64) {
    void* p = std::aligned_alloc(alignment, round_up(std::max(bytes, alignment), alignment));
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

constexpr size_t kHugePage = size_t{2} << 20;

// Rows up to this many bytes share a record with their layer-0 block; a
// segment of such records is allocated whole (its pages still cost memory
// only once written).
constexpr size_t kLargestInterleavedRow = size_t{4} << 10;

// Slots a segment holds before it asks for huge pages (see request_huge_pages).
constexpr size_t kHugePageFill = size_t{1} << 11;

// Address space for a segment's rows, memory only for the pages written to:
// with long rows a segment spans gigabytes of which a small index (or a small
// index file) fills one row. The span starts on a huge-page boundary, so that
// it can be given huge pages once it is worth it.
unsigned char* reserve_rows(size_t bytes) {
    bytes = std::max<size_t>(bytes, 1);
    const size_t padded = bytes + kHugePage;
    void* p = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<uintptr_t>(p);
    const uintptr_t start = (base + kHugePage - 1) & ~(kHugePage - 1);
    if (start != base) ::munmap(p, start - base);
    const uintptr_t end = start + bytes;
    if (base + padded != end) ::munmap(reinterpret_cast<void*>(end), base + padded - end);
    return reinterpret_cast<unsigned char*>(start);
}

void release_rows(unsigned char* rows, size_t bytes) {
    if (rows != nullptr) ::munmap(rows, std::max<size_t>(bytes, 1));
}

}  // namespace

// ---------------------------------------------------------------- NeighborList

void NeighborList::grow(uint32_t room) {
    Slot* block = new Slot[kLinkSlots + room];
    Slot* const replaced = heap ? data : nullptr;
    std::memcpy(block, &replaced, sizeof replaced);
    if (size != 0) std::memcpy(block + kLinkSlots, data, size * sizeof(Slot));
    publish(data, block + kLinkSlots);
    capacity = room;
    heap = true;
}

void NeighborList::push_back(Slot slot) {
    if (size == capacity) grow(std::max<uint32_t>(4, capacity * 2));
    publish(data[size], slot);
    publish(size, size + 1);
    advance_version();
}

void NeighborList::store_ids(const Slot* slots, size_t n, size_t room) {
    publish(size, 0u);
    if (std::max(n, room) > capacity) grow(static_cast<uint32_t>(std::max(n, room)));
    for (size_t i = 0; i < n; ++i) publish(data[i], slots[i]);
    publish(size, static_cast<uint32_t>(n));
}

void NeighborList::assign(const Slot* slots, size_t n, size_t room) {
    store_ids(slots, n, room);
    advance_version();
}

void NeighborList::load(const Slot* slots, size_t n) {
    store_ids(slots, n, 0);
}

void NeighborList::release() {
    for (Slot* ids = heap ? data : nullptr; ids != nullptr;) {
        Slot* block = ids - kLinkSlots;
        std::memcpy(&ids, block, sizeof ids);
        delete[] block;
    }
    data = nullptr;
    size = capacity = 0;
    heap = false;
}

// ---------------------------------------------------------------- Segments

HnswIndex::HnswIndex(uint64_t dimension, HnswConfig config)
    : dimension_(dimension),
      config_(config),
      precision_(config.precision()),
      scratch_(std::make_unique<ScratchSpaces>()) {
    size_t elem = element_size(precision_);
    row_bytes_ = round_up(std::max<size_t>(dimension_ * elem, sizeof(float)), 16);
    // Layer-0 lists keep their ids inline up to the layer limit, with no more
    // room than the node's vector takes (at least kMinInlineIds ids): a node's
    // block then stays in proportion to what it holds, however small the rows
    // and however large the limit (a file of many tiny nodes with a limit of 256
    // would otherwise cost twenty times its size). Longer lists grow onto the
    // heap. At M 16 every vector of 32 floats or more keeps its whole list inline.
    const uint64_t proportionate = std::max<uint64_t>(dimension_, kMinInlineIds);
    l0_inline_ = static_cast<uint32_t>(
        std::min({config_.max_connections_layer0, proportionate, kMaxInlineIds}));
    l0_stride_ = round_up(sizeof(NeighborList) + l0_inline_ * sizeof(Slot), 8);
    // The same for the upper layers' lists, all of a node's in one block: an
    // expansion on an upper layer then reads the list's ids next to its
    // header, instead of behind a second pointer.
    upper_inline_ =
        static_cast<uint32_t>(std::min({config_.max_connections, proportionate, kMaxInlineIds}));
    upper_stride_ = round_up(sizeof(NeighborList) + upper_inline_ * sizeof(Slot), 8);
    lay_out_records();
    // Value-initialised: every segment pointer starts null.
    segments_ = std::make_unique<std::atomic<Segment*>[]>(kMaxSegments);
}

void HnswIndex::lay_out_records() {
    const bool interleaved = row_bytes_ <= kLargestInterleavedRow;
    l0_step_ = interleaved ? round_up(row_bytes_ + code_bytes_ + l0_stride_, 64)
                           : code_bytes_ + l0_stride_;
    row_step_ = interleaved ? l0_step_ : row_bytes_;
}

bool HnswIndex::keep_walk_codes() {
    if (code_bytes_ != 0) return true;
    if (slots_end_.load() != 0 || segments_[0].load() != nullptr) return false;
    // The codes, then the row's norm.
    code_bytes_ = round_up(round_up(dimension_, sizeof(float)) + sizeof(float), 8);
    distance_stride_ = round_up(2 + config_.max_connections_layer0, 2);
    lay_out_records();
    return true;
}

HnswIndex::~HnswIndex() {
    size_t end = slots_end_.load();
    // Segments are allocated in order from the first (ensure_segments), so the
    // first missing one ends them.
    for (size_t s = 0; s < kMaxSegments; ++s) {
        Segment* seg = segments_[s].load();
        if (seg == nullptr) break;
        size_t first = s * kSegmentSize;
        size_t count = end > first ? std::min(kSegmentSize, end - first) : 0;
        for (size_t i = 0; i < count; ++i) {
            NodeMeta& m = seg->meta[i];
            reinterpret_cast<NeighborList*>(seg->layer0 + i * l0_step_)->release();
            release_upper_lists(m);
        }
        delete[] seg->meta;
        if (interleaved()) {
            std::free(seg->rows);
        } else {
            std::free(seg->layer0 - code_bytes_);
            release_rows(seg->rows, kSegmentSize * row_bytes_);
        }
        std::free(seg->norms);
        std::free(seg->list_distances);
        delete[] seg->removed;
        delete seg;
    }
}

void HnswIndex::ensure_segments(size_t slots_end) {
    size_t needed = (slots_end + kSegmentSize - 1) >> kSegmentBits;
    if (needed > kMaxSegments) std::abort();
    size_t row_span = 0;
    if (__builtin_mul_overflow(kSegmentSize, row_bytes_, &row_span)) throw std::bad_alloc();
    for (size_t s = 0; s < needed; ++s) {
        if (segments_[s].load(std::memory_order_acquire) != nullptr) continue;
        std::lock_guard<std::mutex> lock(segment_mutex_);
        if (segments_[s].load(std::memory_order_relaxed) != nullptr) continue;
        auto* seg = new Segment;
        seg->meta = new NodeMeta[kSegmentSize];
        // Layer-0 blocks on a huge-page boundary, so that they can be given
        // huge pages once it is worth it. Allocated, not mapped: they hold
        // pointers to lists grown on the heap, and leak checkers look for
        // pointers in allocated memory only.
        if (interleaved()) {
            seg->rows =
                static_cast<unsigned char*>(aligned_block(kSegmentSize * row_step_, kHugePage));
            seg->layer0 = seg->rows + row_bytes_ + code_bytes_;
        } else {
            seg->layer0 =
                static_cast<unsigned char*>(aligned_block(kSegmentSize * l0_step_, kHugePage)) +
                code_bytes_;
            seg->rows = reserve_rows(row_span);
        }
        seg->norms = static_cast<float*>(aligned_block(kSegmentSize * sizeof(float)));
        if (distance_stride_ != 0) {
            // Zeroed pages are mapped as slots come to use them.
            seg->list_distances =
                static_cast<float*>(std::calloc(kSegmentSize * distance_stride_, sizeof(float)));
            if (seg->list_distances == nullptr) throw std::bad_alloc();
        }
        seg->removed = new std::atomic<uint64_t>[kSegmentSize / 64]();
        segments_[s].store(seg, std::memory_order_release);
    }
}

void HnswIndex::reserve(size_t additional) {
    ensure_segments(slots_end_.load() + additional);
    ids_.reserve(ids_.size() + additional);
}

Slot HnswIndex::allocate_slots(size_t n) {
    size_t first = slots_end_.fetch_add(n);
    if (first + n >= kPhantomBit) std::abort();
    ensure_segments(first + n);
    if (n != 0) request_huge_pages(first, first + n);
    return static_cast<Slot>(first);
}

// Searches touch rows and layer-0 blocks at random: on small pages nearly
// every row compared costs a translation miss as well. A segment that holds
// enough slots asks for huge pages for the rest of its spans; a small index
// keeps small pages and costs no more than its rows.
void HnswIndex::request_huge_pages(size_t first, size_t end) {
    for (size_t s = first >> kSegmentBits; s <= (end - 1) >> kSegmentBits; ++s) {
        if (std::min(end - (s << kSegmentBits), kSegmentSize) < kHugePageFill) continue;
        Segment& seg = *segments_[s].load(std::memory_order_acquire);
        if (seg.huge_pages.load(std::memory_order_relaxed) || seg.huge_pages.exchange(true)) {
            continue;
        }
        ::madvise(seg.rows, kSegmentSize * row_step_, MADV_HUGEPAGE);
        if (!interleaved()) {
            ::madvise(seg.layer0 - code_bytes_, kSegmentSize * l0_step_, MADV_HUGEPAGE);
        }
    }
}

void HnswIndex::init_node(Slot slot, VectorId id, const float* vector, uint64_t level,
                          bool normalize) {
    NodeMeta& m = meta(slot);
    m.set_id(id);
    m.level = static_cast<uint8_t>(level);
    m.forward.store(kNoSlot, std::memory_order_relaxed);
    unsigned char* r = row(slot);
    const float* src = vector;
    std::vector<float> scaled;
    if (normalize && dimension_ != 0) {
        scaled.resize(dimension_);
        if (normalize_into(vector, dimension_, scaled.data())) src = scaled.data();
    }
    encode_into(src, dimension_, precision_, r);
    segment(slot).norms[offset(slot)] = stored_row_norm(precision_, r, dimension_);

    if (codes_ready()) encode_walk_code(slot);

    auto* l0 = new (segment(slot).layer0 + offset(slot) * l0_step_) NeighborList;
    l0->capacity = l0_inline_;
    l0->data = reinterpret_cast<Slot*>(reinterpret_cast<unsigned char*>(l0) + sizeof(NeighborList));
    m.upper = nullptr;
    if (level > 0) {
        auto* block = static_cast<unsigned char*>(::operator new(level* upper_stride_));
        for (uint64_t l = 0; l < level; ++l) {
            auto* list = new (block + l * upper_stride_) NeighborList;
            list->capacity = upper_inline_;
            list->data = reinterpret_cast<Slot*>(reinterpret_cast<unsigned char*>(list) +
                                                 sizeof(NeighborList));
        }
        m.upper = reinterpret_cast<NeighborList*>(block);
    }
    m.state.store(kUnpublished, std::memory_order_release);
}

void HnswIndex::publish(Slot slot) {
    NodeMeta& m = meta(slot);
    Slot old = ids_.insert(m.id(), slot);
    // Whoever sees this node live must also see that ids may now have two
    // nodes for a moment, so that lists are compared by id from then on.
    if (old != kNoSlot && old != slot) {
        has_redirects_.store(true, std::memory_order_release);
        inherit_lists(slot, old);
    }
    // A later node of the same id may already have replaced this one (between
    // the map insertion and here); it must stay replaced.
    uint8_t unpublished = kUnpublished;
    m.state.compare_exchange_strong(unpublished, kLive, std::memory_order_acq_rel);
    if (old != kNoSlot && old != slot) {
        NodeMeta& o = meta(old);
        o.forward.store(slot, std::memory_order_release);
        o.state.store(kReplaced, std::memory_order_release);
    } else if (old == kNoSlot && !phantom_table_.empty()) {
        std::lock_guard<std::mutex> lock(phantom_mutex_);
        const uint32_t index = find_phantom(m.id());
        if (index != kNoSlot) phantom_forward_[index].store(slot);
    }
}

void HnswIndex::inherit_lists(Slot slot, Slot old) {
    const uint32_t layers = std::min<uint32_t>(meta(slot).level, meta(old).level) + 1;
    for (uint32_t l = 0; l < layers; ++l) {
        const NeighborList& from = list(old, l);
        NeighborList& to = list(slot, l);
        SharedGuard read(from.lock);
        ExclusiveGuard write(to.lock);
        if (to.size == 0) to.assign(from.data, from.size, l == 0 ? 0 : config_.max_connections);
    }
}

Slot HnswIndex::resolve_slow(Slot slot) const {
    for (int hops = 0; hops < 64; ++hops) {
        if (slot == kNoSlot) return kNoSlot;
        if (slot & kPhantomBit) {
            slot = phantom_forward_[slot & ~kPhantomBit].load(std::memory_order_acquire);
            continue;
        }
        if (slot >= slots_end_.load(std::memory_order_acquire)) return kNoSlot;
        const NodeMeta& m = meta(slot);
        uint32_t state = m.state.load(std::memory_order_acquire);
        if (state == kLive) return slot;
        if (state == kReplaced) {
            slot = m.forward.load(std::memory_order_acquire);
            continue;
        }
        return kNoSlot;
    }
    return kNoSlot;
}

Slot HnswIndex::live_slot(VectorId id) const {
    Slot s = ids_.find(id);
    return s == kNoSlot ? kNoSlot : resolve(s);
}

VectorId HnswIndex::slot_id(Slot slot) const {
    if (slot & kPhantomBit) return phantom_ids_[slot & ~kPhantomBit];
    return meta(slot).id();
}

Slot HnswIndex::slot_for_list_id(VectorId id) {
    Slot s = ids_.find(id);
    if (s != kNoSlot) return s;
    std::lock_guard<std::mutex> lock(phantom_mutex_);
    const uint32_t found = find_phantom(id);
    if (found != kNoSlot) return kPhantomBit | found;
    uint32_t index = static_cast<uint32_t>(phantom_ids_.size());
    if (index >= kPhantomBit) std::abort();
    phantom_ids_.push_back(id);
    phantom_forward_.emplace_back(kNoSlot);
    add_phantom_to_table(index);
    has_redirects_.store(true, std::memory_order_release);
    return kPhantomBit | index;
}

uint32_t HnswIndex::find_phantom(VectorId id) const {
    if (phantom_table_.empty()) return kNoSlot;
    const size_t mask = phantom_table_.size() - 1;
    for (size_t b = IdMap::hash(id) & mask;; b = (b + 1) & mask) {
        const uint32_t index = phantom_table_[b];
        if (index == kNoSlot || phantom_ids_[index] == id) return index;
    }
}

void HnswIndex::add_phantom_to_table(uint32_t index) {
    // Kept at most half full; grown by doubling and placing every index again.
    if (2 * (size_t{index} + 1) > phantom_table_.size()) {
        std::vector<uint32_t> grown(std::max<size_t>(16, 2 * phantom_table_.size()), kNoSlot);
        phantom_table_.swap(grown);
        for (uint32_t i = 0; i < index; ++i) add_phantom_to_table(i);
    }
    const size_t mask = phantom_table_.size() - 1;
    size_t b = IdMap::hash(phantom_ids_[index]) & mask;
    while (phantom_table_[b] != kNoSlot) b = (b + 1) & mask;
    phantom_table_[b] = index;
}

// ---------------------------------------------------------------- Accessors

HnswIndex::Entry HnswIndex::entry() const {
    SharedGuard guard(entry_lock_);
    return {entry_slot_, max_layer_};
}

HnswIndex::Entry HnswIndex::raise_entry(Slot slot, uint64_t level) {
    ExclusiveGuard guard(entry_lock_);
    const Entry before{entry_slot_, max_layer_};
    if (entry_slot_ == kNoSlot || level > max_layer_) {
        entry_slot_ = slot;
        max_layer_ = level;
    }
    return before;
}

std::optional<VectorId> HnswIndex::entry_point() const {
    const Slot slot = entry().slot;
    if (slot == kNoSlot) return std::nullopt;
    return slot_id(slot);
}

uint64_t HnswIndex::max_layer() const {
    return entry().top;
}

std::optional<uint64_t> HnswIndex::node_level(VectorId id) const {
    Slot s = live_slot(id);
    if (s == kNoSlot) return std::nullopt;
    return meta(s).level;
}

std::optional<std::vector<float>> HnswIndex::node_vector(VectorId id) const {
    Slot s = live_slot(id);
    if (s == kNoSlot) return std::nullopt;
    std::vector<float> out(dimension_);
    decode_into(row(s), dimension_, precision_, out.data());
    return out;
}

std::vector<VectorId> HnswIndex::neighbors(VectorId id, uint64_t layer) const {
    Slot s = live_slot(id);
    if (s == kNoSlot || layer > meta(s).level) return {};
    const NeighborList& l = list(s, static_cast<uint32_t>(layer));
    SharedGuard guard(l.lock);
    std::vector<VectorId> out;
    out.reserve(l.size);
    for (uint32_t i = 0; i < l.size; ++i) out.push_back(slot_id(l.data[i]));
    return out;
}

std::optional<uint64_t> HnswIndex::list_version(VectorId id, uint64_t layer) const {
    Slot s = live_slot(id);
    if (s == kNoSlot || layer > meta(s).level) return std::nullopt;
    const NeighborList& l = list(s, static_cast<uint32_t>(layer));
    SharedGuard guard(l.lock);
    return l.version;
}

// ---------------------------------------------------------------- Loading

Slot HnswIndex::load_node(VectorId id, const float* vector, size_t len, uint64_t level) {
    // A later node of an id read before takes over its slot: the earlier one
    // is gone from the file's index, so it costs no memory while loading.
    const auto next = static_cast<Slot>(slots_end_.load(std::memory_order_relaxed));
    Slot slot = ids_.try_insert(id, next);
    if (slot != kNoSlot) {
        release_lists(slot);
    } else {
        slot = allocate_slots(1);
    }
    std::vector<float> padded;
    if (len != dimension_) {
        // The reader refuses such nodes; keep storage well-defined regardless.
        padded.assign(dimension_, 0.0f);
        std::memcpy(padded.data(), vector, std::min<size_t>(len, dimension_) * sizeof(float));
        vector = padded.data();
    }
    init_node(slot, id, vector, level, /*normalize=*/false);
    meta(slot).state.store(kLive, std::memory_order_release);
    return slot;
}

void HnswIndex::release_lists(Slot slot) {
    NodeMeta& m = meta(slot);
    layer0(slot).release();
    release_upper_lists(m);
}

void HnswIndex::release_upper_lists(NodeMeta& m) const {
    if (m.upper == nullptr) return;
    for (uint32_t l = 1; l <= m.level; ++l) {
        NeighborList& list = upper_list(m, l);
        list.release();
        list.~NeighborList();
    }
    ::operator delete(static_cast<void*>(m.upper));
    m.upper = nullptr;
}

void HnswIndex::set_entry_for_load(Slot entry, uint64_t max_layer) {
    ExclusiveGuard guard(entry_lock_);
    entry_slot_ = entry;
    max_layer_ = max_layer;
}

}  // namespace quarvo_index
