#pragma once
// How the commands show a path in their messages.
#include <filesystem>
#include <string>

namespace quarvo_tools {

// The path in double quotes, with backslash escapes for double quotes,
// backslashes and control characters (e.g. "\"/data/my \\\"set\\\".npy\"").
std::string quoted_path(const std::filesystem::path& path);

}  // namespace quarvo_tools
