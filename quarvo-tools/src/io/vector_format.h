#pragma once
// The vector file formats and how a path's extension or a user-given name maps
// onto them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarvo_tools::io {

class VectorFormat {
  public:
    // The first three are the tool's own; the others are the formats ML data
    // sets ship in: TEXMEX (fvecs, bvecs, ivecs), big-ann-benchmarks (fbin,
    // u8bin, i8bin) and ann-benchmarks HDF5.
    enum Kind : uint8_t {
        RawF32,
        Npy,
        QuarvoNative,
        Fvecs,
        Bvecs,
        Ivecs,
        Fbin,
        U8bin,
        I8bin,
        Hdf5
    };

    constexpr VectorFormat(Kind kind) : kind_(kind) {}
    constexpr Kind kind() const { return kind_; }
    friend constexpr bool operator==(VectorFormat a, VectorFormat b) { return a.kind_ == b.kind_; }

    // By the extension table: npy; bin, f32, raw; qvo, quarvo; then fvecs,
    // bvecs, ivecs, fbin, u8bin, i8bin, hdf5 and h5 (case-sensitive).
    static std::optional<VectorFormat> from_extension(const std::filesystem::path& path);
    // By the name table, ignoring case: raw_f32, raw, f32, bin; npy, numpy;
    // quarvo, native; then the data-set format names, spelled as their
    // extensions.
    static std::optional<VectorFormat> from_str(std::string_view name);

    // The variant's name: "RawF32", "Npy", "QuarvoNative", "Fvecs", ...
    std::string_view name() const;
    // The formats whose rows become float32 vectors by conversion or from an
    // offset in the file, read by the data-set readers (not ivecs, which holds
    // neighbour ids, and not the tool's own three).
    bool is_data_set_vectors() const;

  private:
    Kind kind_;
};

// The text after the last dot of the path's final component. None for a final
// component of "..", one whose only dot is its first character, one without a
// dot, and an extension that is not valid UTF-8. A trailing dot gives "".
std::optional<std::string> path_extension(const std::filesystem::path& path);

// Whether `text` is well-formed UTF-8; on failure `error` describes the first
// bad sequence.
bool is_valid_utf8(std::string_view text, std::string* error = nullptr);
// The offset of the first ill-formed sequence, or npos.
size_t find_invalid_utf8(std::string_view text);

}  // namespace quarvo_tools::io
