// The local recognizer's offline speech back end: audio formats and conversion, utterance
// cutting, determinism whatever the framing, and the decoder pool. Decoding is CPU heavy, so
// each test decodes only a few seconds of audio.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sphinx_backend.h"
#include "test_support.h"

using sphinx::AudioCodec;
using sphinx::SphinxEvent;
using sphinx::StreamOptions;

namespace {

const std::string kData = "/usr/share/pocketsphinx/test/data/";

std::string recording(const std::string& name)
{
    return zz_test::read_file(kData + name);
}

StreamOptions options(const std::string& format, int vad_tail = 0, bool interim = false)
{
    StreamOptions o;
    std::string err;
    EXPECT_TRUE(sphinx::parse_start_config({{"audio_format", format}, {"vad_tail", vad_tail}, {"interim_results", interim ? "yes" : "no"}}, o, err))
        << err;
    return o;
}

std::vector<int16_t> samples_of(const std::string& pcm)
{
    std::vector<int16_t> s(pcm.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(static_cast<uint8_t>(pcm[2 * i]) | static_cast<uint8_t>(pcm[2 * i + 1]) << 8);
    return s;
}

std::string pcm_bytes(const std::vector<int16_t>& s)
{
    std::string out;
    for (int16_t v : s) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>((static_cast<uint16_t>(v) >> 8) & 0xFF));
    }
    return out;
}

// A mu-law encoder written apart from the back end's decoder, so that each checks the other.
uint8_t encode_ulaw(int16_t sample)
{
    int v = sample;
    const int sign = v < 0 ? 0x80 : 0;
    if (v < 0) v = -v;
    v = std::min(v, 32635) + 0x84;
    int exponent = 7;
    for (int mask = 0x4000; !(v & mask) && exponent > 0; mask >>= 1) --exponent;
    const int mantissa = (v >> (exponent + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | exponent << 4 | mantissa));
}

// 16 kHz to 8 kHz: a 63-tap Hann-windowed low-pass at 3.6 kHz, then every other sample.
std::vector<int16_t> downsample(const std::vector<int16_t>& in)
{
    constexpr int kTaps = 63, kMid = kTaps / 2;
    std::vector<double> h(kTaps);
    double sum = 0;
    for (int i = 0; i < kTaps; ++i) {
        const double t = i - kMid, fc = 3600.0 / 16000.0;
        h[i] = (t == 0 ? 2 * fc : std::sin(2 * M_PI * fc * t) / (M_PI * t)) * (0.5 - 0.5 * std::cos(2 * M_PI * i / (kTaps - 1)));
        sum += h[i];
    }
    std::vector<int16_t> out;
    for (size_t n = 0; n < in.size(); n += 2) {
        double acc = 0;
        for (int i = 0; i < kTaps; ++i) {
            const long j = static_cast<long>(n) + i - kMid;
            if (j >= 0 && j < static_cast<long>(in.size())) acc += h[i] / sum * in[j];
        }
        out.push_back(static_cast<int16_t>(std::clamp(std::lround(acc), -32768L, 32767L)));
    }
    return out;
}

std::string to_ulaw8k(const std::string& pcm16k)
{
    std::string out;
    for (int16_t v : downsample(samples_of(pcm16k))) out.push_back(static_cast<char>(encode_ulaw(v)));
    return out;
}

// Every event of a stream fed in pieces: sizes cycles through `pieces` (one piece if empty).
std::vector<SphinxEvent> run(const std::string& audio, const StreamOptions& opts, const std::vector<size_t>& pieces = {})
{
    std::string err;
    auto stream = sphinx::SphinxStream::create(opts, err);
    EXPECT_TRUE(stream) << err;
    std::vector<SphinxEvent> all;
    if (!stream) return all;
    size_t pos = 0, i = 0;
    while (pos < audio.size()) {
        const size_t n = pieces.empty() ? audio.size() : std::min(pieces[i++ % pieces.size()], audio.size() - pos);
        auto evs = stream->feed(audio.data() + pos, n);
        all.insert(all.end(), evs.begin(), evs.end());
        pos += n;
    }
    auto evs = stream->finish();
    all.insert(all.end(), evs.begin(), evs.end());
    EXPECT_TRUE(stream->finish().empty());
    return all;
}

