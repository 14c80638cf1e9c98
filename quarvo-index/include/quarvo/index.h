#pragma once
// The public interface of the quarvo index library: build an approximate
// nearest-neighbour index from float rows, query it, and save or load it in
// the same file the quarvo-bulk command line writes and reads.
//
// Only the standard library is needed to use this header. Every failure is
// reported by throwing quarvo::Error, with the text the command line prints;
// a failure of the system to open, read or write a file is a quarvo::IoError.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarvo/defaults.h"
#include "quarvo/metric.h"

namespace quarvo {

// How a row's top layer is drawn: `standard` promotes a row to the next layer
// with probability 1/ln 16 (about 0.36) whatever M is; `sparse` with
// probability 1/M, so that each layer holds about 1/M of the rows of the
// layer below. Saved with the index.
enum class LevelDraw { standard, sparse };

// The largest M an index takes (a list's room grows with it; useful values
// are 16 to 64), and the longest row.
inline constexpr std::size_t kMaxM = 4096;
inline constexpr std::size_t kMaxDimension = std::size_t{1} << 24;

struct IndexOptions {
    Metric metric = Metric::cosine;
    Precision precision = Precision::f32;
    std::size_t m = kDefaultM, ef_construction = kDefaultEfConstruction,
                ef_search = kDefaultEfSearch;
    LevelDraw levels = LevelDraw::standard;
};

// How add() inserts its rows; nothing of it is saved with the index.
struct AddOptions {
    // Worker threads for the build; 0 for the process's worker pool as it is
    // (one per processor unless the process limited it).
    std::size_t threads = 0;
    // Rows inserted per batch, 0 for all in one. After each batch `progress`
    // (when set) is called with the rows inserted so far; add() reads no row
    // before that count again, so a caller may drop those rows' memory then.
    std::size_t batch_size = 0;
    std::function<void(std::size_t rows_done)> progress;
    // A check that must see every row before the first batch (non-finite
    // rows refused, a stored precision that cannot hold every float) reads
    // them in order, a few megabytes at a time, and then calls `checked`
    // (when set) with the rows checked so far. The batches read those rows
    // again, so a caller may drop memory that reads back (a file mapping's
    // pages) then. Each check reports from its start.
    std::function<void(std::size_t rows_checked)> checked;
    // The largest ef the bulk build links a row with, whatever
    // ef_construction asks: a larger one builds a better graph,
    // proportionally slower.
    std::size_t max_build_ef = kDefaultMaxBuildEf;
    // Whether the bulk build's graph walks compare one-byte codes of the rows
    // instead of the rows themselves; every list is still chosen on the rows.
    // `automatic` uses them for rows of 256 or more values, where a walk
    // spends most of its time reading rows. The codes cost one byte per value
    // and row while the index lives, plus the distances of each node's
    // layer-0 list (4 bytes per entry of M0, for the reverse edges'
    // evictions), and are not saved. Only the first add() to an empty index
    // can start them.
    enum class WalkCodes { automatic, on, off } walk_codes = WalkCodes::automatic;
    // Rows holding a NaN or an infinity have no place in a graph ordered by
    // distance. `refuse` counts them first and adds nothing when there is one;
    // `caller_checked` is for a caller that left them out itself (see
    // count_non_finite_rows) and saves that pass over the rows.
    enum class NonFinite { refuse, caller_checked } non_finite = NonFinite::refuse;
    // 2^64 - 1 marks a missing neighbour where results are padded (Python's
    // search), so `refuse` turns it down as an id. `accept` is for a caller
    // that only ever prints ids (the command line): the index then answers
    // through the *_wide accessors only, as one loaded with a wider id does.
    enum class MarkerId { refuse, accept } marker_id = MarkerId::refuse;
};

// One search result: smaller distances are closer under every metric
// (cosine: 1 - cosine similarity; euclidean: the L2 distance; dot_product:
// the negated dot product).
struct Neighbor {
    std::uint64_t id;
    float distance;
};

// A row id as the index file holds it: an unsigned 128-bit integer. The ids
// add() takes and the usual accessors return are 64-bit; a file written by
// another program may hold wider ones, which only the *_wide accessors name.
struct WideId {
    std::uint64_t high = 0;  // bits 64 to 127
    std::uint64_t low = 0;   // bits 0 to 63
    friend constexpr auto operator<=>(const WideId&, const WideId&) = default;
};
// The id in decimal.
std::string to_string(WideId id);

// A search result whose id may be wider than 64 bits.
struct WideNeighbor {
    WideId id;
    float distance;
};

// The ids load() and from_bytes() accept: `bits64` refuses a file holding an
// id above 2^64 - 2 (2^64 - 1 marks a missing neighbour among 64-bit ids),
// `bits128` accepts every id a file can hold.
enum class IdWidth { bits64, bits128 };

// The figures `quarvo-bulk info` prints about an index.
struct IndexStats {
    std::size_t size = 0;
    std::size_t dimension = 0;
    std::size_t max_layer = 0;
    double avg_connections = 0.0;
    std::size_t max_connections = 0;         // the list limit above layer 0
    std::size_t max_connections_layer0 = 0;  // the list limit on layer 0
};

// How many of the rows (row-major, `dimension` floats each) hold a value that
// is not finite; counted on the worker pool.
std::size_t count_non_finite_rows(std::span<const float> rows, std::size_t dimension);

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The rows a search may return: an allow-list of ids, or a test on ids.
// Copies share one state: a filter made once serves many searches, and a
// search works out which rows it admits once per index until the index
// changes.
class Filter {
  public:
    // The rows of these ids, in any order; repeats, and ids no row has, are ignored.
    static Filter ids(std::span<const std::uint64_t> allowed);
    // The rows whose id `allowed` accepts. It is called once per row when a
    // search first uses the filter on an index, and again after that index
    // changed; it must not use the index.
    static Filter where(std::function<bool(std::uint64_t)> allowed);

