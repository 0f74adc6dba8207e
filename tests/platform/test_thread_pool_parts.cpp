// Work split over a caller's pool: parts of one job, and tasks whose results
// are taken in order.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread_pool.h"

using namespace varnel;
using namespace std::chrono_literals;

TEST(RunParts, PartZeroOnTheCallerTheRestOnThePool) {
    ThreadPool pool(3, "varnel-c14-row");
    std::mutex m;
    std::vector<std::thread::id> where(4);
    std::atomic<int> arrived{0};
    run_parts(&pool, 4, [&](std::size_t k) {
        {
            std::lock_guard lock(m);
            where[k] = std::this_thread::get_id();
        }
        // Every part waits for the others: they run at the same time.
        ++arrived;
        // If the parts did not run together, the deadline ends the wait, and the count of distinct
        // threads below fails instead of the test hanging.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (arrived < 4 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    });
    EXPECT_EQ(where[0], std::this_thread::get_id());
    const std::set<std::thread::id> distinct(where.begin(), where.end());
    // Four parts on four threads: the caller and the three of the pool, so no thread took two
    // parts.
    EXPECT_EQ(distinct.size(), 4u);
    EXPECT_EQ(pool.thread_count(), 3u);

    // Without a pool the parts run on the caller, in order.
    std::vector<std::size_t> order;
    // The list needs no lock here, since each part runs on this thread.
    run_parts(nullptr, 3, [&](std::size_t k) {
        EXPECT_EQ(std::this_thread::get_id(), where[0]);
        order.push_back(k);
    });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(ThreadPool, StartThreadsStartsAllOfThemOnce) {
    ThreadPool pool(3, "varnel-c14-row");
    // Constructing the pool starts no thread; the count rises with start_threads(), and neither a
    // finished task nor a second call adds to it.
    EXPECT_EQ(pool.thread_count(), 0u);
    pool.start_threads();
    EXPECT_EQ(pool.thread_count(), 3u);
    pool.submit([] {}).get();
    pool.start_threads();
    EXPECT_EQ(pool.thread_count(), 3u);
}

TEST(RunParts, FailureRaisedOnlyAfterEveryPartHasEnded) {
    ThreadPool pool(2);
    std::atomic<int> finished{0};
    try {
        // Part 1 fails at once while part 0 still has 10 ms to go and part 2 has 30 ms. The parts
        // use this frame's variables by reference, so the error must not leave run_parts() before
        // they end.
        run_parts(&pool, 3, [&](std::size_t k) {
            if (k == 2) {
                std::this_thread::sleep_for(30ms);
                ++finished;
                throw std::runtime_error("two");
            }
            if (k == 1) throw std::runtime_error("one");
            std::this_thread::sleep_for(10ms);
            ++finished;
        });
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "one");  // the lowest failing part
    }
    // Parts 0 and 2 count themselves and part 1 throws before it could, so 2 shows that the slow
    // part 2 was waited for.
    EXPECT_EQ(finished.load(), 2);
}

TEST(RunInOrder, ThenRunsOnTheCallerInIndexOrder) {
    ThreadPool pool(3);
    // Tasks on different threads write different elements, which is free of races for int but
    // would not be for the packed bits of vector<bool>.
    std::vector<int> done(6, 0);
    std::vector<std::size_t> order;
    // The sleeps fall from 30 ms for task 0 to 5 ms for task 5. Of the first three, task 2 ends
    // after 20 ms, ahead of tasks 0 and 1, and its then() has to be held back.
    run_in_order(
        pool, 6,
        [&](std::size_t i) {
            // Later tasks finish first.
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * (6 - static_cast<int>(i))));
            done[i] = 1;
        },
        [&](std::size_t i) {
            EXPECT_EQ(done[i], 1);
            order.push_back(i);
        });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

// A task's value goes to its then(), in index order, moved and not copied;
// without a pool the same happens on the calling thread.
TEST(RunInOrder, TaskValuesGoToThenInIndexOrder) {
    ThreadPool pool(3);
    // The cast is needed because a braced list must have one element type, and a bare nullptr has
    // a type of its own.
    for (ThreadPool* on : {&pool, static_cast<ThreadPool*>(nullptr)}) {
        SCOPED_TRACE(on != nullptr);
        std::vector<std::size_t> got;
        run_in_order(
            on, 7, 2,
            [](std::size_t i) {
                // Odd tasks do not sleep, so they tend to finish before the even ones ahead of
                // them.
                std::this_thread::sleep_for(std::chrono::milliseconds(i % 2 == 0 ? 4 : 0));
                // A unique_ptr cannot be copied, so this compiles only if the value is moved all
                // the way to then().
                return std::make_unique<std::size_t>(10 * i);
            },
            [&](std::size_t i, std::unique_ptr<std::size_t> value) {
                // A failed ASSERT returns from this lambda alone, which is enough to keep the next
                // line from reading through null.
                ASSERT_TRUE(value);
                EXPECT_EQ(*value, 10 * i);
                got.push_back(i);
            });
        EXPECT_EQ(got, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
    }
}

TEST(RunInOrder, FailureCancelsQueuedTasksAndWaitsForRunningOnes) {
    for (bool in_then : {false, true}) {
        SCOPED_TRACE(in_then);
        ThreadPool pool(1);
        std::atomic<int> started{0}, finished{0};
        std::vector<std::size_t> seen;
        try {
            run_in_order(
                pool, 8,
                [&](std::size_t i) {
                    ++started;
                    // From task 2 on each task is slow, so the single thread cannot work through
                    // all eight before the caller meets the failure and cancels the rest.
                    if (i >= 2) std::this_thread::sleep_for(100ms);
                    // Counted before the throw, so the failing task is also one that finished and
                    // the two counters can be compared.
                    ++finished;
                    if (!in_then && i == 1) throw std::runtime_error("task");
                },
                [&](std::size_t i) {
                    seen.push_back(i);
                    if (in_then && i == 1) throw std::runtime_error("then");
                });
            FAIL() << "no error";
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(started.load(), finished.load());  // nothing runs after the failure left
        EXPECT_LT(started.load(), 8);                // queued tasks never started
        // A failing task 1 never reaches its then(), leaving {0}; a failing then(1) has already
        // recorded its index, leaving {0, 1}.
        EXPECT_EQ(seen, in_then ? (std::vector<std::size_t>{0, 1}) : (std::vector<std::size_t>{0}));
    }
}

TEST(RunInOrder, BoundedFormHoldsAtMostAheadUnfinishedTasks) {
    // One thread more than kAhead, so it is the bound and not the pool's size that keeps the count
    // at 3.
    ThreadPool pool(4);
    constexpr std::size_t kCount = 12, kAhead = 3;
    std::atomic<int> started_not_passed{0}, most{0};
    std::vector<std::size_t> order;
    run_in_order(
        pool, kCount, kAhead,
        [&](std::size_t i) {
            const int now = ++started_not_passed;
            int seen = most.load();
            // Raises most to now unless another thread has stored a higher value. A failed
            // exchange reloads seen, so the comparison is made afresh each time round.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 3 == 0 ? 6 : 1));
        },
        [&](std::size_t i) {
            // The count drops here and not when the task ends, so a finished task still waiting
            // for its turn takes up one of the kAhead places.
            --started_not_passed;
            order.push_back(i);
        });
    EXPECT_EQ(order.size(), kCount);
    for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(order[i], i);
    EXPECT_LE(most.load(), static_cast<int>(kAhead));
}
