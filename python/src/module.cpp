// The Python module quarvo._quarvo: quarvo::Index on numpy arrays.
//
// Arrays are checked and converted (to C-contiguous float32 rows, uint64 ids)
// while the interpreter lock is held; the work itself runs without it, its
// loops on the library's worker pool (runtime/parallel_for.h). The locks of an
// index exclude only the calls the index itself does not let overlap (see
// PyIndex and docs/concurrency.md).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "quarvo/index.h"
#include "quarvo/index_set.h"
#include "runtime/parallel_for.h"

namespace py = pybind11;

namespace {

using FloatRows = py::array_t<float, py::array::c_style | py::array::forcecast>;
using IdArray = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;

// This one value ties several methods together: write_row pads with it, merge_nearest skips it on
// input, and narrow_ids_only refuses a loaded index whose largest id equals it. Otherwise a real
// hit could not be told from an empty slot.
constexpr std::uint64_t kMissingId = std::numeric_limits<std::uint64_t>::max();
// The library's defaults of M, ef_construction and ef_search.
const quarvo::IndexOptions kDefaults{};

// Writes a nearest-first list into `width` slots: a missing neighbour is
// kMissingId with distance NaN.
void write_row(const std::vector<quarvo::Neighbor>& found, std::size_t width, std::uint64_t* ids,
               float* distances) {
    // Runs over the slots rather than the list, so a longer list is cut and a shorter one padded.
    // With width 3 and two neighbours found, slots 0 and 1 take them and slot 2 becomes 2**64 - 1
    // with NaN.
    for (std::size_t j = 0; j < width; ++j) {
        const bool hit = j < found.size();
        ids[j] = hit ? found[j].id : kMissingId;
        distances[j] = hit ? found[j].distance : std::numeric_limits<float>::quiet_NaN();
    }
}

// One top-k per query from the side-by-side top-k lists of several indexes,
// (queries, slots) each: quarvo::merge_nearest on every row.
py::tuple merge_nearest(const IdArray& ids, const FloatRows& distances, long k) {
    // k arrives signed so that a negative value can be refused here. The cast to size_t below
    // would turn -1 into an enormous width.
    if (k < 0) throw py::value_error("k must not be negative");
    // The dimension counts are tested first, since shape(1) may only be asked of an array that has
    // a second axis.
    if (ids.ndim() != 2 || distances.ndim() != 2 || ids.shape(0) != distances.shape(0) ||
        ids.shape(1) != distances.shape(1)) {
        throw py::value_error("ids and distances must be 2-D arrays of one shape");
    }
    const auto queries = static_cast<std::size_t>(ids.shape(0));
    const auto slots = static_cast<std::size_t>(ids.shape(1));
    const auto width = static_cast<std::size_t>(k);
    // The output arrays are made, and their data pointers taken, while the interpreter lock is
    // still held. The unlocked block below works on raw memory alone.
    py::array_t<std::uint64_t> out_ids({ids.shape(0), static_cast<py::ssize_t>(width)});
    py::array_t<float> out_distances({ids.shape(0), static_cast<py::ssize_t>(width)});
    const std::uint64_t* id_in = ids.data();
    const float* distance_in = distances.data();
    std::uint64_t* id_out = out_ids.mutable_data();
    float* distance_out = out_distances.mutable_data();
    {
        py::gil_scoped_release unlocked;
        std::vector<quarvo::Neighbor> candidates;
        for (std::size_t q = 0; q < queries; ++q) {
            candidates.clear();
            // Row q of the flat input covers [q * slots, (q + 1) * slots): with 4 slots, query 1
            // reads elements 4 to 7.
            for (std::size_t j = q * slots; j < (q + 1) * slots; ++j) {
                // Padding is dropped before the merge, because its distance is NaN, which has no
                // place in an order by distance.
                if (id_in[j] != kMissingId) candidates.push_back({id_in[j], distance_in[j]});
            }
            // The merged list may be shorter than width, when the inputs were padded or share ids.
            // write_row then fills the rest of the row, so no slot of the new array stays unset.
            write_row(quarvo::merge_nearest(candidates, width), width, id_out + q * width,
                      distance_out + q * width);
        }
    }
    return py::make_tuple(out_ids, out_distances);
}

// The metric names of the command line, and hnswlib's l2 and ip.
quarvo::Metric metric_named(const std::string& name) {
    // The two aliases are matched before the library's parser is asked. They are not kept: only
    // the Metric value is stored.
    if (name == "l2") return quarvo::Metric::euclidean;
    if (name == "ip") return quarvo::Metric::dot_product;
    if (const auto metric = quarvo::parse_metric(name)) return *metric;
    throw py::value_error("Unknown metric '" + name +
                          "': expected cosine, euclidean (or l2) or dot_product (or ip)");
}

// Gives the library's own name, so an index created with 'l2' reports the name of
// Metric::euclidean and not the alias.
std::string metric_name(quarvo::Metric metric) {
    return std::string(quarvo::name_of(metric));
}

quarvo::Precision precision_named(const std::string& name) {
    if (const auto precision = quarvo::parse_precision(name)) return *precision;
    throw py::value_error("Unknown precision '" + name + "': expected f32, f16 or bf16");
}

std::string precision_name(quarvo::Precision precision) {
    return std::string(quarvo::name_of(precision));
}

// The `probe` shards nearest each query (queries (n, dim); centroids
// (shards, dim), one per shard), nearest first: quarvo::ShardRouting, as the
// command line routes a partitioned set.
py::array_t<std::int64_t> nearest_shards(const FloatRows& queries, const FloatRows& centroids,
                                         const std::string& metric, long probe) {
    // Checked while probe is still signed. Unlike k in a search, 0 is refused too.
    if (probe < 1) throw py::value_error("probe must be at least 1");
    if (queries.ndim() != 2 || centroids.ndim() != 2) {
        throw py::value_error("queries and centroids must be 2-D arrays");
    }
    // The routing and each query span below use one dim for both arrays, so unequal widths would
    // make them read across row boundaries.
    if (queries.shape(1) != centroids.shape(1)) {
        throw py::value_error("Vector dimension mismatch: expected " +
                              std::to_string(centroids.shape(1)) + ", got " +
                              std::to_string(queries.shape(1)));
    }
    const auto count = static_cast<std::size_t>(queries.shape(0));
    const auto dim = static_cast<std::size_t>(queries.shape(1));
    const auto shards = static_cast<std::size_t>(centroids.shape(0));
    // The centroids go in as one flat span of shards * dim floats. metric_named may throw for an
    // unknown name, which happens here before the interpreter lock is released.
    const quarvo::ShardRouting routing({centroids.data(), centroids.data() + centroids.size()},
                                       shards, dim, metric_named(metric));
    // Capped at the number of shards, so each row of the result can be filled and needs no
    // padding. A probe of 8 over 3 shards gives 3 columns.
    const std::size_t width = std::min(static_cast<std::size_t>(probe), shards);
    py::array_t<std::int64_t> order({queries.shape(0), static_cast<py::ssize_t>(width)});
    std::int64_t* out = order.mutable_data();
    const float* rows = queries.data();
    {
        py::gil_scoped_release unlocked;
        for (std::size_t q = 0; q < count; ++q) {
            const auto nearest = routing.nearest_shards({rows + q * dim, dim}, width);
            std::copy(nearest.begin(), nearest.end(), out + q * width);
        }
    }
    return order;
}

// Rows given as an array of shape (n, dim), or (dim,) for one row, as
// C-contiguous float32.
struct Rows {
    // Holds the reference that keeps the floats alive. A span from floats() points into this array
    // and must not outlive it.
    FloatRows array;
    std::size_t count = 0;
    bool single = false;  // given as one 1-D row

