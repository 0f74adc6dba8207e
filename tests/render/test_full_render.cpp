// The full render and its stages, through the channel entry point where the
// behaviour is visible there and through the stage operations where not.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "c14/array_ops.h"
#include "c14/constants.h"
#include "c14/transform.h"
#include "core/errors.h"
#include "fixtures.h"
#include "platform/tempdir.h"
#include "render/channel.h"
#include "render/full_render.h"
#include "render/state.h"
#include "support/held_child.h"

namespace varnel {
namespace {

using testing::noise;
using testing::scratch_entries;
using testing::sine;
using testing::spans;
using testing::no_threads_named;
using testing::threads_named_once_settled;

// Low enough that the interesting lengths stay short, and still well above twice the highest tone
// built by make_signals: five stems reach 200 * 5 = 1000 Hz, against a limit of 4000 Hz.
constexpr int64_t kSr = 8000;
// Shared by the bad-interval rows and the no-models row of the validation table, which report one
// and the same message.
const std::string kInvalid = "invalid candidate-14 allocation inputs or interval";

struct Signals {
    std::vector<std::vector<double>> models;
    std::vector<double> residual;
    // The spans point into `models`, so this object must outlive them, and resizing a model
    // afterwards invalidates them. Tests that damage a model therefore do it before calling
    // views().
    std::vector<std::span<const double>> views() const { return spans(models); }
};

// `count` stems of different character and a residual of its own.
Signals make_signals(std::size_t n, int count, unsigned seed = 1) {
    // Stem i gets its own noise seed (seed + 17 * i) and its own tone at 200 * (i + 1) Hz, so no
    // two stems are copies. The residual's seed offset of 1000 is not a multiple of 17 and cannot
    // coincide with a stem's.
    Signals s;
    for (int i = 0; i < count; ++i) {
        auto m = noise(n, seed + 17 * i, 0.2);
        auto tone = sine(n, 200.0 * (i + 1), kSr, 0.3);
        for (std::size_t j = 0; j < n; ++j) m[j] += tone[j];
        s.models.push_back(std::move(m));
    }
    s.residual = noise(n, seed + 1000, 0.05);
    return s;
}

// Column sums against residual plus models, the way a caller would check them.
double conservation_error(const Matrix<double>& rendered, const Signals& s, int64_t start) {
    // Returns the worst column error divided by max(1, peak): absolute for quiet signals, relative
    // for loud ones. A worst error of 1e-6 stays 1e-6 at a peak of 0.5 and becomes 2.5e-7 at a
    // peak of 4.
    double worst = 0.0, peak = 0.0;
    for (std::size_t c = 0; c < rendered.cols(); ++c) {
        // Rendered columns count from the interval's start while the inputs count from sample 0.
        // With start = 3001, column 0 is checked against sample 3001.
        const std::size_t j = static_cast<std::size_t>(start) + c;
        double expected = s.residual[j];
        for (const auto& m : s.models) expected += m[j];
        double sum = 0.0;
        for (std::size_t r = 0; r < rendered.rows(); ++r) sum += rendered(r, c);
        worst = std::max(worst, std::abs(sum - expected));
        peak = std::max(peak, std::abs(expected));
    }
    return worst / std::max(1.0, peak);
}

// Collects each progress call with the thread that made it. The vectors have no lock, so this
// relies on the calls coming one at a time.
struct Recorder {
    std::vector<std::pair<int64_t, int64_t>> calls;
    std::vector<std::thread::id> threads;
    ProgressFn fn() {
        // The returned function keeps a pointer to this Recorder, which must stay in place and
        // alive for as long as a render may call it.
        return [this](int64_t done, int64_t total) {
            calls.emplace_back(done, total);
            threads.push_back(std::this_thread::get_id());
        };
    }
};

// A scratch array's whole contents, read back as the stages read it.
std::vector<float> contents(const ScratchArray& array) {
    // Reads array.size() floats from offset 0, so the result has the array's own flat layout: for
    // the score arrays that is stem, then bin, then frame.
    std::vector<float> all(array.size());
    array.read(0, all.size(), all.data());
    return all;
}

// ---------------------------------------------------------------- validation

struct InvalidCase {
    // The rows of the table below fill these fields by position, so a reordered field silently
    // changes the meaning of every row.
    const char* what;
    std::size_t n;
    int models;
    int64_t start;
    std::optional<int64_t> stop;
    double residual_poison;  // placed at sample 10 when not 0
    std::size_t short_model;  // index of a model one sample short, or SIZE_MAX
    double model_poison;
    bool floating;  // FloatingPointError rather than ValueError
    std::string message;
};

// Each row breaks one rule, except two that break two at once to pin the order of the tests: a bad
// interval wins over a signal that is too short, and a non-finite residual wins over a model of
// the wrong length.
TEST(RenderValidation, MessagesInOrderBeforeAnyWork) {
    const std::string too_short = "Candidate 14 needs at least 2048 audio frames";
    const std::string models_msg = "candidate-14 models must match the finite residual";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::size_t none = SIZE_MAX;
    const InvalidCase cases[] = {
        {"empty interval", 4096, 2, 100, 100, 0, none, 0, false, kInvalid},
        {"negative start", 4096, 2, -1, std::nullopt, 0, none, 0, false, kInvalid},
        {"stop past the end", 4096, 2, 0, 4097, 0, none, 0, false, kInvalid},
        {"no models", 4096, 0, 0, std::nullopt, 0, none, 0, false, kInvalid},
        {"too short", 2047, 2, 0, std::nullopt, 0, none, 0, false, too_short},
        {"too short, bad interval first", 2047, 2, 0, 2048, 0, none, 0, false, kInvalid},
        {"non-finite residual before short model", 4096, 2, 0, std::nullopt, nan, 1, 0, true,
         "non-finite candidate-14 residual"},
        {"infinite residual", 4096, 2, 0, std::nullopt, inf, none, 0, true, "non-finite candidate-14 residual"},
        {"short model", 4096, 2, 0, std::nullopt, 0, 1, 0, false, models_msg},
        {"non-finite model", 4096, 2, 0, std::nullopt, 0, none, nan, false, models_msg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = make_signals(c.n, c.models);
        // NaN compares unequal to 0, so a NaN poison passes this test and is planted like an
        // infinite one.
        if (c.residual_poison != 0) s.residual[10] = c.residual_poison;
        // Shortens one model from 4096 to 4095 samples. The views are taken later, so they carry
        // the reduced length.
        if (c.short_model != none) s.models[c.short_model].pop_back();
        // Poisons the last model, so a row that uses this needs at least one model.
        if (c.model_poison != 0) s.models.back()[20] = c.model_poison;
        Recorder rec;
        ChannelRenderOptions opt;
        opt.start = c.start;
        opt.stop = c.stop;
        opt.progress = rec.fn();
        try {
            render_transient_release_tail_channel(s.views(), s.residual, kSr, opt);
            // ADD_FAILURE records the failure and goes on, so the remaining rows still run; FAIL
            // would leave the test here.
            ADD_FAILURE() << "no error";
        } catch (const FloatingPointError& e) {
            EXPECT_TRUE(c.floating);
            EXPECT_EQ(e.what(), c.message);
        } catch (const ValueError& e) {
            EXPECT_FALSE(c.floating);
            EXPECT_EQ(e.what(), c.message);
        }
        // An empty list means that the error came before even the opening progress call with 0
        // done, and hence before the first unit of work.
        EXPECT_TRUE(rec.calls.empty());
        EXPECT_TRUE(scratch_entries().empty());
        // The full render applies the same tests, except the length minimum.
        if (c.n >= 2048) {
            // The recorder is shared with the call above, so the check after this one covers both
            // entry points.
            EXPECT_ANY_THROW(_render_transient_release_tail_channel_full(s.views(), s.residual, kSr, c.start, c.stop,
                                                                         rec.fn()));
            EXPECT_TRUE(rec.calls.empty());
        }
    }
}

// ------------------------------------------------------------- whole renders

TEST(FullRender, OneStemIsModelPlusResidualRoundedToFloat) {
    // Long enough to be past the 39-frame limit for onset weights, so the missing correction is
    // due to the single stem and not to a short signal.
    const std::size_t n = 16000;
    auto s = make_signals(n, 1);
    const Matrix<double> out = render_transient_release_tail_channel(s.views(), s.residual, kSr);
    ASSERT_EQ(out.rows(), 1u);
    ASSERT_EQ(out.cols(), n);
    for (std::size_t j = 0; j < n; ++j) {
        // A double survives the trip through float unchanged exactly when it is a 32-bit value, so
        // this equality shows that nothing was added in double precision after the float row was
        // stored.
        const double v = out(0, j);
        // No correction: the row is the endpoint row itself, a 32-bit value.
        ASSERT_EQ(static_cast<double>(static_cast<float>(v)), v) << j;
        ASSERT_NEAR(v, s.models[0][j] + s.residual[j], 1e-6) << j;
    }
}

// Three stems give 18 units, one per stem for each of six stages, plus the opening call with 0
// done: 19 calls. The worker count of 3 makes the check on the thread meaningful, since the work
// itself may be spread out.
TEST(FullRender, ThreeStemProgressSequenceOnTheCallingThread) {
    auto s = make_signals(12000, 3);
    Recorder rec;
    ChannelRenderOptions opt;
    opt.progress = rec.fn();
    opt.workers = 3;
    render_transient_release_tail_channel(s.views(), s.residual, kSr, opt);
    // Fatal on purpose: the loop below indexes calls 0 to 18.
    ASSERT_EQ(rec.calls.size(), 19u);
    for (int64_t k = 0; k <= 18; ++k) EXPECT_EQ(rec.calls[k], std::make_pair(k, int64_t{18}));
    for (auto id : rec.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

// Adding up all stems must give back residual plus models, whatever the allocation decided. The
// third case also checks that the output has stop - start columns, here 15000 - 3001 = 11999.
TEST(FullRender, ConservesTheSumOverTheWholeSignalAndInsideIt) {
    struct Case {
        std::size_t n;
        int stems;
        int64_t start;
        std::optional<int64_t> stop;
        int workers;
    };
    const Case cases[] = {
        {2048, 2, 0, std::nullopt, 1},   // shortest signal: F = 9
        {24000, 4, 0, std::nullopt, 2},  // histories and tail mask active
        {20000, 3, 3001, 15000, 3},      // an interval inside the signal
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        auto s = make_signals(c.n, c.stems, static_cast<unsigned>(c.n));
        for (auto& v : s.residual) v *= 8.0;  // a residual as large as the models
        const Matrix<double> out =
            _render_transient_release_tail_channel_full(s.views(), s.residual, kSr, c.start, c.stop, {}, c.workers);
        const int64_t stop = c.stop.value_or(static_cast<int64_t>(c.n));
        ASSERT_EQ(out.rows(), static_cast<std::size_t>(c.stems));
        ASSERT_EQ(out.cols(), static_cast<std::size_t>(stop - c.start));
        // The same relative tolerance as the render's own final test, where a peak of 20 allows
        // 4e-05.
        EXPECT_LE(conservation_error(out, s, c.start), 2e-6);
        EXPECT_TRUE(scratch_entries().empty());
    }
}

// Asks for exact equality: an interval may choose which columns are returned but must not change
// how they are computed. Column 0 of the part is column 1000 of the whole.
TEST(FullRender, IntervalIsTheSameColumnsOfTheWholeRender) {
    auto s = make_signals(6000, 2);
    const Matrix<double> whole = _render_transient_release_tail_channel_full(s.views(), s.residual, kSr);
    const Matrix<double> part = _render_transient_release_tail_channel_full(s.views(), s.residual, kSr, 1000, 4000);
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t c = 0; c < 3000; ++c) ASSERT_EQ(part(r, c), whole(r, 1000 + c));
}

TEST(FullRender, SameBitsForEveryThreadBudget) {
    // Stems and bins over 1 .. 6 workers, with fewer stems than workers (each
    // stem then transforms on several threads) and a tail mask that opens.
    for (int stems : {2, 5}) {
        SCOPED_TRACE(stems);
        auto s = make_signals(70000, stems, 11);
        for (auto& v : s.residual) v *= 6.0;
        // The single-worker result is the reference for all the larger budgets.
        const Matrix<double> one =
            _render_transient_release_tail_channel_full(s.views(), s.residual, kSr, 1000, 69000, {}, 1);
        for (int workers : {2, 3, 6}) {
            SCOPED_TRACE(workers);
            const Matrix<double> many =
                _render_transient_release_tail_channel_full(s.views(), s.residual, kSr, 1000, 69000, {}, workers);
            // The sizes must agree before memcmp reads one.size() doubles from both.
            ASSERT_EQ(many.size(), one.size());
            // Comparing bytes is stricter than ==, which would accept 0.0 against -0.0. A sum
            // whose order depended on the thread schedule would show up here.
            EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(double)), 0);
        }
    }
}

TEST(FullRender, ShortSignalHasNoTailCorrection) {
    // F <= 39: no onset weights, so the tail mask is 0 and every rendered
    // value is the persistent endpoint row, a 32-bit value.
    auto s = make_signals(9728, 3);
    // 9728 samples are 38 hops of 256, which makes 39 frames numbered 0 to 38, so no frame reaches
    // index 39, the first that can carry an onset weight.
    const Matrix<double> out = render_transient_release_tail_channel(s.views(), s.residual, kSr);
    for (double v : out.flat()) ASSERT_EQ(static_cast<double>(static_cast<float>(v)), v);
}

// Builds a residual that is half of stem 1 and expects the allocation to follow the likeness, with
// over 90% of the added energy landing on that stem.
TEST(FullRender, ResidualLikeOneStemGoesMostlyToThatStem) {
    const std::size_t n = 32000;
    Signals s;
    s.models.push_back(sine(n, 150.0, kSr, 0.4));
    auto bursts = noise(n, 7, 0.3);
    // Integer division makes blocks of 2000 samples: samples 0 to 1999 are scaled by 0.05, samples
    // 2000 to 3999 by 1, and so on. The steady sines do not share this on-off pattern.
    for (std::size_t j = 0; j < n; ++j) bursts[j] *= (j / 2000) % 2 ? 1.0 : 0.05;
    s.models.push_back(bursts);
    s.models.push_back(sine(n, 2500.0, kSr, 0.3));
    s.residual.resize(n);
    for (std::size_t j = 0; j < n; ++j) s.residual[j] = 0.5 * s.models[1][j];

    const Matrix<double> out = render_transient_release_tail_channel(s.views(), s.residual, kSr);
    std::vector<double> energy(3, 0.0);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            // What a stem received is its rendered row minus its model, so the model's own energy
            // does not enter the shares.
            const double share = out(i, j) - s.models[i][j];
            energy[i] += share * share;
        }
    const double total = energy[0] + energy[1] + energy[2];
    EXPECT_GT(energy[1] / total, 0.9) << energy[0] << " " << energy[1] << " " << energy[2];
}

// ------------------------------------------------------ the tests at the end

TEST(RenderCheck, ConservationMessageUsesSixSignificantDigits) {
    const double error = 3.14159265e-05;
    std::vector<double> residual{0.5, -0.25, 0.1};
    std::vector<double> zeros(3, 0.0);
    // The only model is silent, so each column is expected to equal the residual alone and the
    // error planted below is the whole mismatch.
    std::vector<std::span<const double>> models{zeros};
    Matrix<double> rendered(1, 3);
    // The sum in column 0 misses its target of 0.5 by 3.14159265e-05. The message gives this
    // absolute difference rounded to six significant digits, not its ratio to the peak.
    rendered(0, 0) = 0.5 + error;
    rendered(0, 1) = -0.25;
    rendered(0, 2) = 0.1;
    try {
        _c14_check_render(rendered, models, residual, 0, 3);
        FAIL() << "no error";
    } catch (const FloatingPointError& e) {
        EXPECT_STREQ(e.what(), "candidate-14 allocation failed conservation (3.14159e-05)");
    }
    // A peak of 20 raises the tolerance to 4e-05: the same error passes.
    residual = {20.0, -0.25, 0.1};
    rendered(0, 0) = 20.0 + error;
    EXPECT_NO_THROW(_c14_check_render(rendered, models, residual, 0, 3));
    // Only the interval's columns count.
    rendered(0, 0) = 99.0;
    // The view's column 0 is sample 1, which is why start is 1. The 99.0 lies in the column left
    // out, so the test passes although the full matrix would fail it.
    EXPECT_NO_THROW(_c14_check_render(rendered.view().columns(1, 3), models, residual, 1, 3));
}

// The infinite value breaks conservation as well, so the message received tells which of the two
// tests runs first.
TEST(RenderCheck, NonFiniteValueIsReportedBeforeConservation) {
    std::vector<double> residual{0.5, 0.5};
    std::vector<std::span<const double>> models;
    Matrix<double> rendered(1, 2, 0.5);
    rendered(0, 1) = std::numeric_limits<double>::infinity();
    try {
        _c14_check_render(rendered, models, residual, 0, 2);
        FAIL() << "no error";
    } catch (const FloatingPointError& e) {
        EXPECT_STREQ(e.what(), "non-finite candidate-14 allocation");
    }
}

// ------------------------------------------------------------- stage details

TEST(RenderStages, TransientBandBins) {
    // Returns first bin, last bin and count. A count equal to last - first + 1 shows that the band
    // has no gaps, as in 512 - 22 + 1 = 491.
    auto band_of = [](int64_t sr) {
        const auto band = c14_transient_band(c14_bin_frequencies(sr));
        int first = -1, last = -1, count = 0;
        for (int k = 0; k < static_cast<int>(band.size()); ++k)
            if (band[k]) {
                if (first < 0) first = k;
                last = k;
                ++count;
            }
        return std::make_tuple(first, last, count);
    };
    // Bins are sr / 2048 apart, 23.4375 Hz here. Bin 22 lies at 515.6 Hz and bin 21 at 492.2 Hz,
    // so the band starts between them; bin 512 is exactly 12000 Hz and is included. At 16000 Hz
    // bin 64 is exactly 500 Hz and is included too.
    EXPECT_EQ(band_of(48000), std::make_tuple(22, 512, 491));
    EXPECT_EQ(band_of(44100), std::make_tuple(24, 557, 534));
    EXPECT_EQ(band_of(16000), std::make_tuple(64, 1024, 961));  // sr / 2 below 12 kHz: up to the top bin
    EXPECT_EQ(c14_bin_frequencies(48000)[512], 12000.0);
}

TEST(RenderStages, OnsetWeightsNeedThirtyNineFramesAFlatBandAndAJump) {
    const auto band = c14_transient_band(c14_bin_frequencies(kSr));
    // Builds a quiet support of 0.01 that changes at jump_at. When flat, every bin rises to 1.0;
    // otherwise each 50th bin rises and the rest drop to 1e-9, which leaves a jump that is peaked
    // over frequency instead of even.
    auto support = [](std::size_t frames, std::size_t jump_at, bool flat) {
        Matrix<double> p(1025, frames, 0.01);
        for (std::size_t b = 0; b < 1025; ++b)
            for (std::size_t t = jump_at; t < frames; ++t)
                p(b, t) = flat || b % 50 == 0 ? 1.0 : 1e-9;  // a jump of 100x at jump_at
        return p;
    };
    {
        // A flat jump after frame 39 opens fully at the jump.
        const auto onset = c14_onset_weights(support(80, 50, true).view(), band);
        // The frame just before the jump has to stay shut, so the weight neither leads the jump
        // nor smears backwards.
        EXPECT_EQ(onset[49], 0.0);
        EXPECT_DOUBLE_EQ(onset[50], 1.0);
    }
    {
        // The same jump concentrated in a few bins is not noise-like.
        const auto onset = c14_onset_weights(support(80, 50, false).view(), band);
        EXPECT_EQ(onset[50], 0.0);
    }
    // Both lengths put the jump at frame 20, inside the part that does not count. With 39 frames
    // that part is the whole signal; with 80 the later frames exist and the early ones must still
    // be 0.
    for (std::size_t frames : {39, 80}) {
        // Frames 0 .. 38 never count, whatever the support does there.
        const auto onset = c14_onset_weights(support(frames, 20, true).view(), band);
        // The bound by `frames` keeps the index within the signal's own length.
        for (std::size_t t = 0; t < std::min<std::size_t>(frames, 39); ++t) EXPECT_EQ(onset[t], 0.0) << t;
    }
}

// A silent stem has zero power and zero correlation with the residual, so each score falls to its
// constant part. The history lags cannot lift it: they offer the floor times 0.05 times a decay
// below 1, which is under both 0.05 and 0.2.
TEST(RenderStages, SilentStemScoresSitOnTheirFloors) {
    const std::size_t n = 8192;
    const std::vector<double> silent(n, 0.0);
    // Declared before the state, so it is destroyed after it and the directory outlasts the arrays
    // the state keeps there.
    ScratchDirectory dir("varnel-c14-");
    const int64_t F = c14_frame_count(n);
    // The constant power agrees with the constant spectrum: 0.5^2 + 0.25^2 = 0.3125. The residual
    // is thus not silent, and the floors come from the stem alone.
    C14RenderState st({silent}, n, kSr, Matrix<std::complex<float>>(1025, F, {0.5f, -0.25f}),
                      Matrix<float>(1025, F, 0.3125f), dir);
    // score_source hands back the index of the stem it scored.
    EXPECT_EQ(score_source(st, {0, silent}), 0);
    // Computed in float, as the scores are; a double power rounded afterwards could differ in the
    // last bit and fail the exact comparison.
    const float w = std::pow(1e-30f, 0.75f);
    const auto support = contents(*st.support_scores), lagged = contents(*st.scores09);
    const auto persistent = contents(*st.scores10);
    for (std::size_t k = 0; k < support.size(); ++k) {
        ASSERT_EQ(support[k], w);
        ASSERT_EQ(lagged[k], w * 0.05f);
        ASSERT_EQ(persistent[k], w * 0.2f);
    }
}

// ------------------------------------------- cell arithmetic, value for value

// Scoring and projection written out plainly, one cell and one step at a time,
// each value in its stated precision and each product in its stated order; the
// render's vectorised forms must produce the very same bits.
struct PlainScoring {
    using cf = std::complex<float>;
    // B and F must stay declared before the vectors: members are initialised in order of
    // declaration, and the vectors are sized with B * F.
    int64_t B, F;
    // W is compared with the support scores, L with the lagged ones and Q with the persistent
    // ones. Each is stored bin by bin, with the cell (b, t) at b * F + t.
    std::vector<float> W, L, Q;

