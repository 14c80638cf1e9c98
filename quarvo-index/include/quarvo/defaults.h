#pragma once
// The defaults of a new index and of its bulk build: the library, the command
// line and the Python module all take them from here.
#include <cstddef>

namespace quarvo {

// M: the most neighbours a node lists on a layer above 0 (layer 0 lists up to 2M).
inline constexpr std::size_t kDefaultM = 16;
// ef_construction: the ef of the searches that link a new row.
inline constexpr std::size_t kDefaultEfConstruction = 100;
// ef_search: the ef of a search that names none.
inline constexpr std::size_t kDefaultEfSearch = 50;
// The largest ef the bulk build links with, whatever ef_construction asks: a
// larger one builds a better graph, about proportionally slower.
inline constexpr std::size_t kDefaultMaxBuildEf = 48;

}  // namespace quarvo