std::vector<sphinx::SphinxSegment> finals(const std::vector<SphinxEvent>& evs)
{
    std::vector<sphinx::SphinxSegment> out;
    for (const auto& ev : evs)
        if (ev.type == SphinxEvent::eResult && ev.segment.is_final) out.push_back(ev.segment);
    return out;
}

// The same events, as the messages the service would send.
std::vector<std::string> messages(const std::vector<SphinxEvent>& evs)
{
    std::vector<std::string> out;
    for (const auto& ev : evs) out.push_back(sphinx::event_message(ev).dump());
    return out;
}

std::vector<std::string> final_messages(const std::vector<SphinxEvent>& evs)
{
    std::vector<SphinxEvent> f;
    for (const auto& ev : evs)
        if (ev.type == SphinxEvent::eResult && ev.segment.is_final) f.push_back(ev);
    return messages(f);
}

// Events come in well-formed utterances: VOICE_START, interim results, VOICE_END, at most one
// final; times never go backwards and stay within the stream.
void expect_well_formed(const std::vector<SphinxEvent>& evs, int64_t stream_ms)
{
    bool open = false, closed = false;
    int64_t last_end = 0;
    for (const auto& ev : evs) {
        ASSERT_NE(ev.type, SphinxEvent::eError) << ev.error;
        if (ev.type == SphinxEvent::eVoiceStart) {
            ASSERT_FALSE(open);
            open = true;
            closed = false;
        } else if (ev.type == SphinxEvent::eVoiceEnd) {
            ASSERT_TRUE(open);
            open = false;
            closed = true;
        } else {
            const auto& s = ev.segment;
            ASSERT_EQ(s.is_final, closed) << "final results follow VOICE_END, interim ones precede it";
            ASSERT_FALSE(s.text.empty());
            EXPECT_LE(last_end, s.start_time);
            EXPECT_LE(s.start_time, s.end_time);
            EXPECT_LE(s.end_time, stream_ms);
            EXPECT_GE(s.score, 0.0f);
            EXPECT_LE(s.score, 1.0f);
            if (s.is_final) {
                last_end = s.end_time;
                closed = false;
            }
        }
    }
    EXPECT_FALSE(open);
}

}  // namespace

