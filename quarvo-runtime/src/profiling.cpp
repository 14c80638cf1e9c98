/*
 * Gathers call counts, durations and item counts per named phase in one process-wide collector,
 * and reads the environment settings that govern profiling. Recording and reading share one mutex,
 * and readers get copies. Recording does not consult the switch itself, so a caller that wants it
 * honoured asks profiling_enabled() first.
 */
#include "runtime/profiling.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarvo {

ProfileCollector& ProfileCollector::global() {
    static ProfileCollector collector;
    return collector;
}

void ProfileCollector::record_with_count(const std::string& name, uint64_t duration_ns,
                                         uint64_t items) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, inserted] = phases_.try_emplace(name);
    // A name enters order_ only when its map entry is created, which keeps the two containers in
    // step and order_ free of duplicates.
    if (inserted) order_.push_back(name);
    PhaseStats& s = it->second;
    s.calls += 1;
    s.total_ns += duration_ns;
    if (s.min_ns == 0 || duration_ns < s.min_ns) s.min_ns = duration_ns;
    if (duration_ns > s.max_ns) s.max_ns = duration_ns;
    s.items += items;
}

std::map<std::string, PhaseStats> ProfileCollector::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return phases_;
}

std::vector<std::pair<std::string, PhaseStats>> ProfileCollector::ordered_snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::string, PhaseStats>> out;
    out.reserve(order_.size());
    // at() finds each name because record_with_count() and clear() change both containers under
    // the same lock.
    for (const std::string& name : order_) out.emplace_back(name, phases_.at(name));
    return out;
}

void ProfileCollector::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    phases_.clear();
    order_.clear();
}

bool profiling_value_enables(const char* value) {
    if (value == nullptr) return false;
    if (std::strcmp(value, "1") == 0) return true;
    std::string lower(value);
    // The cast matters because tolower is undefined for negative char values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "true";
}

std::string profile_output_path() {
    const char* path = std::getenv("QUARVO_PROFILE_FILE");
    return path != nullptr ? std::string(path) : std::string("/tmp/quarvo_profile.json");
}

bool profiling_enabled() {
    // The static initialiser runs once even with concurrent first callers, so later changes to the
    // environment have no effect and the notice appears once.
    static const bool enabled = [] {
        bool on = profiling_value_enables(std::getenv("QUARVO_PROFILING"));
        if (on) {
            std::string line =
                "[QUARVO] Profiling enabled. Output: " + profile_output_path() + "\n";
            if (std::fputs(line.c_str(), stderr) < 0) std::abort();
        }
        return on;
    }();
    return enabled;
}

std::vector<ProfilePhase> profile_phases() {
    std::vector<ProfilePhase> out;
    // The snapshot is a map, so the phases come out sorted by name.
    for (const auto& [name, stats] : ProfileCollector::global().snapshot()) {
        out.push_back({name, stats.calls, stats.total_ns, stats.min_ns, stats.max_ns, stats.items});
    }
    return out;
}

}  // namespace quarvo