    // All rows end to end, count * dimension floats, whether one row or many were given.
    std::span<const float> floats() const {
        return {array.data(), static_cast<std::size_t>(array.size())};
    }
};

// Checks type and shape on the array as given and converts last, so a wrong argument costs no
// conversion to float32. It uses Python objects throughout and must be called with the interpreter
// lock held.
Rows rows_of(const py::object& given, std::size_t dimension, const char* what) {
    // ensure returns an empty handle instead of throwing when numpy cannot make an array, which
    // lets the message name the argument.
    py::array array = py::array::ensure(given);
    if (!array) throw py::value_error(std::string(what) + " must be an array of floats");
    // Integers and booleans are refused here, since the forcecast conversion below would accept
    // them silently. Any floating width passes: float64 rows are narrowed to float32.
    if (array.dtype().kind() != 'f') {
        throw py::value_error(std::string(what) + " must hold floats, not " +
                              std::string(py::str(array.dtype())));
    }
    // This also stops a 0-D array, which has no last axis for the width taken below.
    if (array.ndim() != 1 && array.ndim() != 2) {
        throw py::value_error(std::string(what) + " must be 1-D (one row) or 2-D (rows), not " +
                              std::to_string(array.ndim()) + "-D");
    }
    Rows rows;
    rows.single = array.ndim() == 1;
    // The last axis is the row width in both accepted shapes: (5, 128) and (128,) both give 128.
    const auto width = static_cast<std::size_t>(array.shape(array.ndim() - 1));
    if (width != dimension) {
        throw py::value_error("Vector dimension mismatch: expected " + std::to_string(dimension) +
                              ", got " + std::to_string(width));
    }
    rows.count = rows.single ? 1 : static_cast<std::size_t>(array.shape(0));
    // An array that already is C-contiguous float32 is used as it stands; anything else is copied
    // into that form.
    rows.array = FloatRows::ensure(array);
    if (!rows.array) throw py::error_already_set();
    return rows;
}

// `what`, checked to be an array of integers (an empty list is numpy's float64).
py::array integer_array(const py::object& given, const std::string& what = "ids") {
    py::array array = py::array::ensure(given);
    if (!array) throw py::value_error(what + " must be an array of integers");
    const char kind = array.dtype().kind();
    // The size test lets an empty list through despite its float64 type. Booleans have kind 'b'
    // and are refused.
    if (kind != 'i' && kind != 'u' && array.size() != 0) {
        throw py::value_error(what + " must hold integers, not " +
                              std::string(py::str(array.dtype())));
    }
    return array;
}

// Ids given as any iterable of integers (a set, a range, a generator) as a
// list numpy can read; arrays, lists, tuples and scalars as they are.
py::object id_sequence(const py::object& given, const std::string& what) {
    // numpy reads these directly, so they skip the detour through a Python list.
    if (py::isinstance<py::array>(given) || py::isinstance<py::list>(given) ||
        py::isinstance<py::tuple>(given)) {
        return given;
    }
    // Must come before the __iter__ test, as strings are iterable too: list(b"ab") is [97, 98],
    // which would pass as two ids.
    if (py::isinstance<py::str>(given) || py::isinstance<py::bytes>(given)) {
        throw py::value_error(what + " must hold integers, not a string");
    }
    // numpy would wrap a set or a generator as a single object instead of reading its elements, so
    // they are drawn into a list first. This uses up a generator, so the function may be called
    // only once per argument.
    if (py::hasattr(given, "__iter__")) return py::list(given);
    return given;
}

// `what` (a 1-D array of ids, or with `count` given exactly that many) as uint64.
IdArray ids_of(const py::object& given, std::optional<std::size_t> count,
               const std::string& what = "ids") {
    // The type is judged on the array before conversion to uint64, because afterwards a negative
    // id could no longer be recognised.
    py::array array = integer_array(given, what);
    const char kind = array.dtype().kind();
    // With a count given, a 2-D array is reported as a mismatch as well, even if it has the right
    // number of elements.
    if (count && (array.ndim() != 1 || static_cast<std::size_t>(array.shape(0)) != *count)) {
        throw py::value_error("ID count mismatch: " + std::to_string(array.size()) + " IDs vs " +
                              std::to_string(*count) + " vectors");
    }
    if (array.ndim() != 1) {
        throw py::value_error(what + " must be 1-D, not " + std::to_string(array.ndim()) + "-D");
    }
    const auto n = static_cast<std::size_t>(array.shape(0));
    // Only signed arrays can hold a negative id, and the cast to uint64 would wrap it: -1 would
    // become 2**64 - 1, the mark of a missing neighbour. int64 holds the value of any narrower
    // signed type, so this first conversion loses nothing.
    if (kind == 'i') {
        const auto signed_ids =
            py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(array);
        const std::int64_t* first = signed_ids.data();
        if (std::any_of(first, first + n, [](std::int64_t id) { return id < 0; })) {
            throw py::value_error(what + " must not be negative");
        }
    }
    return IdArray::ensure(array);
}

// Refuses a negative count before the cast could make it huge. 0, the default of the Python
// methods, is passed on unchanged.
std::size_t thread_count(long threads) {
    if (threads < 0) throw py::value_error("threads must not be negative");
    return static_cast<std::size_t>(threads);
}

// An index shared with Python threads.
class PyIndex {
  public:
    explicit PyIndex(quarvo::Index index) : index_(std::move(index)) {}

