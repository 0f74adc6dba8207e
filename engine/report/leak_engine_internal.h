// The leak engine as only its tests call it: the leak of one stem, with a
// pool of its own.
//
// Failures: contamination_leak() throws ValueError when the tap is not shaped
// like the stem, nfft does not cover the stem or the masks were built for
// another length; bad_alloc when the memory of the leak, of the engine or of
// a transform's plan cannot be had; Error when its pool cannot start a
// thread. It waits for every task it started before the exception leaves it
// (see LeakEngine::run()), and its pool is joined.
#pragma once

#include <cstdint>

#include "core/matrix.h"
#include "report/band_masks.h"
#include "report/leak_engine.h"

namespace varnel {

// The leak of one stem (C x n): the stem minus, in every band of `M`, its own
// tap's band scaled by the local least-squares gain over the 50 ms window.
// `workers` 0 picks report_worker_count(), 1 works on the calling thread.
Matrix<double> contamination_leak(MatrixView<const double> stem, MatrixView<const double> tap, int64_t sr,
                                  const StreamedBandMasks& M, int64_t nfft, int workers = 0);

}  // namespace varnel
