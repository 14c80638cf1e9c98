#pragma once
// A pipeline of three stages on the worker pool: items made one at a time in
// order, worked on in parallel, and finished one at a time in the order they
// were made (the index file's compression: pieces of the record taken in
// order, deflated in parallel, written in order). Under ThreadSanitizer it runs
// on plain threads, like parallel_for_ranges (runtime/parallel_for.h).
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/parallel_for.h"

#ifndef QUARVO_PLAIN_THREADS
#include <tbb/parallel_pipeline.h>
#endif

namespace quarvo {

// Calls make() until it returns no item, then work(item) on each item, with at
// most `in_flight` items between make and finish at once, then finish(item) in
// the order make() gave them. make and finish are never called concurrently
// with themselves; work is. An exception thrown by a stage reaches the caller
// once the pipeline has stopped (no item is made after it).
template <typename Item, typename Make, typename Work, typename Finish>
void ordered_pipeline(size_t in_flight, Make&& make, Work&& work, Finish&& finish) {
    in_flight = std::max<size_t>(1, in_flight);
#ifdef QUARVO_PLAIN_THREADS
    const size_t workers = std::min<size_t>(
        in_flight, std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), 4)));
    std::mutex mutex;
    std::condition_variable turn;
    size_t made = 0, finished = 0;
    bool stopped = false;
    std::exception_ptr failure;
    const auto fail = [&] {
        if (!failure) failure = std::current_exception();
        stopped = true;
    };
    const auto run = [&] {
        const detail::PlainWorkerTurn worker_turn;
        for (;;) {
            std::optional<Item> item;
            size_t ticket = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopped) return;
                try {
                    item = make();
                } catch (...) {
                    fail();
                }
                if (!item) {
                    stopped = true;
                    return;
                }
                ticket = made++;
            }
            std::exception_ptr work_failure;
            try {
                work(*item);
            } catch (...) {
                work_failure = std::current_exception();
            }
            std::unique_lock<std::mutex> lock(mutex);
            turn.wait(lock, [&] { return finished == ticket; });
            if (work_failure) {
                if (!failure) failure = work_failure;
                stopped = true;
            } else if (!failure) {
                try {
                    finish(*item);
                } catch (...) {
                    fail();
                }
            }
            ++finished;
            turn.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers; ++w) threads.emplace_back(run);
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
#else
    // The items live here, not in the pipeline, which does not destroy the
    // items in flight when a stage throws. The items alive at once are
    // consecutive (they finish in order) and at most in_flight, so item k
    // takes slot k mod in_flight, which item k - in_flight has left.
    using Slot = std::optional<Item>;
    std::vector<Slot> slots(in_flight);
    size_t made = 0;
    tbb::parallel_pipeline(
        in_flight,
        tbb::make_filter<void, Slot*>(tbb::filter_mode::serial_in_order,
                                      [&](tbb::flow_control& control) -> Slot* {
                                          Slot item = make();
                                          if (!item) {
                                              control.stop();
                                              return nullptr;
                                          }
                                          Slot& slot = slots[made++ % in_flight];
                                          slot = std::move(item);
                                          return &slot;
                                      }) &
            tbb::make_filter<Slot*, Slot*>(tbb::filter_mode::parallel,
                                           [&](Slot* slot) {
                                               work(**slot);
                                               return slot;
                                           }) &
            tbb::make_filter<Slot*, void>(tbb::filter_mode::serial_in_order, [&](Slot* slot) {
                finish(**slot);
                slot->reset();
            }));
#endif
}

}  // namespace quarvo
