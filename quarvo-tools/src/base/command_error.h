#pragma once
// The error value a command returns: a message and an optional chain of causes,
// outermost first.
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quarvo_tools {

struct CommandError {
    std::string message;
    std::vector<std::string> causes;

    CommandError() = default;
    explicit CommandError(std::string msg, std::vector<std::string> chain = {})
        : message(std::move(msg)), causes(std::move(chain)) {}
};

// A command's outcome: success, or the error main prints after "Error: ".
using CommandResult = Result<void, CommandError>;

// The text printed after "Error: " (without the final line feed): the message,
// then, when there are causes, a blank line, "Caused by:" and the causes (one:
// indented four spaces; several: numbered from 0, right-aligned in five columns).
std::string render_command_error(const CommandError& error);

}  // namespace quarvo_tools