TEST(SphinxFormat, NamesAndStartConfig)
{
    struct Case { const char* name; bool ok; AudioCodec codec; int rate; };
    const Case cases[] = {
        {"ulaw8k8bit", true, AudioCodec::eUlaw, 8000},   {"alaw8k8bit", true, AudioCodec::eAlaw, 8000},
        {"pcm8k16bit", true, AudioCodec::ePcm16, 8000},  {"pcm16k16bit", true, AudioCodec::ePcm16, 16000},
        {"ulaw16k8bit", true, AudioCodec::eUlaw, 16000}, {"alaw16k8bit", true, AudioCodec::eAlaw, 16000},
        {"ulaw", false, {}, 0}, {"PCM16K16BIT", false, {}, 0}, {"pcm16k8bit", false, {}, 0}, {"", false, {}, 0},
    };
    for (const auto& c : cases) {
        sphinx::AudioFormat f;
        EXPECT_EQ(sphinx::parse_audio_format(c.name, f), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(f.codec, c.codec) << c.name;
            EXPECT_EQ(f.sample_rate, c.rate) << c.name;
        }
    }

    StreamOptions o;
    std::string err;
    EXPECT_FALSE(sphinx::parse_start_config({{"audio_format", "g722"}}, o, err));
    EXPECT_NE(err.find("g722"), std::string::npos);
    EXPECT_FALSE(sphinx::parse_start_config({{"vad_tail", 300}}, o, err));
    EXPECT_FALSE(sphinx::parse_start_config(nlohmann::json::array(), o, err));

    // What the plugin sends: "vad_tail" from speech-complete-timeout (0 when unset), interim "yes".
    ASSERT_TRUE(sphinx::parse_start_config(
        {{"audio_format", "ulaw8k8bit"}, {"vad_tail", 0}, {"vad_head", 0}, {"interim_results", "yes"}, {"property", "x"}}, o, err));
    EXPECT_EQ(o.vad_tail_ms, sphinx::kDefaultVadTailMs);
    EXPECT_TRUE(o.interim_results);
    struct Tail { nlohmann::json value; int ms; };
    for (const auto& t : {Tail{800, 800}, Tail{-5, sphinx::kDefaultVadTailMs}, Tail{"800", sphinx::kDefaultVadTailMs}, Tail{1e12, 60000}}) {
        ASSERT_TRUE(sphinx::parse_start_config({{"audio_format", "pcm8k16bit"}, {"vad_tail", t.value}}, o, err));
        EXPECT_EQ(o.vad_tail_ms, t.ms) << t.value;
    }
    struct Interim { nlohmann::json value; bool on; };
    for (const auto& c : {Interim{"YES", true}, Interim{"true", true}, Interim{true, true}, Interim{1, true}, Interim{"no", false},
                          Interim{false, false}, Interim{nullptr, false}}) {
        ASSERT_TRUE(sphinx::parse_start_config({{"audio_format", "pcm8k16bit"}, {"interim_results", c.value}}, o, err));
        EXPECT_EQ(o.interim_results, c.on) << c.value;
    }
}

TEST(SphinxFormat, G711Expansion)
{
    EXPECT_EQ(sphinx::ulaw_to_linear(0xFF), 0);
    EXPECT_EQ(sphinx::ulaw_to_linear(0x80), 32124);
    EXPECT_EQ(sphinx::ulaw_to_linear(0x00), -32124);
    EXPECT_EQ(sphinx::alaw_to_linear(0xD5), 8);
    EXPECT_EQ(sphinx::alaw_to_linear(0x55), -8);
    EXPECT_EQ(sphinx::alaw_to_linear(0xAA), 32256);
    EXPECT_EQ(sphinx::alaw_to_linear(0x2A), -32256);
    // Encoding then expanding stays within half a quantisation step of mu-law's segment.
    for (int v = -32768; v <= 32767; v += 7) {
        const int back = sphinx::ulaw_to_linear(encode_ulaw(static_cast<int16_t>(v)));
        const int step = 8 << std::max(0, static_cast<int>(std::log2(std::abs(v) + 0x84)) - 7);
        ASSERT_LE(std::abs(back - std::clamp(v, -32635, 32635)), step) << v;
    }
}

// The back end's telephone-audio maker: its mu-law codes are the independent encoder's, and
// the decimation keeps a tone inside the telephone band at its level and drops one above it.
TEST(SphinxFormat, WidebandToTelephoneAudio)
{
    for (int v = -32768; v <= 32767; ++v)
        ASSERT_EQ(sphinx::linear_to_ulaw(static_cast<int16_t>(v)), encode_ulaw(static_cast<int16_t>(v))) << v;

    auto level = [](double hz) {
        std::vector<int16_t> tone(16000);
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(std::lround(10000 * std::sin(2 * M_PI * hz * i / 16000.0)));
        const std::string ulaw = sphinx::pcm16k_to_ulaw8k(pcm_bytes(tone));
        EXPECT_EQ(ulaw.size(), tone.size() / 2);
        double peak = 0;
        for (size_t i = 100; i + 100 < ulaw.size(); ++i) peak = std::max(peak, std::abs(double(sphinx::ulaw_to_linear(static_cast<uint8_t>(ulaw[i])))));
        return peak;
    };
    EXPECT_NEAR(level(1000), 10000, 500);
    EXPECT_LT(level(6000), 300);
    EXPECT_EQ(sphinx::pcm16k_to_ulaw8k(std::string(6, '\0')), std::string(2, '\xFF'));   // odd sample counts round up
    EXPECT_EQ(sphinx::pcm16k_to_ulaw8k(std::string(2, '\0')).size(), 1u);

    // A-law: expanding the code gives back the sample within its segment's step, and the
    // telephone-audio maker keeps the in-band tone.
    for (int v = -32768; v <= 32767; v += 3) {
        const int back = sphinx::alaw_to_linear(sphinx::linear_to_alaw(static_cast<int16_t>(v)));
        const int step = std::abs(v) < 512 ? 16 : 16 << (static_cast<int>(std::log2(std::abs(v))) - 8);
        ASSERT_LE(std::abs(back - v), step) << v;
    }
    const std::string alaw = sphinx::pcm16k_to_alaw8k(std::string(6, '\0'));
    EXPECT_EQ(alaw, std::string(2, '\xD5'));
}

