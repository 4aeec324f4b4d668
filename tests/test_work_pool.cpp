// The shared workers and the per-channel queues on them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "test_support.h"
#include "work_pool.h"

namespace {

using ms = std::chrono::milliseconds;
using zz_test::Gate;

}  // namespace

// Jobs of one queue, posted from several threads, run one at a time (the vector is not locked:
// ThreadSanitizer sees any overlap) and each poster's jobs in the order it posted them.
TEST(SerialQueue, RunsJobsOneAtATimeInPostingOrder)
{
    auto q = std::make_shared<SerialQueue>();
    std::vector<int> ran;
    std::atomic<int> done{0};
    constexpr int kPosters = 4, kEach = 250;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                q->post([&, p, i] {
                    ran.push_back(p * kEach + i);
                    ++done;
                });
            }
        });
    }
    for (auto& t : posters) t.join();
    q->wait_idle();
    ASSERT_EQ(done.load(), kPosters * kEach);
    ASSERT_EQ(ran.size(), static_cast<size_t>(kPosters * kEach));
    std::vector<int> last(kPosters, -1);
    for (int v : ran) {
        EXPECT_GT(v % kEach, last[v / kEach]) << "poster " << v / kEach << " out of order";
        last[v / kEach] = v % kEach;
    }
}

// A queue whose job waits holds up neither another queue nor the jobs posted to the pool.
TEST(SerialQueue, AWaitingQueueHoldsUpNoOther)
{
    Gate gate;
    auto stuck = std::make_shared<SerialQueue>();
    auto other = std::make_shared<SerialQueue>();
    std::atomic<bool> stuck_second{false}, other_ran{false}, pool_ran{false};
    stuck->post([&] { gate.wait(); });
    stuck->post([&] { stuck_second = true; });
    other->post([&] { other_ran = true; });
    ASSERT_TRUE(work_pool::submit([&] { pool_ran = true; }));
    EXPECT_TRUE(zz_test::wait_until([&] { return other_ran && pool_ran; }, ms(10000)));
    EXPECT_FALSE(stuck_second) << "a queue's next job ran before the one in front of it ended";
    gate.open();
    stuck->wait_idle();
    EXPECT_TRUE(stuck_second);
}

// Workers are reused: jobs that come one after another do not each start a thread, and the
// pool never holds more workers than jobs waited at once.
TEST(WorkPool, IdleWorkersAreReused)
{
    for (int i = 0; i < 200; ++i) {
        std::atomic<bool> ran{false};
        ASSERT_TRUE(work_pool::submit([&] { ran = true; }));
        ASSERT_TRUE(zz_test::wait_until([&] { return ran.load(); }, ms(10000)));
    }
    EXPECT_LE(work_pool::threads(), 3u);

    Gate gate;
    std::atomic<int> waiting{0}, finished{0};
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(work_pool::submit([&] {
            ++waiting;
            gate.wait();
            ++finished;
        }));
    }
    EXPECT_TRUE(zz_test::wait_until([&] { return waiting == 8; }, ms(10000))) << "jobs waited for each other";
    EXPECT_LE(work_pool::threads(), 11u);
    gate.open();
    // The gate lives on this stack: every job must be past it before the test ends.
    EXPECT_TRUE(zz_test::wait_until([&] { return finished == 8; }, ms(10000)));
}
