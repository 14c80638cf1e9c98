/*
 * Scans a fixed array of value pairs from the front, in either direction, so the first matching
 * row wins. The two directions treat a missing value differently.
 */
#pragma once
// Tables pairing a public enumeration's values with the graph's own, read
// both ways.
#include <cstddef>
#include <string>

#include "quarvo/index.h"

namespace quarvo {

template <typename Public, typename Internal>
struct Correspondence {
    Public outside;
    Internal inside;
};

template <typename Public, typename Internal, std::size_t N>
Internal inside(const Correspondence<Public, Internal> (&table)[N], Public value) {
    for (const auto& entry : table) {
        if (entry.outside == value) return entry.inside;
    }
    // The cast lets a value that has no enumerator be reported by its number.
    throw Error("Unknown option value " + std::to_string(static_cast<int>(value)));
}

template <typename Public, typename Internal, std::size_t N>
Public outside(const Correspondence<Public, Internal> (&table)[N], Internal value) {
    for (const auto& entry : table) {
        if (entry.inside == value) return entry.outside;
    }
    // A value with no row maps to the first row, so reordering a table changes this fallback.
    return table[0].outside;
}

}  // namespace quarvo