TEST(SphinxFormat, ConverterIsIndependentOfFramingAndInterpolates)
{
    // An 8 kHz 1 kHz sine: 2N samples come out for N in, however the bytes were cut.
    std::vector<int16_t> sine8k(800);
    for (size_t i = 0; i < sine8k.size(); ++i) sine8k[i] = static_cast<int16_t>(std::lround(10000 * std::sin(2 * M_PI * 1000 * i / 8000.0)));
    const std::string bytes = pcm_bytes(sine8k);

    auto convert = [&](const std::vector<size_t>& pieces) {
        sphinx::AudioConverter conv({AudioCodec::ePcm16, 8000});
        std::vector<int16_t> out;
        size_t pos = 0, i = 0;
        while (pos < bytes.size()) {
            const size_t n = pieces.empty() ? bytes.size() : std::min(pieces[i++ % pieces.size()], bytes.size() - pos);
            conv.convert(reinterpret_cast<const uint8_t*>(bytes.data()) + pos, n, out);
            pos += n;
        }
        conv.flush(out);
        return out;
    };
    const auto whole = convert({});
    ASSERT_EQ(whole.size(), 2 * sine8k.size());
    EXPECT_EQ(convert({1}), whole);
    EXPECT_EQ(convert({3, 160, 1, 77}), whole);
    // Every input sample is kept; between them the band below 4 kHz is interpolated and its
    // mirror image above 4 kHz kept at half its level. Nothing else comes out.
    for (size_t n = 0; n < sine8k.size(); ++n) ASSERT_EQ(whole[2 * n], sine8k[n]) << n;
    auto amplitude = [&](double hz) {  // over 80 ms away from the edges: whole periods
        double re = 0, im = 0;
        for (size_t i = 160; i < 1440; ++i) {
            re += whole[i] * std::cos(2 * M_PI * hz * i / 16000.0);
            im += whole[i] * std::sin(2 * M_PI * hz * i / 16000.0);
        }
        return 2 * std::hypot(re, im) / 1280;
    };
    EXPECT_NEAR(amplitude(1000), 10000 / 1.5, 70);
    EXPECT_NEAR(amplitude(7000), 10000 / 3.0, 70);
    EXPECT_LT(amplitude(3000), 30);
    EXPECT_LT(amplitude(5000), 30);

    // 16 kHz PCM passes unchanged; a split sample is joined.
    sphinx::AudioConverter pass({AudioCodec::ePcm16, 16000});
    std::vector<int16_t> out;
    const uint8_t b[] = {0x34, 0x12, 0xCD};
    const uint8_t c[] = {0xAB};
    pass.convert(b, sizeof b, out);
    pass.convert(c, sizeof c, out);
    pass.flush(out);
    EXPECT_EQ(out, (std::vector<int16_t>{0x1234, static_cast<int16_t>(0xABCD)}));
}