    // Power is taken as the square of this rounded magnitude, not as re * re + im * im, because
    // the two can differ in the last bit.
    static float abs1(cf z) { return std::hypot(z.real(), z.imag()); }
    // The textbook complex product, no special-case paths.
    static cf mul(cf a, cf b) {
        return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
    }

    // Centred mean of L values, edges repeated, summed in double, stored as float.
    static std::vector<float> ma(const std::vector<float>& x, int L) {
        // L must be odd, so that the 2h + 1 terms summed match the divisor. With L = 5 at t = 0
        // the sum is three times x[0], plus x[1] and x[2]. Clamping also handles rows shorter than
        // the window, such as the 2 frames left by lag 7 when F = 9.
        const int64_t n = static_cast<int64_t>(x.size()), h = L / 2;
        std::vector<float> out(x.size());
        for (int64_t t = 0; t < n; ++t) {
            double s = 0.0;
            for (int64_t j = t - h; j <= t + h; ++j) s += x[std::clamp<int64_t>(j, 0, n - 1)];
            out[t] = static_cast<float>(s / L);
        }
        return out;
    }

    // Scores one stem with spectrum S against the residual's spectrum R. PR is the residual's
    // power already smoothed over 9 frames, so it is read as it is while the stem's power is
    // smoothed here.
    PlainScoring(const Matrix<cf>& S, const Matrix<cf>& R, const Matrix<float>& PR, int64_t sr)
        : B(S.rows()), F(S.cols()), W(B * F), L(B * F), Q(B * F) {
        for (int64_t b = 0; b < B; ++b) {
            std::vector<float> pw(F), cre(F), cim(F), pr(F);
            for (int64_t t = 0; t < F; ++t) {
                const float a = abs1(S(b, t));
                pw[t] = a * a;
                // Multiplying by the conjugate leaves the phase difference. Where it holds steady
                // over frames the 9-frame mean stays large; where it wanders the terms cancel.
                const cf c = mul(S(b, t), std::conj(R(b, t)));
                cre[t] = c.real();
                cim[t] = c.imag();
                pr[t] = PR(b, t);
            }
            // Support uses the short 5-frame mean. The coherence uses 9 frames for the cross terms
            // and for both powers; different lengths there would break the ratio's bound of 1.
            const auto p5 = ma(pw, 5), p9 = ma(pw, 9), mre = ma(cre, 9), mim = ma(cim, 9);
            float* w = &W[b * F];
            float* l = &L[b * F];
            float* q = &Q[b * F];
            for (int64_t t = 0; t < F; ++t) {
                w[t] = std::pow(std::max(p5[t], 1e-30f), 0.75f);
                // The size of the mean cross term over the root of the product of the mean powers.
                // It lies between 0 and 1 in exact arithmetic; the clamp removes rounding above 1,
                // and the floor avoids 0 / 0 in silence.
                float k = abs1(cf(mre[t], mim[t])) / std::sqrt(std::max(p9[t] * pr[t], 1e-30f));
                k = std::clamp(k, 0.0f, 1.0f);
                // Full coherence gives a score equal to the support, none gives 0.05 or 0.2 of it.
                // At k = 0.5 the factors are 0.05 + 0.95 * 0.25 = 0.2875 and 0.2 + 0.8 * 0.25 =
                // 0.4. The grouping k * k first is part of the expected bits.
                l[t] = w[t] * (0.05f + 0.95f * (k * k));
                q[t] = w[t] * (0.2f + 0.8f * (k * k));
            }
            for (int64_t lag : C14_HISTORY_LAGS) {
                // With no more frames than the lag there is no pair to compare, and m below would
                // be 0 or negative.
                if (lag >= F) continue;
                const int64_t m = F - lag;
                std::vector<float> xre(m), xim(m);
                for (int64_t t = 0; t < m; ++t) {
                    // Pairs the stem at frame t with the residual `lag` frames later, to find
                    // residual sound that resembles what the stem played earlier.
                    const cf c = mul(S(b, t), std::conj(R(b, t + lag)));
                    xre[t] = c.real();
                    xim[t] = c.imag();
                }
                const auto are = ma(xre, 9), aim = ma(xim, 9);
                // The lag in seconds, at 256 samples per frame, decays with a time constant of
                // 0.42 s. Lag 4 at 8000 Hz is 1024 / 8000 = 0.128 s, which gives exp(-0.305),
                // about 0.737.
                const double d = std::exp(-(static_cast<double>(lag * 256) / static_cast<double>(sr)) / 0.42);
                for (int64_t t = 0; t < m; ++t) {
                    const int64_t u = t + lag;
                    // The powers come from the two frames being compared: the stem's at t and the
                    // residual's at t + lag.
                    float k = abs1(cf(are[t], aim[t])) / std::sqrt(std::max(p9[t] * pr[u], 1e-30f));
                    k = std::clamp(k, 0.0f, 1.0f);
                    const float g = 0.05f + 0.95f * (k * k);
                    // The lagged score credits the stem's earlier support in full, even if the
                    // stem has since gone quiet. The persistent score below takes the smaller of
                    // the two supports, so a stem silent at u gains almost nothing from its past.
                    const double lagged = d * static_cast<double>(w[t]) * static_cast<double>(g);
                    const double persistent = d * static_cast<double>(std::min(w[u], w[t])) * static_cast<double>(g);
                    // Each lag can only raise a score, so the result is the best over the direct
                    // comparison and all lags that fit.
                    l[u] = static_cast<float>(std::max(static_cast<double>(l[u]), lagged));
                    q[u] = static_cast<float>(std::max(static_cast<double>(q[u]), persistent));
                }
            }
        }
    }
};

// The single-precision spectrum of a 64-bit signal, as the render keeps it.
Matrix<std::complex<float>> single_spectrum(std::span<const double> x) {
    // 1025 bins are the non-negative frequencies of a 2048-point transform. The matrix is sized
    // first because this form of _c14_transform writes into the view it is given.
    Matrix<std::complex<float>> spectrum(1025, c14_frame_count(static_cast<int64_t>(x.size())));
    _c14_transform(x, spectrum.view());
    return spectrum;
}

// The residual's power as scoring reads it, written out plainly: squared
// magnitudes smoothed over 9 frames.
Matrix<float> plain_power(const Matrix<std::complex<float>>& spectrum) {
    Matrix<float> power(spectrum.rows(), spectrum.cols());
    for (std::size_t k = 0; k < power.size(); ++k) {
        const float a = PlainScoring::abs1(spectrum.data()[k]);
        power.data()[k] = a * a;
    }
    // Nine frames, the same as the stem's p9 in PlainScoring, as the coherence needs.
    return _c14_uniform_filter1d(power.view(), 9);
}

// The render state of `count` stems on a scratch directory of the test's own,
// with the residual's spectrum and, when asked for, its power.
struct StageFixture {
    // The order of these members matters: the state is built from both the directory and the
    // models, so it must come last, and it is then destroyed first.
    ScratchDirectory dir{"varnel-c14-"};
    std::vector<std::vector<double>> models;
    C14RenderState st;

