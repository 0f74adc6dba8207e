// Stem scoring: the stem weight, and the lagged and persistent scores that
// weight it by the stem's coherence with the residual, now and up to 144
// frames later. Everything is single precision except the lag candidates.

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "c14/complex_product.h"
#include "c14/constants.h"
#include "c14/kernel.h"
#include "c14/prefetch.h"
#include "c14/resources.h"
#include "c14/transform.h"
#include "render/cell_math.h"
#include "render/state.h"

namespace varnel {

namespace {

using cfloat = std::complex<float>;

// Four doubles or four floats in one vector; the element operations are
// those of the scalars, lane by lane.
using v4d = double __attribute__((vector_size(32)));
using v4f = float __attribute__((vector_size(16)));

// Vectors pass by reference: a 32-byte vector by value would change the
// calling convention between the baseline and the AVX2 versions.
VARNEL_INLINE void add4(v4d& acc, const double* p) {
    v4d v;
    std::memcpy(&v, p, sizeof v);
    acc += v;
}

VARNEL_INLINE void store_mean4(float* p, const v4d& sum, const v4d& length) {
    const v4f mean = __builtin_convertvector(sum / length, v4f);
    std::memcpy(p, &mean, sizeof mean);
}

// out[k] = the mean of wide[k .. k + L - 1] for k < count, each sum formed
// from 0.0 and the earliest value on, divided by L in double and stored as
// float; eight outputs at a time, each summed in that order in its own lane.
template <int L>
VARNEL_INLINE void window_means(const double* __restrict wide, int64_t count, float* __restrict out) {
    const v4d length = {double(L), double(L), double(L), double(L)};
    int64_t k = 0;
    for (; k + 8 <= count; k += 8) {
        v4d a = {0.0, 0.0, 0.0, 0.0};
        v4d b = a;
        for (int j = 0; j < L; ++j) {
            add4(a, wide + k + j);
            add4(b, wide + k + 4 + j);
        }
        store_mean4(out + k, a, length);
        store_mean4(out + k + 4, b, length);
    }
    for (; k < count; ++k) {
        double acc = 0.0;
        for (int j = 0; j < L; ++j) acc += wide[k + j];
        out[k] = static_cast<float>(acc / L);
    }
}

// Centred moving average of L (odd) values along one row of n values, the
// edges repeating the end values; each mean is summed in double from 0.0 and
// the earliest value on, and stored in float.
template <int L>
VARNEL_INLINE void moving_average(const float* __restrict x, int64_t n, float* __restrict out) {
    if (n <= 0) return;
    constexpr int64_t h = L / 2;
    auto edge = [&](int64_t t) {
        double s = 0.0;
        for (int64_t j = t - h; j <= t + h; ++j) s += x[j < 0 ? 0 : (j >= n ? n - 1 : j)];
        out[t] = static_cast<float>(s / L);
    };
    const int64_t lo = std::min<int64_t>(h, n);
    const int64_t hi = std::max<int64_t>(lo, n - h);
    for (int64_t t = 0; t < lo; ++t) edge(t);
    const float* c = x + lo - h;  // c[k + j] is x[lo + k - h + j]
    float* o = out + lo;
    const int64_t m = hi - lo;
    // A block of outputs at a time, on values widened once.
    constexpr int64_t kBlock = 256;
    alignas(64) double wide[kBlock + L];
    for (int64_t k0 = 0; k0 < m; k0 += kBlock) {
        const int64_t count = std::min(kBlock, m - k0);
        const float* ck = c + k0;
        for (int64_t k = 0; k < count + L - 1; ++k) wide[k] = static_cast<double>(ck[k]);
        window_means<L>(wide, count, o + k0);
    }
    for (int64_t t = hi; t < n; ++t) edge(t);
}

VARNEL_KERNEL void moving_average5(const float* __restrict x, int64_t n, float* __restrict out) {
    moving_average<5>(x, n, out);
}

VARNEL_KERNEL void moving_average9(const float* __restrict x, int64_t n, float* __restrict out) {
    moving_average<C14_COHERENCE_FRAMES>(x, n, out);
}

// One bin's rows: the stem and residual spectra split into real and
// imaginary parts, the stem's 9-frame power and the residual's power.
struct BinRows {
    const float* s_re;
    const float* s_im;
    const float* r_re;
    const float* r_im;
    const float* p9;
    const float* pr;
};

struct Scratch {
    std::vector<float> prod_re, prod_im, c_re, c_im;
    explicit Scratch(std::size_t f) : prod_re(f), prod_im(f), c_re(f), c_im(f) {}
};

// Real and imaginary parts of one spectrum row into two rows.
VARNEL_KERNEL void split_parts(const cfloat* __restrict z, int64_t n, float* __restrict re, float* __restrict im) {
    const float* f = reinterpret_cast<const float*>(z);
    for (int64_t t = 0; t < n; ++t) {
        re[t] = f[2 * t];
        im[t] = f[2 * t + 1];
    }
}

// |S|^2 with the magnitude correctly rounded to single precision and squared there.
VARNEL_KERNEL void stem_power(const float* __restrict s_re, const float* __restrict s_im, int64_t n,
                              float* __restrict power) {
    for (int64_t t = 0; t < n; ++t) power[t] = squared_magnitude(s_re[t], s_im[t]);
}

// S x conj(R) of `m` frames, single precision.
VARNEL_KERNEL void cross_product(const float* __restrict sr, const float* __restrict si, const float* __restrict rr,
                                 const float* __restrict ri, int64_t m, float* __restrict pre,
                                 float* __restrict pim) {
    for (int64_t t = 0; t < m; ++t) product_conj(sr[t], si[t], rr[t], ri[t], pre[t], pim[t]);
}

// floor_gain + slope x kappa^2, kappa = |C| / sqrt(max(p9 x pr, 1e-30)) clipped to [0, 1].
VARNEL_KERNEL void gain_from_coherence(const float* __restrict cre, const float* __restrict cim,
                                       const float* __restrict p9, const float* __restrict pr, int64_t m,
                                       float floor_gain, float slope, float* __restrict gain) {
    for (int64_t t = 0; t < m; ++t) {
        const float c = magnitude(cre[t], cim[t]);
        // The minima and maxima are written out as std::min / std::max define
        // them: calls would not be inlined into this loop.
        const float power = p9[t] * pr[t];
        float kappa = c / __builtin_sqrtf(power < 1e-30f ? 1e-30f : power);
        kappa = kappa < 0.0f ? 0.0f : kappa;
        kappa = 1.0f < kappa ? 1.0f : kappa;
        gain[t] = floor_gain + slope * (kappa * kappa);
    }
}

// The lag-0 scores: L = W x (0.05 + 0.95 k^2), Q = W x (0.2 + 0.8 k^2).
VARNEL_KERNEL void lag_zero_scores(const float* __restrict w, const float* __restrict k2, int64_t n,
                                   float* __restrict L, float* __restrict Q) {
    for (int64_t t = 0; t < n; ++t) {
        L[t] = w[t] * (0.05f + 0.95f * k2[t]);
        Q[t] = w[t] * (0.2f + 0.8f * k2[t]);
    }
}

// The coherence of the stem at frames 0 .. m - 1 with the residual `lag`
// frames later, as floor_gain + slope x coherence^2, into `gain`.
void coherence_gain(const BinRows& row, int64_t lag, int64_t m, float floor_gain, float slope, Scratch& w,
                    float* gain) {
    cross_product(row.s_re, row.s_im, row.r_re + lag, row.r_im + lag, m, w.prod_re.data(), w.prod_im.data());
    moving_average9(w.prod_re.data(), m, w.c_re.data());
    moving_average9(w.prod_im.data(), m, w.c_im.data());
    gain_from_coherence(w.c_re.data(), w.c_im.data(), row.p9, row.pr + lag, m, floor_gain, slope, gain);
}

// The candidates of one lag: L[u] and Q[u] (u = t + lag) become the larger of
// themselves and d x W[t] x g[t], resp. d x min(W[u], W[t]) x g[t], formed and
// compared in double.
VARNEL_KERNEL void lag_candidates(const float* __restrict w, const float* __restrict wu, const float* __restrict gain,
                                  int64_t m, double d, float* __restrict Lu, float* __restrict Qu) {
    for (int64_t t = 0; t < m; ++t) {
        const double g = gain[t];
        const double lagged = d * static_cast<double>(w[t]) * g;
        const float wmin = w[t] < wu[t] ? w[t] : wu[t];  // std::min(wu[t], w[t])
        const double persistent = d * static_cast<double>(wmin) * g;
        const double l = Lu[t];
        const double q = Qu[t];
        Lu[t] = static_cast<float>(l < lagged ? lagged : l);
        Qu[t] = static_cast<float>(q < persistent ? persistent : q);
    }
}

// The work rows of one scoring call, F frames each, and the decay of every lag.
class BinScorer {
public:
    BinScorer(int64_t frames, int64_t sr)
        : F_(frames),
          s_re_(row()), s_im_(row()), r_re_(row()), r_im_(row()), power_(row()), smooth_(row()), p9_(row()),
          gain_(row()), scratch_(static_cast<std::size_t>(frames)) {
        // Decay of each lag: the lag in seconds over the time constant.
        for (std::size_t k = 0; k < C14_HISTORY_LAGS.size(); ++k) {
            const double seconds = static_cast<double>(C14_HISTORY_LAGS[k] * C14_HOP) / static_cast<double>(sr);
            decay_[k] = std::exp(-seconds / C14_HISTORY_DECAY_SECONDS);
        }
    }

