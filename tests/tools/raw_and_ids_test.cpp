/*
 * Checks how files of raw floats open as vectors and how files of 64-bit ids open as lists. The
 * tests write exact bytes into a scratch directory, open them and compare counts and single values
 * with what whole elements allow. Failures are checked by their error kind, which tells a bad
 * argument from a file that can't be read.
 */
#include <gtest/gtest.h>

#include "io/ids.h"
#include "io/open_vectors.h"
#include "tools_test_support.h"

namespace quarvo_tools::io {
namespace {

using quarvo_tools::testing::float_bytes;
using quarvo_tools::testing::ScratchDir;
using quarvo_tools::testing::u64_bytes;
using quarvo_tools::testing::write_bytes;

TEST(RawF32Reader, TrailingBytesAndPartialVectorsAreIgnored) {
    std::vector<float> values(250);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    ScratchDir dir;
    const auto path = dir / "v.f32";
    // 1000 bytes of floats plus 3 stray bytes: 250 whole floats, 83 vectors of 3.
    write_bytes(path, float_bytes(values) + "xyz");
    auto source = open_vectors(path, std::nullopt, 3);
    ASSERT_TRUE(source) << source.error().message();
    EXPECT_EQ(source->count(), 83u);
    EXPECT_EQ(source->dimension(), 3u);
    EXPECT_EQ(source->vectors().size(), 249u);
    // Each value equals its index, so row 82, element 2 is 82 × 3 + 2 = 248. The float 249 left
    // over belongs to no whole vector.
    EXPECT_EQ(source->row(82)[2], 248.0f);
    ASSERT_NE(source->raw(), nullptr);
    // The data starts at the first byte of the mapping: this format has no header to skip.
    EXPECT_EQ(source->data_bytes(), source->raw()->mapping().data());
}

TEST(RawF32Reader, FormatNameOpensAnyExtension) {
    ScratchDir dir;
    const auto path = dir / "vectors.dat";
    write_bytes(path, float_bytes({1, 2, 3, 4}));
    // `.dat` names no format, so it has to be given. At two floats each, 16 bytes make two
    // vectors.
    auto source = open_vectors(path, VectorFormat::from_str("raw_f32"), 2);
    ASSERT_TRUE(source) << source.error().message();
    EXPECT_EQ(source->count(), 2u);
    EXPECT_EQ(source->row(1)[0], 3.0f);
}

TEST(RawF32Reader, MissingDimensionFailsBeforeOpening) {
    // The file does not exist; the dimension check comes first.
    auto result = open_vectors("/nonexistent/v.bin", std::nullopt, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ToolsErrorKind::InvalidArgument);
}

TEST(OpenIds, CountIgnoresTrailingBytes) {
    ScratchDir dir;
    const auto path = dir / "ids.bin";
    // 17 bytes hold two ids of 8 bytes, and the largest value must survive unchanged.
    write_bytes(path, u64_bytes({100, 0xFFFFFFFFFFFFFFFFull}) + "x");
    auto ids = open_ids(path);
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(ids->count(), 2u);
    EXPECT_EQ((*ids)[0], 100u);
    EXPECT_EQ((*ids)[1], 0xFFFFFFFFFFFFFFFFull);

    write_bytes(path, "");
    auto empty = open_ids(path);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->count(), 0u);
}

TEST(OpenIds, MissingFileIsIoError) {
    auto ids = open_ids("/nonexistent/ids.bin");
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().kind(), ToolsErrorKind::Io);
    EXPECT_EQ(ids.error().source(), "No such file or directory (os error 2)");
}

TEST(OpenVectors, DirectoryIsIoError) {
    ScratchDir dir;
    // Format and dimension are both given, so the failure can only come from the path itself.
    auto result = open_vectors(dir.path() / "", VectorFormat::RawF32, 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ToolsErrorKind::Io);
}

}  // namespace
}  // namespace quarvo_tools::io
