// The data-set readers (TEXMEX, big-ann-benchmarks, HDF5), the writers of
// convert, and open_vectors choosing among them.
#include <gtest/gtest.h>

#include <functional>

#include "../data_set_fixtures.h"
#include "io/hdf5_file.h"
#include "io/neighbor_table.h"
#include "io/open_vectors.h"
#include "io/texmex.h"
#include "io/vector_writers.h"
#include "tools_test_support.h"

namespace quarvo_tools::io {
namespace {

using quarvo_test_fixtures::bin_bytes;
using quarvo_test_fixtures::vecs_bytes;
using quarvo_tools::testing::ScratchDir;
using quarvo_tools::testing::write_bytes;

std::string error_message(const ToolsError& error) {
    return error.message();
}

// One file to open and its expected outcome. A non-empty error means that opening must fail with
// that message, and rows and dim are then ignored. Otherwise dim must not be 0, because the
// expected count is rows.size() / dim.
struct OpenCase {
    std::string name;
    std::string file;  // the file name: its extension chooses the reader
    std::string bytes;
    std::optional<uint64_t> dimension;
    // The rows read, or the message of the error.
    std::vector<float> rows;
    uint64_t dim = 0;
    std::string error;
};

// The six values serve as two rows of 3, three rows of 2 or one row of 6, depending on the
// dimension passed to the byte builders. Byte formats must come back as floats with the same
// numeric value, so 255 stays 255 when unsigned and -128 stays negative when signed.
TEST(DataSetReaders, OpenVectorsByExtension) {
    const std::vector<float> floats{1.5f, -2.0f, 3.0f, 4.0f, 5.0f, 6.25f};
    const std::vector<uint8_t> bytes{0, 7, 255, 128, 1, 2};
    const std::vector<int8_t> signed_bytes{-128, -1, 0, 1, 127, 5};
    // Row 1 states dimension 2 instead of 3.
    std::string mismatched = vecs_bytes(floats, 3);
    // A .fvecs row of dimension 3 takes 4 + 3 × 4 = 16 bytes, so byte 16 is the low byte of the
    // dimension that row 1 states.
    mismatched[16] = 2;
    // Keeps row 0 whole and 10 of the 16 bytes of row 1, the figures that the error message must
    // name.
    const std::string cut = vecs_bytes(floats, 3).substr(0, 16 + 10);

    // The .fbin family has one 8-byte header with row count and dimension, so the expected size
    // can be computed: 3 rows of 3 floats need 8 + 36 = 44 bytes, while six floats make a file of
    // 32. A file of no rows still states its dimension there, whereas an empty .fvecs needs it
    // from the caller. In the largest case, 4294967295² + 8 = 18446744065119617033 still fits in
    // 64 bits and must be reported without wrapping.
    const std::vector<OpenCase> cases = {
        {"fvecs rows", "a.fvecs", vecs_bytes(floats, 3), {}, floats, 3, ""},
        {"fvecs with its dimension", "a.fvecs", vecs_bytes(floats, 2), 2, floats, 2, ""},
        {"bvecs widened", "a.bvecs", vecs_bytes(bytes, 3), {}, {0, 7, 255, 128, 1, 2}, 3, ""},
        {"fbin in place", "a.fbin", bin_bytes(floats, 2, 3), {}, floats, 3, ""},
        {"u8bin widened", "a.u8bin", bin_bytes(bytes, 3, 2), {}, {0, 7, 255, 128, 1, 2}, 2, ""},
        {"i8bin widened",
         "a.i8bin",
         bin_bytes(signed_bytes, 1, 6),
         {},
         {-128, -1, 0, 1, 127, 5},
         6,
         ""},
        {"empty fvecs with a dimension", "a.fvecs", "", 4, {}, 4, ""},
        {"fbin of no rows", "a.fbin", bin_bytes(std::vector<float>{}, 0, 5), {}, {}, 5, ""},
        {"fvecs row of another dimension",
         "a.fvecs",
         mismatched,
         {},
         {},
         0,
         "Invalid format: Row 1 states dimension 2, but row 0 states 3: every row of a .fvecs "
         "file must have the same dimension"},
        {"fvecs cut inside a row",
         "a.fvecs",
         cut,
         {},
         {},
         0,
         "Invalid format: The file ends inside row 1: 10 of its 16 bytes are there"},
        {"fvecs row 0 of dimension 0",
         "a.fvecs",
         std::string(4, '\0'),
         {},
         {},
         0,
         "Invalid format: Row 0 states dimension 0; a .fvecs row starts with its dimension, at "
         "least 1"},
        {"empty fvecs without a dimension",
         "a.fvecs",
         "",
         {},
         {},
         0,
         "Invalid format: The .fvecs file is empty: no row states the dimension"},
        {"fvecs of another dimension than given",
         "a.fvecs",
         vecs_bytes(floats, 3),
         2,
         {},
         0,
         "Dimension mismatch: expected 2, got 3"},
        {"fbin shorter than its header says",
         "a.fbin",
         bin_bytes(floats, 3, 3),
         {},
         {},
         0,
         "File too small: need 44 bytes, got 32"},
        {"fbin longer than its header says",
         "a.fbin",
         bin_bytes(floats, 1, 3),
         {},
         {},
         0,
         "Invalid format: The header states 1 rows of dimension 3 (20 bytes with the header), "
         "but the file has 32 bytes"},
        {"fbin of dimension 0",
         "a.fbin",
         bin_bytes(std::vector<float>{}, 4, 0),
         {},
         {},
         0,
         "Invalid format: The header states dimension 0"},
        {"fbin without a whole header",
         "a.fbin",
         "abc",
         {},
         {},
         0,
         "File too small: need 8 bytes, got 3"},
        {"fbin whose size overflows",
         "a.u8bin",
         bin_bytes(bytes, 0xFFFFFFFF, 0xFFFFFFFF),
         {},
         {},
         0,
         "File too small: need 18446744065119617033 bytes, got 14"},
        {"ivecs are not vectors",
         "a.ivecs",
         vecs_bytes(std::vector<int32_t>{1, 2}, 2),
         {},
         {},
         0,
         "Invalid format: .ivecs files hold neighbour ids, not vectors (bench reads them with "
         "--ground-truth)"},
    };
    ScratchDir dir;
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Many cases reuse a file name. The source below lives only for one pass of the loop, so
        // it is gone before the next case writes over a file it may have mapped.
        write_bytes(dir / c.file, c.bytes);
        auto source = open_vectors(dir / c.file, std::nullopt, c.dimension);
        if (!c.error.empty()) {
            ASSERT_FALSE(source);
            EXPECT_EQ(error_message(source.error()), c.error);
            // A refused file has no rows to compare, and source must not be dereferenced.
            continue;
        }
        ASSERT_TRUE(source) << error_message(source.error());
        EXPECT_EQ(source->dimension(), c.dim);
        // For the empty files this is 0 / dim, so a known dimension with a count of 0 is a valid
        // result.
        EXPECT_EQ(source->count(), c.rows.size() / c.dim);
        EXPECT_EQ(std::vector<float>(source->vectors().begin(), source->vectors().end()), c.rows);
        // The direct read gives the same rows without a mapping.
        auto read =
            read_data_set_vectors(dir / c.file, *VectorFormat::from_extension(c.file), c.dimension);
        ASSERT_TRUE(read) << error_message(read.error());
        EXPECT_EQ(std::vector<float>(read->vectors().begin(), read->vectors().end()), c.rows);
    }
}

// The floats of an .fbin file lie together after the header and can be used where they are. In
// .fvecs a dimension stands before each row, so the rows have to be copied into a buffer of their
// own, and only such a buffer can be taken over by the caller.
TEST(DataSetReaders, FbinIsReadInPlaceFromTheMappingAndConvertedRowsAreOwned) {
    ScratchDir dir;
    const std::vector<float> floats{1, 2, 3, 4};
    write_bytes(dir / "a.fbin", bin_bytes(floats, 2, 2));
    write_bytes(dir / "a.fvecs", vecs_bytes(floats, 2));
    auto fbin = open_vectors(dir / "a.fbin", std::nullopt, std::nullopt);
    ASSERT_TRUE(fbin);
    EXPECT_TRUE(fbin->rows_in_file_mapping());
    // The rows start right after the 8-byte header.
    EXPECT_EQ(fbin->file_data_offset(), 8u);
    EXPECT_FALSE(fbin->take_owned_rows());
    auto fvecs = open_vectors(dir / "a.fvecs", std::nullopt, std::nullopt);
    ASSERT_TRUE(fvecs);
    EXPECT_FALSE(fvecs->rows_in_file_mapping());
    EXPECT_EQ(fvecs->file_data_offset(), std::nullopt);
    auto owned = fvecs->take_owned_rows();
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->count(), 2u);
}

