// Two allocators of transform-aligned working memory (fft::allocate) for
// tasks that run side by side on a pool.
//
// BufferPool hands out a fixed set of equal buffers, one task at a time per
// buffer: take() blocks until one is free and the lease gives it back.
// WorkspaceBudget hands out buffers of any size from a budget of bytes: a
// returned buffer is kept idle for the next request of about its size
// (fresh pages are dear) and freed when another size needs the room.
//
// Threads: take() and the end of a lease may run on several threads at once.
// The allocator itself must be built before and destroyed after every task
// that takes from it, and outlive every lease. A task that holds a lease and
// takes another from the same BufferPool can wait forever once every buffer
// is out.
//
// Failures: BufferPool's constructor throws bad_alloc when its buffers
// cannot be had; its take() only waits. For WorkspaceBudget, a failed
// allocation throws bad_alloc from take(): the bytes it asked for are given
// back to the budget and other takers are woken, but the idle buffers freed
// to make room for it stay freed.
#pragma once

#include <complex>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/fft.h"

namespace varnel {

// `count` buffers of `values` values each, lent to one task at a time.
template <class T>
class BufferPool {
public:
    BufferPool(std::size_t count, std::size_t values) {
        for (std::size_t i = 0; i < count; ++i) {
            owned_.push_back(fft::allocate<T>(values));
            free_.push_back(owned_.back().get());
        }
    }
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // One buffer, given back when the lease ends.
    class Lease {
    public:
        Lease(BufferPool& pool, T* p) : pool_(pool), p_(p) {}
        ~Lease() { pool_.give_back(p_); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        T* get() const { return p_; }

    private:
        BufferPool& pool_;
        T* p_;
    };

    // Waits for a free buffer and lends it.
    Lease take() {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return !free_.empty(); });
        T* p = free_.back();
        free_.pop_back();
        return Lease(*this, p);
    }

private:
    void give_back(T* p) {
        {
            std::lock_guard lk(m_);
            free_.push_back(p);
        }
        cv_.notify_one();
    }
    std::vector<fft::Buffer<T>> owned_;
    std::vector<T*> free_;
    std::mutex m_;
    std::condition_variable cv_;
};

// Complex workspace drawn from a budget of bytes, each task its own size:
// many short buffers at once, or a few long ones. A request larger than the
// whole budget waits until nothing else is held.
class WorkspaceBudget {
public:
    using cd = std::complex<double>;

    explicit WorkspaceBudget(int64_t bytes) : capacity_(bytes) {}
    WorkspaceBudget(const WorkspaceBudget&) = delete;
    WorkspaceBudget& operator=(const WorkspaceBudget&) = delete;

    // A buffer of at least the values asked for, kept idle when the lease ends.
    class Lease {
    public:
        Lease(WorkspaceBudget& budget, std::size_t values, fft::Buffer<cd> buffer)
            : budget_(budget), values_(values), buffer_(std::move(buffer)) {}
        ~Lease() { budget_.give_back(values_, std::move(buffer_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        cd* get() const { return buffer_.get(); }

    private:
        WorkspaceBudget& budget_;
        std::size_t values_;
        fft::Buffer<cd> buffer_;
    };

    // An idle buffer that fits, or a new one once the budget has room for it
    // (idle buffers are freed to make room); waits while it has none. When
    // the new buffer cannot be allocated, bad_alloc leaves with the bytes it
    // asked for given back (the idle buffers freed for it stay freed), and
    // the tasks waiting meanwhile are woken.
    Lease take(std::size_t values);

private:
    static int64_t bytes_of(std::size_t values) { return static_cast<int64_t>(values * sizeof(cd)); }
    // Gives back `bytes` of the budget that take() counted for a buffer it
    // could not allocate, and wakes the waiting takers.
    void return_unallocated_bytes(int64_t bytes);
    void give_back(std::size_t values, fft::Buffer<cd> buffer);

    int64_t capacity_;
    int64_t held_ = 0;  // bytes of workspace in use or kept
    std::vector<std::pair<std::size_t, fft::Buffer<cd>>> idle_;
    std::mutex m_;
    std::condition_variable cv_;
};

}  // namespace varnel