    // The sizes arrive as signed integers and are checked before their casts, so -1 is refused
    // here and cannot become a huge size. Unknown names throw from metric_named and
    // precision_named before any index is made.
    static std::unique_ptr<PyIndex> create(long dim, const std::string& metric, long m,
                                           long ef_construction, const std::string& precision,
                                           long ef_search) {
        if (dim < 1) throw py::value_error("dim must be at least 1");
        if (m < 1) throw py::value_error("m must be at least 1");
        if (ef_construction < 1) throw py::value_error("ef_construction must be at least 1");
        if (ef_search < 1) throw py::value_error("ef_search must be at least 1");
        quarvo::IndexOptions options;
        options.metric = metric_named(metric);
        options.precision = precision_named(precision);
        options.m = static_cast<std::size_t>(m);
        options.ef_construction = static_cast<std::size_t>(ef_construction);
        options.ef_search = static_cast<std::size_t>(ef_search);
        return std::make_unique<PyIndex>(
            quarvo::Index::create(static_cast<std::size_t>(dim), options));
    }

    // A file the system cannot read raises OSError (quarvo::IoError); one that
    // is not an index, or a damaged one, or one holding an id wider than
    // Python's uint64 ids, raises quarvo.Error.
    static std::unique_ptr<PyIndex> load(const std::filesystem::path& path, bool codes) {
        py::gil_scoped_release unlocked;
        std::optional<quarvo::Index> loaded;
        try {
            // Read with 128-bit ids so that an id's upper half is still there for narrow_ids_only,
            // which can then name the id it refuses.
            loaded = quarvo::Index::load(path, quarvo::IdWidth::bits128,
                                         codes ? quarvo::Walk::codes : quarvo::Walk::rows);
        } catch (const quarvo::IoError&) {
            // Passed on unchanged, so that a system failure keeps its type and becomes OSError.
            // This handler has to stand before the one for quarvo::Error, which rewrites the
            // message and throws a plain Error.
            throw;
        } catch (const quarvo::Error& e) {
            throw quarvo::Error(path.string() +
                                " is not an index file, or a damaged one: " + e.what());
        }
        return narrow_ids_only(std::move(*loaded), path.string());
    }