// The same file is read at two levels: read_ivecs widens the 32-bit ids to 64 bits and keeps -1 as
// it is, while read_neighbor_table turns the negative id into kNoNeighbor.
TEST(DataSetReaders, IvecsIsATableOfIds) {
    ScratchDir dir;
    write_bytes(dir / "gt.ivecs", vecs_bytes(std::vector<int32_t>{4, 9, -1, 0, 7, 2}, 3));
    auto table = read_ivecs(dir / "gt.ivecs");
    ASSERT_TRUE(table) << error_message(table.error());
    EXPECT_EQ(table->rows, 2u);
    EXPECT_EQ(table->cols, 3u);
    EXPECT_EQ(table->values, (std::vector<int64_t>{4, 9, -1, 0, 7, 2}));
    // As ground truth the negative entry is an empty slot.
    auto truth = bench::read_neighbor_table(dir / "gt.ivecs", std::nullopt);
    ASSERT_TRUE(truth);
    EXPECT_EQ(truth->row(0)[2], bench::kNoNeighbor);
    // The id stands in the second part of WideId, with 0 in the first.
    EXPECT_EQ(truth->row(1)[1], (quarvo::WideId{0, 7}));
    auto named = bench::read_neighbor_table(dir / "gt.ivecs", std::string("neighbors"));
    ASSERT_FALSE(named);
    EXPECT_EQ(bench::reason(named.error()),
              "a dataset ('neighbors') can be named only for an HDF5 file");
}

