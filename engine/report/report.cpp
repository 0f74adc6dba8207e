#include "report/report.h"

#include <iostream>
#include <mutex>

#include "core/errors.h"
#include "gain/levels.h"
#include "platform/fft.h"
#include "platform/format.h"
#include "platform/thread_pool.h"
#include "report/leak_engine.h"
#include "report/report_internal.h"
#include "report/report_workers.h"
#include "report/series_stats.h"

namespace varnel {

namespace {

// A line's columns: the name and the level (see kLineNameWidth), the
// coefficient with two decimals; the mark goes on levels above kAudibleAbove
// dB.
constexpr double kAudibleAbove = -20.0;

void check_inputs(const StemMap& est, const StemViewMap& taps, const std::vector<std::string>& names,
                  const StreamedBandMasks& M, int64_t nfft, int64_t n) {
    if (n < 0 || nfft < 1 || nfft < n)
        throw ValueError("report transform length " + std::to_string(nfft) + " does not cover " + std::to_string(n) +
                         " frames");
    if (static_cast<int64_t>(M.frequencies().size()) != nfft / 2 + 1)
        throw ValueError("band masks were built for another transform length than " + std::to_string(nfft));
    std::size_t channels = 0;
    for (std::size_t s = 0; s < names.size(); ++s) {
        const AudioBuffer* e = est.find(names[s]);
        const MatrixView<const double>* t = taps.find(names[s]);
        if (!e || !t) throw ValueError("no stem and tap named " + names[s]);
        if (s == 0) channels = e->rows();
        if (e->rows() != channels || t->rows != channels || e->cols() != static_cast<std::size_t>(n) ||
            t->cols != static_cast<std::size_t>(n))
            throw ValueError("stem or tap " + names[s] + " is not shaped like the rendered interval");
    }
}

}  // namespace

std::string report_line(const std::string& name, double relative, const std::optional<std::string>& resembling,
                        double best) {
    std::string line = "  " + pad_right(name, kLineNameWidth) + " foreign " +
                       pad_left(format_fixed(relative, 1), kLineLevelWidth) + " dB   ";
    if (resembling) line += "resembles " + *resembling + " (" + format_fixed(best, 2) + ")";
    if (relative > kAudibleAbove) line += "  <-- check this";
    return line;
}

// The report's work and results. With a pool, a coordinator task of its own
// drives the leak engine from construction on; without one, print() does.
// The finished leaks are measured on the pool's threads, each stem's results
// in slots of its own; the taps' envelope statistics are worked out once, by
// whichever thread asks first.
struct ContaminationReport::State {
    const StemMap& est;
    const StemViewMap& taps;
    std::vector<std::string> names;
    int64_t sr, nfft, n;
    std::size_t stems, channels;
    int workers;
    int64_t env_window;
    std::vector<double> relative;
    std::vector<SeriesStats> leak_stats, tap_stats;
    std::unique_ptr<std::once_flag[]> tap_stats_once;
    std::vector<std::optional<double>> coefficient;
    // Single stem: the sums of the squares of its leak rows.
    std::vector<double> row_sums;
    // Envelopes of finished leaks, kept for the next: a page of memory is
    // dear to fault in, and as many leaks are measured at once as there are
    // leak sets.
    std::mutex envelopes_m;
    std::vector<fft::Buffer<double>> envelopes;
    std::unique_ptr<LeakEngine> engine;
    std::unique_ptr<ThreadPool> pool;  // workers and the coordinator; joined before the engine goes
    Task<void> coordinator;
    bool printed = false;

    State(const StemMap& e, const StemViewMap& t, const std::vector<std::string>& nm, int64_t rate,
          const StreamedBandMasks& M, int64_t length, int64_t frames, int w, int64_t memory)
        : est(e), taps(t), names(nm), sr(rate), nfft(length), n(frames) {
        stems = names.size();
        channels = stems ? est.find(names[0])->rows() : 0;
        workers = resolve_report_workers(w);
        env_window = envelope_window(sr);
        relative.assign(stems, 0.0);
        leak_stats.resize(stems);
        tap_stats.resize(stems);
        tap_stats_once.reset(new std::once_flag[stems]);
        coefficient.resize(stems * stems);
        envelopes.reserve(stems);  // never more than one per stem
        row_sums.assign(channels, 0.0);
        if (memory < 0)
            memory = report_memory_allowance(static_cast<int64_t>(stems), static_cast<int64_t>(channels), n, sr);
        if (workers > 1)
            pool = std::make_unique<ThreadPool>(static_cast<std::size_t>(workers) + 1, kReportThreadPrefix);
        engine = std::make_unique<LeakEngine>(report_leak_setup(stems, channels, n, sr, M, nfft, workers, memory),
                                              pool.get());
    }

    ~State() {
        // Stop early unless the work is done; the pool then joins.
        if (engine) engine->stop();
        if (coordinator.valid()) coordinator.wait();
    }

    MatrixView<const double> stem_view(std::size_t s) const { return est.find(names[s])->view(); }
    MatrixView<const double> tap_view(std::size_t s) const { return *taps.find(names[s]); }

