/*
 * Loads one- or two-dimensional numeric HDF5 datasets into memory as float rows or as 64-bit
 * integers. Both public readers first call open_dataset, which checks the file, the name, the
 * element type and the shape and fills a Dataset; they then apply their own checks, size the
 * result and let read_all copy the values. The HDF5 ids live in Handle objects, so an early error
 * return closes whatever was already open. read_all relies on the shape limits that open_dataset
 * has enforced, so it must not run on a Dataset that failed to open.
 */
#include "io/hdf5_file.h"

#include <fmt/format.h>
#include <hdf5.h>

#include <utility>
#include <vector>

#include "base/quoted_path.h"
#include "io/file_descriptor.h"

namespace quarvo_tools::io {

namespace {

// An HDF5 object id, closed with `close` when released.
class Handle {
  public:
    // A negative id means nothing is held, which is also how the HDF5 calls here report failure,
    // so a call's result can be passed in unchecked and tested with valid().
    Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    // Copying is deleted because two handles with one id would close it twice.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(-1); }
    // Closes the held id before taking the new one; reset(-1) therefore just releases, and a
    // handle that holds nothing skips the close.
    void reset(hid_t id) {
        if (id_ >= 0) close_(id_);
        id_ = id;
    }
    hid_t get() const { return id_; }
    bool valid() const { return id_ >= 0; }