// Writes one HDF5 file anew for each test, with datasets that differ in element type and rank. The
// shapes decide how much of a buffer is used: "flat" takes the first three values of train_ and
// "cube" the first two. If writing fails, the ASSERT in SetUp keeps the test body from running.
class Hdf5Files : public ::testing::Test {
  protected:
    void SetUp() override {
        using quarvo_test_fixtures::Hdf5Dataset;
        ASSERT_TRUE(quarvo_test_fixtures::write_hdf5(
            (dir_ / "ann.hdf5").string(),
            {{"train", H5T_NATIVE_FLOAT, {3, 2}, train_.data()},
             {"test", H5T_NATIVE_DOUBLE, {1, 2}, test_.data()},
             {"neighbors", H5T_NATIVE_INT32, {1, 3}, neighbors_.data()},
             {"bytes", H5T_NATIVE_UINT8, {2, 2}, bytes_.data()},
             {"cube", H5T_NATIVE_FLOAT, {1, 1, 2}, train_.data()},
             {"flat", H5T_NATIVE_FLOAT, {3}, train_.data()}}));
    }
    std::filesystem::path path() const { return dir_ / "ann.hdf5"; }

    ScratchDir dir_;
    std::vector<float> train_{1, 2, 3, 4, 5, 6};
    // Both values are exact in binary, so narrowing them from double to float loses nothing and
    // the rows can be compared for equality.
    std::vector<double> test_{0.5, -0.25};
    std::vector<int32_t> neighbors_{2, 0, -1};
    std::vector<uint8_t> bytes_{0, 10, 200, 255};
};

