#include "output/delivery.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include "c14/resources.h"
#include "core/errors.h"
#include "gain/levels.h"
#include "output/delivery_internal.h"
#include "output/float32_delivery.h"
#include "platform/file_identity.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/sound_file.h"
#include "platform/staged_file.h"
#include "platform/standard_output.h"
#include "platform/thread_pool.h"
#include "report/report.h"

namespace varnel {

namespace {

// Frames interleaved and handed to the audio library per call.
constexpr std::size_t kChunkFrames = 1 << 16;

constexpr char kNullFile[] = "_NULL_RESIDUAL.wav";

std::string stem_file(const std::string& folder, const std::string& name) { return path_join(folder, name + ".wav"); }

// Writes the whole file under a temporary name; its commit() renames it into
// place (see StagedFile).
template <class T>
std::unique_ptr<StagedFile> write_staged(const std::string& path, MatrixView<const T> audio, int64_t sr) {
    auto owned = std::make_unique<StagedFile>(path);
    StagedFile& staged = *owned;
    SF_INFO info{};
    info.samplerate = static_cast<int>(sr);
    info.channels = static_cast<int>(audio.rows);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SoundFile file(staged.fd(), SFM_WRITE, info);
    if (!file) throw FileSystemError("cannot write " + path + ": " + file.open_error());
    const std::size_t channels = audio.rows;
    std::vector<float> chunk(std::min(audio.cols, kChunkFrames) * channels);
    for (std::size_t start = 0; start < audio.cols; start += kChunkFrames) {
        const std::size_t count = std::min(kChunkFrames, audio.cols - start);
        for (std::size_t ch = 0; ch < channels; ++ch) {
            const T* src = audio.data + ch * audio.stride + start;
            for (std::size_t i = 0; i < count; ++i) chunk[i * channels + ch] = static_cast<float>(src[i]);
        }
        if (sf_writef_float(file.get(), chunk.data(), static_cast<sf_count_t>(count)) != static_cast<sf_count_t>(count))
            throw FileSystemError("cannot write " + path + ": " + sf_strerror(file.get()));
    }
    if (const int error = file.close(); error != 0)
        throw FileSystemError("cannot write " + path + ": " + sf_error_number(error));
    if (int error = clear_peak_time_stamp(staged.fd()))
        throw FileSystemError("cannot write " + path + ": " + std::strerror(error));
    return owned;
}

template <class T>
void write_wav(const std::string& path, MatrixView<const T> audio, int64_t sr) {
    write_staged(path, audio, sr)->commit();
}

void make_folder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw FileSystemError(file_system_message(ec.value(), folder));
}

}  // namespace

std::string stem_line(const std::string& name, double peak, double rms, double tap_rms) {
    const auto level = [](double db) { return pad_left(format_fixed(db, 1), kLineLevelWidth); };
    return "stem  " + pad_right(name, kLineNameWidth) + " peak " + level(peak) + "  rms " + level(rms) +
           " dBFS   (tap " + level(tap_rms) + ")";
}

std::optional<std::string> output_over_input_error(const std::string& folder, const std::vector<std::string>& names,
                                                   bool write_null, const std::vector<std::string>& inputs) {
    std::vector<std::string> outputs;
    outputs.reserve(names.size() + 1);
    for (const auto& name : names) outputs.push_back(stem_file(folder, name));
    if (write_null) outputs.push_back(path_join(folder, kNullFile));
    if (auto shared = first_shared_file(outputs, inputs))
        return "the output folder would overwrite an input file: " + shared->second + "; choose another --out";
    return std::nullopt;
}

void write_float_wav(const std::string& path, MatrixView<const float> audio, int64_t sr) {
    write_wav(path, audio, sr);
}

