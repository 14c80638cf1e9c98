#pragma once
// The bulk-build phase profile written at the end of a profiled build.
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "runtime/profiling.h"

namespace quarvo_tools {

// {"phases": {name: {"calls", "total_ns", "min_ns", "max_ns", "avg_ns", "items"}}}
// as two-space indented JSON with a final line feed, the phases in the order given.
std::string profile_json(const std::vector<quarvo::ProfilePhase>& phases);

// Writes `text` to `path`, creating or truncating it (mode 0644 before the
// umask) and refusing to follow a symbolic link in the last component. Returns
// the operating system's error on failure.
Result<void, OsError> write_profile_file(const std::string& path, const std::string& text);

}  // namespace quarvo_tools
