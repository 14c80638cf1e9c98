#include "commands/commands.h"

namespace quarvo_tools {

CommandResult query_index(const std::filesystem::path&, const std::filesystem::path&, uint64_t,
                          std::optional<uint64_t>) {
    return CommandError("query is not implemented yet");
}

}  // namespace quarvo_tools
