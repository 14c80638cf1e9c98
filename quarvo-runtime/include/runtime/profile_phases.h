#pragma once
// The phase profile of bulk builds, collected in this process while the
// environment variable QUARVO_PROFILING is "1" or "true" (any letter case).
#include <cstdint>
#include <string>
#include <vector>

namespace quarvo {

struct ProfilePhase {
    std::string name;
    std::uint64_t calls = 0;
    std::uint64_t total_ns = 0;
    std::uint64_t min_ns = 0;  // 0 when no call was timed
    std::uint64_t max_ns = 0;
    std::uint64_t items = 0;
};

// Whether profiling is on; decided once per process, which then prints
// "[QUARVO] Profiling enabled. Output: {path}" on standard error when it is.
bool profiling_enabled();
// Where a profile is to be written: QUARVO_PROFILE_FILE, or
// "/tmp/quarvo_profile.json".
std::string profile_output_path();
// The phases timed so far in this process, by name.
std::vector<ProfilePhase> profile_phases();

}  // namespace quarvo