AudioBuffer read_back_sum(const std::string& folder, const std::vector<std::string>& names, int64_t sr,
                          std::size_t channels, std::size_t frames, ThreadPool* pool) {
    // The files are checked in name order up to the first that fails; each
    // stretch of frames then sums the files before it, in name order from 0.0,
    // on its own thread. The first file in name order that fails either way is
    // the one refused, as when the files are read one after another.
    const std::size_t count = names.size();
    auto cannot_read = [](const std::string& path, const SoundFile& file) {
        return AudioReadError("cannot read " + path + ": " + file.open_error());
    };
    std::size_t header_bad = count;
    std::exception_ptr header_failure;
    for (std::size_t i = 0; i < count && header_bad == count; ++i) {
        const std::string path = stem_file(folder, names[i]);
        try {
            SF_INFO info{};
            SoundFile file(path, SFM_READ, info);
            if (!file) throw cannot_read(path, file);
            if (info.samplerate != sr || info.channels != static_cast<int>(channels) ||
                info.frames != static_cast<sf_count_t>(frames))
                throw Refusal("written stem verification failed for " + names[i]);
        } catch (...) {
            header_bad = i;
            header_failure = std::current_exception();
        }
    }

    AudioBuffer sum(channels, frames, 0.0);
    const std::size_t parts = pool ? pool->max_threads() : 1;
    std::vector<std::size_t> short_at(parts, count);  // per stretch, the first file that ended early
    std::vector<std::exception_ptr> open_failure(parts);
    run_stretches(pool, frames, kChunkFrames, [&](std::size_t k, std::size_t f0, std::size_t f1) {
        std::vector<double> chunk(kChunkFrames * channels);
        for (std::size_t i = 0; i < header_bad && f0 < f1; ++i) {
            const std::string path = stem_file(folder, names[i]);
            SF_INFO info{};
            SoundFile file(path, SFM_READ, info);
            if (!file) {
                open_failure[k] = std::make_exception_ptr(cannot_read(path, file));
                short_at[k] = i;
                return;
            }
            std::size_t done = f0;
            if (sf_seek(file.get(), static_cast<sf_count_t>(f0), SEEK_SET) == static_cast<sf_count_t>(f0)) {
                while (done < f1) {
                    const std::size_t want = std::min(kChunkFrames, f1 - done);
                    const sf_count_t got = sf_readf_double(file.get(), chunk.data(), static_cast<sf_count_t>(want));
                    if (got <= 0) break;
                    for (std::size_t ch = 0; ch < channels; ++ch) {
                        double* dst = sum.row(ch).data() + done;
                        for (sf_count_t j = 0; j < got; ++j) dst[j] += chunk[static_cast<std::size_t>(j) * channels + ch];
                    }
                    done += static_cast<std::size_t>(got);
                }
            }
            if (done != f1) {
                short_at[k] = i;
                return;
            }
        }
    });
    std::size_t data_bad = count, part = 0;
    for (std::size_t k = 0; k < parts; ++k)
        if (short_at[k] < data_bad) data_bad = short_at[k], part = k;
    if (data_bad < header_bad) {
        if (open_failure[part]) std::rethrow_exception(open_failure[part]);
        throw Refusal("written stem verification failed for " + names[data_bad]);
    }
    if (header_failure) std::rethrow_exception(header_failure);
    return sum;
}

DeliveryPlan plan_delivery(const Args& args, const DeliveryInputs& in, bool mix_can_go) {
    const bool with_report = !args.no_report;
    if (with_report && !in.masks) throw ValueError("the contamination report needs band masks");
    const std::size_t stems = in.names.size();
    const auto count = static_cast<int64_t>(stems);
    const auto channels = static_cast<int64_t>(in.mix.rows);
    const auto n = static_cast<int64_t>(in.mix.cols);
    const int64_t memory = report_memory_allowance(count, channels, n, in.sr);
    const auto report_bytes = [&](auto fn) {
        return with_report ? fn(count, channels, n, in.sr, *in.masks, in.nfft) : 0;
    };
    const int64_t report_needs = report_bytes(report_minimum_memory);
    const int64_t report_most = report_bytes(report_most_memory);
    // A writer per stem and usable CPU, fewer while the delivered stems they
    // hold at once do not fit in `bytes`.
    const std::size_t most_writers =
        static_cast<std::size_t>(std::min<int64_t>(usable_cpus(), std::max<int64_t>(count, 1)));
    auto writers_within = [&](int64_t bytes) {
        std::size_t w = most_writers;
        while (w > 1 && Float32Delivery::peak_bytes(stems, in.mix.rows, in.mix.cols, w) > bytes) --w;
        return w;
    };

    DeliveryPlan plan;
    plan.writers = writers_within(memory - report_most);
    const int64_t beside = Float32Delivery::peak_bytes(stems, in.mix.rows, in.mix.cols, plan.writers);
    if (with_report && report_needs + beside <= memory) {
        plan.report = ReportPlacement::Beside;
        plan.report_memory = memory - beside;
        return plan;
    }
    plan.writers = writers_within(memory);
    if (!with_report) {
        plan.report = ReportPlacement::None;
    } else if (mix_can_go && !args.write_null) {
        plan.report = ReportPlacement::AfterReadBack;
    } else {
        plan.report = ReportPlacement::AfterDelivery;
        plan.report_memory = memory;
    }
    return plan;
}

