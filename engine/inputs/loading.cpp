#include "inputs/loading.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <new>
#include <optional>
#include <vector>

#include "c14/resources.h"
#include "core/errors.h"
#include "inputs/planning.h"
#include "platform/format.h"
#include "platform/process.h"
#include "platform/sound_file.h"
#include "platform/thread_pool.h"

namespace varnel {

namespace {

// Samples decoded per read; the interleaved scratch stays small whatever the
// file length or channel count.
constexpr sf_count_t kChunkSamples = 1 << 16;

[[noreturn]] void read_failure(const std::string& path, const char* what, const char* detail) {
    throw AudioReadError(std::string("Error ") + what + " '" + path + "': " + (detail ? detail : "unknown error"));
}

// Copies the first `frames` columns of every row into a new buffer of `cols`
// columns; columns past `frames` are zero.
AudioBuffer fitted(const AudioBuffer& src, std::size_t frames, std::size_t cols) {
    AudioBuffer out(src.rows(), cols, 0.0);
    std::size_t keep = std::min({frames, src.cols(), cols});
    for (std::size_t r = 0; r < src.rows(); ++r) std::copy_n(src.row(r).begin(), keep, out.row(r).begin());
    return out;
}

// The size in bytes of an input that can be read. Anything but a file (a FIFO,
// a socket, a device) is refused before it is opened: reading it would block
// or never end. A folder is left to the audio library's own refusal, and a
// path that cannot be examined to the library's message when it opens it.
std::size_t readable_input_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) read_failure(path, "opening", "not a regular file");
    return static_cast<std::size_t>(st.st_size);
}

// The most frames a buffer is first made for: the header's count, but no more
// than four frames per byte of the file and channel. Every uncompressed format
// and ordinary compressed audio fit; a header that claims more than its file
// can hold (a damaged or lying one) only lets the buffer grow with the frames
// actually decoded.
std::size_t first_capacity(int64_t claimed, std::size_t file_bytes, std::size_t channels) {
    const std::size_t limit = file_bytes / channels * 4 + static_cast<std::size_t>(kChunkSamples);
    return std::min(static_cast<std::size_t>(claimed), limit);
}

// The next capacity once `needed` frames must fit: double, but never past the
// header's count while the decoded frames stay within it.
std::size_t next_capacity(std::size_t capacity, std::size_t needed, std::optional<std::size_t> claimed) {
    std::size_t next = std::max(needed, capacity * 2);
    if (claimed && needed <= *claimed) next = std::min(next, *claimed);
    return next;
}

std::pair<AudioBuffer, int64_t> decode(const std::string& path, std::size_t file_bytes) {
    SF_INFO info{};
    SoundFile file(path, SFM_READ, info);
    if (!file) read_failure(path, "opening", file.open_error().c_str());
    if (info.channels <= 0 || info.samplerate <= 0) read_failure(path, "opening", "invalid channel count or sample rate");
    // Integer formats read as doubles are scaled to full scale 1.0 (the library's default).
    sf_command(file.get(), SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);

    const std::size_t channels = static_cast<std::size_t>(info.channels);
    const bool length_known = info.frames >= 0 && info.frames < SF_COUNT_MAX;
    const std::optional<std::size_t> claimed =
        length_known ? std::optional<std::size_t>(static_cast<std::size_t>(info.frames)) : std::nullopt;
    AudioBuffer audio(channels, claimed ? first_capacity(info.frames, file_bytes, channels) : 0, Uninitialized{});

    const sf_count_t chunk_frames = std::max<sf_count_t>(1, kChunkSamples / info.channels);
    std::vector<double> chunk(static_cast<std::size_t>(chunk_frames) * channels);
    std::size_t done = 0;
    for (;;) {
        sf_count_t want = chunk_frames;
        if (claimed) want = std::min<sf_count_t>(want, info.frames - static_cast<sf_count_t>(done));
        if (want <= 0) break;
        sf_count_t got = sf_readf_double(file.get(), chunk.data(), want);
        if (sf_error(file.get()) != SF_ERR_NO_ERROR) read_failure(path, "reading", sf_strerror(file.get()));
        if (got <= 0) break;
        const std::size_t n = static_cast<std::size_t>(got);
        if (done + n > audio.cols()) audio = fitted(audio, done, next_capacity(audio.cols(), done + n, claimed));
        for (std::size_t c = 0; c < channels; ++c) {
            const double* src = chunk.data() + c;
            double* dst = audio.row(c).data() + done;
            for (std::size_t i = 0; i < n; ++i) dst[i] = src[i * channels];
        }
        done += n;
    }
    // The file ended before its header said, or the buffer grew past the end:
    // keep what was decoded.
    if (done < audio.cols()) audio = fitted(audio, done, done);
    return {std::move(audio), static_cast<int64_t>(info.samplerate)};
}

}  // namespace

