/*
 * Turns build phase statistics into JSON text and writes text to a file, handing any system error
 * back to the caller.
 */
#include "report/profile_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quarvo_tools {

std::string profile_json(const std::vector<quarvo::ProfilePhase>& phases) {
    // ordered_json keeps insertion order, where the plain json type would sort the keys.
    nlohmann::ordered_json root;
    root["phases"] = nlohmann::ordered_json::object();
    for (const quarvo::ProfilePhase& stats : phases) {
        nlohmann::ordered_json entry;
        entry["calls"] = stats.calls;
        entry["total_ns"] = stats.total_ns;
        entry["min_ns"] = stats.min_ns;
        entry["max_ns"] = stats.max_ns;
        entry["avg_ns"] = stats.calls == 0 ? 0 : stats.total_ns / stats.calls;
        entry["items"] = stats.items;
        // A repeated phase name replaces the earlier entry.
        root["phases"][stats.name] = std::move(entry);
    }
    return root.dump(2) + "\n";
}

Result<void, OsError> write_profile_file(const std::string& path, const std::string& text) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return OsError::from_errno(errno);
    const char* data = text.data();
    size_t left = text.size();
    // write may accept only part of the data, so the loop goes on from where it stopped.
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int code = errno;
            ::close(fd);
            return OsError::from_errno(code);
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) return OsError::from_errno(errno);
    return {};
}

}  // namespace quarvo_tools
