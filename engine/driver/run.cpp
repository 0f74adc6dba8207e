#include "driver/run.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/alignment.h"
#include "analysis/excerpt.h"
#include "c14/constants.h"
#include "c14/resources.h"
#include "core/errors.h"
#include "driver/cli.h"
#include "gain/gain_model.h"
#include "gain/levels.h"
#include "inputs/loading.h"
#include "inputs/planning.h"
#include "inputs/project.h"
#include "output/delivery.h"
#include "platform/format.h"
#include "platform/process.h"
#include "platform/standard_output.h"
#include "platform/thread_pool.h"
#include "render/channel.h"
#include "render/workspace.h"
#include "report/band_masks.h"

namespace varnel {
namespace {

// The null test passes when the null residual's peak is below this, in dBFS.
constexpr double kNullPassThresholdDb = -140.0;

// Runs a block whose value, file-system and audio-read errors end the run as a
// refusal carrying the error's own message.
template <class F>
auto guarded_block(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const ValueError& e) {
        throw Refusal(e.what());
    } catch (const FileSystemError& e) {
        throw Refusal(e.what());
    } catch (const AudioReadError& e) {
        throw Refusal(e.what());
    }
}

void emit_progress(const Args& args, const char* phase, int64_t completed, int64_t total) {
    if (!args.progress_json) return;
    nlohmann::ordered_json j;
    j["v"] = 1;
    j["phase"] = phase;
    j["completed"] = completed;
    j["total"] = total;
    std::cout << "varnel-progress-json: " << j.dump() << '\n';
    check_standard_output();
}

// RMS level difference of `a` against `mix`, signed, one decimal.
std::string level_difference(MatrixView<const double> a, MatrixView<const double> mix) {
    return format_signed1(levels(a).second - levels(mix).second);
}

// The channel count of a + sign * b (see combine_channels); ValueError when
// the shapes do not combine.
std::size_t combined_rows(std::size_t a_rows, std::size_t a_cols, std::size_t b_rows, std::size_t b_cols) {
    const std::size_t rows = a_rows == b_rows || b_rows == 1 ? a_rows : a_rows == 1 ? b_rows : 0;
    if (rows == 0 || a_cols != b_cols)
        throw ValueError("operands could not be combined: shapes (" + std::to_string(a_rows) + ", " +
                         std::to_string(a_cols) + ") and (" + std::to_string(b_rows) + ", " + std::to_string(b_cols) +
                         ")");
    return rows;
}

// a + sign * b element by element. With --any-channels a tap may have another
// channel count than the mix: a one-channel operand then counts on every
// channel of the other, and any other mismatch is refused.
AudioBuffer combine_channels(const AudioBuffer& a, const AudioBuffer& b, double sign) {
    const std::size_t rows = combined_rows(a.rows(), a.cols(), b.rows(), b.cols());
    AudioBuffer out(rows, a.cols(), Uninitialized{});
    for (std::size_t r = 0; r < rows; ++r) {
        auto x = a.row(a.rows() == 1 ? 0 : r);
        auto y = b.row(b.rows() == 1 ? 0 : r);
        auto o = out.row(r);
        for (std::size_t i = 0; i < o.size(); ++i) o[i] = x[i] + sign * y[i];
    }
    return out;
}

// Runs f(first, last) over stretches of whole blocks of [0, count), side by
// side on up to three quarters of the cores.
template <class F>
void over_stretches(std::size_t count, std::size_t block, F&& f) {
    const auto threads = static_cast<std::size_t>(usable_cpus());
    std::optional<ThreadPool> pool;  // starts only the threads the stretches take
    if (threads > 1) pool.emplace(threads, "varnel-stretches");
    run_stretches(pool ? &*pool : nullptr, count, block,
                  [&](std::size_t, std::size_t first, std::size_t last) { f(first, last); });
}

// The mix minus the taps summed in order, each step as combine_channels takes
// it (the same values and the same refusal), worked out on stretches of frames
// side by side.
AudioBuffer mix_minus_tap_sum(const AudioBuffer& mix, const StemMap& taps) {
    if (taps.empty()) return combine_channels(mix, AudioBuffer(), -1.0);
    const AudioBuffer& first = taps[0].second;
    std::size_t sum_rows = first.rows();
    const std::size_t cols = first.cols();
    for (std::size_t k = 1; k < taps.size(); ++k)
        sum_rows = combined_rows(sum_rows, cols, taps[k].second.rows(), taps[k].second.cols());
    const std::size_t rows = combined_rows(mix.rows(), mix.cols(), sum_rows, cols);
    // Every element is written below, its pages first touched by the stretches.
    AudioBuffer out(rows, cols, Uninitialized{});
    // A one-channel sum only ever held one-channel taps, so row r of every
    // step is row r (or 0) of each tap.
    auto row_of = [](const AudioBuffer& x, std::size_t r) { return x.row(x.rows() == 1 ? 0 : r).data(); };
    constexpr std::size_t kStretch = 16384;
    over_stretches(cols, kStretch, [&](std::size_t first_col, std::size_t last_col) {
        std::vector<double> sum(kStretch);
        for (std::size_t i0 = first_col; i0 < last_col; i0 += kStretch) {
            const std::size_t count = std::min(kStretch, last_col - i0);
            for (std::size_t r = 0; r < rows; ++r) {
                const std::size_t sr = sum_rows == 1 ? 0 : r;
                const double* t0 = row_of(first, sr) + i0;
                std::copy(t0, t0 + count, sum.data());
                for (std::size_t k = 1; k < taps.size(); ++k) {
                    const double* t = row_of(taps[k].second, sr) + i0;
                    for (std::size_t i = 0; i < count; ++i) sum[i] = sum[i] + 1.0 * t[i];
                }
                const double* m = row_of(mix, r) + i0;
                double* o = out.row(r).data() + i0;
                for (std::size_t i = 0; i < count; ++i) o[i] = m[i] + -1.0 * sum[i];
            }
        }
    });
    return out;
}

struct Interval {
    int64_t start = 0;
    int64_t stop = 0;
};

// The rendered interval; writes the demo excerpt lines for a demo excerpt.
Interval rendered_interval(const Args& args, int64_t n, int64_t sr) {
    Interval iv{0, n};
    if (!args.excerpt_len || !(*args.excerpt_len > 0.0)) return iv;
    const double len = *args.excerpt_len;
    double t = (args.excerpt_start && *args.excerpt_start != 0.0) ? *args.excerpt_start : 0.0;
    t = (t > 0.0) ? t : 0.0;
    double room = static_cast<double>(n) / static_cast<double>(sr) - len;
    room = (room > 0.0) ? room : 0.0;
    t = std::min(t, room);
    const double start = std::nearbyint(t * static_cast<double>(sr));
    const double stop = std::nearbyint((t + len) * static_cast<double>(sr));
    if (!std::isfinite(stop)) throw FloatingPointError("cannot convert float infinity to integer");
    iv.start = static_cast<int64_t>(start);
    iv.stop = std::min<int64_t>(n, stop >= 9.2e18 ? n : static_cast<int64_t>(stop));
    std::cout << "demo excerpt: " << format_fixed(t, 1) << "s + " << format_general(len)
              << "s (full-source context retained; trim on export)\n";
    std::cout << "excerpt-start-sample: " << iv.start << " of " << sr << '\n';
    return iv;
}

// Renders every channel on the channel pool and writes the rows into `est`.
void channel_stage(const Args& args, const std::vector<std::string>& names, const StemMap& models,
                   const AudioBuffer& residual, int64_t sr, int64_t n, Interval iv, StemMap& est) {
    const int64_t n_ch = static_cast<int64_t>(residual.rows());
    const int64_t units = C14_PROGRESS_UNITS_PER_STEM * static_cast<int64_t>(names.size());
    std::vector<int64_t> completed_by_channel(n_ch, 0);
    std::mutex progress_lock;
    const int candidate_workers =
        _c14_channel_worker_count(n, iv.stop - iv.start, static_cast<int64_t>(names.size()), n_ch);
    const int inner_workers = _c14_inner_worker_count(candidate_workers);
    // The renders of every channel, and every interval, reuse one set of work
    // matrices; the workspace tries to keep what it holds idle within the
    // memory the resource budget planned for. Each channel's result goes back
    // to it once copied.
    RenderWorkspace workspace(c14_resident_limit(n, sr, static_cast<int64_t>(names.size()), n_ch));

    auto render_candidate_channel = [&](int64_t ch) {
        std::vector<std::span<const double>> source_models;
        source_models.reserve(names.size());
        for (const auto& name : names) source_models.push_back(models.at(name).row(ch));
        ChannelRenderOptions opts;
        opts.start = iv.start;
        opts.stop = iv.stop;
        opts.workers = inner_workers;
        opts.active_channels = candidate_workers;
        opts.workspace = &workspace;
        opts.progress = [&, ch](int64_t done, int64_t /*total*/) {
            std::lock_guard lk(progress_lock);
            completed_by_channel[ch] = done;
            int64_t sum = 0;
            for (int64_t c : completed_by_channel) sum += c;
            emit_progress(args, "render", 1 + sum, 1 + n_ch * units);
        };
        return render_transient_release_tail_channel(source_models, residual.row(ch), sr, opts);
    };

    ThreadPool pool(static_cast<std::size_t>(candidate_workers));
    std::vector<Task<Matrix<double>>> tasks;
    tasks.reserve(n_ch);
    for (int64_t ch = 0; ch < n_ch; ++ch) tasks.push_back(pool.submit([&, ch] { return render_candidate_channel(ch); }));
    for (int64_t ch = 0; ch < n_ch; ++ch) {
        Matrix<double> rendered = tasks[ch].get();
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto src = rendered.row(i);
            auto dst = est.at(names[i]).row(ch);
            std::copy(src.begin(), src.end(), dst.begin());
        }
        workspace.give(std::move(rendered));
    }
    pool.shutdown();
}

