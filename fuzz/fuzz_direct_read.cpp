// Fuzzes the direct-read loader: the input is written as an NPY file and, with
// a dimension taken from its first byte, as a raw float32 file; the NPY file is
// also read as one shard of a few, chosen by the second byte.
#include <cstddef>
#include <cstdint>

#include "fuzz_input_file.h"
#include "io/direct.h"

using namespace quarvo_tools::io;

namespace {

void check(const quarvo_tools::ToolsResult<VectorBuffer>& result, size_t file_size) {
    if (!result) return;
    const VectorBuffer& buffer = result.value();
    // Everything read came from the file: never more floats than it holds.
    if (buffer.count() != 0 && buffer.dimension() > file_size / 4 / buffer.count())
        __builtin_trap();
    quarvo_fuzz::touch_all(buffer.data(), buffer.vectors().size());
}

void check_shard(const quarvo_tools::ToolsResult<RowSlice>& result, size_t file_size) {
    if (!result) return;
    const RowSlice& slice = result.value();
    // The shard lies inside the file's rows, and was read from the file.
    if (slice.first_row > slice.file_rows || slice.rows.count() > slice.file_rows - slice.first_row)
        __builtin_trap();
    if (slice.rows.vectors().size() > file_size / 4) __builtin_trap();
    quarvo_fuzz::touch_all(slice.rows.data(), slice.rows.vectors().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static quarvo_fuzz::FuzzInputFile npy("input.npy");
    static quarvo_fuzz::FuzzInputFile raw("input.f32");

    check(read_vectors_direct(npy.write(data, size), std::nullopt), size);
    if (size >= 1) {
        check(read_vectors_direct(npy.path(), uint64_t{data[0]}), size);
        check(read_vectors_direct(raw.write(data + 1, size - 1), uint64_t{data[0]}), size);
    }
    if (size >= 2) {
        const uint64_t count = 1 + data[1] % 5;
        const quarvo_tools::RowShard shard{data[1] / 5 % count, count};
        check_shard(read_vector_rows_direct(npy.write(data, size), std::nullopt, shard), size);
    }
    return 0;
}