    // The statistics of tap j's envelope, worked out once, by whoever asks first.
    const SeriesStats& tap_stats_of(std::size_t j) {
        std::call_once(tap_stats_once[j], [&] {
            std::vector<double> buffer(static_cast<std::size_t>(kAnchorEvery));
            tap_stats[j] = series_stats(envelope_pieces(tap_view(j), env_window, buffer.data()),
                                        static_cast<std::size_t>(n));
        });
        return tap_stats[j];
    }

    // Every leak, its level and its envelope's correlation with every other tap.
    void compute() {
        std::vector<LeakEngine::Input> inputs;
        for (std::size_t s = 0; s < stems; ++s) inputs.push_back({stem_view(s), tap_view(s)});
        // The tap envelopes' statistics, streamed, while the first leak is worked out.
        if (stems > 1)
            for (std::size_t j = 0; j < stems; ++j) engine->side([this, j] { tap_stats_of(j); });
        engine->run(inputs, [this](std::size_t s, std::size_t c, MatrixView<const double> leak) {
            if (stems == 1)
                measure_row(s, c, leak);
            else
                measure_stem(s, leak);
        });
    }

    // A single stem's leak comes one row at a time; the level from the rows' sums.
    void measure_row(std::size_t s, std::size_t c, MatrixView<const double> leak) {
        row_sums[c] = sum_of_squares(leak.row(0));
        if (c + 1 == channels)
            relative[s] = rms_level(sum_of_rows(), channels * static_cast<std::size_t>(n)) - levels(stem_view(s)).second;
    }

    // A stem's whole leak: its level, then its envelope and the envelope's
    // correlation with every other tap's (streamed), here: one envelope per
    // leak set at a time.
    void measure_stem(std::size_t s, MatrixView<const double> leak) {
        const std::size_t frames = static_cast<std::size_t>(n);
        relative[s] = levels(leak).second - levels(stem_view(s)).second;
        fft::Buffer<double> env = take_envelope();
        mono_envelope(leak, env_window, 0, n, env.get());
        leak_stats[s] = series_stats(pieces_of(env.get(), frames), frames);
        std::vector<double> buffer(static_cast<std::size_t>(kAnchorEvery));
        for (std::size_t j = 0; j < stems; ++j) {
            if (names[j] == names[s]) continue;
            const SeriesStats& st = tap_stats_of(j);
            coefficient[s * stems + j] =
                correlate(env.get(), leak_stats[s], envelope_pieces(tap_view(j), env_window, buffer.data()), st);
        }
        std::lock_guard lk(envelopes_m);
        envelopes.push_back(std::move(env));
    }

    // An envelope's memory (n values, written before it is read): a kept
    // one, or a new one.
    fft::Buffer<double> take_envelope() {
        {
            std::lock_guard lk(envelopes_m);
            if (!envelopes.empty()) {
                fft::Buffer<double> env = std::move(envelopes.back());
                envelopes.pop_back();
                return env;
            }
        }
        return fft::allocate<double>(static_cast<std::size_t>(n));
    }

    double sum_of_rows() const {
        double total = 0.0;
        for (double v : row_sums) total += v;
        return total;
    }

    void start() {
        if (pool) coordinator = pool->submit([this] { compute(); });
    }

    void print() {
        if (pool)
            coordinator.get();
        else
            compute();
        std::cout << "\n--- contamination report ---\n";
        std::cout << "how much of each stem is not its own source, and what it looks like\n\n";
        for (std::size_t s = 0; s < stems; ++s) print_line(s);
        std::cout << "\n  under -30 dB is clean, -20 to -30 is usually inaudible,\n";
        std::cout << "  above -20 dB you will probably hear it.\n";
    }

    // Stem s's line; the first strictly higher coefficient above 0 names the
    // resembling tap.
    void print_line(std::size_t s) const {
        double best = 0.0;
        std::optional<std::string> resembling;
        for (std::size_t j = 0; j < stems; ++j) {
            if (names[j] == names[s]) continue;
            const auto& r = coefficient[s * stems + j];
            if (r && *r > best) {
                best = *r;
                resembling = names[j];
            }
        }
        std::cout << report_line(names[s], relative[s], resembling, best) << '\n';
    }
};

ContaminationReport::ContaminationReport(const StemMap& est, const StemViewMap& taps,
                                         const std::vector<std::string>& names, int64_t sr, const StreamedBandMasks& M,
                                         int64_t nfft, int64_t n, int workers, int64_t memory) {
    check_inputs(est, taps, names, M, nfft, n);
    state_ = std::make_unique<State>(est, taps, names, sr, M, nfft, n, workers, memory);
    state_->start();
}

ContaminationReport::~ContaminationReport() = default;

void ContaminationReport::print() {
    if (state_->printed) return;
    state_->printed = true;
    state_->print();
}

void report(const StemMap& est, const StemViewMap& taps, const std::vector<std::string>& names, int64_t sr,
            const StreamedBandMasks& M, int64_t nfft, int64_t n, int workers) {
    ContaminationReport(est, taps, names, sr, M, nfft, n, workers).print();
}

}  // namespace varnel
