#include "io/vector_format.h"

#include <gtest/gtest.h>

namespace quarvo_tools::io {
namespace {

using Fmt = std::optional<VectorFormat>;

TEST(VectorFormat, FromExtensionTable) {
    // Only the last extension of the final path component counts, and case matters here. A leading
    // dot starts a hidden file's name, not an extension, so ".npy" has none.
    const std::vector<std::pair<std::string, Fmt>> cases = {
        {"data.npy", VectorFormat::Npy},
        {"archive.tar.npy", VectorFormat::Npy},
        {"dir.x/data.bin", VectorFormat::RawF32},
        {"a.f32", VectorFormat::RawF32},
        {"a.raw", VectorFormat::RawF32},
        {"a.qvo", VectorFormat::QuarvoNative},
        {"a.quarvo", VectorFormat::QuarvoNative},
        {"data.NPY", std::nullopt},
        {".npy", std::nullopt},
        {"dir/.npy", std::nullopt},
        {"..", std::nullopt},
        {"vectors", std::nullopt},
        {"dir.npy/vectors", std::nullopt},
        {"a.raw_f32", std::nullopt},
        {"a.numpy", std::nullopt},
        {"a.native", std::nullopt},
        {"a.\xff", std::nullopt},
        {"a.", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(VectorFormat::from_extension(path), expected) << path;
    }
}

TEST(VectorFormat, FromStrTableIgnoresCase) {
    // Names and extensions are separate sets: "qvo" is an extension but no name, while "numpy" and
    // "native" are names only.
    const std::vector<std::pair<std::string, Fmt>> cases = {
        {"raw_f32", VectorFormat::RawF32},
        {"RAW", VectorFormat::RawF32},
        {"f32", VectorFormat::RawF32},
        {"Bin", VectorFormat::RawF32},
        {"npy", VectorFormat::Npy},
        {"NPY", VectorFormat::Npy},
        {"numpy", VectorFormat::Npy},
        {"quarvo", VectorFormat::QuarvoNative},
        {"Native", VectorFormat::QuarvoNative},
        {"qvo", std::nullopt},
        {"xyz", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(VectorFormat::from_str(name), expected) << name;
    }
}

TEST(VectorFormat, DataSetFormatsByExtensionAndName) {
    const std::vector<std::pair<std::string, VectorFormat>> formats = {
        {"fvecs", VectorFormat::Fvecs}, {"bvecs", VectorFormat::Bvecs},
        {"ivecs", VectorFormat::Ivecs}, {"fbin", VectorFormat::Fbin},
        {"u8bin", VectorFormat::U8bin}, {"i8bin", VectorFormat::I8bin},
        {"hdf5", VectorFormat::Hdf5},   {"h5", VectorFormat::Hdf5},
    };
    for (const auto& [text, format] : formats) {
        EXPECT_EQ(VectorFormat::from_extension("sift/base." + text), format) << text;
        EXPECT_EQ(VectorFormat::from_str(text), format) << text;
        std::string upper = text;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Extensions compare case-sensitively, names do not.
        EXPECT_EQ(VectorFormat::from_extension("base." + upper), std::nullopt) << upper;
        EXPECT_EQ(VectorFormat::from_str(upper), format) << upper;
        EXPECT_EQ(format.is_data_set_vectors(), format != VectorFormat::Ivecs) << text;
    }
    for (VectorFormat own : {VectorFormat::RawF32, VectorFormat::Npy, VectorFormat::QuarvoNative}) {
        EXPECT_FALSE(own.is_data_set_vectors()) << own.name();
    }
}

TEST(VectorFormat, PathExtension) {
    EXPECT_EQ(path_extension("dir/vectors.old.bin"), "bin");
    // A trailing dot gives an empty extension, which differs from having none.
    EXPECT_EQ(path_extension("out."), "");
    EXPECT_EQ(path_extension("out"), std::nullopt);
    // A slash at the end is ignored.
    EXPECT_EQ(path_extension("a/b.npy/"), "npy");
}

}  // namespace
}  // namespace quarvo_tools::io