namespace {

// A stem written under its temporary name, with the levels of its line.
struct WrittenStem {
    std::unique_ptr<StagedFile> file;
    double peak = 0.0, rms = 0.0, tap_rms = 0.0;
};

// The read-back sum, or the failure that refused it: a refusal waits for the
// report's lines.
struct HeldReadBack {
    AudioBuffer sum;
    std::exception_ptr refused;
};

constexpr char kDeliveryThreads[] = "varnel-delivery";

// One delivery carried out by its plan.
class Delivery {
public:
    Delivery(const Args& args, const DeliveryInputs& in, const DeliveryPlan& plan)
        : args_(args), in_(in), plan_(plan), folder_(*args.out) {}

    // Writes the stems and prints their lines, reads them back, prints the
    // report where the plan puts it; returns the null residual's peak.
    double run(const std::function<void()>& release_mix);

private:
    void write_stems(ThreadPool& pool) const;
    WrittenStem write_stem(const Float32Delivery& delivered, std::size_t i) const;
    void place(WrittenStem& stem, std::size_t i) const;
    AudioBuffer read_back(ThreadPool& pool) const {
        return read_back_sum(folder_, in_.names, in_.sr, in_.mix.rows, in_.mix.cols, &pool);
    }
    HeldReadBack read_back_held(ThreadPool& pool) const;
    double null_residual(AudioBuffer residual) const;
    void start_report(std::optional<ContaminationReport>& report, int64_t memory) const {
        report.emplace(in_.est, in_.taps, in_.names, in_.sr, *in_.masks, in_.nfft,
                       static_cast<int64_t>(in_.mix.cols), 0, memory);
    }