    // Pickling: the index file's bytes.
    py::bytes to_bytes() const {
        std::vector<std::byte> bytes;
        {
            // The interpreter lock is released before waiting for an index lock, and by order of
            // declaration the index lock is given back before the interpreter lock is retaken. So
            // no thread waits for the interpreter while holding an index lock; the reverse order
            // could deadlock with a thread that keeps the interpreter lock and waits for the
            // index.
            py::gil_scoped_release unlocked;
            const auto lock = snapshot();
            bytes = index_.to_bytes();
        }
        // Creating a Python object needs the interpreter lock, so this stands outside the block
        // that released it.
        return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    static std::unique_ptr<PyIndex> from_bytes(const py::bytes& state) {
        const std::string_view bytes = state;
        // A view of the bytes object's own memory, without a copy. The object is immutable and the
        // caller's reference keeps it alive, so it can be read after the interpreter lock is
        // released.
        const std::span<const std::byte> record(reinterpret_cast<const std::byte*>(bytes.data()),
                                                bytes.size());
        py::gil_scoped_release unlocked;
        std::optional<quarvo::Index> loaded;
        try {
            loaded = quarvo::Index::from_bytes(record, quarvo::IdWidth::bits128);
        } catch (const quarvo::Error& e) {
            throw quarvo::Error(std::string("Not an index, or a damaged one: ") + e.what());
        }
        // An unpickled index passes the same id check as a loaded file.
        return narrow_ids_only(std::move(*loaded), "The index");
    }

    // The module's ids are uint64: an index holding a wider id (which another
    // program may write) is refused whole.
    static std::unique_ptr<PyIndex> narrow_ids_only(quarvo::Index index, const std::string& what) {
        // Looking at the largest id is enough: if it fits, every smaller one does. An index that
        // reports no largest id passes both tests.
        if (const auto largest = index.largest_id(); largest && largest->high != 0) {
            throw quarvo::Error(what + " holds ID " + quarvo::to_string(*largest) +
                                ", which does not fit in 64 bits: Python's ids are uint64");
        } else if (largest && largest->low == kMissingId) {
            // Here the id does fit in 64 bits but is the padding value itself: 2**64 - 1 is
            // refused, 2**64 - 2 is accepted.
            throw quarvo::Error(what + " holds ID " + quarvo::to_string(*largest) +
                                ", which marks a missing neighbour in Python's results");
        }
        return std::make_unique<PyIndex>(std::move(index));
    }

    void add(const py::object& vectors, const py::object& ids, long threads) {
        const Rows rows = rows_of(vectors, index_.dimension(), "vectors");
        // Declared outside the if because id_span points into it and is read by the add below.
        // Like rows, it is also declared before the interpreter lock is released, so its Python
        // reference is dropped only after that lock is held again.
        IdArray id_array;
        std::span<const std::uint64_t> id_span;
        if (!ids.is_none()) {
            // The argument goes to numpy without id_sequence, so a set or generator is not
            // unpacked here, as it is in remove and in a search filter. Order matters for these
            // ids: the first belongs to the first row.
            id_array = ids_of(integer_array(ids), rows.count);
            id_span = {id_array.data(), rows.count};
        }
        const std::size_t workers = thread_count(threads);
        py::gil_scoped_release unlocked;
        const auto lock = alone();
        // id_span is still empty when no ids were given, which leaves the numbering to the index.
        index_.add(rows.floats(), id_span, workers);
    }

    // Every query's k nearest rows, k capped at the index's size (so that a
    // huge k allocates no more than the index could fill).
    py::tuple search(const py::object& queries, long k, std::optional<long> ef, long threads,
                     const py::object& filter, bool exact, bool codes) const {
        if (k < 0) throw py::value_error("k must not be negative");
        if (ef && *ef < 1) throw py::value_error("ef must be at least 1");
        // Refused up front because the calls below have no place for it: walk is handed on only in
        // the graph search without a filter.
        if (codes && (exact || !filter.is_none())) {
            throw py::value_error("codes=True is for graph searches without a filter");
        }
        const quarvo::Walk walk = codes ? quarvo::Walk::codes : quarvo::Walk::rows;
        const Rows rows = rows_of(queries, index_.dimension(), "queries");
        const std::size_t workers = thread_count(threads);
        // size() takes and releases the lock by itself, so rows may be added or removed before the
        // search locks again. The width stays as computed here, and write_row cuts or pads each
        // list to it. With k = 10 and 3 stored rows the result has 3 columns.
        const std::size_t width = std::min(static_cast<std::size_t>(k), size());
        std::optional<std::size_t> search_ef;
        if (ef) search_ef = static_cast<std::size_t>(*ef);
        // None leaves this unset, while an empty filter still sets it and so admits no id. A bare
        // integer is refused by ids_of, because it makes a 0-D array.
        std::optional<quarvo::Filter> admitted;
        if (!filter.is_none()) {
            const IdArray allowed = ids_of(id_sequence(filter, "filter"), std::nullopt, "filter");
            admitted.emplace(quarvo::Filter::ids({allowed.data(), std::size_t(allowed.size())}));
        }

        // The query axis is put in front only for 2-D input: 5 queries at width 3 give (5, 3), one
        // 1-D query gives (3,). Both have the same flat layout, so the writers below need no
        // special case.
        std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(width)};
        if (!rows.single) shape.insert(shape.begin(), static_cast<py::ssize_t>(rows.count));
        py::array_t<std::uint64_t> ids(shape);
        py::array_t<float> distances(shape);
        std::uint64_t* id_out = ids.mutable_data();
        float* distance_out = distances.mutable_data();
        const float* query_rows = rows.array.data();
        const std::size_t dim = index_.dimension();
        if (exact) {
            py::gil_scoped_release unlocked;
            const auto lock = reading();
            const std::span<const float> all = rows.floats();
            // The exact search takes all queries in one call and returns one list per query, which
            // are then written out in order on this thread.
            const auto found = quarvo::run_on_workers(workers, [&] {
                return admitted ? index_.search_exact(all, width, *admitted)
                                : index_.search_exact(all, width);
            });
            for (std::size_t q = 0; q < rows.count; ++q) {
                write_row(found[q], width, id_out + q * width, distance_out + q * width);
            }
        } else {
            py::gil_scoped_release unlocked;
            // Held by the calling thread until every query is done, which covers the worker
            // threads as well; they take no lock themselves.
            const auto lock = reading();
            // Runs on the workers. Query q writes only slots [q * width, (q + 1) * width), so
            // queries share no output memory and may finish in any order. It touches raw pointers
            // only, as the interpreter lock is not held.
            auto one_query = [&](std::size_t q) {
                const std::span<const float> query{query_rows + q * dim, dim};
                const auto found = admitted ? index_.search(query, width, search_ef, *admitted)
                                            : index_.search(query, width, search_ef, walk);
                write_row(found, width, id_out + q * width, distance_out + q * width);
            };
            quarvo::run_on_workers(workers, [&] {
                quarvo::parallel_for_ranges(0, rows.count, 0,
                                            [&](std::size_t first, std::size_t last) {
                                                // Each worker call gets a half-open range of
                                                // queries; together the ranges cover 0 to
                                                // rows.count.
                                                for (std::size_t q = first; q != last; ++q)
                                                    one_query(q);
                                            });
            });
        }
        return py::make_tuple(std::move(ids), std::move(distances));
    }

