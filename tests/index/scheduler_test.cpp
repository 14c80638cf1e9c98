// The graph-optimisation scheduler refuses every task: nothing consumes them.
#include <gtest/gtest.h>

#include "rng_scheduler.h"

using namespace quarvo_index;

// Checks that the scheduler turns down each kind of task with an error and counts none as
// scheduled, that it holds a cluster index only for a construction breadth above 512, and that a
// channel refuses once its receiver is dropped. The scheduler's error is the channel's own text
// behind a prefix.
TEST(RngScheduler, EveryTaskVariantIsRefused) {
    RngOptimizationScheduler scheduler(100);
    const RngOptimizationTask tasks[] = {
        {RngOptimizationTask::PruneLevel{1, 0.8f, 0.88f, 0, 800}},
        {RngOptimizationTask::Rebalance{1, 40, 0, 1000000 / 40}},
        {RngOptimizationTask::Refresh{1, 10, 8, 16, 0, 1000}},
        {RngOptimizationTask::DimensionPass{1, 768, 0, 500}},
    };
    // Repeated rounds show that one refusal does not alter the next.
    for (int round = 0; round < 3; ++round) {
        for (const auto& task : tasks) {
            auto error = scheduler.schedule_task(task);
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(*error, "Failed to send task: sending on a closed channel");
        }
    }
    EXPECT_EQ(scheduler.scheduled(), 0u);
}

TEST(RngScheduler, ClusterIndexComesWithLargeConstructionLists) {
    EXPECT_TRUE(RngOptimizationScheduler(512).clusters() == nullptr);
    ASSERT_TRUE(RngOptimizationScheduler(513).clusters() != nullptr);
    EXPECT_EQ(RngOptimizationScheduler(513).clusters()->cluster_count, 10u);
    // At the threshold itself there is no count at all, rather than a count of zero.
    EXPECT_EQ(ivf_cluster_count(512), std::nullopt);
    EXPECT_EQ(ivf_cluster_count(99999), 100u);
}

TEST(RngScheduler, ChannelRefusesOnlyOnceTheReceiverIsGone) {
    Channel<int> channel;
    EXPECT_FALSE(channel.send(1).has_value());
    channel.drop_receiver();
    auto error = channel.send(2);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "sending on a closed channel");
}
