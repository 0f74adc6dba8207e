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
// millisecond per megabyte). A taken matrix has unspecified contents: an
// earlier task's values, or signalling NaNs in the address-sanitizer build
// (see fill_unwritten), so a cell that no writer reaches shows in its tests.
//
// Up to kKeep matrices of each element type wait for reuse, the oldest going
// first. With a resident limit, up to kMostKept wait while the process's
// resident memory can be read and stays within the limit; once it is past the
// limit, or cannot be read, giving a matrix back shrinks every shelf to kKeep
// again, and idle matrices are freed before a new one would take the process
// past it. The workspace so tries to keep what it holds idle from raising the
// run's peak above the limit; it cannot guarantee that (it sees the resident
// memory only when a matrix is taken or given back, and most of that memory is
// not its own).
//
// Failures: take() and lease() throw std::bad_alloc when a new matrix cannot
// be allocated (the idle ones freed to make room for it stay freed). give(),
// and so the end of a Lease, never grows a shelf: room for every kept matrix
// is reserved up front.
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
        Matrix<T> kept;
        {
            std::lock_guard lock(m_);
            auto& idle = shelf<T>();
            for (std::size_t k = 0; k < idle.size(); ++k)
                if (idle[k].rows() == rows && idle[k].cols() == cols) {
                    kept = std::move(idle[k]);
                    idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(k));
                    break;
                }
            if (kept.empty() && limit_) free_idle_until(static_cast<int64_t>(rows * cols * sizeof(T)));
        }
        if (kept.empty()) return Matrix<T>(rows, cols, Uninitialized{});
        fill_unwritten(kept.flat());
        return kept;
    }

    // Keeps `m` for a later take().
    template <class T>
    void give(Matrix<T>&& m) {
        if (m.empty()) return;
        Matrix<T> dropped;  // freed outside the lock
        std::lock_guard lock(m_);
        auto& idle = shelf<T>();
        // The resident memory is read only where a shelf is full or has grown.
        if (idle.size() >= kKeep || floats_.size() > kKeep || doubles_.size() > kKeep || spectra_.size() > kKeep) {
            const bool within = limit_ && within_limit();
            if (!within) keep_at_most(kKeep);
            if (idle.size() >= (within ? kMostKept : kKeep)) {
                dropped = std::move(idle.front());
                idle.erase(idle.begin());
            }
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

    // The process's resident memory can be read and is within the limit.
    bool within_limit() const {
        const int64_t resident = probe_resident_memory();
        return resident > 0 && resident <= limit_;
    }

    // Frees the oldest idle matrices of each type beyond `most`. Holds the lock.
    void keep_at_most(std::size_t most) {
        const auto shrink = [most](auto& idle) {
            if (idle.size() > most) idle.erase(idle.begin(), idle.end() - static_cast<std::ptrdiff_t>(most));
        };
        shrink(spectra_);
        shrink(doubles_);
        shrink(floats_);
    }

    // Frees idle matrices, the oldest of each type first, until `bytes` more
    // fit within the limit or none is idle; nothing when the resident memory
    // cannot be read. Holds the lock.
    void free_idle_until(int64_t bytes) {
        const auto over = [&] {
            const int64_t resident = probe_resident_memory();
            return resident > 0 && resident + bytes > limit_;
        };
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