// The default name is used only when no dataset is named: "bytes" is read although the default is
// "train". A dataset of rank 1 counts as rows of dimension 1, so "flat" gives three rows.
TEST_F(Hdf5Files, DatasetsAsVectors) {
    struct Case {
        std::optional<std::string> dataset;
        std::string default_name;
        std::vector<float> rows;
        uint64_t dim;
    };
    const std::vector<Case> cases = {
        {{}, "train", {1, 2, 3, 4, 5, 6}, 2},
        {{}, "test", {0.5f, -0.25f}, 2},
        {"bytes", "train", {0, 10, 200, 255}, 2},
        {"flat", "train", {1, 2, 3}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataset.value_or(c.default_name));
        auto source = open_vectors(path(), std::nullopt, std::nullopt, {c.dataset, c.default_name});
        ASSERT_TRUE(source) << error_message(source.error());
        EXPECT_EQ(source->dimension(), c.dim);
        EXPECT_EQ(std::vector<float>(source->vectors().begin(), source->vectors().end()), c.rows);
    }
}

// Each case holds a function instead of a result, so the file is opened inside the loop. The
// function returns nullopt when opening succeeds, which then fails the test.
TEST_F(Hdf5Files, Refusals) {
    struct Case {
        std::function<std::optional<ToolsError>()> open;
        std::string message;
    };
    auto vectors = [&](std::optional<std::string> name, std::optional<uint64_t> dim = {}) {
        // Copies name and dim, because they are parameters of the outer lambda and are gone by the
        // time the returned function is called.
        return [=, this]() -> std::optional<ToolsError> {
            auto r = open_vectors(path(), std::nullopt, dim, {name, "train"});
            return r ? std::nullopt : std::optional(r.error());
        };
    };
    write_bytes(dir_ / "not.h5", "plain text, not HDF5");
    // The file is empty, yet the expected error is about the dataset name: that argument is
    // refused before the NPY content matters.
    write_bytes(dir_ / "v.npy", "");
    const std::vector<Case> cases = {
        {vectors("missing"),
         "Invalid format: The HDF5 file has no dataset 'missing' (it has: bytes, cube, flat, "
         "neighbors, test, train)"},
        {vectors("cube"), "Invalid format: Dataset 'cube' has 3 dimensions; expected 1 or 2"},
        {vectors({}, 3), "Dimension mismatch: expected 3, got 2"},
        {[&]() -> std::optional<ToolsError> {
             // The stored type matters, not the values: "train" holds whole numbers but is stored
             // as floats, so it is refused.
             auto r = read_hdf5_integers(path(), "train");
             return r ? std::nullopt : std::optional(r.error());
         },
         "Invalid format: Dataset 'train' does not hold integers"},
        {[&]() -> std::optional<ToolsError> {
             auto r = open_vectors(dir_ / "not.h5", std::nullopt, std::nullopt);
             return r ? std::nullopt : std::optional(r.error());
         },
         "Invalid format: \"" + (dir_ / "not.h5").string() +
             "\" is not an HDF5 file the HDF5 library can open"},
        {[&]() -> std::optional<ToolsError> {
             // A file that does not exist must give the system's error, not the message for a file
             // that is not HDF5.
             auto r = open_vectors(dir_ / "missing.hdf5", std::nullopt, std::nullopt);
             return r ? std::nullopt : std::optional(r.error());
         },
         "I/O error: No such file or directory (os error 2)"},
        {[&]() -> std::optional<ToolsError> {
             auto r = open_vectors(dir_ / "v.npy", std::nullopt, std::nullopt, {"train", "train"});
             return r ? std::nullopt : std::optional(r.error());
         },
         "Invalid argument: A dataset ('train') can be named only for an HDF5 file; \"" +
             (dir_ / "v.npy").string() + "\" is read as Npy"},
    };
    for (const Case& c : cases) {
        auto error = c.open();
        ASSERT_TRUE(error) << c.message;
        EXPECT_EQ(error->message(), c.message);
    }
}