TEST(SphinxDecode, RecordingGivesItsTranscript)
{
    const std::string audio = recording("goforward.raw");
    const auto evs = run(audio, options("pcm16k16bit"));
    const int64_t ms = static_cast<int64_t>(audio.size() / 32);
    expect_well_formed(evs, ms);
    const auto f = finals(evs);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].text, "go forward ten meters");
    EXPECT_LT(f[0].start_time, 500);
    EXPECT_GT(f[0].end_time, 1500);
    EXPECT_GT(f[0].score, 0.0f);
    EXPECT_EQ(sphinx::decode_buffer(audio, options("pcm16k16bit")), std::vector<std::string>{"go forward ten meters"});
}

std::vector<size_t> random_pieces(unsigned seed, size_t max)
{
    std::mt19937 rng(seed);
    std::vector<size_t> pieces;
    for (int i = 0; i < 64; ++i) pieces.push_back(1 + rng() % max);
    return pieces;
}

TEST(SphinxDecode, FramingDoesNotChangeTheEvents)
{
    // 16 kHz PCM in random pieces, odd sizes splitting samples, against one piece; with interim
    // results too, which leave the finals as they were.
    const std::string audio = recording("goforward.raw");
    const auto random = random_pieces(7, 2000);
    const auto plain = run(audio, options("pcm16k16bit"));
    EXPECT_EQ(messages(run(audio, options("pcm16k16bit"), random)), messages(plain));
    const auto interim = run(audio, options("pcm16k16bit", 0, true));
    EXPECT_GT(interim.size(), plain.size());
    EXPECT_EQ(final_messages(interim), final_messages(plain));
    EXPECT_EQ(messages(run(audio, options("pcm16k16bit", 0, true), random)), messages(interim));
}

TEST(SphinxDecode, EightKilohertzMuLawInAnyFramingMatchesOnePiece)
{
    // The recording taken down to telephone quality: 8 kHz mu-law, fed in 10 ms, 100 ms and
    // random pieces.
    const std::string ulaw = to_ulaw8k(recording("goforward.raw"));
    const auto whole = run(ulaw, options("ulaw8k8bit"));
    const auto f = finals(whole);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].text, "go forward ten meters");
    for (const auto& pieces : {std::vector<size_t>{80}, std::vector<size_t>{800}, random_pieces(11, 1000)})
        EXPECT_EQ(messages(run(ulaw, options("ulaw8k8bit"), pieces)), messages(whole)) << "piece " << pieces[0];
}

TEST(SphinxDecode, SilenceSeparatesUtterancesUnlessTheTailIsLonger)
{
    const std::string first = recording("goforward.raw"), second = recording("something.raw");
    const std::string audio = first + std::string(32000, '\0') + second;  // 1 s of silence between
    const int64_t ms = static_cast<int64_t>(audio.size() / 32);

    const auto evs = run(audio, options("pcm16k16bit"));
    expect_well_formed(evs, ms);
    const auto f = finals(evs);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].text, "go forward ten meters");
    EXPECT_EQ(f[1].text, "go somewhere and do something");
    EXPECT_LT(f[0].end_time, f[1].start_time);
    EXPECT_GT(f[1].start_time, static_cast<int64_t>(first.size() / 32) + 500) << "the second starts after the silence";

    // A tail longer than the pause keeps both recordings in one utterance.
    const auto merged = finals(run(audio, options("pcm16k16bit", 2500)));
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].start_time, f[0].start_time);
}

TEST(SphinxDecode, GarbageDoesNotBreakTheStream)
{
    std::mt19937 rng(3);
    std::string noise(16001, '\0');  // odd: the last 16-bit sample is cut in half
    for (auto& c : noise) c = static_cast<char>(rng());
    for (const char* fmt : {"pcm16k16bit", "ulaw8k8bit", "alaw16k8bit"}) {
        const auto opts = options(fmt);
        std::string err;
        auto stream = sphinx::SphinxStream::create(opts, err);
        ASSERT_TRUE(stream) << err;
        std::vector<SphinxEvent> evs = stream->feed(nullptr, 10);
        EXPECT_TRUE(stream->feed(noise.data(), 0).empty());
        for (size_t pos = 0; pos < noise.size(); pos += 999) {
            auto e = stream->feed(noise.data() + pos, std::min<size_t>(999, noise.size() - pos));
            evs.insert(evs.end(), e.begin(), e.end());
        }
        auto e = stream->finish();
        evs.insert(evs.end(), e.begin(), e.end());
        expect_well_formed(evs, stream->stream_ms());
        EXPECT_TRUE(stream->feed(noise.data(), noise.size()).empty()) << "nothing after finish";
    }
}