    // One id (an integer), or any iterable of them.
    std::size_t remove(const py::object& ids) {
        py::array given = integer_array(id_sequence(ids, "ids"));
        // A single integer becomes a 0-D array, which ids_of would refuse, so it is turned into an
        // array of one id.
        if (given.ndim() == 0) given = given.reshape({py::ssize_t{1}});
        const IdArray removed = ids_of(given, std::nullopt);
        py::gil_scoped_release unlocked;
        // Takes only the writers' lock, so searches go on during the removal while other writers
        // and snapshots wait.
        const auto lock = writing();
        return index_.remove({removed.data(), static_cast<std::size_t>(removed.size())});
    }

    void compact() {
        py::gil_scoped_release unlocked;
        const auto lock = writing();
        index_.compact();
    }

    void save(const std::filesystem::path& path, int compression_level) const {
        py::gil_scoped_release unlocked;
        // A shared hold: several saves may run at once and searches continue, but changes to the
        // index wait until the file is written.
        const auto lock = snapshot();
        index_.save(path, compression_level);
    }

    // The stored ids, ascending.
    IdArray ids() const {
        std::vector<std::uint64_t> stored;
        {
            py::gil_scoped_release unlocked;
            const auto lock = reading();
            stored = index_.ids();
        }
        // Sorts the private copy after the index lock has been given back, so writers do not wait
        // for it.
        std::sort(stored.begin(), stored.end());
        IdArray out(static_cast<py::ssize_t>(stored.size()));
        std::copy(stored.begin(), stored.end(), out.mutable_data());
        return out;
    }