// Refuses a run whose stem or null files would replace one of its own inputs
// (the output folder is the taps folder or the mix's, by any spelling or link).
void refuse_output_over_input(const Args& args, const StemInput& mix_plan, const std::vector<StemInput>& planned) {
    if (!args.out) return;
    std::vector<std::string> inputs(mix_plan.files().begin(), mix_plan.files().end());
    std::vector<std::string> names;
    for (const auto& tap : planned) {
        names.push_back(tap.name());
        inputs.insert(inputs.end(), tap.files().begin(), tap.files().end());
    }
    if (auto message = output_over_input_error(*args.out, names, args.write_null, inputs)) throw Refusal(*message);
}

// Plans the taps and refuses, before any of them is loaded, a run that would
// write over its inputs, a mix too short for the profile or a render over budget.
void refuse_before_loading(const Args& args, const StemInput& mix_plan, int64_t n, int64_t sr, int64_t n_ch) {
    auto planned_stems = guarded_block([&] { return plan_stem_inputs(*args.taps); });
    refuse_output_over_input(args, mix_plan, planned_stems);
    if (args.allocation == "candidate14") {
        if (n < C14_NFFT)
            throw Refusal("the mix is only " + std::to_string(n) + " frames; VARNEL needs at least " +
                          std::to_string(C14_NFFT) + " frames for this processing profile");
        if (auto msg = _c14_resource_budget_error(n, sr, static_cast<int64_t>(planned_stems.size()), n_ch))
            throw Refusal(*msg);
    }
}

