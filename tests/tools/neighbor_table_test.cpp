/*
 * Writes small NPY files into a scratch directory and reads them back as a table of neighbour ids.
 * One test checks shape and element order across header versions; the other pairs malformed bytes
 * with the exact refusal text. Each iteration finishes its write before the read, because all
 * iterations use the same file name.
 */
#include "io/neighbor_table.h"

#include <gtest/gtest.h>

#include "tools_test_support.h"

namespace quarvo_tools::bench {
namespace {

using quarvo_tools::testing::npy_bytes;
using quarvo_tools::testing::npy_header;
using quarvo_tools::testing::ScratchDir;
using quarvo_tools::testing::u64_bytes;
using quarvo_tools::testing::write_bytes;

TEST(NeighborTableFile, ReadsIdsOfEveryVersion) {
    ScratchDir dir;
    for (int major : {1, 2, 3}) {
        write_bytes(dir / "t.npy", npy_bytes(major, npy_header("<u8", "False", "(2, 2)"),
                                             u64_bytes({4, 5, 6, 7})));
        auto table = read_neighbor_table_npy(dir / "t.npy");
        ASSERT_TRUE(table) << major << ": " << reason(table.error());
        EXPECT_EQ(table->rows, 2u);
        EXPECT_EQ(table->cols, 2u);
        // Ids are laid out row by row, so in the 2 by 2 table of 4, 5, 6, 7 row 1 starts at the
        // third id, 6. A 64-bit file id leaves the first part of the wide id at 0.
        EXPECT_EQ(table->row(1)[0], (quarvo::WideId{0, 6}));
    }
}

// Every refusal of a ground-truth file, with its text.
TEST(NeighborTableFile, ErrorTable) {
    const std::string ids = u64_bytes({1, 2});
    const std::string good = npy_header("<u8", "False", "(1, 2)");
    // The 11-byte string gives its length explicitly, since a plain literal would end at its first
    // zero byte. It is one byte short of the 12 that magic, version and the 4-byte length of
    // version 2 take up. The last case asks for 4 ids while the data holds 2.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x93NUMPY\x01\x00\x00", "not an NPY file"},
        {"\x93NUMPX" + npy_bytes(1, good, ids).substr(6), "not an NPY file"},
        {std::string("\x93NUMPY\x02\x00\x10\x00\x00", 11), "truncated NPY header"},
        {npy_bytes(1, good, "").substr(0, 30), "truncated NPY header"},
        {npy_bytes(4, good, ids), "unsupported NPY version 4"},
        {npy_bytes(1, "{'fortran_order': False, 'shape': (1, 2), }", ids),
         "Invalid NPY header: Could not find 'descr' in header"},
        {npy_bytes(1, npy_header("<u8", "False", "(1, 2"), ids),
         "Invalid NPY header: Could not find shape tuple end"},
        {npy_bytes(1, npy_header("<u8", "True", "(1, 2)"), ids),
         "Fortran-ordered arrays are not supported"},
        {npy_bytes(1, npy_header("<f4", "False", "(1, 2)"), ids),
         "element type '<f4' is not a little-endian 32- or 64-bit integer"},
        {npy_bytes(1, npy_header("<u8", "False", "(2, 2)"), ids),
         "file holds fewer than the 4 ids of shape (2, 2)"},
    };
    ScratchDir dir;
    for (const auto& [bytes, message] : cases) {
        write_bytes(dir / "t.npy", bytes);
        auto table = read_neighbor_table_npy(dir / "t.npy");
        ASSERT_FALSE(table) << message;
        EXPECT_EQ(reason(table.error()), message);
    }
}

}  // namespace
}  // namespace quarvo_tools::bench
