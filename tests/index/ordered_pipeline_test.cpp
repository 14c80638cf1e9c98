// The ordered pipeline the index file's compression runs on: items finished in
// the order they were made, each worked on once, never more in flight than
// asked, and a failing stage reported to the caller. Work takes uneven time so
// that later items often finish their work first.
#include "runtime/ordered_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

struct Item {
    size_t index = 0;
    size_t worked = 0;
};

enum class Stage { None, Work, Finish };

// Runs `count` items through the pipeline; `throw_in` names the stage that
// throws for item `throw_at`, if any.
struct PipelineRun {
    PipelineRun(size_t count, size_t in_flight, Stage throw_in = Stage::None, size_t throw_at = 0)
        : count(count), in_flight(in_flight), throw_in(throw_in), throw_at(throw_at) {}
    size_t count;
    size_t in_flight;
    Stage throw_in;
    size_t throw_at;

    std::vector<size_t> finished;
    std::atomic<size_t> alive{0};
    size_t most_alive = 0;
    size_t made = 0;

    void go() {
        quarvo::ordered_pipeline<Item>(
            in_flight,
            [&]() -> std::optional<Item> {
                if (made == count) return std::nullopt;
                const size_t now = alive.fetch_add(1) + 1;
                if (now > most_alive) most_alive = now;
                return Item{made++, 0};
            },
            [&](Item& item) {
                std::this_thread::sleep_for(std::chrono::microseconds((item.index * 37) % 200));
                if (throw_in == Stage::Work && item.index == throw_at) {
                    throw std::runtime_error("work failed");
                }
                ++item.worked;
            },
            [&](Item& item) {
                if (throw_in == Stage::Finish && item.index == throw_at) {
                    throw std::runtime_error("finish failed");
                }
                EXPECT_EQ(item.worked, 1u) << item.index;
                finished.push_back(item.index);
                alive.fetch_sub(1);
            });
    }
};

TEST(OrderedPipelineConcurrency, FinishesEveryItemOnceInOrderWithinTheBound) {
    const struct {
        size_t count, in_flight;
    } cases[] = {{0, 4}, {1, 4}, {200, 1}, {200, 2}, {200, 16}};
    for (const auto& c : cases) {
        PipelineRun run{c.count, c.in_flight};
        run.go();
        ASSERT_EQ(run.finished.size(), c.count) << c.in_flight;
        for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(run.finished[i], i) << c.in_flight;
        EXPECT_LE(run.most_alive, c.in_flight);
    }
}

TEST(OrderedPipelineConcurrency, AFailingStageReachesTheCallerAndNothingPastItIsFinished) {
    for (Stage stage : {Stage::Work, Stage::Finish}) {
        for (size_t at : {size_t{0}, size_t{57}}) {
            PipelineRun run{200, 8, stage, at};
            EXPECT_THROW(run.go(), std::runtime_error) << at;
            // The items before the failing one, in order: all of them when
            // finishing failed (they were finished first), perhaps fewer when
            // work did.
            if (stage == Stage::Finish) {
                ASSERT_EQ(run.finished.size(), at);
            } else {
                ASSERT_LE(run.finished.size(), at);
            }
            for (size_t i = 0; i < run.finished.size(); ++i) EXPECT_EQ(run.finished[i], i);
        }
    }
}

}  // namespace
