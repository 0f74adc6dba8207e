// A fixed-size pool of named threads with futures that can be waited for,
// cancelled while still queued, or awaited as the first finished of a set.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <type_traits>
#include <vector>

#include "core/errors.h"

namespace varnel {

// A new thread running fn(args...). When the system starts no more threads,
// an Error "cannot start a thread: REASON" says so in words (std::thread's
// system_error names only the reason).
template <class Fn, class... Args>
std::thread start_thread(Fn&& fn, Args&&... args) {
    try {
        return std::thread(std::forward<Fn>(fn), std::forward<Args>(args)...);
    } catch (const std::system_error& e) {
        throw Error("cannot start a thread: " + e.code().message());
    }
}

namespace detail {

struct PoolCore;

// A task's status and waiters are guarded by its pool's mutex. A thread
// that waits for one task sleeps on that task's own condition, so that it
// is not woken by every other task that ends; wait_any() sleeps on the
// pool's.
struct TaskStateBase {
    enum class Status { Pending, Running, Finished, Cancelled };
    Status status = Status::Pending;
    std::exception_ptr error;
    std::shared_ptr<PoolCore> core;
    std::condition_variable settled_cv;
    std::size_t waiters = 0;
    virtual ~TaskStateBase() = default;
    virtual void run() = 0;
    bool settled() const { return status == Status::Finished || status == Status::Cancelled; }
};

struct PoolCore {
    std::mutex m;
    std::condition_variable work_cv;
    std::condition_variable done_cv;  // for wait_any()
    std::deque<std::shared_ptr<TaskStateBase>> queue;
    bool closing = false;
    std::size_t idle = 0;
    std::size_t waiting_any = 0;  // threads in wait_any()

    // `st` has just settled (under m): wakes the threads waiting for it.
    void settled(TaskStateBase& st) {
        if (st.waiters) st.settled_cv.notify_all();
        if (waiting_any) done_cv.notify_all();
    }
};

template <class R>
struct TaskState : TaskStateBase {
    std::function<R()> fn;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    void run() override {
        if constexpr (std::is_void_v<R>) {
            fn();
            result = true;
        } else {
            result.emplace(fn());
        }
    }
};

}  // namespace detail

// The future of one submitted task. cancel(), wait() and done() may be called
// from several threads at once; get() moves the result out, so one thread
// calls it, once.
template <class R>
class Task {
public:
    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<R>> s) : s_(std::move(s)) {}

    bool valid() const { return s_ != nullptr; }

    // Cancels the task if it has not started; true when it will never run.
    bool cancel() {
        std::lock_guard lk(s_->core->m);
        if (s_->status == detail::TaskStateBase::Status::Pending) {
            s_->status = detail::TaskStateBase::Status::Cancelled;
            s_->core->settled(*s_);
            return true;
        }
        return s_->status == detail::TaskStateBase::Status::Cancelled;
    }

    // Waits until the task has finished or was cancelled.
    void wait() const {
        std::unique_lock lk(s_->core->m);
        ++s_->waiters;
        s_->settled_cv.wait(lk, [&] { return s_->settled(); });
        --s_->waiters;
    }

    bool done() const {
        std::lock_guard lk(s_->core->m);
        return s_->settled();
    }

    // Waits, then returns the result (moved out) or raises the task's failure.
    R get() {
        wait();
        if (s_->status == detail::TaskStateBase::Status::Cancelled) throw CancelledError();
        if (s_->error) std::rethrow_exception(s_->error);
        if constexpr (!std::is_void_v<R>) return std::move(*s_->result);
    }

    const std::shared_ptr<detail::TaskState<R>>& state() const { return s_; }

private:
    std::shared_ptr<detail::TaskState<R>> s_;
};

// Threads: submit(), start_threads(), wait_any(), max_threads() and
// thread_count() may be called from any thread at once, the pool's own tasks
// included. shutdown() and the destructor belong to the thread that owns the
// pool and never run on one of its tasks: they join its threads.
class ThreadPool {
public:
    // At most `max_threads` threads, started as tasks arrive and named
    // "<prefix>_<index>" (cut to what the system keeps); no names for an empty prefix.
    explicit ThreadPool(std::size_t max_threads, std::string name_prefix = {});
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // Shuts down: cancels queued tasks when unwinding from a failure, else lets
    // them run; always waits for every thread.
    ~ThreadPool();

    template <class F>
    auto submit(F&& f) -> Task<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto st = std::make_shared<detail::TaskState<R>>();
        st->fn = std::forward<F>(f);
        st->core = core_;
        enqueue(st);
        return Task<R>(std::move(st));
    }

    // Stops accepting tasks, optionally cancels the queued ones, and joins every thread.
    void shutdown(bool cancel_pending = false);

    // Starts the threads not started yet, up to max_threads(), so that the
    // pool has all its threads before its first task arrives.
    void start_threads();

    // Blocks until at least one of the tasks has finished or was cancelled;
    // returns the index of the first such task in the list.
    template <class R>
    std::size_t wait_any(const std::vector<Task<R>>& tasks) {
        std::unique_lock lk(core_->m);
        std::size_t found = tasks.size();
        ++core_->waiting_any;
        core_->done_cv.wait(lk, [&] {
            for (std::size_t i = 0; i < tasks.size(); ++i)
                if (tasks[i].state()->settled()) {
                    found = i;
                    return true;
                }
            return tasks.empty();
        });
        --core_->waiting_any;
        return found;
    }

    std::size_t max_threads() const { return max_threads_; }
    // Threads started so far (for tests).
    std::size_t thread_count() const;

