// Fuzzes the TEXMEX (.fvecs, .bvecs, .ivecs) and big-ann-benchmarks (.fbin,
// .u8bin, .i8bin) readers. The first byte picks the format (low 3 bits) and
// whether a dimension is given (the rest, as the dimension); the others are
// the file.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_input_file.h"
#include "io/bigann.h"
#include "io/open_vectors.h"
#include "io/texmex.h"

using namespace quarvo_tools::io;

namespace {

struct Target {
    const char* name;
    VectorFormat format;
};
const Target kTargets[] = {
    {"input.fvecs", VectorFormat::Fvecs}, {"input.bvecs", VectorFormat::Bvecs},
    {"input.ivecs", VectorFormat::Ivecs}, {"input.fbin", VectorFormat::Fbin},
    {"input.u8bin", VectorFormat::U8bin}, {"input.i8bin", VectorFormat::I8bin},
};

// A view must lie inside what the file could fill: rows of a data-set file
// never hold more values than the file has bytes.
void check_rows(const float* data, uint64_t count, uint64_t dimension, size_t file_size) {
    if (dimension == 0) __builtin_trap();
    if (count * dimension > file_size) __builtin_trap();
    quarvo_fuzz::touch_all(data, static_cast<size_t>(count * dimension));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static quarvo_fuzz::FuzzInputFile files[6] = {
        quarvo_fuzz::FuzzInputFile(kTargets[0].name), quarvo_fuzz::FuzzInputFile(kTargets[1].name),
        quarvo_fuzz::FuzzInputFile(kTargets[2].name), quarvo_fuzz::FuzzInputFile(kTargets[3].name),
        quarvo_fuzz::FuzzInputFile(kTargets[4].name), quarvo_fuzz::FuzzInputFile(kTargets[5].name)};
    if (size == 0) return 0;
    const size_t pick = (data[0] & 7) % 6;
    const std::optional<uint64_t> dimension =
        (data[0] >> 3) == 0 ? std::nullopt : std::optional<uint64_t>(data[0] >> 3);
    const auto& path = files[pick].write(data + 1, size - 1);
    const size_t file_size = size - 1;

    auto source = open_vectors(path, kTargets[pick].format, dimension);
    if (source) check_rows(source->data(), source->count(), source->dimension(), file_size);
    if (kTargets[pick].format.is_data_set_vectors()) {
        auto read = read_data_set_vectors(path, kTargets[pick].format, dimension);
        if (read.ok() != source.ok()) __builtin_trap();  // both paths agree
        if (read) check_rows(read->data(), read->count(), read->dimension(), file_size);
    } else {
        auto table = read_ivecs(path);
        if (table && table->values.size() * 4 > file_size) __builtin_trap();
    }
    return 0;
}
