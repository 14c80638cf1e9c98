/*
 * Turns a path and an optional format into one row-major float view, whichever reader sits behind
 * it. open_vectors settles the format, refuses a misplaced dataset name, then either maps the file
 * (raw, NPY and .fbin) or falls through to read_converted_rows, which yields an owned
 * VectorBuffer. read_data_set_vectors shares the dataset check but goes straight to the
 * conversion, even for .fbin. The VectorSource accessors dispatch on the variant that the chosen
 * branch filled, so the pointer they return belongs to that alternative.
 */
#include "io/open_vectors.h"

#include <fmt/format.h>

#include "base/quoted_path.h"
#include "io/hdf5_file.h"
#include "io/texmex.h"

namespace quarvo_tools::io {

namespace {

// Merges several lambdas into one callable, so std::visit picks a case by overload resolution: a
// lambda taking a concrete reader type beats the generic `const auto&` one, which serves the
// remaining alternatives.
template <typename... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};
template <typename... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

ToolsResult<void> check_dataset_choice(const std::filesystem::path& path, VectorFormat format,
                                       const DatasetChoice& dataset) {
    // With no name given, any format passes: default_name matters only once the HDF5 case is
    // reached.
    if (!dataset.name || format == VectorFormat::Hdf5) return {};
    return ToolsError::invalid_argument(
        fmt::format("A dataset ('{}') can be named only for an HDF5 file; {} is read as {}",
                    *dataset.name, quoted_path(path), format.name()));
}

// The formats whose rows are converted into a buffer of their own: all data-set
// formats but .fbin, which the mapped path reads in place.
ToolsResult<VectorBuffer> read_converted_rows(const std::filesystem::path& path,
                                              VectorFormat format,
                                              std::optional<uint64_t> dimension,
                                              const DatasetChoice& dataset) {
    switch (format.kind()) {
        case VectorFormat::Fvecs:
            return read_vecs_vectors(path, VecsValue::Float32, dimension);
        case VectorFormat::Bvecs:
            return read_vecs_vectors(path, VecsValue::UInt8, dimension);
        // Reached only through read_data_set_vectors, because open_vectors returns from its own
        // .fbin case first.
        case VectorFormat::Fbin:
            return read_bin_vectors(path, BinValue::Float32, dimension);
        case VectorFormat::U8bin:
            return read_bin_vectors(path, BinValue::UInt8, dimension);
        case VectorFormat::I8bin:
            return read_bin_vectors(path, BinValue::Int8, dimension);
        case VectorFormat::Hdf5:
            return read_hdf5_vectors(path, dataset.name.value_or(dataset.default_name), dimension);
        // Has its own case so that the message can say what the file is for; the default would
        // only call it no data-set format.
        case VectorFormat::Ivecs:
            return ToolsError::invalid_format(
                ".ivecs files hold neighbour ids, not vectors (bench reads them with "
                "--ground-truth)");
        // Raw, NPY and native files end here when read_data_set_vectors is called with them;
        // open_vectors deals with those three before it converts anything.
        default:
            break;
    }
    return ToolsError::invalid_format(fmt::format("{} is not a data-set format", format.name()));
}

}  // namespace

// NPY needs a case of its own here and in dimension() because its reader calls the extents rows()
// and cols().
uint64_t VectorSource::count() const {
    return std::visit(Overloaded{[](const NpyReader& r) { return r.rows(); },
                                 [](const auto& r) { return r.count(); }},
                      reader_);
}

uint64_t VectorSource::dimension() const {
    return std::visit(Overloaded{[](const NpyReader& r) { return r.cols(); },
                                 [](const auto& r) { return r.dimension(); }},
                      reader_);
}

const float* VectorSource::data() const {
    return std::visit([](const auto& r) { return r.data(); }, reader_);
}

// For NPY the answer comes from comparing addresses: the rows are in place only if the data
// pointer equals the mapping's start plus the header's data offset. The generic case covers the
// raw and .fbin readers.
bool VectorSource::rows_in_file_mapping() const {
    return std::visit(
        Overloaded{[](const NpyReader& r) {
                       // An unaligned NPY payload was copied into memory of its own.
                       return reinterpret_cast<const std::byte*>(r.data()) ==
                              r.mapping().data() + r.data_offset();
                   },
                   [](const VectorBuffer&) { return false; }, [](const auto&) { return true; }},
        reader_);
}

// Describes the file, not the memory in use: an NPY payload that was copied for alignment still
// reports its offset, so this can hold a value while rows_in_file_mapping() is false.
std::optional<uint64_t> VectorSource::file_data_offset() const {
    return std::visit(
        Overloaded{
            [](const NpyReader& r) -> std::optional<uint64_t> { return r.data_offset(); },
            [](const RawF32Reader&) -> std::optional<uint64_t> { return 0; },
            [](const FbinReader&) -> std::optional<uint64_t> { return FbinReader::kDataOffset; },
            [](const VectorBuffer&) -> std::optional<uint64_t> { return std::nullopt; }},
        reader_);
}

// The variant keeps its VectorBuffer alternative after the move, so a second call returns the
// moved-from buffer and not nullopt. Read count(), dimension() and data() from the returned buffer
// afterwards, not from this source.
std::optional<VectorBuffer> VectorSource::take_owned_rows() {
    auto* rows = std::get_if<VectorBuffer>(&reader_);
    if (rows == nullptr) return std::nullopt;
    return std::move(*rows);
}

ToolsResult<VectorSource> open_vectors(const std::filesystem::path& path,
                                       std::optional<VectorFormat> format,
                                       std::optional<uint64_t> dimension,
                                       const DatasetChoice& dataset) {
    // An explicit format wins even when the extension suggests another one.
    if (!format) format = VectorFormat::from_extension(path);
    if (!format) {
        return ToolsError::invalid_format("Could not detect format from extension. Use --format");
    }
    // Runs before the file is opened, so a misplaced dataset name is reported even if the path
    // does not exist.
    if (auto done = check_dataset_choice(path, *format, dataset); !done)
        return std::move(done).error();
    switch (format->kind()) {
        case VectorFormat::QuarvoNative:
            return ToolsError::invalid_format("QuarvoNative format not yet implemented");
        case VectorFormat::RawF32: {
            auto reader = RawF32Reader::open(path, dimension);
            if (!reader) return std::move(reader).error();
            return VectorSource(std::move(reader).value());
        }
        case VectorFormat::Npy: {
            auto reader = NpyReader::open(path, dimension);
            if (!reader) return std::move(reader).error();
            return VectorSource(std::move(reader).value());
        }
        case VectorFormat::Fbin: {
            auto reader = FbinReader::open(path, dimension);
            if (!reader) return std::move(reader).error();
            return VectorSource(std::move(reader).value());
        }
        // Formats without a mapped reader leave the switch for the conversion below, including
        // .ivecs, whose refusal comes from there.
        default:
            break;
    }
    auto rows = read_converted_rows(path, *format, dimension, dataset);
    if (!rows) return std::move(rows).error();
    return VectorSource(std::move(rows).value());
}

ToolsResult<VectorBuffer> read_data_set_vectors(const std::filesystem::path& path,
                                                VectorFormat format,
                                                std::optional<uint64_t> dimension,
                                                const DatasetChoice& dataset) {
    // Needed here as well, since read_converted_rows ignores a dataset name for formats other than
    // HDF5.
    if (auto done = check_dataset_choice(path, format, dataset); !done)
        return std::move(done).error();
    return read_converted_rows(path, format, dimension, dataset);
}

}  // namespace quarvo_tools::io
