// A lazily produced sequence of function(item) for every item, in item order,
// with up to `workers` items computed ahead on a pool of its own.
//
// With one worker every call runs on the consumer's thread when its result is
// asked for. With more, the first request creates a pool whose threads are
// named "varnel-energy_<n>" and submits the first `workers` items; every later
// request takes the oldest task's result and submits the next item before
// handing that result out, so `workers` tasks stay in flight while the
// consumer works. A task's failure surfaces when its result is asked for;
// then, as on abandonment, tasks that have not started are cancelled and the
// running ones are waited for, so no pool thread outlives the sequence.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/thread_pool.h"

namespace varnel {

inline constexpr const char* kPrefetchThreadPrefix = "varnel-energy";

template <class Item, class Fn>
class OrderedPrefetch {
public:
    using Result = std::invoke_result_t<Fn&, Item>;
    static_assert(!std::is_void_v<Result>, "the prefetched function must return a value");

    // Starts nothing: items are not read, no pool exists, function is not called.
    OrderedPrefetch(Fn function, std::vector<Item> items, int workers)
        : function_(std::make_shared<Fn>(std::move(function))), items_(std::move(items)), workers_(workers) {}

    OrderedPrefetch(OrderedPrefetch&& other) noexcept
        : function_(std::move(other.function_)),
          items_(std::move(other.items_)),
          workers_(other.workers_),
          next_item_(other.next_item_),
          pool_(std::move(other.pool_)),
          queue_(std::move(other.queue_)),
          state_(other.state_) {
        other.queue_.clear();
        other.state_ = State::Ended;
    }
    OrderedPrefetch(const OrderedPrefetch&) = delete;
    OrderedPrefetch& operator=(const OrderedPrefetch&) = delete;
    OrderedPrefetch& operator=(OrderedPrefetch&&) = delete;

    ~OrderedPrefetch() { close(); }

    // The next result in item order, waiting for it; nullopt once the sequence
    // has ended (exhausted, failed or closed). A task's failure is rethrown
    // after the queued tasks were cancelled and the pool has shut down.
    std::optional<Result> next() {
        if (state_ == State::Ended) return std::nullopt;
        return workers_ <= 1 ? next_inline() : next_pooled();
    }

    // Abandons the sequence: queued tasks never run, running ones are waited
    // for and their results dropped; no pool thread remains afterwards.
    void close() noexcept {
        if (state_ == State::Running) finish(true);
        state_ = State::Ended;
    }

private:
    enum class State { Created, Running, Ended };

    std::optional<Result> next_inline() {
        state_ = State::Running;
        if (next_item_ >= items_.size()) {
            state_ = State::Ended;
            return std::nullopt;
        }
        try {
            return std::optional<Result>(std::invoke(*function_, std::move(items_[next_item_++])));
        } catch (...) {
            state_ = State::Ended;
            throw;
        }
    }

    std::optional<Result> next_pooled() {
        if (state_ == State::Created) {
            state_ = State::Running;
            try {
                pool_ = std::make_unique<ThreadPool>(std::size_t(workers_), kPrefetchThreadPrefix);
                for (int i = 0; i < workers_ && next_item_ < items_.size(); ++i) submit_next();
            } catch (...) {
                // A failure while filling the look-ahead cancels nothing: what was
                // submitted runs to its end while the pool shuts down.
                finish(false);
                throw;
            }
        }
        if (queue_.empty()) {
            finish(false);
            return std::nullopt;
        }
        try {
            Task<Result> oldest = std::move(queue_.front());
            queue_.pop_front();
            std::optional<Result> result(oldest.get());
            // Keep `workers` tasks in flight while the consumer works on this result.
            if (next_item_ < items_.size()) submit_next();
            return result;
        } catch (...) {
            finish(true);
            throw;
        }
    }

    void submit_next() {
        auto item = std::make_shared<Item>(std::move(items_[next_item_++]));
        auto fn = function_;
        queue_.push_back(pool_->submit([fn, item]() -> Result { return std::invoke(*fn, std::move(*item)); }));
    }

    // Ends the sequence: optionally cancels the tasks not yet started, then
    // shuts the pool down, waiting for every thread.
    void finish(bool cancel_queued) noexcept {
        if (cancel_queued)
            for (auto& task : queue_) task.cancel();
        queue_.clear();
        if (pool_) {
            pool_->shutdown(cancel_queued);
            pool_.reset();
        }
        state_ = State::Ended;
    }

    std::shared_ptr<Fn> function_;
    std::vector<Item> items_;
    int workers_;
    std::size_t next_item_ = 0;
    std::unique_ptr<ThreadPool> pool_;
    std::deque<Task<Result>> queue_;
    State state_ = State::Created;
};

template <class Item, class Fn>
OrderedPrefetch<Item, Fn> _ordered_prefetch(Fn function, std::vector<Item> items, int workers) {
    return OrderedPrefetch<Item, Fn>(std::move(function), std::move(items), workers);
}

}  // namespace varnel