private:
    void enqueue(std::shared_ptr<detail::TaskStateBase> st);
    void worker(std::size_t index);

    std::shared_ptr<detail::PoolCore> core_;
    std::size_t max_threads_;
    std::string prefix_;
    std::vector<std::thread> threads_;
    int uncaught_at_start_;
    bool joined_ = false;
};

namespace detail {

// Cancels the tasks that have not started and waits for the others, so that
// nothing a task uses goes out of scope while it runs.
template <class R>
void settle(std::vector<Task<R>>& tasks) noexcept {
    for (auto& task : tasks)
        if (task.valid()) task.cancel();
    for (auto& task : tasks)
        if (task.valid()) task.wait();
}

}  // namespace detail

// Runs part(k) for k = 0 .. parts - 1 and returns when every part has ended:
// parts 1 .. parts - 1 as tasks on `pool` (all submitted before part 0 runs),
// part 0 on the calling thread; without a pool every part runs on the calling
// thread, in order. So at most `parts` threads work at once, the caller
// included. A failure is raised once no part runs any more (parts not yet
// started are cancelled); the failure of the lowest part wins.
//
// Threads: the parts run side by side, so each writes only what is its own
// and reads nothing another part writes; the caller sees every part's writes
// once the call returns. Called from a task of `pool` itself, the pool must
// have a free thread for every other part, or the call waits for ever on parts
// queued behind tasks that wait in turn.
template <class Fn>
void run_parts(ThreadPool* pool, std::size_t parts, Fn&& part) {
    if (!pool || parts <= 1) {
        for (std::size_t k = 0; k < parts; ++k) part(k);
        return;
    }
    std::vector<Task<void>> tasks;
    tasks.reserve(parts - 1);
    try {
        for (std::size_t k = 1; k < parts; ++k) tasks.push_back(pool->submit([&part, k] { part(k); }));
        part(0);
    } catch (...) {
        detail::settle(tasks);
        throw;
    }
    for (std::size_t k = 0; k < tasks.size(); ++k) {
        try {
            tasks[k].get();
        } catch (...) {
            detail::settle(tasks);
            throw;
        }
    }
}

// Runs f(part, first, last) over stretches of whole `block`s covering
// [0, count) through run_parts, one stretch per thread of `pool` (or one
// without a pool), never more stretches than blocks; `part` is below
// max_threads() (below 1 without a pool). The stretches run side by side, as
// parts of run_parts: f writes only what belongs to its stretch or its part.
template <class Fn>
void run_stretches(ThreadPool* pool, std::size_t count, std::size_t block, Fn&& f) {
    const std::size_t blocks = (count + block - 1) / block;
    const std::size_t parts = std::max<std::size_t>(1, std::min(blocks, pool ? pool->max_threads() : 1));
    run_parts(pool, parts, [&](std::size_t k) {
        f(k, std::min(count, blocks * k / parts * block), std::min(count, blocks * (k + 1) / parts * block));
    });
}

// Submits task(i) for i = 0 .. count - 1 to `pool`, at most `ahead` (at least
// 1) submitted and not yet passed to then(), and calls then(i) on the calling
// thread in index order, each as soon as task i has finished; task(i + ahead)
// is submitted once then(i) returns, so whatever a finished task hands to
// then() is held for at most `ahead` tasks (the pool's size bounds how many
// run together). A task that returns a value hands it over as then(i, value).
// When a task or then() fails, the tasks not yet started are
// cancelled and the running ones are waited for before the failure is raised.
//
// Threads: tasks run side by side on the pool, also while then() runs for an
// earlier index, so task(i) writes only what is its own (then() reads it
// without a lock: task i has ended when then(i) begins). then() runs on the
// calling thread only, one index at a time, and needs no lock for what only
// it touches. The same rule as for run_parts holds when the caller is a task
// of `pool`.
template <class TaskFn, class ThenFn>
void run_in_order(ThreadPool& pool, std::size_t count, std::size_t ahead, TaskFn&& task, ThenFn&& then) {
    using Result = std::invoke_result_t<TaskFn&, std::size_t>;
    ahead = std::max<std::size_t>(1, ahead);
    std::vector<Task<Result>> tasks;
    tasks.reserve(count);
    auto submit_next = [&] {
        const std::size_t i = tasks.size();
        tasks.push_back(pool.submit([&task, i] { return task(i); }));
    };
    try {
        while (tasks.size() < std::min(count, ahead)) submit_next();
        for (std::size_t i = 0; i < count; ++i) {
            if constexpr (std::is_void_v<Result>) {
                tasks[i].get();
                then(i);
            } else {
                then(i, tasks[i].get());
            }
            if (tasks.size() < count) submit_next();
        }
    } catch (...) {
        detail::settle(tasks);
        throw;
    }
}

// As above, or without a pool each task and its then() on the calling
// thread, one index after another.
template <class TaskFn, class ThenFn>
void run_in_order(ThreadPool* pool, std::size_t count, std::size_t ahead, TaskFn&& task, ThenFn&& then) {
    if (pool) return run_in_order(*pool, count, ahead, task, then);
    for (std::size_t i = 0; i < count; ++i) {
        if constexpr (std::is_void_v<std::invoke_result_t<TaskFn&, std::size_t>>) {
            task(i);
            then(i);
        } else {
            then(i, task(i));
        }
    }
}

// As above with every task submitted at once.
template <class TaskFn, class ThenFn>
void run_in_order(ThreadPool& pool, std::size_t count, TaskFn&& task, ThenFn&& then) {
    run_in_order(pool, count, count, task, then);
}

// Gives the calling thread a name (cut to 15 bytes on Linux).
void set_current_thread_name(const std::string& name);
// The calling thread's name as the system keeps it.
std::string current_thread_name();

}  // namespace varnel