// Every --low-resolution name must be a loaded tap's exact name.
void refuse_unknown_low_resolution(const Args& args, const StemMap& taps) {
    std::vector<std::string> unknown;
    for (const auto& name : args.low_resolution)
        if (!taps.contains(name)) unknown.push_back(name);
    if (unknown.empty()) return;
    std::string list;
    for (std::size_t i = 0; i < unknown.size(); ++i) list += (i ? ", " : "") + unknown[i];
    full_command_line_error("--low-resolution requires an exact tap basename; unknown: " + list);
}

// The level summary (the taps summed in name order, against the mix) and the
// lines naming the gain model and the taps allocated with 32 bands.
void print_level_summary(const Args& args, const AudioBuffer& mix, const StemMap& taps,
                         const std::vector<std::string>& names) {
    {
        const AudioBuffer diff = mix_minus_tap_sum(mix, taps);
        std::cout << "raw difference (taps summed vs mix): " << level_difference(diff, mix) << " dB\n\n";
    }
    std::cout << "single-band shared gain: " << format_general(args.gain_window) << " ms measurement, "
              << format_general(*args.gain_smooth) << " ms smoothing; transient release-tail allocation\n";
    if (args.low_resolution.empty()) return;
    std::set<std::string> selected(args.low_resolution.begin(), args.low_resolution.end());
    std::string list;
    bool first = true;
    for (const auto& name : names)
        if (selected.count(name)) {
            list += (first ? "" : ", ") + name;
            first = false;
        }
    std::cout << "32-band allocation: " << list << '\n';
}

// What the shared gain model leaves of the mix; frees the model's sum and gain
// curve and prints the level left to allocate.
AudioBuffer residual_after_gain(GainModelResult& model, const AudioBuffer& mix) {
    AudioBuffer residual(mix.rows(), mix.cols(), Uninitialized{});
    auto r = residual.flat();
    auto m = mix.flat();
    auto s = model.model_sum.flat();
    over_stretches(r.size(), 16384, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) r[i] = m[i] - s[i];
    });
    model.model_sum = AudioBuffer();
    model.gain = AudioBuffer();
    std::cout << "after single-band gain: " << level_difference(residual, mix) << " dB left to allocate\n";
    return residual;
}

