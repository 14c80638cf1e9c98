#include "commands/commands.h"

namespace quarvo_tools {

CommandResult build_index(const BuildIndexOptions&) {
    return CommandError("build-index is not implemented yet");
}

}  // namespace quarvo_tools