    // Copies the models so that the state's spans refer to memory owned by the fixture and not to
    // the caller's Signals. Without with_power the power matrix is empty, which suits the tests
    // that run later stages and not scoring.
    StageFixture(const Signals& s, int64_t sr, bool with_power = false)
        : models(s.models),
          st(spans(models), static_cast<int64_t>(s.residual.size()), sr, single_spectrum(s.residual),
             with_power ? plain_power(single_spectrum(s.residual)) : Matrix<float>(), dir) {}
};

TEST(RenderStages, ScoringMatchesThePlainCellArithmetic) {
    struct Case {
        std::size_t n;
        int64_t sr;
    };
    // The shortest signal (lags 4 and 7 only), and one where every lag applies
    // and the last leaves 14 frames.
    for (const Case c : {Case{2048, 44100}, Case{40000, kSr}}) {
        SCOPED_TRACE(c.n);
        auto s = make_signals(c.n, 1, 5);
        StageFixture fx(s, c.sr, /*with_power=*/true);
        Matrix<std::complex<float>> S(1025, fx.st.frames);
        _c14_transform(s.models[0], S.view());
        // Uses the state's own spectrum and power, so a mismatch points to the scoring arithmetic
        // and not to its inputs.
        const PlainScoring want(S, fx.st.residual_spectrum, fx.st.residual_power(), c.sr);

        score_source(fx.st, {0, s.models[0]});
        const auto support = contents(*fx.st.support_scores), lagged = contents(*fx.st.scores09);
        const auto persistent = contents(*fx.st.scores10);
        // There is one stem, so the flat index of the plain result, b * F + t, is also the index
        // in the scratch arrays.
        for (std::size_t k = 0; k < want.W.size(); ++k) {
            ASSERT_EQ(support[k], want.W[k]) << k;
            ASSERT_EQ(lagged[k], want.L[k]) << k;
            ASSERT_EQ(persistent[k], want.Q[k]) << k;
        }
    }
}

TEST(RenderStages, ProjectionMatchesThePlainCellArithmetic) {
    using cd = std::complex<double>;
    using cf = std::complex<float>;
    const std::size_t n = 9000;
    auto s = make_signals(n, 2, 9);
    StageFixture fx(s, kSr);
    // Endpoint rows: the model plus a part of the residual, the other stem's
    // part in opposite phase in places, so that clipping at 0 matters.
    std::vector<double> carried(n, 0.0);
    for (std::size_t i = 0; i < 2; ++i) {
        std::vector<float> e09(n), e10(n);
        for (std::size_t j = 0; j < n; ++j) {
            // The two parts add up to the residual: 1.3 - 0.3 = 1, and the sine terms cancel. Stem
            // 1 thus carries mostly a negative copy of the residual, which projects below 0 and is
            // clipped.
            const double part = s.residual[j] * (i == 0 ? 1.3 : -0.3) + (i == 0 ? 0.01 : -0.01) * std::sin(0.01 * j);
            // The 09 row halves the part in the second half of every 3000 samples, so the two
            // endpoints differ and a mix-up between them cannot pass.
            e09[j] = static_cast<float>(s.models[i][j] + part * (j % 3000 < 1500 ? 1.0 : 0.5));
            e10[j] = static_cast<float>(s.models[i][j] + part);
            // Summed from the rounded float row, not from `part`, so that it matches what the
            // endpoint array really holds.
            carried[j] += static_cast<double>(e10[j]) - s.models[i][j];
        }
        fx.st.output09->write_row(i, e09.data());
        fx.st.output10->write_row(i, e10.data());
    }

    // Plain projections: Re((E - M) conj(C)) / max(|C|^2, 1e-30), clipped at 0.
    Matrix<cf> C(1025, fx.st.frames);
    _c14_transform(carried, C.view());
    // Indexed by 2 * i + which: entries 0 and 1 are stem 0 under 09 and 10, entries 2 and 3 are
    // stem 1.
    std::vector<std::vector<float>> want(4);
    for (std::size_t i = 0; i < 2; ++i) {
        Matrix<cf> M(1025, fx.st.frames);
        _c14_transform(s.models[i], M.view());
        for (int which = 0; which < 2; ++which) {
            const ScratchArray& endpoint = which == 0 ? *fx.st.output09 : *fx.st.output10;
            std::vector<float> row(n);
            endpoint.read_row(i, row.data());
            // The stored floats are widened before the transform, which here works in double. The
            // model's and the carried spectra are single precision and widened afterwards;
            // exchanging these precisions would change the bits.
            const std::vector<double> wide(row.begin(), row.end());
            const Matrix<cd> E = _c14_transform(wide, kSr);
            auto& out = want[2 * i + which];
            for (std::size_t k = 0; k < C.size(); ++k) {
                const float a = PlainScoring::abs1(C.data()[k]);
                // Squared in float and then widened. Squaring the widened magnitude would keep
                // digits that the expected value does not have.
                const double power = static_cast<double>(a * a);
                const cd d = E.data()[k] - cd(M.data()[k]);
                const cd c = std::conj(cd(C.data()[k]));
                // Only the real part of the product is needed: the amount in phase with the
                // carried signal. c is already conjugated, hence the minus sign.
                const double re = d.real() * c.real() - d.imag() * c.imag();
                out.push_back(static_cast<float>(std::max(re / std::max(power, 1e-30), 0.0)));
            }
        }
    }

    // A value inherited from the environment could change the number of workers or make the stage
    // throw.
    unsetenv("VARNEL_C14_PROJECTION_WORKERS");
    RenderProgress progress;
    // For two stems, 12 units in all; 4 are done after scoring and first allocation. Projection
    // adds one per stem, so the counter ends at 6.
    progress.total = 12;
    progress.counter = 4;
    const auto [total09, total10] = run_projection_stage(fx.st, carried, 2, progress);
    EXPECT_EQ(progress.counter, 6);
    // The projections overwrite the score arrays, so the same files now hold values of a different
    // meaning.
    const auto lagged = contents(*fx.st.scores09), persistent = contents(*fx.st.scores10);
    bool clipped = false;
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t k = 0; k < C.size(); ++k) {
            ASSERT_EQ(lagged[i * C.size() + k], want[2 * i][k]) << i << " " << k;
            ASSERT_EQ(persistent[i * C.size() + k], want[2 * i + 1][k]) << i << " " << k;
            clipped |= want[2 * i + 1][k] == 0.0f;
        }
    // Makes sure that the clipping branch was really exercised; without a clipped cell the
    // comparisons above would say nothing about it.
    EXPECT_TRUE(clipped);
    for (std::size_t k = 0; k < C.size(); ++k) {
        // The totals are double sums of the stored floats, added in stem order.
        ASSERT_EQ(total09.data()[k], double(want[0][k]) + double(want[2][k]));
        ASSERT_EQ(total10.data()[k], double(want[1][k]) + double(want[3][k]));
    }
    // The carried spectrum replaces the residual's.
    EXPECT_EQ(std::memcmp(fx.st.residual_spectrum.data(), C.data(), C.size() * sizeof(cf)), 0);
}