// Writes the stems of the rendered interval, reads them back and prints the
// stem lines, the report (unless switched off) and the null test.
void deliver_interval(const Args& args, const StemMap& est, const StemMap& taps, const std::vector<std::string>& names,
                      int64_t sr, AudioBuffer& mix, Interval iv) {
    const int64_t n = static_cast<int64_t>(mix.cols());
    const int64_t nfft = static_cast<int64_t>(std::exp2(std::ceil(std::log2(static_cast<double>(n + 1)))));
    MatrixView<const double> mix_cut = mix.view().columns(iv.start, iv.stop);
    StemViewMap taps_cut;
    for (const auto& [name, tap] : taps) taps_cut.set(name, tap.view().columns(iv.start, iv.stop));
    std::optional<StreamedBandMasks> masks;
    if (!args.no_report) masks.emplace(nfft, sr, *args.bands);
    check_standard_output();
    // Nothing after the delivery reads the mix: a late report may use its memory.
    const DeliveryInputs delivered{est, taps_cut, names, sr, mix_cut, masks ? &*masks : nullptr, nfft,
                                   kNullPassThresholdDb};
    write_render_outputs(args, delivered, [&mix] { mix = AudioBuffer(); });
}

void processing_run(Args& args, const StemInput& mix_plan, AudioBuffer& mix, int64_t sr) {
    const int64_t n_ch = static_cast<int64_t>(mix.rows());
    const int64_t n = static_cast<int64_t>(mix.cols());

    check_standard_output();
    refuse_before_loading(args, mix_plan, n, sr, n_ch);
    StemMap taps = guarded_block(
        [&] { return load_stem_inputs(*args.taps, sr, n_ch, n, args.any_channels, args.strict_inputs); });
    const std::vector<std::string> names = taps.keys();
    refuse_unknown_low_resolution(args, taps);

    const Interval iv = rendered_interval(args, n, sr);
    LagMap lags = align_taps_to_mix(mix, taps, sr);
    for (const auto& [name, lag] : lags) std::cout << alignment_json_line(name, lag) << '\n';
    print_level_summary(args, mix, taps, names);
    emit_progress(args, "render", 0, n_ch + 1);

    GainModelResult model = shared_single_band_model(mix, taps, sr, args.gain_window, *args.gain_smooth);
    AudioBuffer residual = residual_after_gain(model, mix);

    // est: a whole-mix render overwrites the model rows in place (each row only
    // after its channel's task is done with it); an excerpt renders into copies.
    const bool whole = iv.start == 0 && iv.stop == n;
    StemMap excerpt_est;
    if (!whole)
        for (const auto& [name, m] : model.models) excerpt_est.set(name, AudioBuffer(m.view().columns(iv.start, iv.stop)));
    StemMap& est = whole ? model.models : excerpt_est;
    check_standard_output();
    channel_stage(args, names, model.models, residual, sr, n, iv, est);
    residual = AudioBuffer();

    emit_progress(args, "finalize", 0, 1);
    deliver_interval(args, est, taps, names, sr, mix, iv);
}

}  // namespace

void run(Args& args) {
    resolve(args);
    StemInput mix_plan = guarded_block([&] { return plan_mix_input(*args.mix); });
    auto [mix, sr] = guarded_block([&] { return load_audio_input(mix_plan); });
    const int64_t n_ch = static_cast<int64_t>(mix.rows());
    const int64_t n = static_cast<int64_t>(mix.cols());
    const std::string label =
        mix_plan.files().size() == 2 ? mix_plan.name() + " (.L + .R)" : base_name(*args.mix);
    std::cout << "mix   " << label << "  " << sr << " Hz  " << n_ch << "ch  "
              << format_fixed(static_cast<double>(n) / static_cast<double>(sr), 1) << "s\n";
    if (n_ch != 2 && !args.any_channels)
        throw Refusal("the mix is " + std::to_string(n_ch) +
                      "-channel; VARNEL handles stereo files. Bounce the mix and the stems as stereo.");
    if (args.suggest_excerpt > 0) {
        ExcerptSuggestion s = suggest_excerpt(mix, sr, args.suggest_excerpt);
        std::cout << "excerpt-suggest: start-sample " << s.start_sample << " length-samples " << s.length_samples
                  << " rate " << sr << " bpm " << format_fixed(s.bpm, 2) << " bars " << s.bars << " confidence "
                  << format_fixed(s.confidence, 2) << '\n';
        return;
    }
    processing_run(args, mix_plan, mix, sr);
}

}  // namespace varnel
