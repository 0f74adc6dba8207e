#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/alignment.h"
#include "analysis/signals.h"

using namespace varnel;
using namespace varnel::testing;

namespace {

std::vector<double> row_of(const AudioBuffer& a, std::size_t r) {
    auto s = a.row(r);
    return {s.begin(), s.end()};
}

AudioBuffer stereo_noise(int64_t n, uint64_t seed) {
    return stereo(white_noise(n, seed), white_noise(n, seed + 1000));
}

// The tap as it would be bounced `early` frames too early (content advanced).
AudioBuffer bounced_early(const AudioBuffer& a, int64_t early) { return align_tap(a, -early); }

AudioBuffer sum_of(std::initializer_list<const AudioBuffer*> parts) {
    AudioBuffer s((*parts.begin())->rows(), (*parts.begin())->cols(), 0.0);
    for (auto* p : parts)
        for (std::size_t i = 0; i < s.size(); ++i) s.data()[i] += p->data()[i];
    return s;
}

}  // namespace

TEST(AlignTap, ShiftsEveryChannelWithSilenceShiftedIn) {
    AudioBuffer a(2, 5);
    for (std::size_t t = 0; t < 5; ++t) {
        a(0, t) = double(t + 1);
        a(1, t) = -double(t + 1);
    }
    struct Case {
        int64_t lag;
        std::vector<double> first_row;
    };
    const Case cases[] = {
        {1, {0, 1, 2, 3, 4}},  {-1, {2, 3, 4, 5, 0}}, {3, {0, 0, 0, 1, 2}},
        {-4, {5, 0, 0, 0, 0}}, {5, {0, 0, 0, 0, 0}},  {-7, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        AudioBuffer s = align_tap(a, c.lag);
        ASSERT_EQ(s.rows(), 2u);
        EXPECT_EQ(row_of(s, 0), c.first_row) << c.lag;
        std::vector<double> negated;
        for (double v : c.first_row) negated.push_back(v == 0 ? 0.0 : -v);
        EXPECT_EQ(row_of(s, 1), negated) << c.lag;
    }
    EXPECT_EQ(a(0, 0), 1.0);  // the input is never written

    const double* storage = a.data();
    AudioBuffer same = align_tap(std::move(a), 0);
    EXPECT_EQ(same.data(), storage);
}

// Taps bounced early or late are shifted back; an aligned tap keeps its very array.
TEST(AlignTapsToMix, ShiftsOffsetTapsInTapOrder) {
    for (int64_t sr : {int64_t{44100}, int64_t{8000}}) {
        const int64_t n = 11 * sr;
        const AudioBuffer drums = stereo_noise(n, 1), bass = stereo(music_like(n, sr, 2), music_like(n, sr, 3)),
                          keys = stereo_noise(n, 4);
        const AudioBuffer mix = sum_of({&drums, &bass, &keys});

        StemMap taps;
        taps.set("Drums", bounced_early(drums, 37));
        taps.set("Bass", bounced_early(bass, -120));  // bounced late
        taps.set("Keys", keys);
        const AudioBuffer drums_in = taps.at("Drums");
        const double* keys_storage = taps.at("Keys").data();

        LagMap lags = align_taps_to_mix(mix, taps, sr);
        ASSERT_EQ(lags.keys(), (std::vector<std::string>{"Drums", "Bass"})) << sr;
        EXPECT_EQ(lags.at("Drums"), 37);
        EXPECT_EQ(lags.at("Bass"), -120);
        EXPECT_EQ(taps.keys(), (std::vector<std::string>{"Drums", "Bass", "Keys"}));
        EXPECT_EQ(taps.at("Keys").data(), keys_storage);
        const AudioBuffer expected = align_tap(drums_in, 37);
        EXPECT_TRUE(std::equal(expected.flat().begin(), expected.flat().end(), taps.at("Drums").flat().begin()));
    }
}

// Each energy test sees the shifts applied before it. Two different taps with
// the same offset are both shifted. With B an inverted quarter copy of A and
// the mix 0.75 x the content, shifting B alone would raise the energy of the
// difference, but once A is shifted, shifting B lowers it: B is shifted only
// because its test runs after A's.
TEST(AlignTapsToMix, LaterTapsAreTestedAgainstEarlierShifts) {
    const int64_t sr = 8000, n = 11 * sr;
    const AudioBuffer a = stereo_noise(n, 21), b = stereo_noise(n, 22);
    {
        StemMap taps;
        taps.set("A", bounced_early(a, 3));
        taps.set("B", bounced_early(b, 3));
        LagMap lags = align_taps_to_mix(sum_of({&a, &b}), taps, sr);
        EXPECT_EQ(lags.keys(), (std::vector<std::string>{"A", "B"}));
    }
    {
        AudioBuffer mix = a, inverted = bounced_early(a, 3);
        for (double& v : mix.flat()) v *= 0.75;
        for (double& v : inverted.flat()) v *= -0.25;
        StemMap taps;
        taps.set("A", bounced_early(a, 3));
        taps.set("B", inverted);
        LagMap lags = align_taps_to_mix(mix, taps, sr);
        EXPECT_EQ(lags.keys(), (std::vector<std::string>{"A", "B"}));
        EXPECT_EQ(lags.at("B"), 3);
    }
}

TEST(AlignTapsToMix, NothingToAlign) {
    const int64_t sr = 8000;
    StemMap none;
    EXPECT_TRUE(align_taps_to_mix(stereo_noise(11 * sr, 1), none, sr).empty());

    // Shorter than two windows of the lag search.
    const int64_t n = 10 * sr - 1;
    const AudioBuffer x = stereo_noise(n, 2);
    StemMap taps;
    taps.set("X", bounced_early(x, 50));
    const AudioBuffer before = taps.at("X");
    EXPECT_TRUE(align_taps_to_mix(x, taps, sr).empty());
    EXPECT_TRUE(std::equal(before.flat().begin(), before.flat().end(), taps.at("X").flat().begin()));
}

// The apply step on given proposals: small lags are never applied, a shift
// must strictly lower the energy, and a one-channel tap counts on every channel.
TEST(ApplyLagProposals, EnergyRule) {
    const int64_t n = 2000;
    const AudioBuffer x = stereo_noise(n, 5);

    StemMap taps;
    taps.set("Silent", AudioBuffer(2, n, 0.0));           // any shift leaves the energy equal
    taps.set("Small", bounced_early(x, 2));               // would help, but |lag| <= 2
    taps.set("Wrong", AudioBuffer(x));                    // already aligned: a shift raises the energy
    const AudioBuffer small_in = taps.at("Small");
    LagMap lags = apply_lag_proposals(x, taps, {{"Silent", 5}, {"Small", 2}, {"Wrong", -9}});
    EXPECT_TRUE(lags.empty());
    EXPECT_TRUE(std::equal(small_in.flat().begin(), small_in.flat().end(), taps.at("Small").flat().begin()));

    // A mono tap against a stereo mix of the same content in both channels.
    std::vector<double> m = white_noise(n, 6);
    StemMap mono_taps;
    AudioBuffer mono_tap(1, n);
    auto early = shifted(m, -4);
    std::copy(early.begin(), early.end(), mono_tap.row(0).begin());
    mono_taps.set("Mono", mono_tap);
    lags = apply_lag_proposals(stereo(m, m), mono_taps, {{"Mono", 4}});
    EXPECT_EQ(lags.size(), 1u);
    EXPECT_EQ(mono_taps.at("Mono").rows(), 1u);
    EXPECT_EQ(mono_taps.at("Mono")(0, 10), m[10]);
}

TEST(AlignmentJsonLine, EscapesNames) {
    struct Case {
        std::string name;
        int64_t lag;
        std::string line;
    };
    const Case cases[] = {
        {"Drums", 37, R"(alignment-json: {"name": "Drums", "lag": 37})"},
        {"Bass \"DI\"", -120, R"(alignment-json: {"name": "Bass \"DI\"", "lag": -120})"},
        {"a\\b/c", 3, R"(alignment-json: {"name": "a\\b/c", "lag": 3})"},
        {"\b\f\n\r\t", 3, R"(alignment-json: {"name": "\b\f\n\r\t", "lag": 3})"},
        {std::string("\x01\x1f\x7f", 3), 3, "alignment-json: {\"name\": \"\\u0001\\u001f\x7f\", \"lag\": 3}"},
        {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x99\xAA", 4, "alignment-json: {\"name\": \"Gr\xC3\xBC\xC3\x9F" "e \xE2\x99\xAA\", \"lag\": 4}"},
        {"bad\xFFname", 5, "alignment-json: {\"name\": \"bad\xEF\xBF\xBDname\", \"lag\": 5}"},
    };
    for (const auto& c : cases) EXPECT_EQ(alignment_json_line(c.name, c.lag), c.line);
}