std::pair<AudioBuffer, int64_t> load(const std::string& path) {
    const std::size_t file_bytes = readable_input_size(path);
    try {
        return decode(path, file_bytes);
    } catch (const std::bad_alloc&) {
        read_failure(path, "reading", "out of memory");
    }
}

std::pair<AudioBuffer, int64_t> load_audio_input(const StemInput& plan) {
    const auto& files = plan.files();
    if (files.size() == 1) return load(files[0]);

    // Both sides are read before any check.
    auto [left, left_sr] = load(files[0]);
    auto [right, right_sr] = load(files[1]);
    const std::string l = base_name(files[0]);
    const std::string r = base_name(files[1]);
    if (left.rows() != 1)
        throw ValueError(l + ": " + std::to_string(left.rows()) + "-channel; each .L/.R side must be mono.");
    if (right.rows() != 1)
        throw ValueError(r + ": " + std::to_string(right.rows()) + "-channel; each .L/.R side must be mono.");
    if (left_sr != right_sr)
        throw ValueError(l + " and " + r + " have different sample rates. Bounce both mono sides at the same sample rate.");
    if (left.cols() != right.cols())
        throw ValueError(l + " and " + r + " have different lengths. Bounce both mono sides over the exact same range.");

    AudioBuffer joined(2, left.cols());
    std::copy(left.row(0).begin(), left.row(0).end(), joined.row(0).begin());
    std::copy(right.row(0).begin(), right.row(0).end(), joined.row(1).begin());
    return {std::move(joined), left_sr};
}

StemMap load_stem_inputs(const std::string& folder, int64_t sr, int64_t channels, int64_t frames, bool any_channels,
                         bool strict_inputs, const MessageSink& message) {
    std::vector<StemInput> plan = plan_stem_inputs(folder);
    if (plan.empty()) throw ValueError("no tap files found");

    // The taps are decoded side by side; their checks, messages and failures
    // come in plan order, as if each were read only after the one before.
    const int64_t usable = usable_cpus();
    ThreadPool pool(static_cast<std::size_t>(std::min<int64_t>(usable, static_cast<int64_t>(plan.size()))),
                    "varnel-loading");
    StemMap taps;
    run_in_order(
        pool, plan.size(), [&](std::size_t i) { return load_audio_input(plan[i]); },
        [&](std::size_t i, std::pair<AudioBuffer, int64_t> loaded) {
            const StemInput& input = plan[i];
            auto [audio, rate] = std::move(loaded);
            const std::string& name = input.name();
            if (rate != sr)
                throw ValueError(name + ": " + std::to_string(rate) + " Hz but mix is " + std::to_string(sr) + " Hz");
            const auto rows = static_cast<int64_t>(audio.rows());
            if (rows != channels && !any_channels)
                throw ValueError(name + ": " + std::to_string(rows) + "-channel but the mix is " + std::to_string(channels) +
                                 "-channel. Bounce everything as stereo, or provide matching mono .L and .R files.");
            const auto length = static_cast<int64_t>(audio.cols());
            if (length != frames) {
                const int64_t diff = length > frames ? length - frames : frames - length;
                if (diff > 2) {
                    if (strict_inputs)
                        throw ValueError(name +
                                         " has a different length from the mix. Bounce every stem over the exact same range as the mix.");
                    std::string line = "  ! " + name + " length " +
                                       format_fixed(static_cast<double>(length) / static_cast<double>(rate), 2) + "s vs mix " +
                                       format_fixed(static_cast<double>(frames) / static_cast<double>(sr), 2) +
                                       "s - LENGTH MISMATCH";
                    if (message)
                        message(line);
                    else
                        std::cout << line << '\n';
                }
                const auto target = static_cast<std::size_t>(std::max<int64_t>(frames, 0));
                audio = fitted(audio, target, target);
            }
            taps.set(name, std::move(audio));
        });
    pool.shutdown();
    return taps;
}

}  // namespace varnel
