#include "platform/workspace_pools.h"

namespace varnel {

WorkspaceBudget::Lease WorkspaceBudget::take(std::size_t values) {
    const int64_t bytes = bytes_of(values);
    std::vector<fft::Buffer<cd>> dropped;  // freed outside the lock
    std::unique_lock lk(m_);
    for (;;) {
        // The smallest idle workspace that holds the request, unless it is
        // more than twice as large: that room may serve several.
        auto fit = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end(); ++it)
            if (it->first >= values && it->first <= 2 * values && (fit == idle_.end() || it->first < fit->first))
                fit = it;
        if (fit != idle_.end()) {
            const std::size_t size = fit->first;
            fft::Buffer<cd> buffer = std::move(fit->second);
            idle_.erase(fit);
            lk.unlock();
            return Lease(*this, size, std::move(buffer));
        }
        while (held_ + bytes > capacity_ && !idle_.empty()) {
            dropped.push_back(std::move(idle_.back().second));
            held_ -= bytes_of(idle_.back().first);
            idle_.pop_back();
        }
        if (held_ + bytes <= capacity_ || held_ == 0) break;
        cv_.wait(lk);
    }
    held_ += bytes;
    lk.unlock();
    dropped.clear();
    try {
        return Lease(*this, values, fft::allocate<cd>(values));
    } catch (...) {
        // Nothing was allocated: the bytes go back, and a waiter may fit now.
        return_unallocated_bytes(bytes);
        throw;
    }
}

void WorkspaceBudget::return_unallocated_bytes(int64_t bytes) {
    {
        std::lock_guard lk(m_);
        held_ -= bytes;
    }
    cv_.notify_all();
}

void WorkspaceBudget::give_back(std::size_t values, fft::Buffer<cd> buffer) {
    {
        std::lock_guard lk(m_);
        try {
            idle_.emplace_back(values, std::move(buffer));
        } catch (const std::bad_alloc&) {
            // No room to keep it idle: it is freed (below, with `buffer`)
            // and its bytes are no longer held.
            held_ -= bytes_of(values);
        }
    }
    cv_.notify_all();
}

}  // namespace varnel