    // One bin: the stem's spectrum row s, the residual's r and its power pr
    // give the stem weight w and the lagged and persistent scores L and Q.
    void score(const cfloat* s, const cfloat* r, const float* pr, float* w, float* L, float* Q) {
        split_parts(s, F_, s_re_.data(), s_im_.data());
        split_parts(r, F_, r_re_.data(), r_im_.data());
        const BinRows row{s_re_.data(), s_im_.data(), r_re_.data(), r_im_.data(), p9_.data(), pr};
        stem_power(s_re_.data(), s_im_.data(), F_, power_.data());

        // Stem weight from the power smoothed over 5 frames.
        moving_average5(power_.data(), F_, smooth_.data());
        for (int64_t t = 0; t < F_; ++t) w[t] = std::pow(std::max(smooth_[t], 1e-30f), 0.75f);

        moving_average9(power_.data(), F_, p9_.data());

        // Lag 0: the lagged gain 0.05 + 0.95 k^2 and the persistent 0.2 + 0.8 k^2.
        coherence_gain(row, 0, F_, 0.0f, 1.0f, scratch_, gain_.data());
        lag_zero_scores(w, gain_.data(), F_, L, Q);

        // Each later lag: the stem's weight then, decayed, against the
        // coherence of the residual now with the stem then.
        for (std::size_t k = 0; k < C14_HISTORY_LAGS.size(); ++k) {
            const int64_t lag = C14_HISTORY_LAGS[k];
            if (lag >= F_) continue;
            const int64_t m = F_ - lag;
            coherence_gain(row, lag, m, 0.05f, 0.95f, scratch_, gain_.data());
            lag_candidates(w, w + lag, gain_.data(), m, decay_[k], L + lag, Q + lag);
        }
    }

private:
    std::vector<float> row() const { return std::vector<float>(static_cast<std::size_t>(F_)); }

