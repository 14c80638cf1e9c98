// Fuzzes the NPY header parser and every reader built on it: the preamble,
// the header fields and the shape tuple on the raw bytes; then the whole input
// as a file through the memory-mapped reader, the direct reader's shape rule
// (the two must agree on every shape both read) and the ground-truth reader
// of the bench command.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "fuzz_input_file.h"
#include "io/direct.h"
#include "io/neighbor_table.h"
#include "io/npy.h"
#include "io/npy_header.h"

using namespace quarvo_tools::io;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static quarvo_fuzz::FuzzInputFile file("input.npy");
    const std::string_view header(reinterpret_cast<const char*>(data), size);

    const auto preamble =
        read_npy_preamble({data, std::min(size, kNpyPreambleMaxBytes)}, uint64_t{size});
    if (!preamble.fault && preamble.data_offset() > size) __builtin_trap();
    for (const char* key : {"descr", "fortran_order", "shape"}) {
        (void)npy_header_field(header, key);
    }
    (void)check_npy_float32_c_order(header);
    for (const auto end : {NpyTupleEnd::FirstAfterKey, NpyTupleEnd::FirstAfterOpen}) {
        (void)npy_shape_numbers(header, end);
    }
    // One parser behind both readers: where both read a shape, it is the same.
    const auto mapped_shape = NpyReader::extract_shape(header);
    const auto direct_shape = parse_npy_shape(header);
    if (mapped_shape && direct_shape && mapped_shape.value() != direct_shape.value())
        __builtin_trap();

    // The whole input as a file: magic, version, header length, header, data.
    auto reader = NpyReader::open(file.write(data, size), std::nullopt);
    if (reader) {
        const auto rows = reader->rows();
        const auto cols = reader->cols();
        if (reader->data_offset() + rows * cols * 4 > size) __builtin_trap();
        quarvo_fuzz::touch_all(reader->data(), reader->vectors().size());
        auto again = NpyReader::open(file.path(), cols);
        if (!again) __builtin_trap();  // the column count it reported must be accepted
    }
    auto table = quarvo_tools::bench::read_neighbor_table_npy(file.path());
    if (table && table->ids.size() != table->rows * table->cols) __builtin_trap();
    return 0;
}