TEST(RenderStages, TailMaskMatchesThePlainCellArithmetic) {
    // Arrays filled so that every gate takes every value, over frames that
    // span several chunks and a look-ahead that reaches past each of them.
    const std::size_t n = 150000;
    auto s = make_signals(n, 3, 13);
    StageFixture fx(s, kSr);
    const std::size_t B = 1025, F = static_cast<std::size_t>(fx.st.frames);
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> support(3 * B * F), history(3 * B * F), transient(3 * B * F), s09(3 * B * F), s10(3 * B * F);
    for (std::size_t k = 0; k < 3 * B * F; ++k) {
        const float p = 1e-3f + u(rng);
        support[k] = p;
        // History is up to 12 times the support, so its ratio crosses the whole gate from 2 to 8.
        // The transient part is a random fraction of the history and crosses its gate from 0.2 to
        // 0.7 in the same way.
        history[k] = p * 12.0f * u(rng) * u(rng);
        transient[k] = history[k] * u(rng);
        s09[k] = u(rng);
        // A product of two uniforms is usually smaller than the single one in s09, so the shares
        // under the two scores differ and the excess is often above 0.
        s10[k] = u(rng) * u(rng);
    }
    fx.st.support_scores->write(0, support.size(), support.data());
    fx.st.histories->write(0, history.size(), history.data());
    fx.st.transient_histories->write(0, transient.size(), transient.data());
    fx.st.scores09->write(0, s09.size(), s09.data());
    fx.st.scores10->write(0, s10.size(), s10.data());
    // Summed in double from the stored floats, stem by stem, as the totals handed on by the
    // projection stage are.
    Matrix<double> t09(B, F, 0.0), t10(B, F, 0.0), htot(B, F, 0.0);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t k = 0; k < B * F; ++k) {
            t09.data()[k] += s09[i * B * F + k];
            t10.data()[k] += s10[i * B * F + k];
            htot.data()[k] += history[i * B * F + k];
        }

    const auto frequencies = c14_bin_frequencies(kSr);
    auto step = [](double x, double a, double b) { return _c14_smoothstep(x, a, b); };
    Matrix<double> want(B, F, 0.0);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t b = 0; b < B; ++b)
            for (std::size_t t = 0; t < F; ++t) {
                auto at = [&](const std::vector<float>& a, std::size_t tt) {
                    return double(a[(i * B + b) * F + tt]);
                };
                const double P = at(support, t), H = at(history, t);
                const double T = at(transient, t);
                double ahead = 0.0;
                // The largest support in the next 47 frames, cut off at the end of the signal. The
                // last frame has none ahead, so `ahead` is 0 and its gate is fully open.
                for (std::size_t k = 1; k < 48 && t + k < F; ++k) ahead = std::max(ahead, at(support, t + k));
                // How much larger the stem's share is under the 09 scores than under the 10
                // scores. Negative differences count as 0, and the floors keep a zero total from
                // dividing by 0.
                const double excess =
                    std::max(at(s09, t) / std::max(t09(b, t), 1e-30) - at(s10, t) / std::max(t10(b, t), 1e-30), 0.0);
                double product = step(excess, 0.025, 0.18);
                // The gates are multiplied one at a time in this order because rounding depends on
                // it. This one is half open at H / P = 5, the middle of 2 to 8.
                product *= step(H / std::max(P, 1e-30), 2.0, 8.0);
                // The one falling gate: support that returns to 0.9 of the history within the
                // look-ahead closes the cell, and below 0.25 it has no effect.
                product *= 1.0 - step(ahead / std::max(H, 1e-30), 0.25, 0.9);
                product *= step(H / std::max(htot(b, t), 1e-30), 0.6, 0.88);
                product *= step(T / std::max(H, 1e-30), 0.2, 0.7);
                product *= step(frequencies[b], 350.0, 700.0);
                // The mask has no stem dimension: a cell takes the value of the stem that opens it
                // furthest.
                want(b, t) = std::max(want(b, t), product);
            }
    std::size_t open = 0;
    for (double& v : want.flat()) {
        open += v > 0.0;
        // Scaled after the maximum over stems, so the mask tops out at 0.8.
        v *= 0.8;
    }
    // At least one cell in a hundred must be open; otherwise two masks of zeros would match and
    // prove little.
    EXPECT_GT(open, B * F / 100);

    RenderProgress progress;
    const Matrix<double> mask = run_tail_mask_stage(fx.st, t09, t10, htot, frequencies, progress);
    EXPECT_EQ(progress.counter, 3);
    EXPECT_EQ(std::memcmp(mask.data(), want.data(), want.size() * sizeof(double)), 0);
}

