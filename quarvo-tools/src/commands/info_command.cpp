#include "commands/commands.h"

namespace quarvo_tools {

CommandResult info_index(const std::filesystem::path&) {
    return CommandError("info is not implemented yet");
}

}  // namespace quarvo_tools