// With no name given the dataset "neighbors" is read, the only one here with 1 row and 3 columns.
// Naming "bytes" shows that unsigned 8-bit ids work too: 255 stays 255 and does not become -1,
// which would mean an empty slot.
TEST_F(Hdf5Files, NeighborsAsGroundTruth) {
    auto truth = bench::read_neighbor_table(path(), std::nullopt);
    ASSERT_TRUE(truth) << bench::reason(truth.error());
    EXPECT_EQ(truth->rows, 1u);
    EXPECT_EQ(truth->cols, 3u);
    EXPECT_EQ(truth->row(0)[0], (quarvo::WideId{0, 2}));
    EXPECT_EQ(truth->row(0)[2], bench::kNoNeighbor);
    auto named = bench::read_neighbor_table(path(), std::string("bytes"));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->row(1)[1], (quarvo::WideId{0, 255}));
}

TEST(RowFileWriters, WrittenFilesReadBackAsTheSameRows) {
    ScratchDir dir;
    const std::vector<float> rows{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    struct Case {
        RowFileFormat format;
        std::string file;
        uint64_t size;
    };
    // Four rows of three floats are 48 bytes. NPY puts a 128-byte header before them (176 in
    // total), .fvecs a 4-byte dimension before each row (64), and .fbin a single 8-byte header
    // (56).
    const std::vector<Case> cases = {
        {RowFileFormat::Npy, "o.npy", 128 + 48},
        {RowFileFormat::Fvecs, "o.fvecs", 4 * (4 + 12)},
        {RowFileFormat::Fbin, "o.fbin", 8 + 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(write_row_file(dir / c.file, c.format, rows, 4, 3));
        EXPECT_EQ(std::filesystem::file_size(dir / c.file), c.size);
        auto back = open_vectors(dir / c.file, std::nullopt, std::nullopt);
        ASSERT_TRUE(back) << error_message(back.error());
        EXPECT_EQ(back->count(), 4u);
        EXPECT_EQ(back->dimension(), 3u);
        EXPECT_EQ(std::vector<float>(back->vectors().begin(), back->vectors().end()), rows);
    }
    // numpy reads the NPY file as the same array.
    const std::string check =
        "import numpy as np, sys\n"
        "a = np.load(r'" +
        (dir / "o.npy").string() +
        "')\n"
        "sys.exit(0 if a.dtype == np.float32 and a.shape == (4, 3) and a[3, 2] == 12 else 1)\n";
    write_bytes(dir / "check.py", check);
    // The script's exit code carries the verdict, so a wrong dtype, shape or last value fails
    // here, and so does a missing interpreter or numpy.
    EXPECT_EQ(std::system(("/usr/bin/python3 '" + (dir / "check.py").string() + "'").c_str()), 0);
}

// 2^32 is one more than a 32-bit header field can hold. Dimension 0 makes the empty row data agree
// with that count, so the limit is tested without allocating anything, and the refusal must come
// before the file is created.
TEST(RowFileWriters, FbinRefusesCountsBeyond32Bits) {
    ScratchDir dir;
    auto written = write_row_file(dir / "o.fbin", RowFileFormat::Fbin, {}, uint64_t{1} << 32, 0);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(),
              "Invalid argument: An .fbin file holds at most 4294967295 rows and dimensions; "
              "these are 4294967296 × 0");
    EXPECT_FALSE(std::filesystem::exists(dir / "o.fbin"));
}

}  // namespace
}  // namespace quarvo_tools::io
