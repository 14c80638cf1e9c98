/*
 * Checks how float vectors are opened from disk, both as NPY files and as raw floats. Files come
 * either from numpy itself or from hand-built headers, which allow spellings and damage that numpy
 * would not write. Most tests go through open_vectors, which settles the format and then the
 * shape; others call the reader or its header parsing directly. Error tests compare the whole
 * rendered message, so a change of wording in the reader has to be matched here.
 */
#include "io/npy.h"

#include <gtest/gtest.h>

#include "io/npy_header.h"
#include "io/open_vectors.h"
#include "report/logging.h"
#include "tools_test_support.h"

namespace quarvo_tools::io {
namespace {

using quarvo_tools::testing::float_bytes;
using quarvo_tools::testing::npy_bytes;
using quarvo_tools::testing::npy_header;
using quarvo_tools::testing::numpy_save;
using quarvo_tools::testing::ScratchDir;
using quarvo_tools::testing::write_bytes;

// Gives 0, 0.5, 1, 1.5 and so on. Halves of small integers are exact in a float, so tests can
// compare whole vectors with plain equality.
std::vector<float> iota_floats(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 0.5f;
    return v;
}

TEST(NpyReader, OpensFilesWrittenByNumpyInEveryVersion) {
    ScratchDir dir;
    for (const std::string version : {"(1, 0)", "(2, 0)", "(3, 0)"}) {
        const auto path = dir / "matrix.npy";
        // Multiplying a float32 array by a Python scalar keeps it float32, so the saved file has
        // the one element type the reader accepts.
        ASSERT_TRUE(
            numpy_save(path, "np.arange(1000 * 12, dtype='<f4').reshape(1000, 12) * 0.5", version));
        auto source = open_vectors(path, std::nullopt, std::nullopt);
        ASSERT_TRUE(source) << version << ": " << source.error().message();
        EXPECT_EQ(source->count(), 1000u);
        EXPECT_EQ(source->dimension(), 12u);
        // This must stop the test on null, because the following checks dereference the pointer.
        ASSERT_NE(source->npy(), nullptr);
        // numpy pads the header so the data starts on a 64-byte boundary.
        EXPECT_EQ(source->npy()->data_offset() % 64, 0u);
        // The view points into the mapping: nothing was copied.
        EXPECT_EQ(source->data_bytes(),
                  source->npy()->mapping().data() + source->npy()->data_offset());
        EXPECT_EQ(std::vector<float>(source->vectors().begin(), source->vectors().end()),
                  iota_floats(12000));
        // The last element has index 999 * 12 + 11 = 11999 and so the value 5999.5, which shows
        // that row lookup steps by 12 floats.
        EXPECT_FLOAT_EQ(source->row(999)[11], (999 * 12 + 11) * 0.5f);
    }
}

TEST(NpyReader, OneDimensionalNumpyArrayIsNVectorsOfOneFloat) {
    ScratchDir dir;
    const auto path = dir / "flat.npy";
    ASSERT_TRUE(numpy_save(path, "np.arange(7, dtype=np.float32)", "(1, 0)"));
    // The dimension passed here has to agree with the single column derived from a one-entry
    // shape; another value would be refused as a mismatch.
    auto source = open_vectors(path, VectorFormat::Npy, 1);
    ASSERT_TRUE(source) << source.error().message();
    EXPECT_EQ(source->count(), 7u);
    EXPECT_EQ(source->dimension(), 1u);
    EXPECT_EQ(source->row(6)[0], 6.0f);
}

// An upper-case extension is not detected, while the format name "NPY" in the same case is
// understood. Naming the format is therefore enough to open the file, with the dimension taken
// from the header.
TEST(NpyReader, FormatNameOverridesTheExtension) {
    ScratchDir dir;
    const auto path = dir / "data.NPY";
    write_bytes(path,
                npy_bytes(1, npy_header("<f4", "False", "(2, 2)"), float_bytes({1, 2, 3, 4})));
    auto undetected = open_vectors(path, std::nullopt, std::nullopt);
    ASSERT_FALSE(undetected);
    EXPECT_EQ(undetected.error().message(),
              "Invalid format: Could not detect format from extension. Use --format");
    auto opened = open_vectors(path, VectorFormat::from_str("NPY"), std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->count(), 2u);
}

TEST(NpyReader, AcceptedHeaderVariants) {
    struct Case {
        std::string header;
        uint64_t rows, cols;
    };
    // Each shape multiplies out to 6 elements, so one data block serves all the cases. The
    // variants cover other dtype spellings, booleans in other cases, a plus sign, double quotes
    // without spaces, and a trailing comma that must not count as a third dimension.
    const std::vector<Case> cases = {
        {npy_header("<f4", "False", "(3, 2)"), 3, 2},
        {npy_header("<f4", "False", "(6,)"), 6, 1},
        {npy_header("|f4", "FALSE", "(2, 3)"), 2, 3},
        {npy_header("float32", "false", "(+1, 6)"), 1, 6},
        {"{\"descr\":\"<f4\",\"fortran_order\":false,\"shape\":(3,2)}", 3, 2},
        {"{'descr' : '<f4', 'fortran_order' : False, 'shape': ( 2 , 3 , ), }", 2, 3},
    };
    ScratchDir dir;
    const auto path = dir / "v.npy";
    for (const auto& c : cases) {
        // The 8 extra bytes after the 24 bytes of floats show that a file may be longer than its
        // shape needs; only a shorter one is refused.
        write_bytes(path, npy_bytes(1, c.header, float_bytes(iota_floats(6)) + "trailing"));
        auto reader = NpyReader::open(path, std::nullopt);
        ASSERT_TRUE(reader) << c.header << ": " << reader.error().message();
        EXPECT_EQ(reader->rows(), c.rows) << c.header;
        EXPECT_EQ(reader->cols(), c.cols) << c.header;
    }
}

// Every failure of the memory-mapped open, with its rendered message.
TEST(OpenVectors, ErrorTable) {
    // An empty format means detection from file_name, and an empty dimension means the caller
    // states none. Raw files need a dimension because they carry no shape, whereas NPY files have
    // it in the header.
    struct Case {
        std::string name;
        std::string file_name;
        std::string bytes;
        std::optional<VectorFormat> format;
        std::optional<uint64_t> dimension;
        std::string message;
    };
    // The shape (2, 3) needs 6 floats, or 24 bytes, which is exactly the size of the data below. A
    // case built from both therefore fails only for the one thing it changes.
    const std::string good = npy_header("<f4", "False", "(2, 3)");
    const std::string data = float_bytes(iota_floats(6));
    // The byte 0xff can never occur in UTF-8. It follows the 17 characters up to and including the
    // space after the first comma, hence index 17 in the expected message.
    const std::string bad_utf8 = "{'descr': '<f4', \xff 'fortran_order': False, 'shape': (2, 3), }";
    // Sizes in the messages are bytes: raw dimension 3 needs 3 * 4 = 12, and shape (3, 3) needs 9
    // * 4 = 36. A raw dimension of UINT64_MAX overflows when multiplied by 4 and is reported as
    // the largest 64-bit number instead of a wrapped one. For the shape (4611686018427387904, 2)
    // the element count 2^63 still fits in 64 bits, but the 2^65 bytes do not. Version 3 shares
    // the length check of version 2, so its message also says v2.
    const std::vector<Case> cases = {
        {"unknown extension", "v.dat", data, std::nullopt, 3,
         "Invalid format: Could not detect format from extension. Use --format"},
        {"native format", "v.qvo", data, std::nullopt, 3,
         "Invalid format: QuarvoNative format not yet implemented"},
        {"raw without dimension", "v.f32", data, std::nullopt, std::nullopt,
         "Invalid argument: Dimension required for raw_f32 format"},
        {"raw dimension 0", "v.f32", data, std::nullopt, 0,
         "Invalid argument: Dimension cannot be 0"},
        {"raw shorter than a vector", "v.raw", std::string(8, '\0'), std::nullopt, 3,
         "File too small: need 12 bytes, got 8"},
        {"raw empty", "v.bin", "", std::nullopt, 1, "File too small: need 4 bytes, got 0"},
        {"raw dimension overflowing", "v.bin", data, std::nullopt, UINT64_MAX,
         "File too small: need 18446744073709551615 bytes, got 24"},
        {"npy of 9 bytes", "v.npy", "\x93NUMPY\x01\x00\x00", std::nullopt, std::nullopt,
         "Invalid NPY header: File too small"},
        {"npy empty", "v.npy", "", std::nullopt, std::nullopt,
         "Invalid NPY header: File too small"},
        {"wrong magic", "v.npy", "\x93NUMPZ" + npy_bytes(1, good, data).substr(6), std::nullopt,
         std::nullopt, "Invalid NPY header: Missing magic bytes '\\x93NUMPY'"},
        {"v2 under 12 bytes", "v.npy", std::string("\x93NUMPY\x02\x00\x10\x00", 10), std::nullopt,
         std::nullopt, "Invalid NPY header: File too small for v2 header"},
        {"v3 under 12 bytes", "v.npy", std::string("\x93NUMPY\x03\x01\x10\x00\x00", 11),
         std::nullopt, std::nullopt, "Invalid NPY header: File too small for v2 header"},
        {"version 4.7", "v.npy", npy_bytes(4, good, data, 7), std::nullopt, std::nullopt,
         "Invalid NPY header: Unsupported version: 4.7"},
        {"version 0", "v.npy", npy_bytes(0, good, data), std::nullopt, std::nullopt,
         "Invalid NPY header: Unsupported version: 0.0"},
        {"v1 header past end", "v.npy", npy_bytes(1, good, "").substr(0, 40), std::nullopt,
         std::nullopt, "Invalid NPY header: Header extends past file end"},
        {"v2 header past end", "v.npy", npy_bytes(2, good, "").substr(0, 40), std::nullopt,
         std::nullopt, "Invalid NPY header: Header extends past file end"},
        {"header not utf-8", "v.npy", npy_bytes(1, bad_utf8, data), std::nullopt, std::nullopt,
         "Invalid NPY header: Invalid UTF-8: invalid utf-8 sequence starting at index 17"},
        {"descr missing", "v.npy",
         npy_bytes(1, "{'fortran_order': False, 'shape': (2, 3), }", data), std::nullopt,
         std::nullopt, "Invalid NPY header: Could not find 'descr' in header"},
        {"big-endian dtype", "v.npy", npy_bytes(1, npy_header(">f4", "False", "(2, 3)"), data),
         std::nullopt, std::nullopt, "Invalid NPY header: Only float32 dtype supported, got '>f4'"},
        {"dtype without byte order", "v.npy",
         npy_bytes(1, npy_header("f4", "False", "(2, 3)"), data), std::nullopt, std::nullopt,
         "Invalid NPY header: Only float32 dtype supported, got 'f4'"},
        {"float64", "v.npy", npy_bytes(1, npy_header("<f8", "False", "(2, 3)"), data), std::nullopt,
         std::nullopt, "Invalid NPY header: Only float32 dtype supported, got '<f8'"},
        {"fortran order", "v.npy", npy_bytes(1, npy_header("<f4", "True", "(2, 3)"), data),
         std::nullopt, std::nullopt,
         "Invalid NPY header: Only C-order (fortran_order: False) supported"},
        {"fortran_order missing", "v.npy",
         npy_bytes(1, "{'descr': '<f4', 'shape': (2, 3), }", data), std::nullopt, std::nullopt,
         "Invalid NPY header: Could not find 'fortran_order' in header"},
        {"shape missing", "v.npy", npy_bytes(1, "{'descr': '<f4', 'fortran_order': False, }", data),
         std::nullopt, std::nullopt, "Invalid NPY header: Could not find 'shape'"},
        {"no shape tuple", "v.npy", npy_bytes(1, npy_header("<f4", "False", "[2, 3]"), data),
         std::nullopt, std::nullopt, "Invalid NPY header: Could not find shape tuple"},
        {"no shape tuple end", "v.npy", npy_bytes(1, npy_header("<f4", "False", "(2, 3"), data),
         std::nullopt, std::nullopt, "Invalid NPY header: Could not find shape tuple end"},
        {"tuple end before start", "v.npy",
         npy_bytes(1, "{'descr': '<f4', 'fortran_order': False, 'shape': ) 2, 3 (, }", data),
         std::nullopt, std::nullopt, "Invalid NPY header: Shape tuple end comes before its start"},
        {"zero dimensions", "v.npy", npy_bytes(1, npy_header("<f4", "False", "()"), data),
         std::nullopt, std::nullopt,
         "Invalid NPY header: Expected 1D or 2D array, got 0 dimensions"},
        {"three dimensions", "v.npy", npy_bytes(1, npy_header("<f4", "False", "(2, 3, 4)"), data),
         std::nullopt, std::nullopt,
         "Invalid NPY header: Expected 1D or 2D array, got 3 dimensions"},
        {"data shorter than shape", "v.npy",
         npy_bytes(1, npy_header("<f4", "False", "(3, 3)"), data), std::nullopt, std::nullopt,
         "File too small: need 36 bytes, got 24"},
        {"shape size overflows", "v.npy",
         npy_bytes(1, npy_header("<f4", "False", "(4611686018427387904, 2)"), data), std::nullopt,
         std::nullopt,
         "Invalid NPY header: Shape (4611686018427387904, 2) is too large: its data size overflows "
         "64 bits"},
        {"dimension mismatch", "v.npy", npy_bytes(1, good, data), std::nullopt, 64,
         "Dimension mismatch: expected 64, got 3"},
        {"missing file", "absent.npy", "", std::nullopt, std::nullopt,
         "I/O error: No such file or directory (os error 2)"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        const auto path = dir / c.file_name;
        // Leaving this one file unwritten is what provokes the operating system's error; the
        // case's bytes are not used.
        if (c.file_name != "absent.npy") write_bytes(path, c.bytes);
        auto result = open_vectors(path, c.format, c.dimension);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
        // Many cases share a file name, so removing the file keeps one case's bytes from reaching
        // the next. For the absent file the call just returns false.
        std::filesystem::remove(path);
    }
}

// Expected is the caller's dimension and actual is the one in the file. The final open with 128
// shows that the mismatch was the only obstacle.
TEST(NpyReader, DimensionMismatchOfNumpyFile) {
    ScratchDir dir;
    const auto path = dir / "wide.npy";
    ASSERT_TRUE(numpy_save(path, "np.zeros((4, 128), dtype=np.float32)", "(1, 0)"));
    auto result = open_vectors(path, std::nullopt, 64);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().debug_string(), "DimensionMismatch { expected: 64, actual: 128 }");
    EXPECT_TRUE(open_vectors(path, std::nullopt, 128));
}

TEST(NpyHeader, Field) {
    struct Case {
        std::string header;
        std::string name;
        std::string value;
    };
    // The value comes back without its quotes and surrounding white space. That includes the
    // no-break space (C2 A0) and the ideographic space (E3 80 80), so trimming goes beyond ASCII.
    // An empty quoted value is a successful result, not a missing field, and a header that stops
    // without a closing brace still yields its last value.
    const std::vector<Case> cases = {
        {"{'descr': '<f4', }", "descr", "<f4"},
        {"{'descr' : \"<f4\" }", "descr", "<f4"},
        {"{\"descr\":'<f4'}", "descr", "<f4"},
        {"{'fortran_order': False\n", "fortran_order", "False"},
        {"{'descr': ''}", "descr", ""},
        // The first pattern in table order wins, wherever it occurs.
        {"{\"descr\":'a', 'descr': 'b'}", "descr", "b"},
        {"{'descr': \xC2\xA0'<f4'\xE3\x80\x80}", "descr", "<f4"},
        {"{'descr': '<f4'", "descr", "<f4"},
    };
    for (const auto& c : cases) {
        auto value = npy_header_field(c.header, c.name);
        ASSERT_TRUE(value) << c.header;
        EXPECT_EQ(value.value(), c.value) << c.header;
    }
    // A single-quoted key directly followed by a colon and the value, with no space, is not
    // recognised. The double-quoted key in the table above is found without that space.
    auto missing = npy_header_field("{'descr':'<f4'}", "descr");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Invalid NPY header: Could not find 'descr' in header");
}

// Works on header fragments, without a file. A one-entry tuple such as (1000,) becomes 1000 rows
// of 1 column, and zero rows are accepted at this stage.
TEST(NpyReader, ExtractShape) {
    using Shape = std::pair<uint64_t, uint64_t>;
    EXPECT_EQ(NpyReader::extract_shape("'shape': (1000, 128)").value(), Shape(1000, 128));
    EXPECT_EQ(NpyReader::extract_shape("'shape': (1000,)").value(), Shape(1000, 1));
    EXPECT_EQ(NpyReader::extract_shape("\"shape\": (5 , 2)").value(), Shape(5, 2));
    EXPECT_EQ(NpyReader::extract_shape("'shape': (0, 4)").value(), Shape(0, 4));
}

TEST(NpyReader, UnalignedDataIsCopiedWithAWarning) {
    // A header whose length puts the data at an odd offset (numpy never writes
    // one, but the format allows it).
    const std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }";
    // The data starts after 10 bytes of magic, version and length, then the dictionary, the
    // padding and a newline. The dictionary has 59 characters, so without padding the offset is
    // 70, which leaves 2 when divided by 4. Three spaces make it 73, which leaves 1 and so cannot
    // be aligned for floats.
    size_t pad = 0;
    while ((10 + dict.size() + pad + 1) % 4 != 1) ++pad;
    const std::string header = dict + std::string(pad, ' ') + "\n";
    ScratchDir dir;
    const auto path = dir / "odd.npy";
    const auto values = iota_floats(6);
    write_bytes(path, npy_bytes(1, header, float_bytes(values)));

    // The filter has to let warnings through, since the test looks for one in the captured output.
    install_logger(LogFilter(LevelFilter::Warn), false);
    ::testing::internal::CaptureStdout();
    auto source = open_vectors(path, std::nullopt, std::nullopt);
    // Ends the capture before the first assertion that can leave the test, so a failed open does
    // not keep standard output redirected.
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(source) << source.error().message();
    // A mapping starts on a page boundary, so a pointer to offset 73 inside it would be
    // misaligned. An aligned pointer means that the floats were moved to memory of their own.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(source->data()) % alignof(float), 0u);
    EXPECT_EQ(std::vector<float>(source->vectors().begin(), source->vectors().end()), values);
    EXPECT_NE(log.find("WARN quarvo_tools::io::npy: Memory map not 4-byte aligned, may impact "
                       "performance"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace quarvo_tools::io
