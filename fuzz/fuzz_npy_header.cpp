// Fuzzes both NPY header parsers: the memory-mapped reader (the whole file
// through NpyReader::open, plus extract_field and extract_shape on the bytes as
// a header) and the direct-read shape parser parse_npy_shape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input_file.h"
#include "io/direct.h"
#include "io/npy.h"

using namespace quarvo_tools::io;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static quarvo_fuzz::FuzzInputFile file("input.npy");
    const std::string_view header(reinterpret_cast<const char*>(data), size);

    for (const char* key : {"descr", "fortran_order", "shape"}) {
        (void)NpyReader::extract_field(header, key);
    }
    (void)NpyReader::extract_shape(header);
    (void)parse_npy_shape(header);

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
    return 0;
}
