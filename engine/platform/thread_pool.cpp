/*
 * Runs queued tasks on a bounded set of threads started on demand. enqueue() adds a task to the
 * shared queue and starts another worker() when too few are idle; workers take tasks from the
 * front, run them with the mutex released and settle them under it. shutdown() sets the closing
 * flag, after which enqueue() throws and workers drain the queue, end and are joined.
 */
#include "platform/thread_pool.h"

#include <pthread.h>

namespace varnel {

void set_current_thread_name(const std::string& name) {
#if defined(__APPLE__)
    pthread_setname_np(name.substr(0, 63).c_str());
#else
    // Linux refuses a name over 16 bytes, terminator included, instead of cutting it.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

std::string current_thread_name() {
    char buf[64] = {0};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

ThreadPool::ThreadPool(std::size_t max_threads, std::string name_prefix)
    : core_(std::make_shared<detail::PoolCore>()),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      prefix_(std::move(name_prefix)),
      uncaught_at_start_(std::uncaught_exceptions()) {
    // Room for every thread up front: a thread once started is never dropped
    // for want of a place to keep it.
    threads_.reserve(max_threads_);
}

// Comparing with the count at construction, not zero, lets a pool made during another unwinding
// still run its queued tasks.
ThreadPool::~ThreadPool() { shutdown(std::uncaught_exceptions() > uncaught_at_start_); }

std::size_t ThreadPool::thread_count() const {
    std::lock_guard lk(core_->m);
    return threads_.size();
}

void ThreadPool::enqueue(std::shared_ptr<detail::TaskStateBase> st) {
    std::lock_guard lk(core_->m);
    if (core_->closing) throw std::runtime_error("cannot submit to a pool that was shut down");
    core_->queue.push_back(std::move(st));
    // A notified thread counts as idle until it wakes, hence the queue length: with one idle
    // thread and one task already queued, this push gives 1 < 2 and starts a second thread.
    if (core_->idle < core_->queue.size() && threads_.size() < max_threads_) {
        std::size_t index = threads_.size();
        try {
            threads_.push_back(start_thread([this, index] { worker(index); }));
        } catch (...) {
            // Not queued after all: the caller gets the failure, not a task
            // that may never run.
            core_->queue.pop_back();
            throw;
        }
    }
    core_->work_cv.notify_one();
}

void ThreadPool::start_threads() {
    std::lock_guard lk(core_->m);
    if (core_->closing) return;
    while (threads_.size() < max_threads_) {
        const std::size_t index = threads_.size();
        threads_.push_back(start_thread([this, index] { worker(index); }));
    }
}

void ThreadPool::worker(std::size_t index) {
    if (!prefix_.empty()) set_current_thread_name(prefix_ + "_" + std::to_string(index));
    auto core = core_;
    std::unique_lock lk(core->m);
    for (;;) {
        ++core->idle;
        core->work_cv.wait(lk, [&] { return core->closing || !core->queue.empty(); });
        --core->idle;
        if (core->queue.empty()) return;  // closing and drained
        auto st = std::move(core->queue.front());
        core->queue.pop_front();
        // Task::cancel() only changes the status and leaves the entry queued.
        if (st->status != detail::TaskStateBase::Status::Pending) continue;  // cancelled
        st->status = detail::TaskStateBase::Status::Running;
        lk.unlock();
        try {
            st->run();
        } catch (...) {
            // Needs no lock: get() reads the error only after wait() has seen the task settled
            // under the mutex.
            st->error = std::current_exception();
        }
        lk.lock();
        st->status = detail::TaskStateBase::Status::Finished;
        core->settled(*st);
    }
}

void ThreadPool::shutdown(bool cancel_pending) {
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(core_->m);
        core_->closing = true;
        if (cancel_pending) {
            for (auto& st : core_->queue)
                if (st->status == detail::TaskStateBase::Status::Pending) {
                    st->status = detail::TaskStateBase::Status::Cancelled;
                    core_->settled(*st);
                }
            core_->queue.clear();
        }
        core_->work_cv.notify_all();
        if (joined_) return;
        joined_ = true;
        // Joined only after the lock is released, since workers need the mutex to end.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

}  // namespace varnel
