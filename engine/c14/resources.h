// Machine probes, worker counts and the resource budget of the allocation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "c14/constants.h"

namespace varnel {

// Installed memory in bytes (8 GiB when unknown), free space of the system
// temporary directory's file system (0 on failure), logical CPUs (1 when
// unknown), and the process's resident memory in bytes (0 when unknown).
// Every call probes afresh. The probes, and everything below that uses them,
// may be called from any number of threads at once (they read the environment:
// not beside a change to it).
int64_t probe_installed_memory();
int64_t probe_free_temp_space();
int64_t probe_logical_cpus();
int64_t probe_resident_memory();

// The logical CPUs a render's channels may use, and the stages around the
// render with them: three quarters of them (multiplied first), at least 1.
int64_t usable_cpus();

// Replaces the probes (for tests); an empty function restores the real probe.
// It may be called while probes run on other threads: a probe takes a copy of
// the function under a lock and calls it outside the lock, so a replaced
// function may still be running, and one function may run on several threads
// at once. What a function refers to must outlive every probe that may call it.
struct MachineProbes {
    std::function<int64_t()> installed_memory;
    std::function<int64_t()> free_temp_space;
    std::function<int64_t()> logical_cpus;
    std::function<int64_t()> resident_memory;
};
void set_machine_probes(MachineProbes probes);

// Spectral cells of a span of f frames: 1025 x (ceil(f / 256) + 2).
int64_t c14_cell_count(int64_t frames);

// The resource budget's spectral estimate: a render window is a chunk plus
// this many frames of context (warm-up and tail, 98304), and each of its
// cells takes this many bytes per stem.
inline constexpr int64_t kContextFrames = (C14_WARMUP_HOPS + C14_TAIL_HOPS) * C14_HOP;
inline constexpr int64_t kBytesPerCell = 60;

// The resource budget's estimate of a render's working memory, in bytes:
// (2 stems + 4) arrays of the audio's shape (channels x frames doubles), and
// for every stem the spectral cells of one render window (a chunk of the
// audio, rounded half to even, and its context; at most the whole audio).
// The budget refuses a render by it; the contamination report plans its
// memory with what it leaves.
struct MemoryEstimate {
    int64_t sample_bytes = 0;    // the audio-shaped arrays
    int64_t spectral_bytes = 0;  // the spectral cells
    int64_t total() const { return sample_bytes + spectral_bytes; }
};
MemoryEstimate c14_memory_estimate(int64_t audio_frames, int64_t sr, int64_t stems, int64_t channels);

// The resident memory within which the renders keep work matrices for reuse:
// the estimate above, less a 16th for what is held outside its account
// (thread stacks, small buffers, the libraries' own).
int64_t c14_resident_limit(int64_t audio_frames, int64_t sr, int64_t stems, int64_t channels);

std::optional<std::string> _c14_resource_budget_error(int64_t audio_frames, int64_t sr, int64_t stems,
                                                      int64_t channels);
int _c14_channel_worker_count(int64_t audio_frames, int64_t output_frames, int64_t stems, int64_t channels);
int _c14_inner_worker_count(int candidate_workers);
int _c14_time_worker_count(int64_t audio_frames, int64_t sr, int64_t stems, int64_t active_channels = 1);
int _c14_stem_worker_count(int64_t cells, int worker_limit);
// Raises ValueError "VARNEL_C14_PROJECTION_WORKERS must be a positive integer".
int _c14_projection_worker_count(int64_t stems, int64_t cells, int worker_limit);

}  // namespace varnel
