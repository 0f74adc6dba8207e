// Matrices asked for without values.

#include <gtest/gtest.h>

#include <bit>
#include <complex>
#include <cstdint>

#include "core/matrix.h"

namespace varnel {
namespace {

bool signalling_nan(float v) {
    const auto bits = std::bit_cast<uint32_t>(v);
    return (bits & 0x7fc00000u) == 0x7f800000u && (bits & 0x003fffffu) != 0;
}
bool signalling_nan(double v) {
    const auto bits = std::bit_cast<uint64_t>(v);
    return (bits & 0x7ff8000000000000u) == 0x7ff0000000000000u && (bits & 0x0007ffffffffffffu) != 0;
}
template <class T>
bool signalling_nan(std::complex<T> v) {
    return signalling_nan(v.real()) && signalling_nan(v.imag());
}

template <class T>
bool every_element_signals(std::size_t rows, std::size_t cols) {
    const Matrix<T> m(rows, cols, Uninitialized{});
    for (const T& v : m.flat())
        if (!signalling_nan(v)) return false;
    return true;
}

// In the address-sanitizer build, elements left without a value hold
// signalling NaNs, so that a read before the write shows in every test;
// large blocks too, whose fresh pages would read as zeros.
TEST(Matrix, UninitializedElementsSignalInTheSanitizerBuild) {
#if !defined(VARNEL_FILL_UNWRITTEN)
    GTEST_SKIP() << "elements are left as the memory holds them outside the address-sanitizer build";
#endif
    for (const std::size_t cols : {std::size_t{3}, std::size_t{1} << 20}) {
        SCOPED_TRACE(cols);
        EXPECT_TRUE(every_element_signals<float>(2, cols));
        EXPECT_TRUE(every_element_signals<double>(2, cols));
        EXPECT_TRUE(every_element_signals<std::complex<float>>(2, cols));
        EXPECT_TRUE(every_element_signals<std::complex<double>>(2, cols));
    }
}

}  // namespace
}  // namespace varnel
