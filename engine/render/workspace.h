// Large work matrices of the renders, kept for reuse.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "c14/resources.h"
#include "core/matrix.h"

namespace varnel {

// Large work matrices kept for reuse: a stage, or the next render (of any
// channel: a run keeps one workspace for all of them), takes memory that is
// already resident instead of faulting in and zeroing fresh pages (which on a
// virtual machine whose host has taken freed memory back costs up to a
// millisecond per megabyte). A taken matrix has unspecified contents. Up to
// kKeep matrices of each element type wait for reuse, the oldest going first.
// With a resident limit, up to kMostKept wait while the process's resident
// memory stays within it, and idle matrices are freed before a new one would
// take the process past it: what is kept for reuse never raises the run's
// peak above the limit.
//
// Threads: take(), give() and lease() may be called from several threads at
// once (one lock guards the idle matrices). A taken matrix, and a Lease, belong
// to the thread that holds them; a Lease must end before its workspace does.
class RenderWorkspace {
public:
    // Room for every matrix kept, so that giving one back (at the end of a
    // lease) never allocates. `resident_limit` in bytes, 0 for none.
    explicit RenderWorkspace(int64_t resident_limit = 0) : limit_(resident_limit) {
        floats_.reserve(kMostKept);
        doubles_.reserve(kMostKept);
        spectra_.reserve(kMostKept);
    }

    // A rows x cols matrix, from the idle ones when one has that shape.
    template <class T>
    Matrix<T> take(std::size_t rows, std::size_t cols) {
        {
            std::lock_guard lock(m_);
            auto& idle = shelf<T>();
            for (std::size_t k = 0; k < idle.size(); ++k)
                if (idle[k].rows() == rows && idle[k].cols() == cols) {
                    Matrix<T> m = std::move(idle[k]);
                    idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(k));
                    return m;
                }
            if (limit_) free_idle_until(static_cast<int64_t>(rows * cols * sizeof(T)));
        }
        return Matrix<T>(rows, cols, Uninitialized{});
    }

    // Keeps `m` for a later take().
    template <class T>
    void give(Matrix<T>&& m) {
        if (m.empty()) return;
        Matrix<T> dropped;  // freed outside the lock
        std::lock_guard lock(m_);
        auto& idle = shelf<T>();
        const bool room =
            idle.size() < kKeep || (limit_ && idle.size() < kMostKept && probe_resident_memory() <= limit_);
        if (!room) {
            dropped = std::move(idle.front());
            idle.erase(idle.begin());
        }
        idle.push_back(std::move(m));
    }

    // A matrix that goes back to the workspace when the lease ends.
    template <class T>
    class Lease {
    public:
        Lease(RenderWorkspace& ws, Matrix<T> m) : ws_(&ws), m_(std::move(m)) {}
        Lease(Lease&& o) noexcept : ws_(o.ws_), m_(std::move(o.m_)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease() { ws_->give(std::move(m_)); }
        Matrix<T>& operator*() { return m_; }
        Matrix<T>* operator->() { return &m_; }
        const Matrix<T>& operator*() const { return m_; }
        const Matrix<T>* operator->() const { return &m_; }

    private:
        RenderWorkspace* ws_;
        Matrix<T> m_;
    };

    template <class T>
    Lease<T> lease(std::size_t rows, std::size_t cols) {
        return Lease<T>(*this, take<T>(rows, cols));
    }

    // Matrices waiting for reuse (for tests).
    std::size_t idle() {
        std::lock_guard lock(m_);
        return floats_.size() + doubles_.size() + spectra_.size();
    }

private:
    static constexpr std::size_t kKeep = 4;
    static constexpr std::size_t kMostKept = 32;

    // Frees idle matrices, the oldest of each type first, until `bytes` more
    // fit within the limit or none is idle. Holds the lock.
    void free_idle_until(int64_t bytes) {
        const auto over = [&] { return probe_resident_memory() + bytes > limit_; };
        const auto free_from = [&](auto& idle) {
            while (!idle.empty() && over()) idle.erase(idle.begin());
        };
        free_from(spectra_);
        free_from(doubles_);
        free_from(floats_);
    }

    template <class T>
    std::vector<Matrix<T>>& shelf() {
        if constexpr (std::is_same_v<T, float>) return floats_;
        else if constexpr (std::is_same_v<T, double>) return doubles_;
        else return spectra_;
    }

    const int64_t limit_;
    std::mutex m_;
    std::vector<Matrix<float>> floats_;
    std::vector<Matrix<double>> doubles_;
    std::vector<Matrix<std::complex<float>>> spectra_;
};

}  // namespace varnel
