/*
 * Chooses a reader for a vector file and hides the choice behind VectorSource. open_vectors
 * settles the format, lets the matching reader map and check the file, and moves that reader into
 * the source's variant; a reader's error is passed on unchanged. The accessors then visit the
 * variant on each call.
 */
#include "io/open_vectors.h"

namespace quarvo_tools::io {

uint64_t VectorSource::count() const {
    return std::visit(
        [](const auto& r) {
            // NpyReader calls its row count rows(). The choice is made at compile time because
            // r.count() would not compile for that type.
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>, NpyReader>) {
                return r.rows();
            } else {
                return r.count();
            }
        },
        reader_);
}

uint64_t VectorSource::dimension() const {
    return std::visit(
        [](const auto& r) {
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>, NpyReader>) {
                return r.cols();
            } else {
                return r.dimension();
            }
        },
        reader_);
}

const float* VectorSource::data() const {
    return std::visit([](const auto& r) { return r.data(); }, reader_);
}

ToolsResult<VectorSource> open_vectors(const std::filesystem::path& path,
                                       std::optional<VectorFormat> format,
                                       std::optional<uint64_t> dimension) {
    // An explicit format wins; the extension is looked at only without one.
    if (!format) format = VectorFormat::from_extension(path);
    if (!format) {
        return ToolsError::invalid_format("Could not detect format from extension. Use --format");
    }
    switch (format->kind()) {
        case VectorFormat::QuarvoNative:
            return ToolsError::invalid_format("QuarvoNative format not yet implemented");
        case VectorFormat::RawF32: {
            // The dimension is handed on still optional: the raw reader refuses a missing one,
            // since its file has no header to supply it.
            auto reader = RawF32Reader::open(path, dimension);
            if (!reader) return std::move(reader).error();
            return VectorSource(std::move(reader).value());
        }
        case VectorFormat::Npy: {
            auto reader = NpyReader::open(path, dimension);
            if (!reader) return std::move(reader).error();
            return VectorSource(std::move(reader).value());
        }
    }
    return ToolsError::invalid_format("Could not detect format from extension. Use --format");
}

}  // namespace quarvo_tools::io
