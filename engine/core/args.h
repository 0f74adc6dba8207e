// The settings record of the full command line: one field per option, named
// after the long option with "-" turned into "_".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnel {

struct Args {
    std::optional<std::string> mix;
    std::optional<std::string> taps;
    std::optional<std::string> out;
    std::string project = ".";
    std::string gain_model = "multiband";
    std::optional<int64_t> bands;  // 32 or 128 after validation
    std::string allocation = "fixed";
    std::vector<std::string> low_resolution;
    double gain_window = 30.0;
    std::optional<double> gain_smooth;  // 120.0 after validation when not given
    double gain_attack = 0.0;
    double gain_release = 0.0;
    double gain_lookahead = -1.0;
    std::string stereo_link = "off";
    double band_couple = 0.0;
    std::string rule = "energy";
    double sharpness = 1.0;
    double tilt = 1.0;
    double bound = 1.0;
    double tail_strength = 0.85;
    double tail_hold = 400.0;
    bool quiet_gate = false;
    double quiet_gate_db = -40.0;
    std::string tap_gain = "shared";
    double tap_bound = 4.0;
    double joint_ridge = 1.0;
    double joint_hop = 5.0;
    std::optional<double> excerpt_start;
    std::optional<double> excerpt_len;
    bool any_channels = false;
    bool strict_inputs = false;
    double suggest_excerpt = 0.0;
    bool write_null = false;
    bool no_report = false;
    bool progress_json = false;
    double alloc_window = 5.0;
    std::vector<std::string> priority;
    double priority_share = 0.0;
    std::vector<std::string> sink;
};

}  // namespace varnel
