#include <atomic>
#include <chrono>
#include <complex>
#include <memory>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/workspace_pools.h"

using namespace varnel;
using namespace std::chrono_literals;

namespace {

using cd = std::complex<double>;
constexpr int64_t kValueBytes = static_cast<int64_t>(sizeof(cd));

// Runs take() on a thread of its own and tells whether it has returned: it
// must still wait while the test holds everything, and return once the test
// lets go. A take that should wait is caught only if it returns within the
// short look; one that waits as it should never fails it.
template <class Take>
class Taker {
public:
    explicit Taker(Take take)
        : thread_([this, take] {
              auto lease = take();
              got_ = lease.get();
              done_ = true;
          }) {}
    ~Taker() {
        if (thread_.joinable()) thread_.join();
    }
    bool done_after_a_while() const {
        std::this_thread::sleep_for(50ms);
        return done_;
    }
    // Waits for take() to return and gives what it returned.
    auto got() {
        thread_.join();
        return got_.load();
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<decltype(std::declval<Take>()().get())> got_{nullptr};
    std::thread thread_;
};

// Every buffer is lent to one task at a time: with all of them out, a take
// waits for the next one given back, and gets that one.
TEST(BufferPool, LendsEachBufferOnceAndWaitsForOneGivenBack) {
    BufferPool<double> pool(2, 16);
    // Leases move nowhere: these hold them where they are made.
    auto a = std::unique_ptr<BufferPool<double>::Lease>(new BufferPool<double>::Lease(pool.take()));
    auto b = std::unique_ptr<BufferPool<double>::Lease>(new BufferPool<double>::Lease(pool.take()));
    ASSERT_NE(a->get(), b->get());
    double* first = a->get();
    Taker taker([&] { return pool.take(); });
    EXPECT_FALSE(taker.done_after_a_while());
    a.reset();
    EXPECT_EQ(taker.got(), first);
}

// A request takes back an idle buffer that holds it unless that buffer is
// more than twice as large; among several it takes the smallest that fits.
TEST(WorkspaceBudget, ReusesTheSmallestIdleBufferUpToTwiceTheRequest) {
    struct Case {
        std::size_t request;
        int reused;  // index into the idle sizes {100, 300}, or -1 for a new buffer
    } cases[] = {{100, 0}, {50, 0}, {49, -1}, {101, -1}, {150, 1}, {300, 1}, {301, -1}};
    for (const auto& c : cases) {
        WorkspaceBudget budget(1000 * kValueBytes);
        cd* idle[2];
        {
            auto small = budget.take(100), large = budget.take(300);
            idle[0] = small.get();
            idle[1] = large.get();
        }
        auto lease = budget.take(c.request);
        if (c.reused >= 0)
            EXPECT_EQ(lease.get(), idle[c.reused]) << c.request;
        else
            EXPECT_TRUE(lease.get() != idle[0] && lease.get() != idle[1]) << c.request;
    }
}

// What is held stays within the budget: a request that does not fit waits
// until a buffer comes back. Idle buffers give their room up to a request of
// another size, and a request larger than the whole budget goes ahead once
// nothing else is held (these two would wait forever if they waited at all).
TEST(WorkspaceBudget, HoldsNoMoreThanItsBudget) {
    WorkspaceBudget budget(200 * kValueBytes);
    auto a = std::unique_ptr<WorkspaceBudget::Lease>(new WorkspaceBudget::Lease(budget.take(100)));
    {
        auto b = budget.take(100);
        Taker taker([&] { return budget.take(40); });
        EXPECT_FALSE(taker.done_after_a_while());
        a.reset();  // idle, and over twice 40: freed to make room
        EXPECT_NE(taker.got(), nullptr);
    }
    { auto whole = budget.take(200); }  // frees every idle buffer
    { auto oversized = budget.take(1000); }
}

// A buffer that cannot be allocated leaves the budget as it was: bad_alloc
// leaves take(), the bytes it had counted go back, and the next request,
// one of the whole budget, is served instead of waiting for ever.
TEST(WorkspaceBudget, FailedAllocationGivesItsBytesBack) {
    WorkspaceBudget budget(200 * kValueBytes);
    EXPECT_THROW(budget.take(std::size_t{1} << 50), std::bad_alloc);  // 16 PiB
    Taker taker([&] { return budget.take(200); });
    EXPECT_NE(taker.got(), nullptr);
}

}  // namespace