    int64_t F_;
    std::vector<float> s_re_, s_im_, r_re_, r_im_, power_, smooth_, p9_, gain_;
    Scratch scratch_;
    std::array<double, C14_HISTORY_LAGS.size()> decay_{};
};

}  // namespace

namespace {

// One stem's scores, written to the scratch files; returns the lagged and
// persistent scores, still in their buffers for the stage's sums.
ScoreRows score_rows(C14RenderState& state, const std::pair<int64_t, std::span<const double>>& item) {
    const auto index = static_cast<std::size_t>(item.first);
    auto lease = state.workspace->lease<cfloat>(static_cast<std::size_t>(state.bins),
                                                static_cast<std::size_t>(state.frames));
    Matrix<cfloat>& S = *lease;
    _c14_transform(item.second, S.view(), 1);

    // Every cell of the three rows is written below.
    StemRow W = stem_row_buffer(state, *state.support_scores);
    StemRow L = stem_row_buffer(state, *state.scores09);
    StemRow Q = stem_row_buffer(state, *state.scores10);
    BinScorer scorer(state.frames, state.sr);
    for (std::size_t b = 0; b < S.rows(); ++b)
        scorer.score(S.row(b).data(), state.residual_spectrum.row(b).data(), state.residual_power().row(b).data(),
                     W->row(b).data(), L->row(b).data(), Q->row(b).data());
    state.support_scores->write_row(index, W->data());
    state.scores09->write_row(index, L->data());
    state.scores10->write_row(index, Q->data());
    return {std::move(L), std::move(Q)};
}

}  // namespace

int64_t score_source(C14RenderState& state, const std::pair<int64_t, std::span<const double>>& item) {
    score_rows(state, item);
    return item.first;
}

std::pair<Matrix<double>, Matrix<double>> run_scoring_stage(C14RenderState& state, RenderProgress& progress) {
    const int stem_workers = _c14_stem_worker_count(state.cells(), state.workers);
    using Item = std::pair<int64_t, std::span<const double>>;
    std::vector<Item> items;
    items.reserve(state.source_models.size());
    for (int64_t i = 0; i < state.count; ++i) items.emplace_back(i, state.source_models[static_cast<std::size_t>(i)]);
    ScoreSums totals(state);
    {
        auto score = [&state](const Item& item) { return score_rows(state, item); };
        auto results = _ordered_prefetch(score, std::move(items), stem_workers);
        // Each stem's scores join the sums as its result is taken, in stem order.
        for (std::size_t i = 0; auto scored = results.next(); ++i) {
            totals.add(*scored, i);
            progress.unit();
        }
    }
    state.support_scores->flush();
    state.scores09->flush();
    state.scores10->flush();
    state.release_residual_power();  // read by scoring only
    return totals.take();
}

}  // namespace varnel
