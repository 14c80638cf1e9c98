#pragma once
// Phase profiler of the bulk build, switched on by QUARVO_PROFILING.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quarvo_index {

struct PhaseStats {
    uint64_t calls = 0;
    uint64_t total_ns = 0;
    uint64_t min_ns = 0;  // 0 means not yet set
    uint64_t max_ns = 0;
    uint64_t items = 0;
};

class ProfileCollector {
  public:
    static ProfileCollector& global();
    void record_with_count(const std::string& name, uint64_t duration_ns, uint64_t items);
    std::map<std::string, PhaseStats> snapshot() const;
    // The phases in the order of their first recording.
    std::vector<std::pair<std::string, PhaseStats>> ordered_snapshot() const;
    void clear();

  private:
    ProfileCollector() : created_(std::chrono::steady_clock::now()) {}
    mutable std::mutex mutex_;
    std::map<std::string, PhaseStats> phases_;
    std::vector<std::string> order_;
    std::chrono::steady_clock::time_point created_;
};

// Decides once per process from QUARVO_PROFILING ("1" or "true" in any case);
// when on, prints "[QUARVO] Profiling enabled. Output: {path}" on standard error.
bool profiling_enabled();
// QUARVO_PROFILE_FILE, or "/tmp/quarvo_profile.json".
std::string profile_output_path();
// The switch rule, for an environment value (nullptr when unset).
bool profiling_value_enables(const char* value);

// Nanoseconds between two monotonic instants; a negative difference counts as 0.
inline uint64_t elapsed_ns(std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::time_point end) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace quarvo_index
