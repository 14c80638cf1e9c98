#pragma once
// The system's text for an error number, as the index file's messages show it.
#include <cstring>
#include <string>

namespace quarvo_index {

inline std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace quarvo_index