  private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

// The library prints its error stack on standard error by default; its
// failures are reported here as tool errors instead.
void silence_library_errors() {
    // The static initializer runs the lambda once, on the first call; later calls only pass over
    // it.
    static const bool silenced = [] {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        return true;
    }();
    (void)silenced;
}

// The names at the top of the file, for a message about a missing dataset.
std::string top_level_names(hid_t file) {
    H5G_info_t info{};
    // The list only decorates an error message, so a failure here gives an empty string instead of
    // replacing the original error.
    if (H5Gget_info(file, &info) < 0) return {};
    std::string names;
    for (hsize_t i = 0; i < info.nlinks; ++i) {
        // A null buffer makes the library return just the name's length, without the terminating
        // zero.
        const ssize_t length =
            H5Lget_name_by_idx(file, ".", H5_INDEX_NAME, H5_ITER_INC, i, nullptr, 0, H5P_DEFAULT);
        if (length <= 0) continue;
        // One extra byte leaves room for the zero the library writes; the resize below drops it
        // again.
        std::string name(static_cast<size_t>(length) + 1, '\0');
        H5Lget_name_by_idx(file, ".", H5_INDEX_NAME, H5_ITER_INC, i, name.data(), name.size(),
                           H5P_DEFAULT);
        name.resize(static_cast<size_t>(length));
        names += names.empty() ? name : ", " + name;
    }
    return names;
}

// An open dataset of numbers and its shape as rows × cols.
struct Dataset {
    // Declared before data so that it is destroyed after it: the dataset closes first, then its
    // file.
    Handle file{-1, H5Fclose};
    Handle data{-1, H5Dclose};
    H5T_class_t value_class = H5T_NO_CLASS;
    uint64_t rows = 0;
    uint64_t cols = 0;
};

// Fills `out` in place because its handles cannot be copied. After an error `out` may be partly
// filled; the caller's Dataset still closes what was opened when it goes out of scope.
ToolsResult<void> open_dataset(const std::filesystem::path& path, const std::string& name,
                               Dataset& out) {
    // The plain open gives the system's error for a missing or unreadable file.
    auto probe = FileDescriptor::open_read(path);
    if (!probe) return std::move(probe).error();
    silence_library_errors();
    out.file.reset(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    if (!out.file.valid()) {
        return ToolsError::invalid_format(
            fmt::format("{} is not an HDF5 file the HDF5 library can open", quoted_path(path)));
    }
    // H5Lexists gives zero for a missing link and a negative value on failure; both end in the
    // message that lists what the file does hold.
    if (name.empty() || H5Lexists(out.file.get(), name.c_str(), H5P_DEFAULT) <= 0) {
        return ToolsError::invalid_format(
            fmt::format("The HDF5 file has no dataset '{}' (it has: {})", name,
                        top_level_names(out.file.get())));
    }
    // A link may also lead to a group, for which this open fails.
    out.data.reset(H5Dopen2(out.file.get(), name.c_str(), H5P_DEFAULT));
    if (!out.data.valid()) {
        return ToolsError::invalid_format(fmt::format("'{}' is not a dataset", name));
    }
    // These two are local: they are needed only for the checks below and close on every return.
    Handle type(H5Dget_type(out.data.get()), H5Tclose);
    Handle space(H5Dget_space(out.data.get()), H5Sclose);
    if (!type.valid() || !space.valid()) {
        return ToolsError::invalid_format(fmt::format("Cannot read dataset '{}'", name));
    }
    out.value_class = H5Tget_class(type.get());
    if (out.value_class != H5T_FLOAT && out.value_class != H5T_INTEGER) {
        return ToolsError::invalid_format(
            fmt::format("Dataset '{}' does not hold integers or floating-point numbers", name));
    }
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank != 1 && rank != 2) {
        return ToolsError::invalid_format(
            fmt::format("Dataset '{}' has {} dimensions; expected 1 or 2", name, rank));
    }
    // A 1-D dataset writes only the first element, so the preset 1 remains as the column count:
    // 500 values become 500 rows of 1. The rank check above keeps the library from writing past
    // two elements.
    hsize_t extent[2] = {0, 1};
    if (H5Sget_simple_extent_dims(space.get(), extent, nullptr) < 0) {
        return ToolsError::invalid_format(
            fmt::format("Cannot read the shape of dataset '{}'", name));
    }
    out.rows = extent[0];
    out.cols = extent[1];
    // The limit is 8 bytes a value, the widest type read here (int64), so later products of rows
    // and cols cannot wrap. For example, 2^61 rows of 1 column fit as a count, but times 8 they
    // make 2^64 and are refused.
    uint64_t values = 0;
    if (__builtin_mul_overflow(out.rows, out.cols, &values) ||
        __builtin_mul_overflow(values, uint64_t{8}, &values)) {
        return ToolsError::invalid_format(
            fmt::format("Dataset '{}' of {} × {} values is too large", name, out.rows, out.cols));
    }
    return {};
}

// `target` must have room for rows × cols values of `memory_type`; the library converts from the
// stored type while reading.
ToolsResult<void> read_all(const Dataset& dataset, const std::string& name, hid_t memory_type,
                           void* target) {
    // With no values there is nothing to read, and the target of an empty vector may be a null
    // pointer.
    if (dataset.rows * dataset.cols == 0) return {};
    if (H5Dread(dataset.data.get(), memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, target) < 0) {
        return ToolsError::invalid_format(
            fmt::format("Cannot read the values of dataset '{}'", name));
    }
    return {};
}

}  // namespace

ToolsResult<VectorBuffer> read_hdf5_vectors(const std::filesystem::path& path,
                                            const std::string& name,
                                            std::optional<uint64_t> dimension) {
    Dataset dataset;
    if (auto done = open_dataset(path, name, dataset); !done) return std::move(done).error();
    // Rows without columns are refused, while a dataset of 0 rows with some columns goes on and
    // yields an empty result.
    if (dataset.cols == 0) {
        return ToolsError::invalid_format(
            fmt::format("Dataset '{}' has rows of dimension 0", name));
    }
    if (dimension && *dimension != dataset.cols) {
        return ToolsError::dimension_mismatch(*dimension, dataset.cols);
    }
    VectorBuffer out(dataset.rows, dataset.cols);
    if (auto done = read_all(dataset, name, H5T_NATIVE_FLOAT, out.data()); !done)
        return std::move(done).error();
    return out;
}

ToolsResult<IntegerTable> read_hdf5_integers(const std::filesystem::path& path,
                                             const std::string& name) {
    Dataset dataset;
    if (auto done = open_dataset(path, name, dataset); !done) return std::move(done).error();
    // open_dataset lets floating-point data through as well, which conversion to int64 would cut
    // to whole numbers.
    if (dataset.value_class != H5T_INTEGER) {
        return ToolsError::invalid_format(fmt::format("Dataset '{}' does not hold integers", name));
    }
    IntegerTable table;
    table.rows = dataset.rows;
    table.cols = dataset.cols;
    table.values.resize(static_cast<size_t>(table.rows * table.cols));
    if (auto done = read_all(dataset, name, H5T_NATIVE_INT64, table.values.data()); !done) {
        return std::move(done).error();
    }
    return table;
}

}  // namespace quarvo_tools::io
