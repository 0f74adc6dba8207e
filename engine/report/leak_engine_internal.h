// The leak engine as only its tests call it: the leak of one stem, with a
// pool of its own.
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
