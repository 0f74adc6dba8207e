// The last step of a processing run: the stem files, their stem lines, the
// contamination report, the read-back verification and the null test.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/audio.h"
#include "report/band_masks.h"

namespace varnel {

class ThreadPool;

// What a processing run hands to its delivery: the rendered stems, their taps
// (each shaped like the mix), the stem names in delivery order, the sample
// rate, the mix the stems must rebuild, the band masks the report needs (null
// when no report is asked for) and their transform size, and the null test's
// threshold in dBFS. Everything referred to must outlive the delivery.
struct DeliveryInputs {
    const StemMap& est;
    const StemViewMap& taps;
    const std::vector<std::string>& names;
    int64_t sr;
    MatrixView<const double> mix;
    const StreamedBandMasks* masks;
    int64_t nfft;
    double null_threshold;
};

// Creates the folder args.out (with missing parents), writes one 32-bit float
// WAV file per stem and prints its stem line, prints the contamination report
// unless args.no_report, reads every file back, prints the null-residual line
// and refuses the run (status 1) when a file does not verify or the written
// stems do not rebuild the mix below the threshold. Folder and file failures
// raise FileSystemError / AudioReadError.
//
// Stems are written on several threads but placed (renamed over what the
// folder held) and printed in name order, and a failure ends the delivery as
// writing and placing one stem after another would: the same stems placed,
// the same lines printed, the same file named, whatever the thread count.
//
// `release_mix`, when given, frees the memory the mix views; it is called once
// nothing reads the mix any more, before a report that runs after the delivery
// and the read-back, so that the report may use that memory.
void write_render_outputs(const Args& args, const DeliveryInputs& inputs,
                          const std::function<void()>& release_mix = {});

// The refusal text when a file that write_render_outputs would write into
// `folder` (each "<name>.wav", and "_NULL_RESIDUAL.wav" with `write_null`) is
// one of the run's `inputs`, compared by device and inode; nothing otherwise.
std::optional<std::string> output_over_input_error(const std::string& folder, const std::vector<std::string>& names,
                                                   bool write_null, const std::vector<std::string>& inputs);

// One stem line: the delivered stem's peak and RMS and its tap's RMS, in dBFS,
// in the columns of the report's lines (kLineNameWidth, kLineLevelWidth).
std::string stem_line(const std::string& name, double peak, double rms, double tap_rms);

// Writes `audio` (channels x frames) as a WAV file of 32-bit float samples at
// `sr`, replacing a file of that name. FileSystemError when it cannot.
void write_float_wav(const std::string& path, MatrixView<const float> audio, int64_t sr);

// Reads "<name>.wav" of every name from `folder`, in order, checks its rate
// and shape against (sr, channels, frames) and returns the 64-bit sum of all
// of them (channels x frames). Refuses with "written stem verification failed
// for <name>" at the first file that does not match. With a pool, stretches of
// frames are read side by side; the sum and the file refused are the same.
AudioBuffer read_back_sum(const std::string& folder, const std::vector<std::string>& names, int64_t sr,
                          std::size_t channels, std::size_t frames, ThreadPool* pool = nullptr);

}  // namespace varnel
