#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "report/twiddle_table.h"

namespace varnel {
namespace {

// Every look-up against the factor computed directly, for both signs: the
// split into a high and a low table must cover every m, also where the low
// table holds one value (nfft = 2) and where the two tables differ in size
// (an odd number of bits).
TEST(TwiddleTable, MatchesTheDirectFactor) {
    for (const std::size_t nfft : {2u, 4u, 8u, 32u, 1024u, 8192u}) {
        for (const double sign : {1.0, -1.0}) {
            const TwiddleTable w(nfft, sign);
            for (std::size_t m = 0; m < nfft; ++m) {
                const double angle = sign * 2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(nfft);
                ASSERT_NEAR(w(m).real(), std::cos(angle), 4e-15) << nfft << " " << sign << " at " << m;
                ASSERT_NEAR(w(m).imag(), std::sin(angle), 4e-15) << nfft << " " << sign << " at " << m;
            }
        }
    }
}

}  // namespace
}  // namespace varnel