    // `id in index`: false for anything that is not an integer id.
    bool contains(const py::handle& id) const {
        // PyIndex_Check is CPython's test for an object with __index__ and has nothing to do with
        // this class. Python and numpy integers pass; 1.0 and "1" do not, and count as absent.
        if (!PyIndex_Check(id.ptr())) return false;
        const py::int_ value = py::reinterpret_steal<py::int_>(PyNumber_Index(id.ptr()));
        // An object's own __index__ may raise; that error is passed on and not read as absence.
        if (!value) throw py::error_already_set();
        // Compared as Python integers, which have no upper limit, because the cast below throws
        // for values outside uint64. So -1 and 2**64 simply give False.
        if (value < py::int_(0) || value > py::int_(kMissingId)) return false;
        const auto wanted = value.cast<std::uint64_t>();
        // Taken with the interpreter lock still held. This cannot deadlock, because the methods
        // that hold an index lock need no interpreter lock until they have given it up.
        const auto lock = reading();
        return index_.contains(wanted);
    }

    std::size_t memory_usage() const {
        py::gil_scoped_release unlocked;
        const auto lock = snapshot();
        return index_.memory_usage();
    }

    // The stored rows of ids, (n, dim) float32; one id (a scalar) gives (dim,).
    py::array_t<float> get_items(const py::object& ids) const {
        py::array given = integer_array(ids);
        if (given.ndim() > 1) {
            throw py::value_error("ids must be 1-D, not " + std::to_string(given.ndim()) + "-D");
        }
        const bool single = given.ndim() == 0;
        // A scalar is handled as an array of one id, and single remembers to drop the row axis
        // again: 7 gives shape (dim,), [7] gives (1, dim).
        const std::size_t count = single ? 1 : static_cast<std::size_t>(given.shape(0));
        const IdArray id_array = ids_of(given.reshape({static_cast<py::ssize_t>(count)}), count);
        std::vector<float> rows;
        {
            py::gil_scoped_release unlocked;
            const auto lock = reading();
            rows = index_.get({id_array.data(), count});
        }
        // The rows come back as one flat run in the order of the ids, so only the shape differs
        // between one id and several.
        std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(index_.dimension())};
        if (!single) shape.insert(shape.begin(), static_cast<py::ssize_t>(count));
        py::array_t<float> out(shape);
        std::copy(rows.begin(), rows.end(), out.mutable_data());
        return out;
    }

    std::size_t ef_search() const {
        // Needed even for this one number, since set_ef_search may be writing it on another
        // thread.
        const auto lock = reading();
        return index_.options().ef_search;
    }
    void set_ef_search(long ef) {
        if (ef < 1) throw py::value_error("ef_search must be at least 1");
        py::gil_scoped_release unlocked;
        // Both locks are taken, so the change waits for running searches to finish and no search
        // sees ef change halfway.
        const auto lock = alone();
        index_.set_ef_search(static_cast<std::size_t>(ef));
    }

    // Must not be called by a thread that already holds searches_: a std::shared_mutex may not be
    // locked twice by one thread. That is why search asks for the size before it takes its own
    // lock.
    std::size_t size() const {
        const auto lock = reading();
        return index_.size();
    }
    // Read without a lock, as add and search do too: no method here changes the dimension after
    // construction.
    std::size_t dim() const { return index_.dimension(); }
    std::string metric() const { return metric_name(index_.options().metric); }
    std::string precision() const { return precision_name(index_.options().precision); }

