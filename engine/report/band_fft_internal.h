// The pieces of the band transforms that only their tests call: a row length
// for any narrow band, the packing of a full one-sided spectrum, and every
// row of a band in time order, to compare with the full-length inverse.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

#include "report/band_fft.h"

namespace varnel {

// The row length for a support [lo, hi) when the band is narrow enough to
// gain from rows, else 0 (also when nfft is not a power of two).
std::size_t band_span(const BandInverse& inverse, std::size_t lo, std::size_t hi);

// Packs spectrum times mask over [lo, hi) into out[0 .. hi - lo), in the form
// the row transforms read (as SpectrumPair::pack packs).
void pack_band(const BandInverse& inverse, const std::complex<double>* spectrum, const double* mask, std::size_t lo,
               std::size_t hi, std::complex<double>* out);

// Frames t < n of both inverses in time order: all rows of a band whose span
// is band_span(lo, hi) > 0, by BandInverse::rows_kept(). `work` holds
// inverse.workspace(band.S) values.
void inverse_pair(const BandInverse& inverse, const PackedBand& band, const BandFrames& out,
                  std::complex<double>* work);

}  // namespace varnel
