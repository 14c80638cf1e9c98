/*
 * Turns 128-bit ids into decimal text, taking the lowest digit first and reversing at the end.
 */
#include "core/types.h"

#include <algorithm>

namespace quarvo_index {

std::string id_to_string(VectorId id) {
    // The loop below yields no digits for zero.
    if (id == 0) return "0";
    std::string out;
    while (id != 0) {
        out.push_back(static_cast<char>('0' + static_cast<int>(id % 10)));
        id /= 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace quarvo_index
