/*
 * Judges whether a render fits the machine and how many workers each stage of it may run. Byte
 * needs are worked out from counts of spectral cells and compared with fixed fractions of what the
 * probe functions report for memory and temporary disk space. A probe asks an override held in
 * mutex-guarded shared state first and the system second. Nothing is cached, so two calls may
 * answer differently as free space changes. Worker counts never fall below 1: a shortage there
 * only reduces parallelism, while the budget check returns its refusal as text.
 */
#include "c14/resources.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>

#include "c14/constants.h"
#include "core/arith.h"
#include "core/errors.h"
#include "platform/process.h"
#include "platform/tempdir.h"

namespace varnel {

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kDefaultMemory = 8 * kGiB;
// Disk space left over after the spectral files are accounted for; the budget check and both
// disk-dependent worker counts hold it back.
constexpr int64_t kDiskReserve = 2 * kGiB;
constexpr int64_t kTwoChannelFrames = 2500000;
constexpr int64_t kTwoChannelMemory = 48 * kGiB;
constexpr const char* kProjectionVariable = "VARNEL_C14_PROJECTION_WORKERS";
constexpr const char* kProjectionMessage = "VARNEL_C14_PROJECTION_WORKERS must be a positive integer";

// Guards g_probes. It is held only while an override is copied or the set is replaced, never while
// a probe runs.
std::mutex g_probe_mutex;
MachineProbes g_probes;

// Returns a copy of one override, so the caller invokes it after the lock is released. A slow
// probe then blocks nobody, and one that calls set_machine_probes does not deadlock.
template <class F>
std::function<int64_t()> current_override(F member) {
    std::lock_guard lk(g_probe_mutex);
    return g_probes.*member;
}

// Page size times physical pages (both Linux and macOS answer these).
int64_t real_installed_memory() {
#if defined(_SC_PAGESIZE) && defined(_SC_PHYS_PAGES)
    long page = sysconf(_SC_PAGESIZE);
    long pages = sysconf(_SC_PHYS_PAGES);
    if (page <= 0 || pages <= 0) return kDefaultMemory;
    return static_cast<int64_t>(page) * static_cast<int64_t>(pages);
#else
    return kDefaultMemory;
#endif
}

// Counts the blocks open to unprivileged processes, in units of the fragment size. A failed query
// reports 0, which the callers treat as a full disk: the budget check refuses and the worker
// counts drop to 1.
int64_t real_free_temp_space() {
    struct statvfs st {};
    if (statvfs(system_temp_directory().c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

int64_t real_logical_cpus() {
#if defined(_SC_NPROCESSORS_ONLN)
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int64_t>(n) : 1;
#else
    return 1;
#endif
}

// trunc(x) of a non-negative product with a decimal factor, as a whole number.
int64_t trunc_to_int(double x) {
    // The negated comparison also sends NaN to 0. The upper bound lies just below 2^63, since
    // converting a double outside the int64 range is undefined.
    if (!(x > 0.0)) return 0;
    if (x >= 9.2e18) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(x);
}

int64_t round_to_int(double x) { return static_cast<int64_t>(round_half_even(x)); }

// Limits the upper end only; both callers have already raised the value to at least 1.
int clamp_to_int(int64_t v) {
    return static_cast<int>(std::min<int64_t>(v, std::numeric_limits<int>::max()));
}

bool is_blank(char c) {
    // ASCII white space, including the four separator controls 0x1C-0x1F.
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

// Parses a base-10 whole number: surrounding blanks, an optional sign, digits
// with single underscores between digits. Values beyond the int64 range are
// clamped to it (only "at least 1" and "how large, up to 3" matter here).
int64_t parse_whole_number(const std::string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_blank(text[b])) ++b;
    while (e > b && is_blank(text[e - 1])) --e;
    bool negative = false;
    if (b < e && (text[b] == '+' || text[b] == '-')) {
        negative = text[b] == '-';
        ++b;
    }
    auto invalid = [&] { return ValueError("invalid whole number: '" + text + "'"); };
    if (b == e) throw invalid();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t value = 0;
    bool previous_digit = false;
    for (std::size_t i = b; i < e; ++i) {
        char c = text[i];
        if (c == '_') {
            // An underscore needs a digit on both sides: "1_000" gives 1000, while "_1", "1_" and
            // "1__0" are rejected.
            if (!previous_digit || i + 1 >= e || text[i + 1] < '0' || text[i + 1] > '9') throw invalid();
            previous_digit = false;
            continue;
        }
        if (c < '0' || c > '9') throw invalid();
        previous_digit = true;
        int d = c - '0';
        // The test runs before the multiplication, so nothing overflows. Once the value has
        // reached kMax it stays there through all further digits, and its negation still fits.
        value = value > (kMax - d) / 10 ? kMax : value * 10 + d;
    }
    return negative ? -value : value;
}

}  // namespace

// Replaces the whole set at once; an override left empty sends its probe back to the system query.
void set_machine_probes(MachineProbes probes) {
    std::lock_guard lk(g_probe_mutex);
    g_probes = std::move(probes);
}

int64_t probe_installed_memory() {
    if (auto f = current_override(&MachineProbes::installed_memory)) return f();
    return real_installed_memory();
}

int64_t probe_free_temp_space() {
    if (auto f = current_override(&MachineProbes::free_temp_space)) return f();
    return real_free_temp_space();
}

int64_t probe_logical_cpus() {
    if (auto f = current_override(&MachineProbes::logical_cpus)) return f();
    return real_logical_cpus();
}

int64_t probe_resident_memory() {
    if (auto f = current_override(&MachineProbes::resident_memory)) return f();
    return resident_bytes();
}

// Bins times frames, with a partial hop counted as a whole one: 257 samples give 1025 * (2 + 2) =
// 4100 cells.
int64_t c14_cell_count(int64_t frames) {
    return (C14_NFFT / 2 + 1) * (ceil_div(frames, C14_HOP) + 2);
}

// The sample part grows with the full length, while the spectral part stops growing once the audio
// exceeds one chunk plus context. With 4 stems and 2 channels, samples take (8 + 4) * 2 * 8 = 192
// bytes per frame.
MemoryEstimate c14_memory_estimate(int64_t audio_frames, int64_t sr, int64_t stems, int64_t channels) {
    const int64_t window = std::min(audio_frames, round_to_int(C14_CHUNK_SECONDS * static_cast<double>(sr)) +
                                                      kContextFrames);
    return {.sample_bytes = (2 * stems + 4) * channels * audio_frames * 8,
            .spectral_bytes = stems * c14_cell_count(window) * kBytesPerCell};
}

// Fifteen sixteenths of the estimate, so an estimate of 16 GiB gives a limit of 15 GiB.
int64_t c14_resident_limit(int64_t audio_frames, int64_t sr, int64_t stems, int64_t channels) {
    const int64_t estimate = c14_memory_estimate(audio_frames, sr, stems, channels).total();
    return estimate - estimate / 16;
}

std::optional<std::string> _c14_resource_budget_error(int64_t audio_frames, int64_t sr, int64_t stems,
                                                      int64_t channels) {
    const int64_t memory = probe_installed_memory();
    const MemoryEstimate estimate = c14_memory_estimate(audio_frames, sr, stems, channels);
    const int64_t spectral_bytes = estimate.spectral_bytes;
    const int64_t total = estimate.total();
    // Memory is tested before disk, so a render failing both reports memory. The message rounds
    // the need up and the installed amount down.
    if (total > trunc_to_int(static_cast<double>(memory) * 0.7)) {
        return "this render needs about " + std::to_string(ceil_div(total, kGiB)) +
               " GiB of working memory, but this Mac has " + std::to_string(std::max<int64_t>(1, memory / kGiB)) +
               " GiB; use fewer stems or a shorter bounce";
    }
    const int64_t free_space = probe_free_temp_space();
    if (free_space < spectral_bytes + kDiskReserve) {
        return "VARNEL needs about " + std::to_string(ceil_div(spectral_bytes + kDiskReserve, kGiB)) +
               " GiB free for temporary processing files";
    }
    return std::nullopt;
}

int _c14_channel_worker_count(int64_t audio_frames, int64_t output_frames, int64_t stems, int64_t channels) {
    if (channels < 2) return 1;
    const int64_t window = std::min(audio_frames, output_frames + kContextFrames);
    const int64_t memory = probe_installed_memory();
    const int64_t estimate = stems * c14_cell_count(window) * kBytesPerCell;
    const int64_t free_space = probe_free_temp_space();
    // Two channels at once each need their own spectral files, hence twice the estimate.
    const bool disk_ok = free_space >= 2 * estimate + kDiskReserve;
    const bool memory_ok = window <= kTwoChannelFrames || memory >= kTwoChannelMemory;
    return disk_ok && memory_ok ? 2 : 1;
}

// Three quarters of the logical CPUs, rounded down: 8 give 6, and a single CPU gives 0, which is
// raised to 1.
int64_t usable_cpus() { return std::max<int64_t>(1, 3 * probe_logical_cpus() / 4); }

int _c14_inner_worker_count(int candidate_workers) {
    const int64_t usable = usable_cpus();
    const int64_t per_channel = usable / std::max<int64_t>(1, candidate_workers);
    return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(6, per_channel)));
}

int _c14_time_worker_count(int64_t audio_frames, int64_t sr, int64_t stems, int64_t active_channels) {
    if (audio_frames < round_to_int(C14_SPLIT_SECONDS * static_cast<double>(sr))) return 1;
    const int64_t chunk = std::max<int64_t>(1, round_to_int(C14_CHUNK_SECONDS * static_cast<double>(sr)));
    const int64_t chunks = std::max<int64_t>(1, ceil_div(audio_frames, chunk));
    if (chunks < 2) return 1;
    const int64_t memory = probe_installed_memory();
    const int64_t active = std::max<int64_t>(1, active_channels);
    // Chunks are evened out, so the longest can be shorter than the nominal 20 seconds. At 48000
    // Hz, 90 seconds make 5 chunks of 864000 frames rather than 960000.
    const int64_t longest = ceil_div(audio_frames, chunks);
    const int64_t window = std::min(audio_frames, longest + kContextFrames);
    const int64_t per = std::max<int64_t>(1, stems * c14_cell_count(window) * kBytesPerCell);
    const double a = static_cast<double>(active);
    // Active channels share the memory fraction equally, and the same division applies to disk and
    // CPUs below. The smallest of the limits decides.
    const int64_t by_memory =
        std::max<int64_t>(1, trunc_to_int(static_cast<double>(memory) * 0.36 / a) / per);
    const int64_t usable = std::max<int64_t>(0, probe_free_temp_space() - kDiskReserve);
    const int64_t by_disk = std::max<int64_t>(1, trunc_to_int(static_cast<double>(usable) * 0.6 / a) / per);
    const int64_t by_cpus = std::max<int64_t>(1, probe_logical_cpus() / active);
    const int64_t n = std::min({chunks, int64_t{6}, by_memory, by_disk, by_cpus});
    return static_cast<int>(std::max<int64_t>(1, n));
}

int _c14_stem_worker_count(int64_t cells, int worker_limit) {
    const int64_t memory = probe_installed_memory();
    const int64_t per_task = std::max<int64_t>(1, cells * 72);
    // With 8 GiB and 3075000 cells, a tenth of memory is 858993459 bytes and a task takes
    // 221400000, so 3 tasks fit.
    const int64_t by_memory = std::max<int64_t>(1, trunc_to_int(static_cast<double>(memory) * 0.1) / per_task);
    const int64_t n = std::min({int64_t{worker_limit}, by_memory, int64_t{6}});
    return clamp_to_int(std::max<int64_t>(1, n));
}

int _c14_projection_worker_count(int64_t stems, int64_t cells, int worker_limit) {
    const char* env = std::getenv(kProjectionVariable);
    // Only an unset variable means 3; one set to an empty text fails to parse and raises.
    const std::string text = env ? env : "3";
    int64_t requested = 0;
    try {
        requested = parse_whole_number(text);
    } catch (const ValueError&) {
        // The parse error stays nested inside the one naming the variable, so the rejected text is
        // not lost.
        std::throw_with_nested(ValueError(kProjectionMessage));
    }
    if (requested < 1) throw ValueError(kProjectionMessage);
    const int64_t memory = probe_installed_memory();
    const int64_t per_task = std::max<int64_t>(1, cells * 56);
    const int64_t by_memory =
        std::max<int64_t>(1, trunc_to_int(static_cast<double>(memory) * 0.12) / per_task);
    // The variable can only lower the count, because 3 is also the fixed ceiling; a request for 8
    // still gives at most 3.
    const int64_t n = std::min({stems, int64_t{worker_limit}, requested, by_memory, int64_t{3}});
    return clamp_to_int(std::max<int64_t>(1, n));
}

}  // namespace varnel