    py::dict stats() const {
        // Figures and options are copied under one hold of the lock, so an add or a new ef cannot
        // come between them. The dict is built from the copies once the interpreter lock is back.
        quarvo::IndexStats figures;
        quarvo::IndexOptions options;
        {
            py::gil_scoped_release unlocked;
            const auto lock = reading();
            figures = index_.stats();
            options = index_.options();
        }
        py::dict out;
        out["vectors"] = figures.size;
        out["dimension"] = figures.dimension;
        out["max_layer"] = figures.max_layer;
        out["avg_connections"] = figures.avg_connections;
        out["metric"] = metric_name(options.metric);
        out["precision"] = precision_name(options.precision);
        out["m"] = options.m;
        out["ef_construction"] = options.ef_construction;
        out["ef_search"] = options.ef_search;
        return out;
    }

    std::string repr() const {
        return "quarvo.Index(dim=" + std::to_string(dim()) + ", metric='" + metric() +
               "', precision='" + precision() + "', size=" + std::to_string(size()) + ")";
    }

  private:
    // What the index lets overlap (docs/concurrency.md): searches and lookups
    // run together, and alongside remove() and compact(); no two of add(),
    // remove(), compact() and set_ef_search() may overlap; save, to_bytes and
    // memory_usage read a still index, so no writer may overlap them; add() and
    // set_ef_search() may overlap nothing, as add() records the largest id and
    // set_ef_search() the ef that every search reads. Two locks exclude
    // exactly those pairs, and no caller takes them in the other order:
    // `writers_` is held alone by the writers and shared by the snapshots,
    // `searches_` held alone by add() and set_ef_search() and shared by
    // searches and lookups.
    using Shared = std::shared_lock<std::shared_mutex>;
    using Alone = std::unique_lock<std::shared_mutex>;
    // The member order is the locking order: the braces in alone() are evaluated left to right, so
    // writers_ is always taken first. Destruction runs in reverse and frees searches_ first.
    struct Both {
        Alone writers, searches;
    };
    Shared reading() const { return Shared(searches_); }
    Shared snapshot() const { return Shared(writers_); }
    Alone writing() { return Alone(writers_); }
    // Taking writers_ first also keeps searches going while add waits for a long save or removal:
    // searches_ is claimed only once the other writers and snapshots are done.
    Both alone() { return {Alone(writers_), Alone(searches_)}; }

    quarvo::Index index_;
    // Mutable because const methods such as save and search lock too.
    mutable std::shared_mutex writers_;
    mutable std::shared_mutex searches_;
};

}  // namespace

