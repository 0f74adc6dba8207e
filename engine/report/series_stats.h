// The report's series statistics: centred moving sums over a signal mirrored
// at its ends, the moving averages and loudness envelopes built on them, and
// the Pearson correlation of two envelopes.
//
// Data flow: a signal (or a stem's channel mean) goes through running window
// sums, restarted every kAnchorEvery frames, to a moving average or an
// envelope; an envelope is handed on in pieces of kAnchorEvery values, so a
// tap's envelope is never held whole; series_stats() reads the pieces twice
// (mean, then the squared deviations) and correlate() once more against a
// whole envelope. Every sum is formed in blocks in one fixed order, so the
// values do not depend on which thread works them out.
//
// Threads: every function here works only on what it is handed and may run
// on several threads at once.
//
// Failures: series_stats(), correlate(), pieces_of() and envelope_pieces()
// may throw bad_alloc making a function object (the pieces, or what is fed
// to them); series_stats() and correlate() also pass on whatever the pieces
// throw. The rest never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/matrix.h"

namespace varnel {

// A running window sum is recomputed from scratch this often, so rounding
// does not drift over minutes of audio and a silent stretch sums to exactly 0.
// The leak is worked out in stretches of this many frames, each starting
// from a fresh sum, so the values do not depend on how the stretches are
// shared among threads.
inline constexpr int64_t kAnchorEvery = int64_t{1} << 16;

// Moving-average lengths for a sample rate: 50 ms for the band gain, 20 ms for
// the envelopes; truncated, made odd, at least 3.
int64_t report_window(int64_t sr);
int64_t envelope_window(int64_t sr);

// Envelope of the channel mean of `x` (C x n) over frames [i0, i1) into
// out[i - i0]: the square root of the moving average of its square over L
// frames. i0 is 0 or a multiple of kAnchorEvery.
void mono_envelope(MatrixView<const double> x, int64_t L, int64_t i0, int64_t i1, double* out);

// What the correlation needs of one sequence, computed once.
struct SeriesStats {
    double mean = 0.0;
    double sum_sq_dev = 0.0;
    bool constant = true;  // also for an empty sequence
};

// A sequence handed over in consecutive pieces, pieces of kAnchorEvery values
// except the last: feed(piece, count) for each.
using Pieces = std::function<void(const std::function<void(const double*, std::size_t)>&)>;

// The statistics of a sequence of n values.
SeriesStats series_stats(const Pieces& pieces, std::size_t n);

// The pieces of a whole array.
Pieces pieces_of(const double* x, std::size_t n);

// The envelope of x in pieces (as mono_envelope over L frames), worked out
// piece by piece into `buffer` (kAnchorEvery values), so no whole envelope is
// held. Each reading of the pieces works them out afresh.
Pieces envelope_pieces(MatrixView<const double> x, int64_t L, double* buffer);

// The Pearson correlation of x (whole) with y (in pieces), limited to -1 ..
// 1; no value when either sequence is constant (or empty), or the
// coefficient is not finite.
std::optional<double> correlate(const double* x, const SeriesStats& sx, const Pieces& y, const SeriesStats& sy);

}  // namespace varnel
