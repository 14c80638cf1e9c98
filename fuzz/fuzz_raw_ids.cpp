// Fuzzes the memory-mapped raw float32 reader and the ID reader. The first
// byte picks the dimension; the rest is the file.
#include <cstddef>
#include <cstdint>

#include "fuzz_input_file.h"
#include "io/ids.h"
#include "io/open_vectors.h"

using namespace quarvo_tools::io;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static quarvo_fuzz::FuzzInputFile file("input.f32");
    // Without a first byte there is no dimension to take.
    if (size == 0) return 0;
    const uint64_t dimension = data[0];
    const auto& path = file.write(data + 1, size - 1);
    const size_t file_size = size - 1;

    auto source = open_vectors(path, VectorFormat::RawF32, dimension);
    if (source) {
        // The rows a source reports must fit in the bytes written after the dimension byte.
        if (source->count() * source->dimension() * 4 > file_size) __builtin_trap();
        quarvo_fuzz::touch_all(source->data(), source->vectors().size());
        // count() - 1 would wrap on an empty source; the last row is the one that ends nearest the
        // end of the file.
        if (source->count() != 0) {
            quarvo_fuzz::touch_all(source->row(source->count() - 1).data(), dimension);
        }
    }
    auto ids = open_ids(path);
    if (ids) {
        // An accepted ID file holds one ID per 8 bytes.
        if (ids->count() != file_size / 8) __builtin_trap();
        // The volatile sink keeps the reads from being optimised away.
        volatile uint64_t sink = 0;
        for (uint64_t id : ids->ids()) sink = sink + id;
        (void)sink;
    }
    return 0;
}
