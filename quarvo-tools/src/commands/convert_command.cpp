#include "commands/commands.h"

namespace quarvo_tools {

CommandResult convert_vectors(const std::filesystem::path&, const std::filesystem::path&,
                              const std::optional<std::string>&, const std::string&,
                              std::optional<uint64_t>) {
    return CommandError("convert is not implemented yet");
}

}  // namespace quarvo_tools
