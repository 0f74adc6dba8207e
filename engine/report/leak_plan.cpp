/*
 * Turns the shape of the audio and the masks into a count of buffers for the leak engine. The
 * sizes flow one way: each band's shape yields the maxima over all bands, these yield the bytes of
 * one of each part, and the plan then adds parts while the allowance has room. Because buffers are
 * sized by the maxima, one buffer can serve whichever band comes next. The least and most memory
 * come from the same sizing, so they agree with what a plan built from an equal setup would count.
 */
#include "report/leak_plan.h"

#include <algorithm>
#include <complex>
#include <tuple>

#include "c14/resources.h"
#include "report/band_gain.h"
#include "report/report_workers.h"
#include "report/series_stats.h"

namespace varnel {

namespace {

using cd = std::complex<double>;

// The longest rows twiddled a block at a time: longer rows would take more
// than 32 MiB of workspace in blocks.
constexpr std::size_t kMostGroupedSpan = std::size_t{1} << 17;

// The most of each part the plan takes beyond the first: bands in flight
// (first up to kSlotsFirst, the rest after the spectra), leak sets and
// spectrum pairs.
constexpr int kSlotsFirst = 3;
// A total, not an addition: the second round goes on from the slots already taken, so it adds at
// most one.
constexpr int kMostSlots = 4;
constexpr int kMostLeakSets = 2;
constexpr int kMostSpectra = 2;

// The report's leak with every worker and no bound on its memory, as the
// delivery asks about it.
LeakSetup unbounded_setup(int64_t stems, int64_t channels, int64_t frames, int64_t sr, const StreamedBandMasks& M,
                        int64_t nfft) {
    return report_leak_setup(static_cast<std::size_t>(stems), static_cast<std::size_t>(channels), frames, sr, M, nfft,
                             0, std::numeric_limits<int64_t>::max());
}

PartBytes parts_of(const LeakSetup& setup) {
    const BandInverse inverse(setup.nfft);
    return part_bytes(LeakSizes(setup, inverse), setup);
}

}  // namespace

// A single stem gets one-row leak sets, one per channel, and no envelope. The setup keeps a
// pointer to `M`, so the masks must outlive it.
LeakSetup report_leak_setup(std::size_t stems, std::size_t channels, int64_t n, int64_t sr, const StreamedBandMasks& M,
                            int64_t nfft, int workers, int64_t memory) {
    const bool several = stems > 1;
    return LeakSetup{.masks = &M,
                     .sr = sr,
                     .nfft = nfft,
                     .n = n,
                     .channels = channels,
                     .together = several,
                     .envelopes = several,
                     .workers = resolve_report_workers(workers),
                     .memory = memory};
}

LeakSizes::LeakSizes(const LeakSetup& setup, const BandInverse& inverse) {
    const StreamedBandMasks& M = *setup.masks;
    const std::size_t frames = static_cast<std::size_t>(setup.n);
    bands.resize(M.size());
    for (std::size_t k = 0; k < bands.size(); ++k) {
        BandShape& b = bands[k];
        std::tie(b.lo, b.hi) = M.support(static_cast<int64_t>(k));
        b.S = frames > 0 ? inverse.row_span(b.lo, b.hi) : 0;
        // An empty band, or no frames at all, leaves R and stride 0, which keeps the division
        // below defined and adds nothing to the maxima.
        if (b.S == 0) continue;
        b.R = static_cast<std::size_t>(inverse.nfft()) / b.S;
        b.grouped = b.R % BandInverse::kGroup == 0 && b.S <= kMostGroupedSpan;
        b.blocked = b.grouped && !BandInverse::keeps_rows(b.S);
        // Rounded up so that the last, partly filled column has room: nfft 1024 and S 64 give R
        // 16, and 1000 frames then need 63 columns.
        b.columns = (frames + b.R - 1) / b.R;
        b.stride = b.blocked ? b.columns : BandInverse::kept_pitch(b.columns);
        most_bins = std::max(most_bins, b.hi - b.lo);
        most_values = std::max(most_values, b.values());
        // The workspace depends on which of the three row transforms the band uses; the largest is
        // kept, as a row task may meet any band.
        scratch = std::max(scratch, b.blocked   ? inverse.group_workspace(b.S)
                                    : b.grouped ? inverse.kept_group_workspace(b.S)
                                                : inverse.workspace(b.S));
    }
    gain_values = static_cast<std::size_t>(std::min<int64_t>(setup.n, kAnchorEvery) + report_window(setup.sr) + 1);
}

PartBytes part_bytes(const LeakSizes& z, const LeakSetup& setup) {
    const int64_t n = setup.n;
    PartBytes p;
    // The widest support and the largest rows may come from different bands, so a slot can be
    // larger than any single band needs.
    p.slot = static_cast<int64_t>(z.most_values * sizeof(double) + 2 * z.most_bins * sizeof(cd));
    p.spectra = setup.nfft * static_cast<int64_t>(sizeof(cd));
    p.row_scratch = static_cast<int64_t>(z.scratch * sizeof(cd));
    p.leak_set =
        n * static_cast<int64_t>(sizeof(double)) * (setup.together ? static_cast<int64_t>(setup.channels) : 1);
    // One envelope per set, whatever its channels: 1000 frames of 2 channels together take 16000 +
    // 8000 bytes.
    if (setup.envelopes) p.leak_set += n * static_cast<int64_t>(sizeof(double));
    const int64_t workers = setup.workers;
    const auto gathered = static_cast<int64_t>(2 * GainPass::kSideBySide * z.gain_values * sizeof(double));
    p.fixed = workers * gathered + workers * kAnchorEvery * static_cast<int64_t>(sizeof(double));
    return p;
}

LeakPlan plan_leak(const PartBytes& p, int workers, int64_t memory) {
    LeakPlan plan;
    plan.workers = workers;
    // One of each part is counted even when it exceeds `memory`, so `bytes` can be larger than the
    // allowance.
    int64_t used = p.one_of_each();
    auto take = [&](int& count, int64_t bytes, int most) {
        // A part that does not fit ends only its own round; a smaller one may still be taken
        // later. With 100 bytes used, 150 allowed, 2 workers, scratches of 10 and slots of 20, the
        // plan reaches 2 scratches and 3 slots.
        while (count < most && used + bytes <= memory) {
            ++count;
            used += bytes;
        }
    };
    const int busy = std::max(1, workers);
    take(plan.row_scratches, p.row_scratch, busy);
    take(plan.slots, p.slot, kSlotsFirst);
    take(plan.leak_sets, p.leak_set, kMostLeakSets);
    take(plan.spectra, p.spectra, kMostSpectra);
    take(plan.slots, p.slot, kMostSlots);
    plan.bytes = used;
    return plan;
}

int64_t report_memory_allowance(int64_t stems, int64_t channels, int64_t frames, int64_t sr, bool mix_held) {
    // The run holds at least 2 stems (+ 1) of the estimate's audio-shaped
    // arrays here (the taps, the rendered stems and the mix while it is
    // held), and whatever else is resident.
    const int64_t estimate = c14_memory_estimate(frames, sr, stems, channels).total();
    const int64_t array = channels * frames * static_cast<int64_t>(sizeof(double));
    // The larger of the two counts is used, so arrays not yet resident are still reserved: 4 stems
    // and the mix make 9 arrays.
    const int64_t held = std::max((2 * stems + (mix_held ? 1 : 0)) * array, probe_resident_memory());
    return std::max<int64_t>(0, estimate - held);
}

int64_t report_minimum_memory(int64_t stems, int64_t channels, int64_t frames, int64_t sr,
                              const StreamedBandMasks& M, int64_t nfft) {
    // The fixed part still covers every worker, so this minimum grows with the worker count.
    return parts_of(unbounded_setup(stems, channels, frames, sr, M, nfft)).one_of_each();
}

int64_t report_most_memory(int64_t stems, int64_t channels, int64_t frames, int64_t sr, const StreamedBandMasks& M,
                           int64_t nfft) {
    const LeakSetup setup = unbounded_setup(stems, channels, frames, sr, M, nfft);
    return plan_leak(parts_of(setup), setup.workers, setup.memory).bytes;
}

}  // namespace varnel
