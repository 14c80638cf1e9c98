#pragma once
// What a quarvo::Filter holds: its ids or its test, and the nodes it admits
// in the index it was last used on, worked out once per state of that index.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "graph/hnsw_index.h"
#include "quarvo/index.h"

namespace quarvo {

struct Filter::State {
    std::vector<std::uint64_t> ids;              // sorted, no repeats (an allow-list filter)
    std::function<bool(std::uint64_t)> allowed;  // else this test

    // The admitted nodes of `graph`, which is the index numbered `index_serial`
    // after `index_changes` changes.
    std::shared_ptr<const quarvo_index::SlotFilter> slots_in(const quarvo_index::HnswIndex& graph,
                                                             std::uint64_t index_serial,
                                                             std::uint64_t index_changes) const;

  private:
    struct Worked {
        std::uint64_t serial = 0, changes = 0;
        std::shared_ptr<const quarvo_index::SlotFilter> slots;
    };
    mutable std::mutex mutex_;
    mutable Worked last_;
};

}  // namespace quarvo
