/*
 * Exercises a sequence that applies a function to a list of items, optionally ahead of the
 * consumer on a small thread pool, and hands the results out in item order through next(). The
 * checks watch it from outside: a log of the items moved out of the list shows how far ahead it
 * has read, thread ids and names show where calls ran, and started and finished flags show what
 * was still running. Exhaustion, failure, close() and destruction must each leave no pool thread
 * alive, and after the first three next() keeps returning an empty result.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "c14/prefetch.h"
#include "support/process_probes.h"

using namespace varnel;
using namespace std::chrono_literals;

namespace {

// Records which items the sequence has taken out of its list: an item is
// moved out exactly when it is traversed (submitted, or called inline).
struct Tracked {
    int id = 0;
    std::shared_ptr<std::vector<int>> taken;
    Tracked(int i, std::shared_ptr<std::vector<int>> log) : id(i), taken(std::move(log)) {}
    Tracked(const Tracked&) = default;
    // The log pointer is copied rather than moved, so the new object is armed as well and a second
    // move of the same item would append its id again. Copying an item appends nothing.
    Tracked(Tracked&& o) noexcept : id(o.id), taken(o.taken) {
        if (taken) taken->push_back(id);
    }
};

std::vector<Tracked> tracked_items(int count, const std::shared_ptr<std::vector<int>>& log) {
    std::vector<Tracked> items;
    items.reserve(count);
    for (int i = 0; i < count; ++i) items.emplace_back(i, nullptr);
    for (auto& it : items) it.taken = log;  // armed only once the list is built
    // Returning the vector hands over its buffer and does not move the elements, so the log is
    // still empty when the caller gets the list.
    return items;
}

// Pool threads are recognised by name alone, so a thread that has not named itself yet is not
// counted.
int pool_threads_alive() { return varnel::testing::threads_named(kPrefetchThreadPrefix); }

#if defined(__linux__)
constexpr bool kCanCountThreads = true;
#else
constexpr bool kCanCountThreads = false;
#endif

// Polls about once a millisecond for at least two seconds, then checks a last time, so a slow
// machine delays the test instead of failing it.
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

bool no_pool_thread_left() { return varnel::testing::no_threads_named(kPrefetchThreadPrefix); }

}  // namespace

TEST(OrderedPrefetch, ResultsComeInItemOrder) {
    struct Case {
        int workers, items;
    };
    // One worker means inline calls. The other cases cover more workers than items and an empty
    // list, in both the inline and the pooled form.
    for (Case c : {Case{1, 10}, Case{3, 10}, Case{6, 3}, Case{1, 0}, Case{3, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.workers << " workers, " << c.items << " items");
        std::atomic<int> calls{0};
        std::vector<int> items;
        for (int i = 0; i < c.items; ++i) items.push_back(i);
        const auto consumer = std::this_thread::get_id();
        auto seq = _ordered_prefetch(
            [&](int i) {
                ++calls;
                // Later items finish first.
                std::this_thread::sleep_for(std::chrono::milliseconds(2 * (c.items - i)));
                // A call on the consumer's own thread is right only with one worker; a call on
                // another thread must carry the pool's name prefix. The flag travels with the
                // result because the consumer cannot see where the call ran.
                bool named = std::this_thread::get_id() == consumer
                                 ? c.workers == 1
                                 : current_thread_name().rfind("varnel-energy", 0) == 0;
                return std::make_pair(i * 10, named);
            },
            items, c.workers);
        EXPECT_EQ(calls.load(), 0);  // creating it starts nothing
        for (int i = 0; i < c.items; ++i) {
            auto r = seq.next();
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->first, i * 10);
            EXPECT_TRUE(r->second) << "item " << i << " ran on the wrong thread";
        }
        EXPECT_FALSE(seq.next().has_value());
        // Asking again after the end must stay harmless and give the same empty answer.
        EXPECT_FALSE(seq.next().has_value());
        EXPECT_EQ(calls.load(), c.items);
        EXPECT_TRUE(no_pool_thread_left());
    }
}

TEST(OrderedPrefetch, LookAheadIsExactlyWorkers) {
    auto taken = std::make_shared<std::vector<int>>();
    // The function takes its item by const reference, so the call itself logs no move and the log
    // shows submissions only.
    auto seq = _ordered_prefetch([](const Tracked& t) { return t.id; }, tracked_items(10, taken), 3);
    EXPECT_TRUE(taken->empty());
    for (int k = 0; k < 10; ++k) {
        auto r = seq.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, k);
        // When result k is handed out, items up to k + 3 have been submitted and no more.
        std::vector<int> want;
        for (int i = 0; i <= std::min(k + 3, 9); ++i) want.push_back(i);
        // With 3 workers, result 0 comes out once items 0 to 3 are taken, and result 1 adds item
        // 4. From result 6 on, the list is used up and the log stops at item 9.
        EXPECT_EQ(*taken, want) << "after result " << k;
    }
    EXPECT_FALSE(seq.next().has_value());
}

TEST(OrderedPrefetch, InlineFormComputesNothingAhead) {
    auto taken = std::make_shared<std::vector<int>>();
    std::vector<std::thread::id> threads;
    auto seq = _ordered_prefetch(
        [&](Tracked t) {  // taken by value: the inline call moves the item out
            threads.push_back(std::this_thread::get_id());
            if (t.id == 2) throw std::runtime_error("item 2 failed");
            return t.id;
        },
        tracked_items(5, taken), 1);
    EXPECT_EQ(*seq.next(), 0);
    // Inline, the log ends at the item just returned: nothing is read before it is asked for.
    EXPECT_EQ(*taken, (std::vector<int>{0}));
    EXPECT_EQ(*seq.next(), 1);
    EXPECT_EQ(*taken, (std::vector<int>{0, 1}));
    EXPECT_THROW(seq.next(), std::runtime_error);
    // The failure ends the sequence; no later item is read.
    EXPECT_FALSE(seq.next().has_value());
    EXPECT_EQ(*taken, (std::vector<int>{0, 1, 2}));
    for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

// The failure surfaces at its own place in the order, after results 0 and 1. By then items 3 and 4
// have been submitted, and each may be queued or running.
TEST(OrderedPrefetch, FailureCancelsQueuedAndWaitsForRunning) {
    auto taken = std::make_shared<std::vector<int>>();
    std::atomic<bool> started[10] = {};
    std::atomic<bool> finished[10] = {};
    auto seq = _ordered_prefetch(
        [&](const Tracked& t) {
            started[t.id] = true;
            if (t.id == 2) throw std::runtime_error("item 2 failed");
            // Tasks after the failing one are still running when it is taken.
            if (t.id > 2) std::this_thread::sleep_for(50ms);
            finished[t.id] = true;
            return t.id;
        },
        tracked_items(10, taken), 3);
    EXPECT_EQ(*seq.next(), 0);
    EXPECT_EQ(*seq.next(), 1);
    try {
        seq.next();
        ADD_FAILURE() << "the failure of item 2 was not raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "item 2 failed");
        // A queued task may be dropped without starting, but one that has started must have
        // finished before the exception reaches the caller, since it uses the caller's variables.
        for (int i : {3, 4}) EXPECT_TRUE(!started[i] || finished[i]) << "item " << i << " still running";
        EXPECT_TRUE(no_pool_thread_left());
    }
    // Only a delivered result lets another item in, so the failure of item 2 does not bring in
    // item 5.
    EXPECT_EQ(*taken, (std::vector<int>{0, 1, 2, 3, 4}));
    for (int i = 5; i < 10; ++i) EXPECT_FALSE(started[i]) << i;
    EXPECT_FALSE(seq.next().has_value());
}

TEST(OrderedPrefetch, AbandonmentLeavesNoThreadBehind) {
    for (bool by_destruction : {false, true}) {
        SCOPED_TRACE(by_destruction ? "destroyed" : "closed");
        // Declared outside the inner block because running tasks write to them until the sequence
        // is gone.
        std::atomic<int> started{0}, finished{0};
        std::atomic<bool> later_item_ran{false};
        {
            auto seq = _ordered_prefetch(
                [&](int i) {
                    ++started;
                    if (i > 2) later_item_ran = true;
                    if (i > 0) std::this_thread::sleep_for(30ms);
                    ++finished;
                    return i;
                },
                std::vector<int>{0, 1, 2, 3, 4, 5}, 2);
            EXPECT_EQ(*seq.next(), 0);
            // With 2 workers, taking result 0 lets item 2 in, so three calls start. Waiting for
            // the third makes sure the sequence is abandoned after all submitted work has begun.
            ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
            // A worker names itself when it is first scheduled, which on a
            // loaded machine can come after the other worker took item 2.
            if (kCanCountThreads) {
                EXPECT_TRUE(eventually([] { return pool_threads_alive() == 2; }));
            }
            if (!by_destruction) {
                seq.close();
                // Read directly, without polling: close() itself has to wait for the running
                // calls.
                EXPECT_EQ(started.load(), finished.load());
                EXPECT_TRUE(no_pool_thread_left());
                EXPECT_FALSE(seq.next().has_value());
            }
        }
        EXPECT_EQ(started.load(), finished.load());
        EXPECT_TRUE(no_pool_thread_left());
        // Items 3 to 5 lie beyond the look-ahead and must never have been called.
        EXPECT_FALSE(later_item_ran.load());
    }
}
