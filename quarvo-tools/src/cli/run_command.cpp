#include "cli/run_command.h"

#include <new>
#include <type_traits>

#include "commands/commands.h"

namespace quarvo_tools::cli {

namespace {

CommandResult dispatch(const Commands& command) {
    return std::visit(
        [](const auto& fields) -> CommandResult {
            using T = std::decay_t<decltype(fields)>;
            if constexpr (std::is_same_v<T, BuildIndex>) {
                return build_index(fields);
            } else if constexpr (std::is_same_v<T, Query>) {
                return query_index(fields.index, fields.query, fields.k, fields.ef, fields.filter,
                                   fields.probe, fields.json);
            } else if constexpr (std::is_same_v<T, Info>) {
                return info_index(fields.index, fields.json);
            } else if constexpr (std::is_same_v<T, Convert>) {
                return convert_vectors(fields.input, fields.output, fields.from_format,
                                       fields.to_format, fields.dimension, fields.dataset);
            } else {
                static_assert(std::is_same_v<T, Bench>);
                return bench_index(fields);
            }
        },
        command);
}

}  // namespace

CommandResult run_command(const Commands& command) {
    // Input can ask for more memory than there is (a huge file, a huge -m);
    // that ends the command with an error, not the process with an abort. By
    // the time the handler runs, the unwinding has freed what the command held.
    try {
        return dispatch(command);
    } catch (const std::bad_alloc&) {
        return CommandError(kOutOfMemoryMessage);
    }
}

}  // namespace quarvo_tools::cli