TEST(SphinxPool, EveryStreamStartsFromTheLoadedModel)
{
    // A decoder adapts to what it hears; no stream may inherit that from an earlier one, with
    // or without spare decoders loaded ahead.
    const std::string a = recording("goforward.raw"), b = to_ulaw8k(recording("something.raw"));
    const auto first = messages(run(a, options("pcm16k16bit")));
    run(b, options("ulaw8k8bit"));
    std::string err;
    ASSERT_TRUE(sphinx::SphinxModel::warm_up(err)) << err;
    EXPECT_EQ(messages(run(a, options("pcm16k16bit"))), first);
    EXPECT_EQ(sphinx::SphinxModel::in_use_count(), 0u);
    const size_t spare = sphinx::default_model_config().spare;
    EXPECT_TRUE(zz_test::wait_until([&] { return sphinx::SphinxModel::loaded_count() == spare; }, std::chrono::seconds(60)));

    // A stream dropped in the middle of an utterance frees its decoder too.
    auto stream = sphinx::SphinxStream::create(options("pcm16k16bit"), err);
    ASSERT_TRUE(stream) << err;
    stream->feed(a.data(), a.size() / 2);
    stream.reset();
    sphinx::SphinxModel::shutdown();
    EXPECT_EQ(sphinx::SphinxModel::loaded_count(), 0u);
    EXPECT_EQ(sphinx::SphinxModel::in_use_count(), 0u);
}

TEST(SphinxPool, ConcurrentStreamsDecodeIndependently)
{
    // Two connections at once, both loading their decoder at the same moment.
    const std::string a = recording("goforward.raw"), b = recording("something.raw");
    std::vector<std::string> ta, tb;
    std::thread t1([&] { ta = sphinx::decode_buffer(a, options("pcm16k16bit")); });
    std::thread t2([&] { tb = sphinx::decode_buffer(b, options("pcm16k16bit")); });
    t1.join();
    t2.join();
    EXPECT_EQ(ta, std::vector<std::string>{"go forward ten meters"});
    EXPECT_EQ(tb, std::vector<std::string>{"go somewhere and do something"});
    EXPECT_EQ(sphinx::SphinxModel::in_use_count(), 0u);
}

TEST(SphinxPool, LimitAndMissingModelAreReportedNotFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each in a fresh process: the model's configuration is fixed once a decoder is loaded.
    EXPECT_EXIT(
        {
            sphinx::ModelConfig cfg = sphinx::default_model_config();
            cfg.dict = "/nonexistent/dict";
            std::string err;
            const bool configured = sphinx::SphinxModel::configure(cfg, err);
            auto stream = sphinx::SphinxStream::create(options("pcm16k16bit"), err);
            std::exit(configured && !stream && err.find("/nonexistent/dict") != std::string::npos ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            sphinx::ModelConfig cfg = sphinx::default_model_config();
            cfg.max_decoders = 1;
            std::string err;
            sphinx::SphinxModel::configure(cfg, err);
            auto one = sphinx::SphinxStream::create(options("pcm16k16bit"), err);
            auto two = sphinx::SphinxStream::create(options("pcm16k16bit"), err);
            const bool refused = one && !two && !err.empty();
            one.reset();
            auto three = sphinx::SphinxStream::create(options("pcm16k16bit"), err);
            std::exit(refused && three && sphinx::SphinxModel::loaded_count() == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