// ------------------------------------------------------- scratch and threads

TEST(RenderScratch, SevenScratchFilesAndNamedRowPoolWhileRendering) {
    const std::size_t n = 5000;
    auto s = make_signals(n, 2);
    const int64_t F = c14_frame_count(n);
    std::vector<std::string> files;
    std::vector<std::pair<std::string, off_t>> sizes;
    mode_t mode = 0;
    int row_threads = 0;
    ProgressFn look = [&](int64_t done, int64_t) {
        // Looks once, after the first unit of scoring, when the scratch files and the row pool
        // exist at the same time.
        if (done != 1) return;
        const auto dirs = scratch_entries();
        ASSERT_EQ(dirs.size(), 1u);
        const std::string dir = system_temp_directory() + "/" + dirs[0];
        struct stat st;
        stat(dir.c_str(), &st);
        mode = st.st_mode & 0777;
        for (const auto& f : testing::entries_with_prefix(dir, "")) {
            if (f == "." || f == "..") continue;
            stat((dir + "/" + f).c_str(), &st);
            sizes.emplace_back(f, st.st_size);
        }
        row_threads = threads_named_once_settled("varnel-c14-row", 2);
    };
    _render_transient_release_tail_channel_full(s.views(), s.residual, kSr, 0, std::nullopt, look, 2);
    EXPECT_EQ(mode, 0700u);
    // Directory listings come in no fixed order, so sort before comparing with the alphabetical
    // list.
    std::sort(sizes.begin(), sizes.end());
    // Two stems, 1025 bins, F frames and 4 bytes per float. For 5000 samples F is 20, which gives
    // 164000 bytes; an endpoint file takes 2 * 5000 * 4 = 40000.
    const off_t cells = 2 * 1025 * F * 4;
    const off_t signal = 2 * static_cast<off_t>(n) * 4;
    const std::vector<std::pair<std::string, off_t>> expected{
        {"endpoint-09.dat", signal}, {"endpoint-10.dat", signal}, {"history.dat", cells}, {"lagged.dat", cells},
        {"persistent.dat", cells},   {"support.dat", cells},      {"transient-history.dat", cells}};
    EXPECT_EQ(sizes, expected);
    EXPECT_EQ(row_threads, 2);
    // Checked after the return: the pool must be joined and the directory removed by the time the
    // caller goes on.
    EXPECT_TRUE(no_threads_named("varnel-"));
    EXPECT_TRUE(scratch_entries().empty());
}