    const Args& args_;
    const DeliveryInputs& in_;
    const DeliveryPlan plan_;
    const std::string& folder_;
};

double Delivery::run(const std::function<void()>& release_mix) {
    std::optional<ContaminationReport> report;
    if (plan_.report == ReportPlacement::Beside) start_report(report, plan_.report_memory);
    const auto print_report = [&report] {
        report->print();
        report.reset();
    };
    // Ended once the files are read back, and before a report that runs after
    // the delivery, so that no idle thread is held while a report runs.
    std::optional<ThreadPool> pool(std::in_place, plan_.writers, kDeliveryThreads);
    write_stems(*pool);
    check_standard_output();

    if (plan_.report == ReportPlacement::None) {
        AudioBuffer sum = read_back(*pool);
        pool.reset();
        return null_residual(std::move(sum));
    }
    if (plan_.report == ReportPlacement::Beside) {
        HeldReadBack held = read_back_held(*pool);
        pool.reset();
        print_report();
        if (held.refused) std::rethrow_exception(held.refused);
        return null_residual(std::move(held.sum));
    }
    if (plan_.report == ReportPlacement::AfterDelivery) {
        pool.reset();
        start_report(report, plan_.report_memory);
        print_report();
        pool.emplace(plan_.writers, kDeliveryThreads);
        AudioBuffer sum = read_back(*pool);
        pool.reset();
        return null_residual(std::move(sum));
    }
    // After the read-back: the null residual's peak is known before the mix
    // is let go, and the report may use the mix's memory.
    HeldReadBack held = read_back_held(*pool);
    pool.reset();
    std::optional<double> peak;
    if (!held.refused) peak = null_residual(std::move(held.sum));
    release_mix();
    start_report(report, report_memory_allowance(static_cast<int64_t>(in_.names.size()),
                                                 static_cast<int64_t>(in_.mix.rows),
                                                 static_cast<int64_t>(in_.mix.cols), in_.sr, /*mix_held=*/false));
    print_report();
    if (held.refused) std::rethrow_exception(held.refused);
    return *peak;
}

void Delivery::write_stems(ThreadPool& pool) const {
    const Float32Delivery delivered(in_.est, in_.names, in_.mix, in_.null_threshold, &pool);
    std::cout << '\n';
    const std::size_t stems = in_.names.size();
    std::vector<WrittenStem> written(stems);
    std::size_t placed = 0;  // stems renamed into place and printed, in name order
    // Stems first .. stems - 1: up to `ahead` written at once on the pool, each
    // placed and printed in name order as soon as it and those before it are.
    const auto deliver_from = [&](std::size_t first, std::size_t ahead) {
        run_in_order(
            pool, stems - first, ahead, [&](std::size_t k) { written[first + k] = write_stem(delivered, first + k); },
            [&](std::size_t k) {
                place(written[first + k], first + k);
                ++placed;
            });
    };
    try {
        deliver_from(0, plan_.writers);
    } catch (...) {
        if (plan_.writers <= 1) throw;
        // Stems written side by side share out the free space, so a nearly
        // full disk can fail a stem that one writer, which places each stem
        // over its old file before writing the next, delivers. The stems
        // before the failure are placed; the later ones' temporary files go,
        // and the rest are delivered one at a time, from the stem that failed.
        for (WrittenStem& stem : written) stem.file.reset();
        deliver_from(placed, 1);
    }
}

WrittenStem Delivery::write_stem(const Float32Delivery& delivered, std::size_t i) const {
    const Matrix<float> audio = delivered.stem(i);
    WrittenStem stem;
    stem.file = write_staged(stem_file(folder_, in_.names[i]), audio.view(), in_.sr);
    std::tie(stem.peak, stem.rms) = levels(audio.view());
    stem.tap_rms = levels(*in_.taps.find(in_.names[i])).second;
    return stem;
}

void Delivery::place(WrittenStem& stem, std::size_t i) const {
    stem.file->commit();
    stem.file.reset();
    std::cout << stem_line(in_.names[i], stem.peak, stem.rms, stem.tap_rms) << '\n';
}

HeldReadBack Delivery::read_back_held(ThreadPool& pool) const {
    HeldReadBack held;
    try {
        held.sum = read_back(pool);
    } catch (...) {
        held.refused = std::current_exception();
    }
    return held;
}

double Delivery::null_residual(AudioBuffer residual) const {
    // The mix minus the read-back sum, in place.
    const MatrixView<const double> mix = in_.mix;
    for (std::size_t ch = 0; ch < mix.rows; ++ch) {
        const double* m = mix.data + ch * mix.stride;
        double* r = residual.row(ch).data();
        for (std::size_t i = 0; i < mix.cols; ++i) r[i] = m[i] - r[i];
    }
    if (args_.write_null) write_wav(path_join(folder_, kNullFile), std::as_const(residual).view(), in_.sr);
    return levels(residual.view()).first;
}

}  // namespace

void write_render_outputs(const Args& args, const DeliveryInputs& inputs, const std::function<void()>& release_mix) {
    if (!args.out) throw ValueError("no output folder was set");
    for (const auto& name : inputs.names) {
        const MatrixView<const double>* tap = inputs.taps.find(name);
        if (!tap || tap->rows != inputs.mix.rows || tap->cols != inputs.mix.cols)
            throw ValueError("tap " + name + " is not shaped like the mix");
    }
    make_folder(*args.out);
    const DeliveryPlan plan = plan_delivery(args, inputs, static_cast<bool>(release_mix));
    const double peak = Delivery(args, inputs, plan).run(release_mix);

    const bool pass = peak < inputs.null_threshold;
    std::cout << "\nnull residual: " << format_fixed(peak, 1) << " dBFS  " << (pass ? "PASS" : "FAIL") << '\n';
    if (!pass) throw Refusal("written single-band stems failed reconstruction verification");
}

}  // namespace varnel
