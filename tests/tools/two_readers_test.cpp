// The memory-mapped reader (open_vectors, also behind convert) and the direct
// reader (--direct-read) on the same files, side by side: one shape parser
// behind both, so a shape is refused by both or read alike by both, and the
// few places where the two readers are meant to differ.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "io/direct.h"
#include "io/open_vectors.h"
#include "tools_test_support.h"

namespace quarvo_tools::io {
namespace {

using quarvo_tools::testing::float_bytes;
using quarvo_tools::testing::npy_bytes;
using quarvo_tools::testing::npy_header;
using quarvo_tools::testing::ScratchDir;
using quarvo_tools::testing::write_bytes;

// What a reader made of a file: "N x D", or the error message.
std::string mapped_outcome(const std::filesystem::path& path, std::optional<uint64_t> dimension) {
    auto source = open_vectors(path, std::nullopt, dimension);
    if (!source) return source.error().message();
    return std::to_string(source->count()) + " x " + std::to_string(source->dimension());
}

std::string direct_outcome(const std::filesystem::path& path, std::optional<uint64_t> dimension) {
    auto buffer = read_vectors_direct(path, dimension);
    if (!buffer) return buffer.error().message();
    return std::to_string(buffer->count()) + " x " + std::to_string(buffer->dimension());
}

struct Pair {
    std::string name;
    std::string file_name;
    std::string bytes;
    std::optional<uint64_t> dimension;
    std::string mapped;
    std::string direct;
};

void expect_outcomes(const std::vector<Pair>& cases) {
    ScratchDir dir;
    for (const auto& c : cases) {
        const auto path = dir / c.file_name;
        write_bytes(path, c.bytes);
        EXPECT_EQ(mapped_outcome(path, c.dimension), c.mapped) << c.name << " (mapped)";
        EXPECT_EQ(direct_outcome(path, c.dimension), c.direct) << c.name << " (direct)";
        std::filesystem::remove(path);
    }
}

// An NPY version 1 file whose header is padded, as numpy pads it, so that the
// data starts at a multiple of 64 bytes.
std::string aligned_npy(std::string header, const std::string& data) {
    if (!header.empty() && header.back() == '\n') header.pop_back();
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    return npy_bytes(1, header + "\n", data);
}

// An NPY file with the given shape text and 8000 floats of data: enough for
// every shape below that is read, so a refusal is the header's doing.
std::string npy_with_shape(const std::string& shape) {
    return aligned_npy(npy_header("<f4", "False", shape), std::string(32000, '\0'));
}

// Entries that are not non-negative integers used to be skipped, and the rest
// read as the shape: (500, -16) as 500 x 1, (-1, 16) as 16 x 1.
TEST(TwoReaders, RefuseShapeEntriesThatAreNotNonNegativeIntegers) {
    struct Case {
        std::string shape;
        std::string problem;
    };
    const std::vector<Case> refused = {
        {"(500, -16)", "Shape entry '-16' is not a non-negative integer"},
        {"(500, 16.0)", "Shape entry '16.0' is not a non-negative integer"},
        {"(500, 0x10)", "Shape entry '0x10' is not a non-negative integer"},
        {"(-1, 16)", "Shape entry '-1' is not a non-negative integer"},
        {"(99999999999999999999999, 16)",
         "Shape entry '99999999999999999999999' does not fit 64 bits"},
        {"(18446744073709551616, 1)", "Shape entry '18446744073709551616' does not fit 64 bits"},
        {"(abc, 16)", "Shape entry 'abc' is not a non-negative integer"},
        {"(, 16)", "Shape tuple has an empty entry"},
        {"(16,,)", "Shape tuple has an empty entry"},
        {"(,)", "Shape tuple has an empty entry"},
        {"(5, x, 2)", "Shape entry 'x' is not a non-negative integer"},
        {"(1 6, 2)", "Shape entry '1 6' is not a non-negative integer"},
        {"(++16, 2)", "Shape entry '++16' is not a non-negative integer"},
        {"(" + std::string(100, '7') + "z, 2)",
         "Shape entry '" + std::string(40, '7') + "...' is not a non-negative integer"},
    };
    std::vector<Pair> cases;
    for (const auto& c : refused) {
        cases.push_back({c.shape, "v.npy", npy_with_shape(c.shape), std::nullopt,
                         "Invalid NPY header: " + c.problem, "Invalid format: " + c.problem});
    }
    expect_outcomes(cases);
}

TEST(TwoReaders, ReadWellFormedShapesAlike) {
    const std::vector<Pair> cases = {
        {"2-D", "v.npy", npy_with_shape("(500, 16)"), std::nullopt, "500 x 16", "500 x 16"},
        {"trailing comma and spaces", "v.npy", npy_with_shape("( +500 , 16 , )"), std::nullopt,
         "500 x 16", "500 x 16"},
        {"tabs", "v.npy", npy_with_shape("(\t500,\t16\t)"), std::nullopt, "500 x 16", "500 x 16"},
        {"no rows", "v.npy", npy_with_shape("(0, 16)"), std::nullopt, "0 x 16", "0 x 16"},
        {"zero dimensions", "v.npy", npy_with_shape("( )"), std::nullopt,
         "Invalid NPY header: Expected 1D or 2D array, got 0 dimensions",
         "Invalid format: Expected 2D shape, got []"},
    };
    expect_outcomes(cases);
}

// numpy keeps the last of repeated keys; taking the first would read another
// array than numpy does, so neither reader guesses.
TEST(TwoReaders, RefuseARepeatedKey) {
    const std::string data(32000, '\0');
    const std::string message = "Header names 'shape' more than once";
    const auto refused_twice = [](const std::string& key) {
        return "Invalid NPY header: Header names '" + key + "' more than once";
    };
    const std::vector<Pair> cases = {
        {"same quotes", "v.npy",
         npy_bytes(1,
                   "{'descr': '<f4', 'fortran_order': False, 'shape': (500, 16), 'shape': (16, "
                   "500), }",
                   data),
         std::nullopt, "Invalid NPY header: " + message, "Invalid format: " + message},
        {"double quotes, space before colon", "v.npy",
         npy_bytes(1,
                   "{'descr': '<f4', 'fortran_order': False, 'shape': (500, 16), \"shape\" : (8, "
                   "1000), }",
                   data),
         std::nullopt, "Invalid NPY header: " + message, "Invalid format: " + message},
        // The word as a value is not a key.
        {"word shape as a value", "v.npy",
         aligned_npy("{'descr': '<f4', 'fortran_order': False, 'shape': (500, 16), 'x': 'shape'}",
                     data),
         std::nullopt, "500 x 16", "500 x 16"},
        // numpy would read float64 rows, or Fortran order, here.
        {"descr", "v.npy",
         aligned_npy("{'descr': '<f4', 'fortran_order': False, 'shape': (500, 16), 'descr': '<f8'}",
                     data),
         std::nullopt, refused_twice("descr"), refused_twice("descr")},
        {"fortran_order", "v.npy",
         aligned_npy("{'descr': '<f4', 'fortran_order': False, 'shape': (500, 16), "
                     "\"fortran_order\": True}",
                     data),
         std::nullopt, refused_twice("fortran_order"), refused_twice("fortran_order")},
    };
    expect_outcomes(cases);
}

// The three inputs on which the two readers are meant to differ, each reader
// keeping its own rule.
TEST(TwoReaders, DifferWhereEachKeepsItsOwnRule) {
    const std::string data = float_bytes({0, 1, 2, 3, 4, 5});
    const std::string bad_utf8 =
        "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), 'note': '\xff', }";
    const std::vector<Pair> cases = {
        // The mapped reader needs one whole vector; the direct reader needs a
        // whole number of them, and none is a whole number.
        {"empty raw file", "v.f32", "", 4, "File too small: need 16 bytes, got 0", "0 x 4"},
        // The mapped reader validates UTF-8; the direct reader replaces
        // invalid sequences and reads on.
        {"header not UTF-8", "v.npy", aligned_npy(bad_utf8, data), std::nullopt,
         "Invalid NPY header: Invalid UTF-8: invalid utf-8 sequence starting at index 67", "2 x 3"},
        // (n,) is n vectors of one float to the mapped reader; the direct
        // reader reads 2-D shapes only.
        {"1-D shape", "v.npy", aligned_npy(npy_header("<f4", "False", "(6,)"), data), std::nullopt,
         "6 x 1", "Invalid format: Expected 2D shape, got [6]"},
    };
    expect_outcomes(cases);
}

// An invalid sequence inside the tuple does not become part of a number.
TEST(TwoReaders, InvalidUtf8InsideTheShapeIsRefusedByBoth) {
    const std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (2\xff, 3), }";
    expect_outcomes({{"invalid byte in an entry", "v.npy",
                      aligned_npy(header, float_bytes({0, 1, 2, 3, 4, 5})), std::nullopt,
                      "Invalid NPY header: Invalid UTF-8: invalid utf-8 sequence starting at "
                      "index 52",
                      "Invalid format: Shape entry '2\xEF\xBF\xBD' is not a non-negative "
                      "integer"}});
}

// convert reads through the mapped reader and so refuses what it refuses.
TEST(TwoReaders, ConvertRefusesAnUnparsableShape) {
    ScratchDir dir;
    const auto in = dir / "in.npy";
    write_bytes(in, npy_with_shape("(500, -16)"));
    ::testing::internal::CaptureStderr();
    const auto result = convert_vectors(in, dir / "out.raw", std::nullopt, "raw", std::nullopt);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "Invalid NPY header: Shape entry '-16' is not a non-negative integer");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.raw"));
}

}  // namespace
}  // namespace quarvo_tools::io