TEST(RenderScratch, ProjectionWorkerVariableFailsBeforeAnyProjection) {
    auto s = make_signals(4096, 3);
    for (const char* value : {"0", "-2", "2.5", "many", ""}) {
        SCOPED_TRACE(value);
        setenv("VARNEL_C14_PROJECTION_WORKERS", value, 1);
        Recorder rec;
        try {
            _render_transient_release_tail_channel_full(s.views(), s.residual, kSr, 0, std::nullopt, rec.fn(), 3);
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "VARNEL_C14_PROJECTION_WORKERS must be a positive integer");
        }
        // Scoring and the first allocation reported; no projection unit.
        ASSERT_FALSE(rec.calls.empty());
        // Three stems report 3 units of scoring and 3 of first allocation, so 6 is the last count
        // before projection.
        EXPECT_EQ(rec.calls.back().first, 6);
        EXPECT_TRUE(scratch_entries().empty());
        EXPECT_TRUE(no_threads_named("varnel-"));
    }
    // Lowering the count to 1 keeps the render working.
    setenv("VARNEL_C14_PROJECTION_WORKERS", "1", 1);
    EXPECT_NO_THROW(_render_transient_release_tail_channel_full(s.views(), s.residual, kSr, 0, {}, {}, 3));
    // The variable belongs to the whole process and would otherwise reach the tests that run
    // later.
    unsetenv("VARNEL_C14_PROJECTION_WORKERS");
}

