// Fuzzes the index file reader. The input is an uncompressed index record; every
// iteration loads it as stored and once more gzip-compressed, so the mutations
// reach the decoder through both attempts. A loaded index must then answer
// `info` (stats) and queries, take insertions (one by one and as a batch, new
// ids and ids it holds), removals and the repair after them, and encode its
// record, without reading out of bounds.
//
// Each input is cheap: it is loaded from memory, and the worker pool is held
// to the calling thread, so no thread starts per input.
#include <tbb/global_control.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "file/persistence.h"

using namespace quarvo_index;

namespace {

std::vector<uint8_t> gzip(const uint8_t* data, size_t size) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) __builtin_trap();
    std::vector<uint8_t> out(deflateBound(&z, size) + 64);
    z.next_in = const_cast<uint8_t*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) __builtin_trap();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Rows that the input decides: finite values in [-2, 2).
std::vector<float> rows_from(const uint8_t* data, size_t size, size_t count, uint64_t dim) {
    std::vector<float> rows(count * dim);
    for (size_t i = 0; i < rows.size(); ++i) {
        const uint8_t byte = size == 0 ? 0 : data[(i * 7919) % size];
        rows[i] = (static_cast<float>(byte) - 128.0f) / 64.0f + 0.01f * static_cast<float>(i % 5);
    }
    return rows;
}

void search_all(const HnswIndex& index, const std::vector<float>& query) {
    for (uint64_t k : {uint64_t{1}, uint64_t{10}}) {
        auto hits = index.search(query, k);
        if (!hits) continue;
        for (const SearchCandidate& hit : *hits) {
            if (!index.contains(hit.id)) __builtin_trap();
        }
    }
}

// What a loaded index must take. Rows of the index's dimension only: a
// longer one is refused, which another test covers.
void change_and_search(HnswIndex& index, const uint8_t* data, size_t size) {
    const uint64_t dim = index.dimension();
    constexpr size_t kRows = 6;
    const std::vector<float> rows = rows_from(data, size, kRows, dim);
    auto row = [&](size_t i) {
        return std::vector<float>(rows.begin() + static_cast<std::ptrdiff_t>(i * dim),
                                  rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
    };
    const std::vector<float> query = row(0);
    search_all(index, query);

    // Ids the file holds (the entry's among them, when it names a node) are
    // replaced; fresh ones are added, one wide.
    std::vector<VectorId> held;
    index.for_each_node([&](VectorId id, Slot) {
        if (held.size() < 2) held.push_back(id);
    });
    if (auto entry = index.entry_point()) held.push_back(*entry);
    for (size_t i = 0; i < held.size(); ++i) (void)index.insert(held[i], row(i % kRows));
    (void)index.insert(VectorId{1} << 100, row(3));
    const std::vector<VectorId> batch_ids{4000000001u, 4000000002u, 4000000003u};
    (void)index.insert_batch_contiguous(batch_ids, std::span(rows).first(3 * dim), dim);
    search_all(index, query);

    if (!held.empty()) (void)index.remove(held[0]);
    (void)index.remove(batch_ids[1]);
    search_all(index, query);
    index.unlink_removed();
    search_all(index, query);
}

void exercise(std::span<const uint8_t> bytes, const uint8_t* data, size_t size) {
    auto loaded = load_index_from_memory(std::as_bytes(bytes));
    if (!loaded) {
        if (loaded.error().rfind("Failed to load index: ", 0) != 0) __builtin_trap();
        return;
    }
    HnswIndex& index = **loaded;
    (void)index.stats();
    // Large rows make an input slow, not more telling.
    if (index.dimension() <= 256) change_and_search(index, data, size);
    (void)index.stats();
    (void)encode_index_record(index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    exercise({data, size}, data, size);
    const std::vector<uint8_t> compressed = gzip(data, size);
    exercise(compressed, data, size);
    return 0;
}
