#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "gain/levels.h"

namespace varnel {
namespace {

Matrix<double> filled(std::size_t rows, std::size_t cols, std::vector<double> values) {
    Matrix<double> m(rows, cols);
    std::copy(values.begin(), values.end(), m.data());
    return m;
}

Matrix<float> to_float(const Matrix<double>& m) {
    Matrix<float> f(m.rows(), m.cols());
    for (std::size_t i = 0; i < m.size(); ++i) f.data()[i] = static_cast<float>(m.data()[i]);
    return f;
}

struct LevelCase {
    const char* name;
    Matrix<double> x;
    double peak;
    double rms;
};

std::vector<LevelCase> level_cases() {
    std::vector<LevelCase> cases;
    cases.push_back({"empty", Matrix<double>(2, 0), -999.0, -999.0});
    cases.push_back({"zeros", Matrix<double>(2, 64, 0.0), -999.0, -999.0});
    {
        Matrix<double> m(1, 300);
        for (std::size_t i = 0; i < m.size(); ++i) m.data()[i] = i % 3 ? 0.5 : -0.5;
        cases.push_back({"half scale", std::move(m), 20.0 * std::log10(0.5), 20.0 * std::log10(0.5)});
    }
    {
        Matrix<double> m(2, 500);
        for (std::size_t i = 0; i < m.size(); ++i) m.data()[i] = i % 2 ? 1.0 : -1.0;
        cases.push_back({"full-scale square", std::move(m), 0.0, 0.0});
    }
    {
        Matrix<double> m(1, 100, 0.0);
        m(0, 37) = 1.0;
        cases.push_back({"one sample in a hundred", std::move(m), 0.0, -20.0});
    }
    {
        // Channels are measured together: a loud channel beside a silent one.
        Matrix<double> m(2, 1000, 0.0);
        for (std::size_t i = 0; i < 1000; ++i) m(0, i) = i % 2 ? 1.0 : -1.0;
        cases.push_back({"stereo with a silent side", std::move(m), 0.0, 20.0 * std::log10(std::sqrt(0.5))});
    }
    return cases;
}

TEST(Levels, WorkedCasesIn64And32Bit) {
    for (const auto& c : level_cases()) {
        SCOPED_TRACE(c.name);
        auto [peak, rms] = levels(c.x.view());
        EXPECT_NEAR(peak, c.peak, 1e-9);
        EXPECT_NEAR(rms, c.rms, 1e-9);
        Matrix<float> f = to_float(c.x);
        auto [fpeak, frms] = levels(f.view());
        EXPECT_NEAR(fpeak, c.peak, 1e-5);
        EXPECT_NEAR(frms, c.rms, 1e-5);
        auto [speak, srms] = levels(std::span<const double>(c.x.data(), c.x.size()));
        EXPECT_EQ(speak, peak);
        EXPECT_EQ(srms, rms);
    }
}

TEST(Levels, SilenceIsExactlyMinus999) {
    EXPECT_EQ(levels(Matrix<double>(0, 0).view()), std::make_pair(-999.0, -999.0));
    EXPECT_EQ(levels(Matrix<float>(1, 10, 0.0f).view()), std::make_pair(-999.0, -999.0));
}

TEST(Levels, NanGivesNanAndInfinityGivesInfinity) {
    Matrix<double> m = filled(1, 4, {0.1, -0.5, 0.2, 0.0});
    m(0, 2) = std::numeric_limits<double>::quiet_NaN();
    auto [p, r] = levels(m.view());
    EXPECT_TRUE(std::isnan(p));
    EXPECT_TRUE(std::isnan(r));
    auto [fp, fr] = levels(to_float(m).view());
    EXPECT_TRUE(std::isnan(fp));
    EXPECT_TRUE(std::isnan(fr));

    m(0, 2) = -std::numeric_limits<double>::infinity();
    auto [ip, ir] = levels(m.view());
    EXPECT_EQ(ip, std::numeric_limits<double>::infinity());
    EXPECT_EQ(ir, std::numeric_limits<double>::infinity());
}

TEST(Levels, ColumnViewMeasuresOnlyItsColumns) {
    // A strided view: the loud columns outside it must not count.
    Matrix<double> m(2, 10, 0.25);
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t c = 5; c < 10; ++c) m(r, c) = 1.0;
    auto [peak, rms] = levels(m.view().columns(0, 5));
    EXPECT_NEAR(peak, 20.0 * std::log10(0.25), 1e-12);
    EXPECT_NEAR(rms, 20.0 * std::log10(0.25), 1e-12);
}

TEST(Levels, LongFloatArrayKeepsSinglePrecisionAccuracy) {
    // Four million samples of 0.1: a plain running float sum would drift by
    // percent; the measured RMS must stay within float rounding of 0.1.
    Matrix<float> m(2, 2000000, 0.1f);
    auto [peak, rms] = levels(m.view());
    EXPECT_NEAR(peak, 20.0 * std::log10(0.1f), 1e-6);
    EXPECT_NEAR(rms, -20.0, 1e-4);
}

}  // namespace
}  // namespace varnel
