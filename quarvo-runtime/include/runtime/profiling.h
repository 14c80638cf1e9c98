#pragma once
// The phase profile of bulk builds, collected in this process while the
// environment variable QUARVO_PROFILING is "1" or "true" (any letter case).
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quarvo {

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

// Whether profiling is on; decided once per process, which then prints
// "[QUARVO] Profiling enabled. Output: {path}" on standard error when it is.
bool profiling_enabled();
// Where a profile is to be written: QUARVO_PROFILE_FILE, or
// "/tmp/quarvo_profile.json".
std::string profile_output_path();
// The switch rule, for an environment value (nullptr when unset).
bool profiling_value_enables(const char* value);

// A phase of the profile with its name.
struct ProfilePhase {
    std::string name;
    std::uint64_t calls = 0;
    std::uint64_t total_ns = 0;
    std::uint64_t min_ns = 0;  // 0 when no call was timed
    std::uint64_t max_ns = 0;
    std::uint64_t items = 0;
};

// The phases timed so far in this process, by name.
std::vector<ProfilePhase> profile_phases();

// Nanoseconds between two monotonic instants; a negative difference counts as 0.
inline uint64_t elapsed_ns(std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::time_point end) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace quarvo
