/*
 * Runs a thread pool through its tasks: get() hands back a result or rethrows what the task threw,
 * a task still queued can be cancelled, and shutdown drops or drains the queue. Several tests park
 * a worker on a flag or a promise, so the tasks behind it stay queued while the test acts. The
 * order of steps matters there: cancel or start waiting first, release next, and end the pool
 * last, because a parked worker cannot finish before its release.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread_pool.h"

using namespace varnel;
using namespace std::chrono_literals;

TEST(ThreadPool, NamedThreadsAndResults) {
    ThreadPool pool(2, "varnel-energy");
    auto a = pool.submit([] { return current_thread_name(); });
    auto b = pool.submit([] { return 7; });
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix and leaves the rest of the name open.
    EXPECT_EQ(a.get().rfind("varnel-energy_", 0), 0u);
    EXPECT_EQ(b.get(), 7);
    pool.shutdown();
}

TEST(ThreadPool, CancelQueuedTaskAndFailures) {
    ThreadPool pool(1);
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    // This task holds the only thread, so the next two are still queued when cancel() is called.
    auto blocker = pool.submit([&] { while (!release) std::this_thread::sleep_for(1ms); });
    auto queued = pool.submit([&] { ++ran; });
    auto failing = pool.submit([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_TRUE(queued.cancel());
    release = true;
    EXPECT_THROW(queued.get(), CancelledError);
    EXPECT_THROW(failing.get(), std::runtime_error);
    blocker.get();
    pool.shutdown();
    EXPECT_EQ(ran.load(), 0);
}

TEST(ThreadPool, ShutdownCancelsOrDrainsQueue) {
    for (bool cancel : {false, true}) {
        std::atomic<int> ran{0};
        std::promise<void> started, release;
        std::shared_future<void> released = release.get_future().share();
        {
            ThreadPool pool(1);
            pool.submit([&, released] {
                started.set_value();
                released.wait();
                ++ran;
            });
            for (int i = 0; i < 3; ++i) pool.submit([&] { ++ran; });
            // Once the first task has started it is no longer queued, so a cancelling shutdown
            // cannot drop it.
            started.get_future().wait();
            // The first task is held until shutdown has closed the pool, which it
            // does in the same step as dropping the queued tasks; a closed pool
            // refuses new work.
            std::thread releaser([&] {
                for (;;) {
                    try {
                        pool.submit([] {});
                    } catch (const std::runtime_error&) {
                        break;
                    }
                    std::this_thread::sleep_for(1ms);
                }
                release.set_value();
            });
            pool.shutdown(cancel);
            releaser.join();
        }
        // Cancelling leaves the held task alone to count, giving 1; draining adds the three queued
        // ones, giving 4. The releaser's empty probes count nothing.
        EXPECT_EQ(ran.load(), cancel ? 1 : 4) << cancel;
    }
}

TEST(ThreadPool, WaitAnyReturnsFirstFinished) {
    ThreadPool pool(2);
    std::atomic<bool> release{false};
    std::vector<Task<int>> tasks;
    tasks.push_back(pool.submit([&] { while (!release) std::this_thread::sleep_for(1ms); return 0; }));
    tasks.push_back(pool.submit([] { return 1; }));
    // Task 0 spins until the release below, so index 1 is the one answer possible here.
    EXPECT_EQ(pool.wait_any(tasks), 1u);
    release = true;
    pool.shutdown();
}

// A thread waiting for one task, and one waiting for any of a list holding
// it, both wake when it ends or is cancelled while other tasks come and go.
TEST(ThreadPool, WaitersWakeWhenTheirTaskEndsOrIsCancelled) {
    for (bool cancel : {false, true}) {
        ThreadPool pool(1);
        std::atomic<bool> release{false};
        auto blocker = pool.submit([&] { while (!release) std::this_thread::sleep_for(1ms); });
        auto awaited = pool.submit([] {});
        std::thread one([&] { awaited.wait(); });
        std::thread any([&] { EXPECT_EQ(pool.wait_any(std::vector<Task<void>>{awaited}), 0u); });
        // Gives both threads time to be waiting before their task ends or is cancelled.
        std::this_thread::sleep_for(10ms);
        for (int i = 0; i < 3; ++i) pool.submit([] {});
        if (cancel) {
            EXPECT_TRUE(awaited.cancel());
        }
        release = true;
        one.join();
        any.join();
        blocker.get();
        EXPECT_TRUE(awaited.done());
    }
}
