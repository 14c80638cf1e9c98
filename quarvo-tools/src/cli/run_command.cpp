#include "cli/run_command.h"

#include <type_traits>

#include "commands/commands.h"

namespace quarvo_tools::cli {

CommandResult run_command(const Commands& command) {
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

}  // namespace quarvo_tools::cli