TEST(RenderScratch, FailureInEveryStageLeavesNoDirectoryOrThread) {
    unsetenv("VARNEL_C14_PROJECTION_WORKERS");
    const int stems = 3;
    auto s = make_signals(6000, stems);
    // A first render lets the FFT library start whatever threads it keeps.
    _render_transient_release_tail_channel_full(s.views(), s.residual, kSr, 0, {}, {}, 3);
    // Counts every thread in the process, so the check below also catches a leftover thread whose
    // name lacks the "varnel-" prefix.
    const std::size_t baseline = testing::thread_names().size();

    // Not derived from std::exception, so the test also shows that an arbitrary type thrown by the
    // callback reaches the caller unchanged.
    struct Failing {};
    // Failing progress calls at the start and in scoring, first allocation,
    // projection, histories, tail mask and final render; the last call too.
    for (int64_t at : {0, 1, 4, 7, 10, 13, 16, 18}) {
        SCOPED_TRACE(at);
        int64_t seen = -1;
        ProgressFn fail_at = [&](int64_t done, int64_t) {
            seen = done;
            if (done == at) throw Failing{};
        };
        EXPECT_THROW(_render_transient_release_tail_channel_full(s.views(), s.residual, kSr, 0, {}, fail_at, 3),
                     Failing);
        // Equal only if no further progress call was made after the one that threw.
        EXPECT_EQ(seen, at);
        EXPECT_TRUE(scratch_entries().empty());
        EXPECT_EQ(live_scratch_directories(), 0);
        EXPECT_TRUE(no_threads_named("varnel-"));
        EXPECT_EQ(testing::thread_names().size(), baseline);
    }
}

