# The packages the libraries and the program need (every configuration but
# aarch64). Tests, benchmarks and the Python module find their own.
find_package(Threads REQUIRED)
find_package(TBB REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
# ann-benchmarks data sets are HDF5 files (Debian's serial libhdf5).
pkg_check_modules(HDF5 REQUIRED IMPORTED_TARGET hdf5)
