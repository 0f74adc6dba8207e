// Dense row-major matrices and column-interval views over them.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VARNEL_FILL_UNWRITTEN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNEL_FILL_UNWRITTEN 1
#endif
#endif

namespace varnel {

template <class T>
inline constexpr bool is_complex_v = false;
template <class T>
inline constexpr bool is_complex_v<std::complex<T>> = true;

// 64-byte aligned allocator, so rows handed to FFT and SIMD code start aligned.
// Large blocks are aligned to 2 MiB and offered huge pages where the system has
// them: first touch of fresh memory is a large share of a run's time otherwise.
template <class T>
struct AlignedAllocator {
    using value_type = T;
    AlignedAllocator() noexcept = default;
    template <class U>
    AlignedAllocator(const AlignedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n == 0) return nullptr;
        if (n > (SIZE_MAX - 64) / sizeof(T)) throw std::bad_alloc();
        constexpr std::size_t huge = std::size_t(2) << 20;
        const std::size_t align = n * sizeof(T) >= 2 * huge ? huge : 64;
        std::size_t bytes = ((n * sizeof(T) + align - 1) / align) * align;
        void* p = std::aligned_alloc(align, bytes);
        if (!p) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (align == huge) madvise(p, bytes, MADV_HUGEPAGE);
#endif
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }
    // Elements made without a value are left as the memory holds them (a
    // Matrix asks for zeros itself): plain numbers are default-initialised.
    // std::complex would zero itself in its constructor, so its storage gets
    // an array of bytes instead, which begins the lifetime of the complex
    // there (an implicit-lifetime type: trivially copyable and destructible)
    // with its two parts as the memory holds them.
    template <class U>
    void construct(U* p) noexcept(noexcept(U())) {
        if constexpr (is_complex_v<U>) {
            static_assert(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>);
            ::new (static_cast<void*>(p)) std::byte[sizeof(U)];
        } else {
            ::new (static_cast<void*>(p)) U;
        }
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const AlignedAllocator<U>&) const noexcept { return true; }
};

template <class T>
using AlignedVector = std::vector<T, AlignedAllocator<T>>;

// A read-only (or writable, with non-const T) view of rows x cols elements,
// row r starting at data + r * stride. Views never own memory.
template <class T>
struct MatrixView {
    T* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::size_t stride = 0;

    std::span<T> row(std::size_t r) const { return {data + r * stride, cols}; }
    T& operator()(std::size_t r, std::size_t c) const { return data[r * stride + c]; }
    // Columns [c0, c1) of every row.
    MatrixView columns(std::size_t c0, std::size_t c1) const {
        assert(c0 <= c1 && c1 <= cols);
        return {data + c0, rows, c1 - c0, stride};
    }
    operator MatrixView<const T>() const { return {data, rows, cols, stride}; }
};

// Asks a Matrix for elements left as the memory holds them (complex ones
// included), for arrays that are written whole before they are read: fresh
// memory is then first touched by the writes themselves, not by zeroing
// beforehand. Fresh pages still read as zeros, which would hide a cell that
// no writer reaches; in the address-sanitizer build such elements are filled
// with a signalling pattern instead (fill_unwritten), so that a read before
// the write shows in every test of that build.
struct Uninitialized {};

// Marks elements whose values are about to be written: in the
// address-sanitizer build, fills them with signalling NaNs (both parts of a
// complex) or, for other element types, with 0xA5 bytes; elsewhere it does
// nothing.
template <class T>
void fill_unwritten([[maybe_unused]] std::span<T> elements) {
#if defined(VARNEL_FILL_UNWRITTEN)
    if constexpr (std::is_floating_point_v<T>) {
        std::fill(elements.begin(), elements.end(), std::numeric_limits<T>::signaling_NaN());
    } else if constexpr (is_complex_v<T>) {
        // Through the parts, as an array of complex may be read: copying
        // whole complex values can quieten the NaNs.
        using Part = typename T::value_type;
        auto* parts = reinterpret_cast<Part*>(elements.data());
        std::fill(parts, parts + 2 * elements.size(), std::numeric_limits<Part>::signaling_NaN());
    } else {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!elements.empty()) std::memset(static_cast<void*>(elements.data()), 0xA5, elements.size_bytes());
    }
#endif
}

template <class T>
class Matrix {
public:
    Matrix() = default;
    // Zeros.
    Matrix(std::size_t rows, std::size_t cols) : Matrix(rows, cols, T{}) {}
    Matrix(std::size_t rows, std::size_t cols, T fill) : rows_(rows), cols_(cols), data_(rows * cols, fill) {}
    Matrix(std::size_t rows, std::size_t cols, Uninitialized) : rows_(rows), cols_(cols), data_(rows * cols) {
        fill_unwritten(flat());
    }
    explicit Matrix(MatrixView<const T> v) : Matrix(v.rows, v.cols, Uninitialized{}) {
        for (std::size_t r = 0; r < rows_; ++r) {
            auto src = v.row(r);
            std::copy(src.begin(), src.end(), data_.begin() + r * cols_);
        }
    }

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    std::size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }

    T* data() { return data_.data(); }
    const T* data() const { return data_.data(); }
    std::span<T> row(std::size_t r) { return {data_.data() + r * cols_, cols_}; }
    std::span<const T> row(std::size_t r) const { return {data_.data() + r * cols_, cols_}; }
    std::span<T> flat() { return {data_.data(), data_.size()}; }
    std::span<const T> flat() const { return {data_.data(), data_.size()}; }
    T& operator()(std::size_t r, std::size_t c) { return data_[r * cols_ + c]; }
    const T& operator()(std::size_t r, std::size_t c) const { return data_[r * cols_ + c]; }

    MatrixView<T> view() { return {data_.data(), rows_, cols_, cols_}; }
    MatrixView<const T> view() const { return {data_.data(), rows_, cols_, cols_}; }
    operator MatrixView<const T>() const { return view(); }

private:
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    AlignedVector<T> data_;
};

}  // namespace varnel
