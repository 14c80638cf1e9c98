#pragma once
// How the commands show a path in their messages.
#include <filesystem>
#include <string>
#include <string_view>

namespace quarvo_tools {

// The path in double quotes, with backslash escapes for double quotes,
// backslashes and control characters (e.g. "\"/data/my \\\"set\\\".npy\"").
std::string quoted_path(const std::filesystem::path& path);
// The same rendering for any text.
std::string quoted_text(std::string_view text);

}  // namespace quarvo_tools
