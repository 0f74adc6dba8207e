#include "output/delivery.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>
#include <utility>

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

namespace varnel {

namespace {

// Frames interleaved and handed to the audio library per call.
constexpr std::size_t kChunkFrames = 1 << 16;

constexpr char kNullFile[] = "_NULL_RESIDUAL.wav";

std::string stem_file(const std::string& folder, const std::string& name) { return path_join(folder, name + ".wav"); }

// Writes the file under a temporary name and renames it into place once it is
// complete and closed (see StagedFile).
template <class T>
void write_wav(const std::string& path, MatrixView<const T> audio, int64_t sr) {
    StagedFile staged(path);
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
    staged.commit();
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
                          std::size_t channels, std::size_t frames) {
    AudioBuffer sum(channels, frames, 0.0);
    std::vector<double> chunk;
    for (const auto& name : names) {
        const std::string path = stem_file(folder, name);
        SF_INFO info{};
        SoundFile file(path, SFM_READ, info);
        if (!file) throw AudioReadError("cannot read " + path + ": " + sf_strerror(nullptr));
        auto refuse = [&] { return Refusal("written stem verification failed for " + name); };
        if (info.samplerate != sr || info.channels != static_cast<int>(channels) ||
            info.frames != static_cast<sf_count_t>(frames))
            throw refuse();
        chunk.resize(kChunkFrames * channels);
        std::size_t done = 0;
        while (done < frames) {
            const std::size_t want = std::min(kChunkFrames, frames - done);
            const sf_count_t got = sf_readf_double(file.get(), chunk.data(), static_cast<sf_count_t>(want));
            if (got <= 0) break;
            for (std::size_t ch = 0; ch < channels; ++ch) {
                double* dst = sum.row(ch).data() + done;
                for (sf_count_t i = 0; i < got; ++i) dst[i] += chunk[static_cast<std::size_t>(i) * channels + ch];
            }
            done += static_cast<std::size_t>(got);
        }
        if (done != frames) throw refuse();
    }
    return sum;
}

void write_render_outputs(const Args& args, const StemMap& est, const StemViewMap& taps,
                          const std::vector<std::string>& names, int64_t sr, MatrixView<const double> mix,
                          const StreamedBandMasks* M, int64_t nfft, double null_threshold) {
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
    const bool with_report = !args.no_report;
    if (with_report && !M) throw ValueError("the contamination report needs band masks");
    const std::size_t stems = names.size();
    const int64_t memory = report_memory_allowance(static_cast<int64_t>(stems), static_cast<int64_t>(mix.rows), n, sr);
    const int64_t beside = Float32Delivery::peak_bytes(stems, mix.rows, mix.cols);
    const bool early = with_report && report_minimum_memory(static_cast<int64_t>(stems), static_cast<int64_t>(mix.rows),
                                                            n, sr, *M, nfft) + beside <= memory;
    std::optional<ContaminationReport> contamination;
    if (early) contamination.emplace(est, taps, names, sr, *M, nfft, n, 0, memory - beside);

    {
        const Float32Delivery delivered(est, names, mix, null_threshold);
        std::cout << '\n';
        for (std::size_t i = 0; i < stems; ++i) {
            const std::string& name = names[i];
            const Matrix<float> stem = delivered.stem(i);
            write_wav(stem_file(folder, name), stem.view(), sr);
            const auto [peak, rms] = levels(stem.view());
            const double tap_rms = levels(*taps.find(name)).second;
            std::cout << stem_line(name, peak, rms, tap_rms) << '\n';
        }
    }
    check_standard_output();

    // The read-back runs beside the report; a refusal waits for its lines.
    AudioBuffer residual;
    std::exception_ptr refused;
    if (with_report && !early) contamination.emplace(est, taps, names, sr, *M, nfft, n, 0, memory);
    if (early) {
        try {
            residual = read_back_sum(folder, names, sr, mix.rows, mix.cols);
        } catch (...) {
            refused = std::current_exception();
        }
    }
    if (contamination) {
        contamination->print();
        contamination.reset();
    }
    if (refused) std::rethrow_exception(refused);
    if (!early) residual = read_back_sum(folder, names, sr, mix.rows, mix.cols);

    for (std::size_t ch = 0; ch < mix.rows; ++ch) {
        const double* m = mix.data + ch * mix.stride;
        double* r = residual.row(ch).data();
        for (std::size_t i = 0; i < mix.cols; ++i) r[i] = m[i] - r[i];
    }
    if (args.write_null) write_wav(path_join(folder, kNullFile), std::as_const(residual).view(), sr);

    const double peak = levels(residual.view()).first;
    const bool pass = peak < null_threshold;
    std::cout << "\nnull residual: " << format_fixed(peak, 1) << " dBFS  " << (pass ? "PASS" : "FAIL") << '\n';
    if (!pass) throw Refusal("written single-band stems failed reconstruction verification");
}

}  // namespace varnel