    struct State;
    const State& state() const { return *state_; }

  private:
    explicit Filter(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// The system failed to open, read or write a file. Any other Error from load
// means that the file is not an index, or a damaged one.
class IoError : public Error {
  public:
    using Error::Error;
};

// What a search walks layer 0 on. `rows` (the default): the stored rows.
// `codes`: the walk codes (AddOptions::walk_codes), one byte per dimension,
// and the ef final candidates are then measured on their rows, so the
// distances returned are exact and ranked as always; the walk itself is
// approximate, so the results may differ from those on rows. Faster on long
// rows. An index has codes when its first add() kept them, or when it was
// loaded with Walk::codes (files hold no codes; the load derives them from
// the rows); otherwise a search on codes fails.
enum class Walk { rows, codes };

class Index {
  public:
    static Index create(std::size_t dimension, IndexOptions options = {});
    // The same without refusing a dimension, M or ef_construction of 0 (the
    // command line builds what it is asked to). An index of dimension 0 holds
    // rows of no values: add() counts them by their ids.
    static Index create_unchecked(std::size_t dimension, IndexOptions options = {});
    static Index load(const std::filesystem::path& path, IdWidth ids = IdWidth::bits64);
    // With Walk::codes, the loaded index keeps walk codes derived from its
    // rows: one byte per dimension and 4 more per row, and one pass over the
    // rows at load time.
    static Index load(const std::filesystem::path& path, IdWidth ids, Walk walk);

    Index(Index&&) noexcept;
    Index& operator=(Index&&) noexcept;
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;
    ~Index();

    // rows: n * dimension floats, row-major; ids: n ids, or empty for 0, 1, 2, ...
    // after the largest so far. A row whose id is already present replaces it.
    // threads: worker threads for the build, 0 for one per processor. Large
    // batches build fastest; an addition that grows the index by a quarter or
    // more since the last such one ends with a pass over the whole graph.
    void add(std::span<const float> rows, std::span<const std::uint64_t> ids = {},
             std::size_t threads = 0);
    // The same, batch by batch with progress, as `options` says. The rows
    // are read where they lie (e.g. a memory-mapped file), never copied whole.
    void add(std::span<const float> rows, std::span<const std::uint64_t> ids,
             const AddOptions& options);
    // Fills `out` with the rows [first, first + out.size() / dimension) of an
    // addition of `count` rows (see add_read); may throw, which ends the
    // addition with that exception.
    using RowReader = std::function<void(std::size_t first, std::span<float> out)>;
    // As add, for `count` rows that `read` supplies a batch at a time instead
    // of one span that holds them all: a batch's rows are read right before it
    // is inserted, so that no more of them than a batch is held at once
    // (beside, at the start, the walk codes' sample of the first 16,384 rows).
    // The checks that must see every row before the first batch (non-finite
    // rows refused, a stored precision that cannot hold every value) read the
    // rows once more, batch by batch.
    void add_read(std::size_t count, const RowReader& read, std::span<const std::uint64_t> ids,
                  const AddOptions& options);
    // The k nearest rows, closest first (fewer when the index holds fewer;
    // none for k = 0, which still walks the graph).
    // ef: the size of the search's result set (never below k); by default the
    // index's ef_search.
    std::vector<Neighbor> search(std::span<const float> query, std::size_t k,
                                 std::optional<std::size_t> ef = {}) const;
    // The same, walking layer 0 as `walk` says.
    std::vector<Neighbor> search(std::span<const float> query, std::size_t k,
                                 std::optional<std::size_t> ef, Walk walk) const;
    // The k nearest of the rows the filter admits, as above. Few admitted rows
    // are compared one by one; otherwise the search walks the graph through
    // the rows it does not admit.
    std::vector<Neighbor> search(std::span<const float> query, std::size_t k,
                                 std::optional<std::size_t> ef, const Filter& filter) const;
    // The k nearest rows of each query (queries: whole rows of `dimension`
    // floats, row-major), found by comparing every query with every row the
    // index holds (or the filter admits) with the distances search() ranks
    // by: the exact answer that search() approximates, for ground truth and
    // small sets. One list per query, closest first (fewer than k when fewer
    // rows are compared); equal distances go to the smaller id, and a query
    // holding a NaN has NaN distances. Runs on the worker pool.
    std::vector<std::vector<Neighbor>> search_exact(std::span<const float> queries,
                                                    std::size_t k) const;
    std::vector<std::vector<Neighbor>> search_exact(std::span<const float> queries, std::size_t k,
                                                    const Filter& filter) const;
    // Removes the rows of these ids: no search returns them from then on.
    // Returns how many rows were removed; ids no row has (and repeats) are
    // skipped. Until repaired, a removed row still links the rows around it
    // for searches: the graph is repaired once the rows removed since the last
    // repair pass a tenth of the index, or on compact(). Searches may run on
    // other threads meanwhile; additions and removals may not. A saved index
    // holds no removed row.
    std::size_t remove(std::span<const std::uint64_t> ids);
    // Repairs the graph around every removed row now.
    void compact();
    void save(const std::filesystem::path& path) const;
    // compression_level: deflate level 0 (stored, fastest, largest) to 9
    // (smallest); 6 is what save(path) writes.
    void save(const std::filesystem::path& path, int compression_level) const;

    std::size_t size() const;
    std::size_t dimension() const;
    IndexOptions options() const;
    IndexStats stats() const;
    // The ids of the rows the index holds, in no particular order.
    std::vector<std::uint64_t> ids() const;
    // Whether a row of this id is in the index (a removed one is not).
    bool contains(std::uint64_t id) const;
    // The bytes of memory the index holds: its rows, graph lists, node
    // records and id table (storage outgrown by a list, and room reserved
    // for rows not yet added, left out). Not while other threads add or remove.
    std::size_t memory_usage() const;
    // How many rows the filter admits.
    std::size_t count(const Filter& filter) const;

    // ---- Copies, stored rows and the default ef ----
    // The bytes save writes to a file, and the index they hold (a copy through
    // memory, e.g. to send an index to another process).
    std::vector<std::byte> to_bytes() const;
    static Index from_bytes(std::span<const std::byte> bytes, IdWidth ids = IdWidth::bits64);
    // The stored rows of `ids`, decoded to floats (cosine rows are stored at
    // unit length): ids.size() * dimension floats. An unknown id is an Error.
    std::vector<float> get(std::span<const std::uint64_t> ids) const;
    // The ef of a search that names none (at least 1); saved with the
    // index. Not while other threads search.
    void set_ef_search(std::size_t ef);

    // ---- Ids wider than 64 bits ----
    // An index loaded with IdWidth::bits128 may hold an id above 2^64 - 2
    // (2^64 - 1 is the missing-neighbour marker of 64-bit ids). Then search()
    // and ids(), whose 64-bit ids cannot name its row, throw an Error; these
    // accessors answer for every index.
    //
    // The largest id the index has held (add() numbers rows given no ids
    // after it), or none before the first row.
    std::optional<WideId> largest_id() const;
    std::vector<WideNeighbor> search_wide(std::span<const float> query, std::size_t k,
                                          std::optional<std::size_t> ef = {}) const;
    std::vector<WideNeighbor> search_wide(std::span<const float> query, std::size_t k,
                                          std::optional<std::size_t> ef, Walk walk) const;
    // A filter's ids and tests are 64-bit: it never admits a wider id.
    std::vector<WideNeighbor> search_wide(std::span<const float> query, std::size_t k,
                                          std::optional<std::size_t> ef,
                                          const Filter& filter) const;
    std::vector<std::vector<WideNeighbor>> search_exact_wide(std::span<const float> queries,
                                                             std::size_t k) const;
    std::vector<std::vector<WideNeighbor>> search_exact_wide(std::span<const float> queries,
                                                             std::size_t k,
                                                             const Filter& filter) const;
    std::vector<WideId> ids_wide() const;
    std::vector<float> get_wide(std::span<const WideId> ids) const;

    struct Impl;

  private:
    explicit Index(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarvo
