// quarvo::Filter: an allow-list or a test on ids, turned into the nodes it
// admits in an index.
#include <algorithm>
#include <limits>

#include "api/filter_state.h"

namespace quarvo {

Filter::Filter(std::shared_ptr<State> state) : state_(std::move(state)) {}

Filter Filter::ids(std::span<const std::uint64_t> allowed) {
    auto state = std::make_shared<State>();
    state->ids.assign(allowed.begin(), allowed.end());
    std::sort(state->ids.begin(), state->ids.end());
    state->ids.erase(std::unique(state->ids.begin(), state->ids.end()), state->ids.end());
    return Filter(std::move(state));
}

Filter Filter::where(std::function<bool(std::uint64_t)> allowed) {
    if (!allowed) throw Error("Invalid filter: no test given");
    auto state = std::make_shared<State>();
    state->allowed = std::move(allowed);
    return Filter(std::move(state));
}

std::shared_ptr<const quarvo_index::SlotFilter> Filter::State::slots_in(
    const quarvo_index::HnswIndex& graph, std::uint64_t index_serial,
    std::uint64_t index_changes) const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (last_.slots && last_.serial == index_serial && last_.changes == index_changes) {
            return last_.slots;
        }
    }
    // Worked out without the lock: searches on other threads may do the same
    // meanwhile, and the last one is kept.
    // A test on 64-bit ids never admits a wider one.
    auto slots = std::make_shared<const quarvo_index::SlotFilter>(
        allowed ? graph.slots_where([&](quarvo_index::VectorId id) {
            return id <= std::numeric_limits<std::uint64_t>::max() &&
                   allowed(static_cast<std::uint64_t>(id));
        })
                : graph.slots_of_ids(ids));
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = {index_serial, index_changes, slots};
    return slots;
}

}  // namespace quarvo