// A render in a child process ended by a signal leaves no scratch directory,
// and the child ends with that signal's usual status.
TEST(RenderScratch, SignalDuringRenderRemovesScratchDirectories) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const pid_t pid = testing::start_held_child([&](auto ready) {
            auto s = make_signals(5000, 2);
            // With two stems, 2 units done is the end of scoring, a point at which the scratch
            // directory exists. The parent confirms this before it ends the child.
            ProgressFn hold = [&](int64_t done, int64_t) {
                if (done == 2) ready();
            };
            _render_transient_release_tail_channel_full(s.views(), s.residual, kSr, 0, {}, hold, 2);
        });
        ASSERT_GT(pid, 0);
        EXPECT_EQ(scratch_entries().size(), 1u);
        EXPECT_EQ(testing::end_held_child(pid, sig), sig);
        EXPECT_TRUE(scratch_entries().empty());
    }
}

// A render in a child process that ends by abort() (a failed assertion, an
// exception that escapes a thread) or by a CPU-time limit, while its scratch
// directory exists, leaves none, and the child ends by that signal.
TEST(RenderScratch, AbortOrCpuLimitDuringRenderRemovesScratchDirectories) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*end)();
        int signal;
    } cases[] = {
        {"abort", [] { std::abort(); }, SIGABRT},
        {"an exception escapes a thread", [] { std::thread([] { throw std::runtime_error("escaped"); }).join(); },
         SIGABRT},
        {"a CPU-time limit",
         [] {
             struct rusage used;
             getrusage(RUSAGE_SELF, &used);
             const rlim_t spent = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec);
             // The soft limit raises SIGXCPU two CPU seconds after what is already spent. The four
             // further seconds before the hard limit leave time for the handler to remove the
             // directory. With 0 spent the limits are 2 and 6.
             const struct rlimit cpu = {spent + 2, spent + 6};  // SIGKILL at the hard limit
             setrlimit(RLIMIT_CPU, &cpu);
             // Spent in calls that the thread sanitizer sees, where it runs the
             // handlers of signals that came meanwhile.
             const int null = open("/dev/null", O_WRONLY);
             // Runs until the signal ends the process; the limit counts CPU time, so sleeping here
             // would not reach it.
             for (;;) (void)!write(null, "x", 1);
         },
         SIGXCPU},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child is meant to die by signals that may dump core; a limit of 0 keeps it from
            // leaving core files behind.
            const struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            auto s = make_signals(5000, 2);
            ProgressFn end = [&](int64_t done, int64_t) {
                if (done != 2) return;
                // Exit code 3 means that the directory was not there when the child was about to
                // end, and 4 below that the render returned. _exit skips the exit handlers and the
                // flushing of buffers copied from the parent.
                if (scratch_entries().size() != 1) _exit(3);
                c.end();
            };
            _render_transient_release_tail_channel_full(s.views(), s.residual, kSr, 0, {}, end, 2);
            _exit(4);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "status " << WEXITSTATUS(status);
        // WTERMSIG has a meaning only for a child ended by a signal. An ordinary exit gives 0
        // here, which matches no case.
        EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, c.signal);
        EXPECT_TRUE(scratch_entries().empty());
    }
}

}  // namespace
}  // namespace varnel
