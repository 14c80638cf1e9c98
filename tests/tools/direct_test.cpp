/*
 * Checks the direct reader, which loads .npy and raw float files into a buffer of rows, either
 * whole or as one shard of the rows. The file extension selects the format; an .npy file supplies
 * its own shape, while a raw file needs the dimension from the caller. Good files are compared
 * value by value against a running count, so a misplaced row shows at once. Malformed files are
 * built byte by byte and compared with the exact error text, and the shape parser is also tested
 * alone.
 */
#include "io/direct.h"

#include <gtest/gtest.h>

#include "tools_test_support.h"

namespace quarvo_tools::io {
namespace {

using quarvo_tools::testing::float_bytes;
using quarvo_tools::testing::npy_bytes;
using quarvo_tools::testing::npy_header;
using quarvo_tools::testing::numpy_save;
using quarvo_tools::testing::ScratchDir;
using quarvo_tools::testing::write_bytes;

// The width of the header length field differs between format version 1 and the later ones, so the
// data starts at an offset that depends on the version. Wrong offsets would shift the values
// checked below.
TEST(DirectRead, ReadsNumpyFilesOfEveryVersion) {
    ScratchDir dir;
    for (const std::string version : {"(1, 0)", "(2, 0)", "(3, 0)"}) {
        const auto path = dir / "m.npy";
        ASSERT_TRUE(numpy_save(path, "np.arange(300 * 5, dtype='<f4').reshape(300, 5)", version));
        auto buffer = read_vectors_direct(path, std::nullopt);
        ASSERT_TRUE(buffer) << version << ": " << buffer.error().message();
        EXPECT_EQ(buffer->count(), 300u);
        EXPECT_EQ(buffer->dimension(), 5u);
        // ASSERT stops at the first wrong value; a shifted read would otherwise report up to 1500
        // failures.
        for (size_t i = 0; i < 1500; ++i) ASSERT_EQ(buffer->vectors()[i], static_cast<float>(i));
        // Row 299 starts at 299 * 5 = 1495, so its last element is 1499.
        EXPECT_EQ(buffer->row(299)[4], 1499.0f);
    }
}

TEST(DirectRead, ReadsRawFiles) {
    ScratchDir dir;
    const auto path = dir / "v.raw";
    write_bytes(path, float_bytes({1, 2, 3, 4, 5, 6}));
    // Six floats at dimension 3 make two rows, the second starting at 4.
    auto buffer = read_vectors_direct(path, 3);
    ASSERT_TRUE(buffer) << buffer.error().message();
    EXPECT_EQ(buffer->count(), 2u);
    EXPECT_EQ(buffer->row(1)[0], 4.0f);
}

TEST(DirectRead, ShardReadsOnlyItsRows) {
    ScratchDir dir;
    const auto npy = dir / "m.npy";
    ASSERT_TRUE(numpy_save(npy, "np.arange(10 * 3, dtype='<f4').reshape(10, 3)", "(1, 0)"));
    const auto raw = dir / "m.raw";
    std::vector<float> values(30);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    write_bytes(raw, float_bytes(values));
    // The dimension 3 is passed for both files: the raw one cannot be read without it, and for the
    // .npy one it must agree with the header.
    for (const auto& path : {npy, raw}) {
        uint64_t next = 0;
        for (uint64_t shard = 0; shard < 4; ++shard) {
            auto slice = read_vector_rows_direct(path, 3, RowShard{shard, 4});
            ASSERT_TRUE(slice) << slice.error().message();
            EXPECT_EQ(slice->file_rows, 10u);
            EXPECT_EQ(slice->first_row, next);
            // Bounds are shard * 10 / 4 rounded down: 0, 2, 5, 7, 10, giving shards of 2, 3, 2 and
            // 3 rows. Multiplying before dividing makes one shard's end the next one's start, with
            // no gap or overlap.
            EXPECT_EQ(slice->rows.count(), (shard + 1) * 10 / 4 - shard * 10 / 4);
            for (uint64_t r = 0; r < slice->rows.count(); ++r) {
                // Row indexes in a slice are local to it, so the file row is next + r. Shard 1
                // starts at file row 2, whose first value is 6.
                EXPECT_EQ(slice->rows.row(r)[0], static_cast<float>((next + r) * 3));
            }
            // Advanced after the row checks, which use it as the first row of the current shard.
            next += slice->rows.count();
        }
        EXPECT_EQ(next, 10u);
    }
    // The whole file is still checked: a short file fails for every shard.
    write_bytes(dir / "short.raw", float_bytes({1, 2, 3, 4}));
    // Four floats do not divide into rows of 3. Shard 0 is refused even though the file does hold
    // one complete row.
    EXPECT_FALSE(read_vector_rows_direct(dir / "short.raw", 3, RowShard{0, 2}));
}

// Every failure of the direct read, with its rendered message.
TEST(DirectRead, ErrorTable) {
    struct Case {
        std::string name;
        std::string file_name;
        std::string bytes;
        std::optional<uint64_t> dimension;
        std::string message;
    };
    // These 24 bytes are exactly the 2 x 3 floats that the good header declares, so a case that
    // alters one part fails because of that part.
    const std::string data = float_bytes({0, 1, 2, 3, 4, 5});
    const std::string good = npy_header("<f4", "False", "(2, 3)");
    // Numbers behind the size cases: 4611686018427387904 is 2^62, so times 4 it would wrap to 0 in
    // 64 bits and look like an empty matrix. The shape (1000000000000, 4) does fit, at 16 * 10^12
    // bytes, and so fails as a short file instead. Strings with embedded zero bytes are given an
    // explicit length, since the literal would otherwise end at the first zero. Raw files with
    // stray bytes are errors here, whereas the convert command drops them.
    const std::vector<Case> cases = {
        {"upper-case extension", "data.NPY", "", std::nullopt,
         "Invalid format: Unknown extension: NPY"},
        {"no extension", "vectors", "", std::nullopt, "Invalid format: Unknown extension: "},
        {"wrong magic", "v.npy", "\x93NUMPX" + npy_bytes(1, good, data).substr(6), std::nullopt,
         "Invalid format: Invalid NPY magic bytes"},
        {"version 4.0", "v.npy", npy_bytes(4, good, data), std::nullopt,
         "Invalid format: Unsupported NPY version: 4.0"},
        {"no shape key", "v.npy", npy_bytes(1, "{'descr': '<f4', 'fortran_order': False, }", data),
         std::nullopt, "Invalid format: No shape in NPY header"},
        {"no shape tuple", "v.npy", npy_bytes(1, npy_header("<f4", "False", "[2, 3]"), data),
         std::nullopt, "Invalid format: No shape tuple"},
        {"unclosed tuple", "v.npy", npy_bytes(1, npy_header("<f4", "False", "(2, 3"), data),
         std::nullopt, "Invalid format: Unclosed shape tuple"},
        {"close before open", "v.npy",
         npy_bytes(1, "{'descr': '<f4', 'fortran_order': False, 'shape': ) 2, 3 (, }", data),
         std::nullopt, "Invalid format: Unclosed shape tuple"},
        {"1-D shape", "v.npy", npy_bytes(1, npy_header("<f4", "False", "(1000,)"), data),
         std::nullopt, "Invalid format: Expected 2D shape, got [1000]"},
        {"0-D shape", "v.npy", npy_bytes(1, npy_header("<f4", "False", "()"), data), std::nullopt,
         "Invalid format: Expected 2D shape, got []"},
        {"3-D shape", "v.npy", npy_bytes(1, npy_header("<f4", "False", "(2, 3, 4)"), data),
         std::nullopt, "Invalid format: Expected 2D shape, got [2, 3, 4]"},
        // The direct read applies the mapped path's content checks.
        {"float64", "v.npy", npy_bytes(1, npy_header("<f8", "False", "(2, 3)"), data), std::nullopt,
         "Invalid NPY header: Only float32 dtype supported, got '<f8'"},
        {"fortran order", "v.npy", npy_bytes(2, npy_header("<f4", "True", "(2, 3)"), data),
         std::nullopt, "Invalid NPY header: Only C-order (fortran_order: False) supported"},
        {"descr missing", "v.npy",
         npy_bytes(1, "{'fortran_order': False, 'shape': (2, 3), }", data), std::nullopt,
         "Invalid NPY header: Could not find 'descr' in header"},
        {"dimension mismatch", "v.npy", npy_bytes(1, good, data), 4,
         "Dimension mismatch: expected 4, got 3"},
        {"shape size overflows", "v.npy",
         npy_bytes(1, npy_header("<f4", "False", "(4611686018427387904, 4)"), data), std::nullopt,
         "Invalid format: Shape (4611686018427387904, 4) is too large: its data size overflows 64 "
         "bits"},
        // A shape far beyond the file must fail without allocating for it.
        {"data shorter than shape", "v.npy",
         npy_bytes(1, npy_header("<f4", "False", "(1000000000000, 4)"), data), std::nullopt,
         "I/O error: unexpected end of file"},
        {"header shorter than its length", "v.npy", npy_bytes(2, good, "").substr(0, 30),
         std::nullopt, "I/O error: unexpected end of file"},
        {"huge v2 header length", "v.npy", std::string("\x93NUMPY\x02\x00\xff\xff\xff\xff{", 13),
         std::nullopt, "I/O error: unexpected end of file"},
        {"truncated prefix", "v.npy", std::string("\x93NUMPY\x01", 7), std::nullopt,
         "I/O error: unexpected end of file"},
        {"raw without dimension", "v.bin", data, std::nullopt,
         "Invalid argument: Dimension required for raw format"},
        {"raw size not multiple of 4", "v.f32", std::string(10, '\0'), 1,
         "Invalid format: File size not a multiple of 4 bytes"},
        {"raw dimension 0", "v.f32", data, 0, "Invalid argument: Dimension cannot be 0"},
        {"raw floats not divisible", "v.raw", std::string(48, '\0'), 5,
         "Invalid format: File contains 12 floats, not divisible by dimension 5"},
        {"missing file", "absent.bin", "", 2, "I/O error: No such file or directory (os error 2)"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        const auto path = dir / c.file_name;
        // The missing-file case works by leaving its file unwritten; its name must therefore stay
        // in step with the table.
        if (c.file_name != "absent.bin") write_bytes(path, c.bytes);
        auto result = read_vectors_direct(path, c.dimension);
        // The error may be read only after a failed call, so an unexpected success has to end the
        // test here.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
        // Many cases share the name v.npy; removing the file keeps one case's bytes from reaching
        // the next.
        std::filesystem::remove(path);
    }
}

TEST(DirectRead, ParseNpyShape) {
    using Shape = std::pair<uint64_t, uint64_t>;
    EXPECT_EQ(parse_npy_shape("{'shape': (1000, 128), }").value(), Shape(1000, 128));
    // Double quotes, spaces around a number, a plus sign and a trailing comma are all accepted.
    EXPECT_EQ(parse_npy_shape("{\"shape\": ( +7 ,2,)}").value(), Shape(7, 2));
    // The closing parenthesis is searched after the opening one.
    EXPECT_EQ(parse_npy_shape("{'shape': ) (4, 5)}").value(), Shape(4, 5));
}

}  // namespace
}  // namespace quarvo_tools::io
