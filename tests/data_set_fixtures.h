#pragma once
// Small data-set files written by the tests: TEXMEX .fvecs/.bvecs/.ivecs rows,
// big-ann-benchmarks .fbin/.u8bin/.i8bin files and HDF5 files with the HDF5
// C library.
#include <hdf5.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quarvo_test_fixtures {

template <typename T>
std::string pod_bytes(const T* values, size_t count) {
    return std::string(reinterpret_cast<const char*>(values), count * sizeof(T));
}

// TEXMEX rows: each row is its int32 dimension, then `dim` values of type T.
template <typename T>
std::string vecs_bytes(const std::vector<T>& values, uint32_t dim) {
    std::string out;
    const int32_t header = static_cast<int32_t>(dim);
    for (size_t start = 0; start + dim <= values.size(); start += dim) {
        out += pod_bytes(&header, 1);
        out += pod_bytes(values.data() + start, dim);
    }
    return out;
}

// big-ann-benchmarks: uint32 count, uint32 dim, then the values.
template <typename T>
std::string bin_bytes(const std::vector<T>& values, uint32_t count, uint32_t dim) {
    const uint32_t header[2] = {count, dim};
    return pod_bytes(header, 2) + pod_bytes(values.data(), values.size());
}

// One dataset of an HDF5 test file: `memory_type` names the values' C type
// (H5T_NATIVE_FLOAT, H5T_NATIVE_INT32, ...) and the stored type alike.
struct Hdf5Dataset {
    std::string name;
    hid_t memory_type;
    std::vector<hsize_t> shape;
    const void* values;
};

// Writes the datasets into a new file; false when the library refuses.
inline bool write_hdf5(const std::string& path, const std::vector<Hdf5Dataset>& datasets) {
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    if (file < 0) return false;
    bool ok = true;
    for (const Hdf5Dataset& d : datasets) {
        const hid_t space =
            H5Screate_simple(static_cast<int>(d.shape.size()), d.shape.data(), nullptr);
        const hid_t set = H5Dcreate2(file, d.name.c_str(), d.memory_type, space, H5P_DEFAULT,
                                     H5P_DEFAULT, H5P_DEFAULT);
        ok = ok && set >= 0 &&
             H5Dwrite(set, d.memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, d.values) >= 0;
        if (set >= 0) H5Dclose(set);
        H5Sclose(space);
    }
    return H5Fclose(file) >= 0 && ok;
}

}  // namespace quarvo_test_fixtures