PYBIND11_MODULE(_quarvo, module) {
    module.doc() = "Approximate nearest-neighbour search on numpy arrays";
    module.attr("__version__") = QUARVO_VERSION;
    // The library's refusals (bad input, a file that is not an index) are
    // quarvo.Error, a ValueError; the system's failures to read or write a
    // file are OSError. Translators registered later are tried first.
    py::register_exception<quarvo::Error>(module, "Error", PyExc_ValueError);
    // Only IoError is caught here. Any other exception leaves the lambda, and pybind11 then tries
    // the next translator, among them the one for quarvo.Error.
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const quarvo::IoError& e) {
            PyErr_SetString(PyExc_OSError, e.what());
        }
    });

    // The library's defaults, which quarvo.distributed builds with too.
    module.attr("DEFAULT_M") = kDefaults.m;
    module.attr("DEFAULT_EF_CONSTRUCTION") = kDefaults.ef_construction;
    module.attr("DEFAULT_EF_SEARCH") = kDefaults.ef_search;

    // The array parameters are converted by pybind11 itself under forcecast, so unlike the rows
    // given to Index, integer queries and centroids are accepted and cast to float32.
    module.def("nearest_shards", &nearest_shards, py::arg("queries"), py::arg("centroids"),
               py::arg("metric"), py::arg("probe"),
               "(queries, min(probe, shards)) int64: the shards whose centroids (shards, dim) "
               "are nearest each query (queries, dim), nearest first, ties to the lower shard; "
               "by cosine for 'cosine', by L2 distance otherwise.");

    module.def("merge_nearest", &merge_nearest, py::arg("ids"), py::arg("distances"), py::arg("k"),
               "One top-k per query (ids uint64, distances float32; (queries, k)) from the "
               "side-by-side top-k of several indexes (queries, slots): by distance, then id, "
               "each id once at its nearest, padded with 2**64 - 1 and NaN.");

    // No binding releases the interpreter lock for a whole call, because each method needs it to
    // convert its arguments and releases it on its own. Pickling goes through to_bytes and
    // from_bytes, so it takes the snapshot lock and repeats the id check. The numeric defaults
    // come from kDefaults and so follow the library.
    py::class_<PyIndex>(module, "Index")
        .def(py::init(&PyIndex::create), py::arg("dim"), py::arg("metric") = "cosine",
             py::arg("m") = kDefaults.m, py::arg("ef_construction") = kDefaults.ef_construction,
             py::arg("precision") = "f32", py::arg("ef_search") = kDefaults.ef_search,
             "An empty index of rows of `dim` floats. metric: 'cosine' (distance 1 - cosine "
             "similarity), 'euclidean' or 'l2' (the L2 distance, not squared), 'dot_product' "
             "or 'ip' (minus the inner product). precision: 'f32', 'f16' or 'bf16'.")
        .def_static("load", &PyIndex::load, py::arg("path"), py::arg("codes") = false,
                    "The index saved in a file (the command line's index file). A file "
                    "holding an id above 2^64 - 1 raises quarvo.Error: ids here are uint64. "
                    "codes=True derives walk codes from the rows (files hold none) for "
                    "search(..., codes=True): one byte per dimension per row more memory.")
        .def("add", &PyIndex::add, py::arg("vectors"), py::arg("ids") = py::none(),
             py::arg("threads") = 0,
             "Adds rows (n, dim); ids default to 0, 1, 2, ... after the largest so far.")
        .def("search", &PyIndex::search, py::arg("queries"), py::arg("k") = 10,
             py::arg("ef") = py::none(), py::arg("threads") = 0, py::arg("filter") = py::none(),
             py::arg("exact") = false, py::arg("codes") = false,
             "(ids uint64, distances float32) of the k nearest rows of every query, nearest "
             "first: shape (n, k) for queries (n, dim), (k,) for one query (dim,). k above "
             "len(index) is taken as len(index) (as the command line's query -k), so the "
             "arrays have min(k, len(index)) columns; k = 0 gives (n, 0). A neighbour not "
             "found (fewer rows admitted by the filter than k) is id 2**64 - 1 with distance "
             "NaN. filter: the ids that may be returned, as an array or any iterable of ints "
             "(list, set, range). exact=True compares every query with every row (brute "
             "force, no graph; ef is not used): the exact top-k, equal distances smaller id "
             "first, for ground truth and small sets. codes=True walks the graph on one-byte "
             "codes of the rows and ranks the ef final candidates on the rows (distances "
             "exact, results may differ from the default walk on rows); for an index built "
             "in this process with walk codes (256 dimensions or more by default) or loaded "
             "with codes=True, else quarvo.Error; not with exact or filter (ValueError).")
        .def("remove", &PyIndex::remove, py::arg("ids"),
             "Removes the rows of these ids (one int, an array or any iterable of ints); "
             "returns how many there were (ids without a row are skipped). Removed rows are "
             "never returned again.")
        .def("compact", &PyIndex::compact,
             "Repairs the graph around removed rows now (done on its own once they pass a "
             "tenth of the index).")
        .def("save", &PyIndex::save, py::arg("path"), py::arg("compression_level") = 6,
             "Writes the index file (the command line's); compression_level: deflate level 0 "
             "(stored, fastest, largest) to 9 (smallest), as build-index --compression-level.")
        .def("ids", &PyIndex::ids, "The ids of the stored rows: uint64, ascending.")
        .def("__contains__", &PyIndex::contains, py::arg("id"),
             "Whether a row of this id is stored (a removed one is not).")
        .def_property_readonly(
            "memory_usage", &PyIndex::memory_usage,
            "Bytes of memory the index holds: rows, graph lists, node records and id table.")
        .def("get_items", &PyIndex::get_items, py::arg("ids"),
             "The stored rows of ids as float32 (n, dim), decoded from the stored precision "
             "(cosine rows are stored at unit length).")
        .def("stats", &PyIndex::stats)
        .def(py::pickle([](const PyIndex& index) { return index.to_bytes(); },
                        [](const py::bytes& state) { return PyIndex::from_bytes(state); }))
        .def_property("ef_search", &PyIndex::ef_search, &PyIndex::set_ef_search,
                      "The ef of a search that names none; saved with the index.")
        .def("__len__", &PyIndex::size)
        .def("__repr__", &PyIndex::repr)
        .def_property_readonly("dim", &PyIndex::dim)
        .def_property_readonly("metric", &PyIndex::metric)
        .def_property_readonly("precision", &PyIndex::precision);
}
