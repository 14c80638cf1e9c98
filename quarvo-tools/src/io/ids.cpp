/*
 * Maps an ID file and gives the mapping to the IdFile that reads it.
 */
#include "io/ids.h"

namespace quarvo_tools::io {

ToolsResult<IdFile> open_ids(const std::filesystem::path& path) {
    auto map = MemoryMap::open_readonly(path);
    if (!map) return std::move(map).error();
    return IdFile(std::move(map).value());
}

}  // namespace quarvo_tools::io
