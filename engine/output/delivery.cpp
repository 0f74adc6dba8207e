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
#include "output/float32_delivery.h"
#include "output/report.h"
#include "platform/file_identity.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/sound_file.h"
#include "platform/standard_output.h"
#include "platform/staged_file.h"
#include "platform/thread_pool.h"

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
    if (!file) throw FileSystemError("cannot write " + path + ": " + sf_strerror(nullptr));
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
    if (file.close() != 0) throw FileSystemError("cannot write " + path + ": " + sf_strerror(nullptr));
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
    return "stem  " + pad_right(name, 14) + " peak " + pad_left(format_fixed(peak, 1), 6) + "  rms " +
           pad_left(format_fixed(rms, 1), 6) + " dBFS   (tap " + pad_left(format_fixed(tap_rms, 1), 6) + ")";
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
    auto cannot_read = [](const std::string& path) {
        return AudioReadError("cannot read " + path + ": " + sf_strerror(nullptr));
    };
    std::size_t header_bad = count;
    std::exception_ptr header_failure;
    for (std::size_t i = 0; i < count && header_bad == count; ++i) {
        const std::string path = stem_file(folder, names[i]);
        try {
            SF_INFO info{};
            SoundFile file(path, SFM_READ, info);
            if (!file) throw cannot_read(path);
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
                open_failure[k] = std::make_exception_ptr(cannot_read(path));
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

void write_render_outputs(const Args& args, const StemMap& est, const StemViewMap& taps,
                          const std::vector<std::string>& names, int64_t sr, MatrixView<const double> mix,
                          const StreamedBandMasks* M, int64_t nfft, double null_threshold,
                          const std::function<void()>& release_mix) {
    if (!args.out) throw ValueError("no output folder was set");
    const std::string& folder = *args.out;
    const int64_t n = static_cast<int64_t>(mix.cols);
    for (const auto& name : names) {
        const MatrixView<const double>* tap = taps.find(name);
        if (!tap || tap->rows != mix.rows || tap->cols != mix.cols)
            throw ValueError("tap " + name + " is not shaped like the mix");
    }

    make_folder(folder);
    // The report is worked out beside the delivery and the read-back when the
    // memory left by the run's estimate holds both, else after the delivery.
    // The stems are delivered on up to `writers` threads, as many as that
    // memory holds delivered stems at once.
    const bool with_report = !args.no_report;
    if (with_report && !M) throw ValueError("the contamination report needs band masks");
    const std::size_t stems = names.size();
    const int64_t memory = report_memory_allowance(static_cast<int64_t>(stems), static_cast<int64_t>(mix.rows), n, sr);
    const auto shape = [&](auto fn) {
        return with_report ? fn(static_cast<int64_t>(stems), static_cast<int64_t>(mix.rows), n, sr, *M, nfft) : 0;
    };
    const int64_t report_needs = shape(report_minimum_memory), report_most = shape(report_most_memory);
    const std::size_t most_writers = static_cast<std::size_t>(
        std::min<int64_t>(usable_cpus(), static_cast<int64_t>(std::max<std::size_t>(stems, 1))));
    auto writers_within = [&](int64_t bytes) {
        std::size_t w = most_writers;
        while (w > 1 && Float32Delivery::peak_bytes(stems, mix.rows, mix.cols, w) > bytes) --w;
        return w;
    };
    // The report's own plan comes first: the writers take what it leaves.
    std::size_t writers = writers_within(memory - report_most);
    const int64_t beside = Float32Delivery::peak_bytes(stems, mix.rows, mix.cols, writers);
    const bool early = with_report && report_needs + beside <= memory;
    if (!early) writers = writers_within(memory);
    std::optional<ContaminationReport> contamination;
    if (early) contamination.emplace(est, taps, names, sr, *M, nfft, n, 0, memory - beside);

    // Ended once the files are read back, and before a report that runs
    // after the delivery, so that no idle thread is held while a report runs.
    std::optional<ThreadPool> pool(std::in_place, writers, "varnel-delivery");
    {
        const Float32Delivery delivered(est, names, mix, null_threshold, &*pool);
        std::cout << '\n';
        // Each stem is written under its temporary name on a worker and moved
        // into place in name order, so a failure leaves exactly the stems
        // before it, as when they are written one after another.
        struct Written {
            std::unique_ptr<StagedFile> file;
            double peak = 0.0, rms = 0.0, tap_rms = 0.0;
        };
        std::vector<Written> written(stems);
        run_in_order(
            *pool, stems, writers,
            [&](std::size_t i) {
                const Matrix<float> stem = delivered.stem(i);
                written[i].file = write_staged(stem_file(folder, names[i]), stem.view(), sr);
                std::tie(written[i].peak, written[i].rms) = levels(stem.view());
                written[i].tap_rms = levels(*taps.find(names[i])).second;
            },
            [&](std::size_t i) {
                written[i].file->commit();
                written[i].file.reset();
                std::cout << stem_line(names[i], written[i].peak, written[i].rms, written[i].tap_rms) << '\n';
            });
    }
    check_standard_output();

    // The read-back runs beside an early report; a refusal waits for its lines.
    // A report after the delivery runs once the files are read back and the
    // null residual's peak is known, with the mix let go (unless the null file
    // is asked for), so that it may use the mix's memory.
    const bool read_first = with_report && !early && release_mix && !args.write_null;
    AudioBuffer residual;
    std::exception_ptr refused;
    std::optional<double> peak;
    // The null residual (the mix minus the read-back sum, in place) and its peak.
    auto null_residual = [&] {
        for (std::size_t ch = 0; ch < mix.rows; ++ch) {
            const double* m = mix.data + ch * mix.stride;
            double* r = residual.row(ch).data();
            for (std::size_t i = 0; i < mix.cols; ++i) r[i] = m[i] - r[i];
        }
        if (args.write_null) write_wav(path_join(folder, kNullFile), std::as_const(residual).view(), sr);
        peak = levels(residual.view()).first;
    };
    if (early || read_first) {
        try {
            residual = read_back_sum(folder, names, sr, mix.rows, mix.cols, &*pool);
        } catch (...) {
            refused = std::current_exception();
        }
        pool.reset();
    }
    if (read_first) {
        if (!refused) null_residual();
        residual = AudioBuffer();
        release_mix();
        contamination.emplace(est, taps, names, sr, *M, nfft, n, 0,
                              report_memory_allowance(static_cast<int64_t>(stems), static_cast<int64_t>(mix.rows), n,
                                                      sr, /*mix_held=*/false));
    } else if (with_report && !early) {
        pool.reset();
        contamination.emplace(est, taps, names, sr, *M, nfft, n, 0, memory);
    }
    if (contamination) {
        contamination->print();
        contamination.reset();
    }
    if (refused) std::rethrow_exception(refused);
    if (!peak) {
        if (!early) {
            if (!pool) pool.emplace(writers, "varnel-delivery");
            residual = read_back_sum(folder, names, sr, mix.rows, mix.cols, &*pool);
            pool.reset();
        }
        null_residual();
    }

    const bool pass = *peak < null_threshold;
    std::cout << "\nnull residual: " << format_fixed(*peak, 1) << " dBFS  " << (pass ? "PASS" : "FAIL") << '\n';
    if (!pass) throw Refusal("written single-band stems failed reconstruction verification");
}

}  // namespace varnel
