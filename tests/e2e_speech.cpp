// Real speech through the whole chain: the in-process harness drives the real plugin, which streams
// to the local recognizer over wss:// with a test CA, where the offline speech back end decodes
// it on the connection's worker thread. What reaches the MRCP client must be exactly what the
// same back end makes of the same audio decoded in one piece (sphinx::decode_segments, the
// procedure of decode_buffer): same texts, same times, whatever the network, the plugin's
// chunking and the host's pacing did to the stream.
//
// Every recording of pocketsphinx-testdata that comes with a transcript is recognized in both
// modes at once (voice guide on one channel, speech-to-text on another), in 16 kHz linear
// ("LPCM") and in 8 kHz mu-law ("PCMU", made from the 16 kHz recording here; the reference
// decodes that same 8 kHz audio). The transcripts only name the recordings: the reference is
// the back end's own reading, not the transcript.
//
// The plugin reads "audio_format" once per process, so each test must run in a process of its
// own (ctest runs them so).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_log.h"
#include "mrcp_host.h"
#include "plugin_install.h"
#include "recognizer_service.h"
#include "recordings.h"
#include "sphinx_backend.h"
#include "sphinx_recognizer_backend.h"
#include "test_pki.h"
#include "test_support.h"

using namespace mrcp_host;
using local_recognizer::ConnectionRecord;
using local_recognizer::RecognizerService;
using zz_test::between;
using zz_test::pcm16k_of;
using zz_test::xml_unescape;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Decoding under a sanitizer is several times slower and the suite shares two cores: there the
// recordings are a short sample of each kind; the normal build takes every one.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Deadline for one result; decoding runs at a fraction of real time even under a sanitizer.
const ms kWait{120000};

// Silence that closes an utterance: the START config's "vad_tail" (the grammars' 500 ms
// "speech-complete-timeout").
constexpr int kVadTailMs = 500;
// Silence streamed after the audio. The plugin's STOP sends END and closes without waiting
// for more results, so the last utterance must already be closed by the recognizer's silence
// detection when STOP goes: twice the tail is enough. The reference decodes the same padded
// audio, and checks that it needed no end of stream to close an utterance.
constexpr int kTrailingSilenceMs = 2 * kVadTailMs;

const char* kSttGrammar =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<grammar xmlns=\"http://www.w3.org/2001/06/grammar\" version=\"1.0\" root=\"service\">\n"
    "<rule id=\"service\"><ruleref uri=\"#speech-to-text\"/></rule>\n"
    "<rule id=\"speech-to-text\"><asr-params>speech-complete-timeout=500</asr-params></rule>\n"
    "</grammar>\n";

// The recognition timeout counts audio since speech began: longer than any utterance here.
const char* kVgGrammar =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<grammar xmlns=\"http://www.w3.org/2001/06/grammar\" version=\"1.0\" root=\"service\">\n"
    "<rule id=\"service\"><ruleref uri=\"#voice-guide\"/></rule>\n"
    "<rule id=\"voice-guide\"><asr-params>speech-complete-timeout=500;recognition-timeout=60000</asr-params></rule>\n"
    "</grammar>\n";

// The recordings that come with a transcript; under a sanitizer a short sample of them.
std::vector<std::string> test_recordings()
{
    std::vector<std::string> files = zz_test::transcribed_recordings();
    if (kSanitized) {
        std::vector<std::string> sample;
        for (const char* keep : {"goforward.raw", "cards/001.wav"})
            if (std::find(files.begin(), files.end(), keep) != files.end()) sample.push_back(keep);
        return sample;
    }
    return files;
}

struct Codec {
    std::string name;        // the plugin's "audio_format" and the channel's codec
    int rate;
    std::string recognizer;  // what the plugin names it in START
};
const Codec kLpcm{"LPCM", 16000, "pcm16k16bit"};
const Codec kPcmu{"PCMU", 8000, "ulaw8k8bit"};

// The recording in the codec, as the caller would send it.
std::string encode(const std::string& pcm16k, const Codec& codec)
{
    return codec.name == "PCMU" ? sphinx::pcm16k_to_ulaw8k(pcm16k) : pcm16k;
}

std::string silence(const Codec& codec, int ms)
{
    const size_t samples = static_cast<size_t>(codec.rate) * ms / 1000;
    return codec.name == "PCMU" ? std::string(samples, '\xFF') : std::string(samples * 2, '\0');
}

size_t bytes_per_ms(const Codec& codec)
{
    return codec.name == "PCMU" ? 8 : 32;
}

// One recognized sentence, as the reference or the MRCP client saw it.
struct Sentence {
    std::string text;
    long start = -1, end = -1;   // ms from the start of the stream
};

std::string describe(const std::vector<Sentence>& v)
{
    std::string s;
    for (const auto& x : v) s += "\n  \"" + x.text + "\" [" + std::to_string(x.start) + ", " + std::to_string(x.end) + "]";
    return s;
}

std::string joined(const std::vector<Sentence>& v)
{
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " ") + x.text;
    return s;
}

// The text of <input mode="speech">, and the times the result document carries: <start> and
// the "time=<begin> <end>" of <nlresult>. False when the body has no such input.
bool parse_nlsml(const std::string& body, Sentence& out)
{
    std::string text, start, times;
    if (!between(body, "<input mode=\"speech\">", "</input>", text)) return false;
    out.text = xml_unescape(text);
    if (between(body, "<start>", "</start>", start)) out.start = std::atol(start.c_str());
    if (between(body, "time=", " result=", times)) {
        long begin = -1, end = -1;
        EXPECT_EQ(sscanf(times.c_str(), "%ld %ld", &begin, &end), 2) << body;
        EXPECT_EQ(begin, out.start) << body;
        out.end = end;
    }
    return true;
}

// The back end's reading of the audio in one piece, with the options the plugin's START asks
// for. Fails the test when an utterance needed the end of the stream to close.
std::vector<Sentence> reference(const std::string& audio, const sphinx::StreamOptions& opts)
{
    std::string err;
    size_t closed_at_end = 0;
    auto segments = sphinx::decode_segments(audio, opts, &err, &closed_at_end);
    EXPECT_EQ(err, "");
    EXPECT_EQ(closed_at_end, 0u) << "the trailing silence did not close the last utterance";
    std::vector<Sentence> out;
    for (const auto& s : segments) out.push_back({s.text, static_cast<long>(s.start_time), static_cast<long>(s.end_time)});
    return out;
}

sphinx::StreamOptions start_options(const Codec& codec)
{
    sphinx::StreamOptions opts;
    std::string err;
    EXPECT_TRUE(sphinx::parse_audio_format(codec.recognizer, opts.format));
    opts.vad_tail_ms = kVadTailMs;
    opts.interim_results = true;   // the plugin always asks for interim results
    return opts;
}

// The plugin reads "audio_format" once per process: a test that needs another one than the
// process already gave it cannot run here (ctest runs every test in a process of its own).
bool format_taken(const Codec& codec)
{
    static std::string process_format;
    if (process_format.empty()) process_format = codec.name;
    return process_format != codec.name;
}

// One recognizer with the speech back end, one install tree configured to reach it, one
// loaded server with its engine open. E2E_SPEECH_DEBUG=1 puts the recognizer's and the
// plugin's log lines on stderr.
class SpeechChain : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string err;
        ASSERT_TRUE(sphinx::SphinxModel::warm_up(err)) << err;
    }
    static void TearDownTestSuite() { sphinx::SphinxModel::shutdown(); }

    void start(const std::string& audio_format)
    {
        std::string err;
        _work.write("pki/.keep", "");
        ASSERT_TRUE(local_recognizer::make_test_pki(_work.file("pki"), _pki, err)) << err;
        RecognizerService::Options opt;
        opt.wss_port = 0;
        opt.cert_file = _pki.cert_file;
        opt.key_file = _pki.key_file;
        opt.keys["AK"] = "SK";
        opt.backend_factory = [] {
            return std::unique_ptr<local_recognizer::RecognizerBackend>(new sphinx::SphinxRecognizerBackend());
        };
        if (getenv("E2E_SPEECH_DEBUG")) {
            opt.log = [](const std::string& l) { fprintf(stderr, "recognizer: %s\n", l.c_str()); };
            log_console_priority_set(7);
        }
        _svc = std::make_unique<RecognizerService>(opt);
        ASSERT_TRUE(_svc->start(err)) << err;

        zz_test::InstallTree& tree = zz_test::InstallTree::get(ZZ_PLUGIN_PATH);
        tree.root().write("cred", "AK####SK");
        tree.write_conf("[api]\nendpoint = \"127.0.0.1:" + std::to_string(_svc->wss_port()) +
                        "\"\nproject_id = \"proj\"\ncredentials_file = \"" + tree.root().file("cred") +
                        "\"\n[tls]\ntls_ca_file = \"" + _pki.ca_file + "\"\n[asr.params]\naudio_format = \"" +
                        audio_format + "\"\nasr_default_config = \"{\\\"lang\\\":\\\"en\\\"}\"\n[local]\nrecog_chunk_ms = 100\n");
        _server = std::make_unique<Server>();
        ASSERT_TRUE(_server->load(tree.plugin())) << _server->error();
        ASSERT_TRUE(_server->open_engine());
    }

    Channel* open_channel(const Codec& codec)
    {
        ChannelOptions co;
        co.codec = codec.name;
        co.sampling_rate = codec.rate;
        Channel* ch = _server->open_channel(co);
        EXPECT_NE(ch, nullptr) << _server->error();
        if (ch) _channels.push_back(ch);
        return ch;
    }

    void TearDown() override
    {
        if (_server) {
            for (Channel* ch : _channels)
                if (ch->is_open()) _server->close_channel(ch);
            _server->close_engine();
            _server->destroy();
        }
        if (_svc) _svc->stop();
    }

    static size_t recognize(Channel* ch, const char* grammar)
    {
        size_t id = ch->send_request("RECOGNIZE", {{"Content-Type", "application/srgs+xml"}, {"Content-ID", "g1"}}, grammar);
        auto rsp = ch->wait_response(id, kWait);
        EXPECT_TRUE(rsp && rsp->status_code == 200 && rsp->request_state == MRCP_REQUEST_STATE_INPROGRESS);
        return id;
    }

    struct Outcome {
        std::vector<Sentence> voice_guide;      // the completion's sentence (none when it failed)
        std::vector<Sentence> speech_to_text;   // one per INTERMEDIATE-RESULT, in order
    };

    // Both modes over the same audio at once, each on a channel of its own. Speech-to-text is
    // stopped once it has reported as many sentences as the reference holds and all its audio
    // went out; then the recognizer's records are checked: all of the audio reached it for
    // speech-to-text (a prefix of it for voice guide, which ends early), in the START format.
    Outcome run_both_modes(const Codec& codec, const std::string& audio, size_t sentences)
    {
        Outcome out;
        start(codec.name);
        if (HasFatalFailure()) return out;
        Channel* vg = open_channel(codec);
        Channel* stt = open_channel(codec);
        if (!vg || !stt) return out;
        size_t vg_id = recognize(vg, kVgGrammar);
        size_t stt_id = recognize(stt, kSttGrammar);
        // The results do not depend on pacing (the back end cuts the stream into 10 ms blocks
        // itself), so once audio flows the media clock runs as fast as it can. Not before:
        // the plugin holds the audio that comes before the recognizer's START answer and sends
        // it with the next frame after it; a clock that had delivered every frame by then would
        // leave it waiting for STOP. So the audio starts once START is answered, in real time,
        // and speeds up when it has reached the recognizer.
        EXPECT_TRUE(zz_test::wait_until(
            [&] {
                ConnectionRecord a, b;
                return _svc->connection(0, a) && _svc->connection(1, b) && a.start_answered && b.start_answered;
            },
            kWait))
            << "START was not answered";
        vg->queue_audio(audio);
        stt->queue_audio(audio);
        EXPECT_TRUE(zz_test::wait_until(
            [&] {
                ConnectionRecord a, b;
                return _svc->connection(0, a) && _svc->connection(1, b) && !a.audio.empty() && !b.audio.empty();
            },
            kWait))
            << "no audio reached the recognizer";
        _server->set_fast(true);

        auto done = vg->wait_event("RECOGNITION-COMPLETE", kWait);
        EXPECT_TRUE(done) << "no completion in voice guide";
        if (done) {
            EXPECT_EQ(done->request_id, vg_id);
            EXPECT_EQ(done->completion_cause, 0) << done->body;
            Sentence s;
            if (parse_nlsml(done->body, s)) out.voice_guide.push_back(s);
            std::vector<std::string> events;
            for (const auto& m : vg->history())
                if (m.is_event()) events.push_back(m.name);
            EXPECT_EQ(events, (std::vector<std::string>{"START-OF-INPUT", "RECOGNITION-COMPLETE"}));
        }

        for (size_t i = 0; i < sentences; ++i) {
            auto m = stt->wait_event("INTERMEDIATE-RESULT", kWait);
            EXPECT_TRUE(m) << "speech-to-text reported " << i << " of " << sentences << " sentences";
            if (!m) break;
            EXPECT_EQ(m->request_id, stt_id);
            EXPECT_EQ(m->request_state, MRCP_REQUEST_STATE_INPROGRESS);
            Sentence s;
            EXPECT_TRUE(parse_nlsml(m->body, s)) << m->body;
            out.speech_to_text.push_back(s);
        }
        EXPECT_TRUE(stt->wait_audio_drained(kWait));
        size_t stop_id = stt->send_request("STOP");
        auto closing = stt->wait_event("INTERMEDIATE-RESULT", kWait);
        EXPECT_TRUE(closing && closing->request_state == MRCP_REQUEST_STATE_COMPLETE && closing->body.empty())
            << "a sentence more than the reference, or no closing result";
        EXPECT_TRUE(stt->wait_response(stop_id, kWait));

        const std::string vg_end = "{\"command\":\"END\",\"cancel\":true}";
        const std::string stt_end = "{\"command\":\"END\",\"cancel\":false}";
        size_t checked = 0;
        EXPECT_TRUE(zz_test::wait_until(
            [&] {
                auto recs = _svc->connections();
                return recs.size() == 2 && recs[0].closed && recs[1].closed;
            },
            kWait));
        for (const ConnectionRecord& rec : _svc->connections()) {
            nlohmann::json start = nlohmann::json::parse(rec.start_command, nullptr, false);
            sphinx::StreamOptions got;
            std::string err;
            if (!start.is_object() || !sphinx::parse_start_config(start["config"], got, err)) {
                ADD_FAILURE() << "START: " << rec.start_command << " " << err;
                continue;
            }
            // "audio_format" is read once per process: a test sharing one with another fails here.
            EXPECT_EQ(start["config"]["audio_format"], codec.recognizer) << "run one test per process (ctest does)";
            EXPECT_EQ(got.vad_tail_ms, kVadTailMs);
            EXPECT_TRUE(got.interim_results);
            if (rec.end_command == stt_end) {
                EXPECT_EQ(rec.audio.size(), audio.size());
                EXPECT_TRUE(rec.audio == audio) << "speech-to-text audio changed on its way";
                ++checked;
            } else if (rec.end_command == vg_end) {
                EXPECT_TRUE(audio.compare(0, rec.audio.size(), rec.audio) == 0) << "voice-guide audio changed on its way";
                ++checked;
            }
        }
        EXPECT_EQ(checked, 2u) << "each mode's connection ends with its own END command";
        return out;
    }

    // Both modes against the reference: voice guide gives its first sentence, speech-to-text
    // every sentence, in order, with the same times.
    void expect_like_reference(const Outcome& got, const std::vector<Sentence>& want)
    {
        printf("reference:%s\nspeech-to-text:%s\nvoice guide:%s\n", describe(want).c_str(),
               describe(got.speech_to_text).c_str(), describe(got.voice_guide).c_str());
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(got.voice_guide.size(), 1u);
        EXPECT_EQ(got.voice_guide[0].text, want[0].text);
        EXPECT_EQ(describe(got.voice_guide), describe({want[0]}));

        EXPECT_EQ(joined(got.speech_to_text), joined(want));
        EXPECT_EQ(describe(got.speech_to_text), describe(want));
        for (size_t i = 1; i < got.speech_to_text.size(); ++i)
            EXPECT_LE(got.speech_to_text[i - 1].end, got.speech_to_text[i].start) << "sentences out of order";
    }

    zz_test::TempDir _work;
    local_recognizer::TestPki _pki;
    std::unique_ptr<RecognizerService> _svc;
    std::unique_ptr<Server> _server;
    std::vector<Channel*> _channels;
};

// ---------------------------------------------------------------------------------------------

struct RecordingCase {
    std::string file;
    Codec codec;
};

void PrintTo(const RecordingCase& c, std::ostream* os)
{
    *os << c.file << " " << c.codec.name;
}
void PrintTo(const Codec& c, std::ostream* os)
{
    *os << c.name;
}

std::string case_name(const ::testing::TestParamInfo<RecordingCase>& info)
{
    std::string n = info.param.file.substr(0, info.param.file.rfind('.')) + "_" + info.param.codec.name;
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

std::vector<RecordingCase> recording_cases()
{
    std::vector<RecordingCase> cases;
    for (const auto& f : test_recordings())
        for (const Codec& c : {kLpcm, kPcmu}) cases.push_back({f, c});
    return cases;
}

class TranscribedRecording : public SpeechChain, public ::testing::WithParamInterface<RecordingCase> {};

}  // namespace

TEST_P(TranscribedRecording, BothModesGiveTheOnePieceText)
{
    const Codec& codec = GetParam().codec;
    if (format_taken(codec)) GTEST_SKIP() << "the plugin runs with another audio_format in this process";
    const std::string pcm = pcm16k_of(GetParam().file);
    ASSERT_FALSE(pcm.empty()) << "cannot read " << zz_test::kRecordingsDir << GetParam().file;
    const std::string audio = encode(pcm, codec) + silence(codec, kTrailingSilenceMs);

    const std::vector<Sentence> want = reference(audio, start_options(codec));
    ASSERT_FALSE(want.empty()) << "the back end hears nothing in " << GetParam().file;
    Outcome got = run_both_modes(codec, audio, want.size());
    expect_like_reference(got, want);
}

INSTANTIATE_TEST_SUITE_P(Speech, TranscribedRecording, ::testing::ValuesIn(recording_cases()), case_name);

// Two recordings joined by a second of silence: speech-to-text reports each utterance on its
// own INTERMEDIATE-RESULT, those of the first recording before those of the second; voice
// guide completes with the first utterance alone.
class JoinedRecordings : public SpeechChain, public ::testing::WithParamInterface<Codec> {};

TEST_P(JoinedRecordings, OneResultPerUtteranceInOrder)
{
    const Codec& codec = GetParam();
    if (format_taken(codec)) GTEST_SKIP() << "the plugin runs with another audio_format in this process";
    const std::string first = encode(pcm16k_of("goforward.raw"), codec);
    const std::string second = encode(pcm16k_of("librivox/sense_and_sensibility_01_austen_64kb-0880.wav"), codec);
    ASSERT_FALSE(first.empty() || second.empty());
    const std::string audio = first + silence(codec, 1000) + second + silence(codec, kTrailingSilenceMs);
    const long joint_ms = static_cast<long>((first.size() + silence(codec, 1000).size()) / bytes_per_ms(codec));

    const std::vector<Sentence> want = reference(audio, start_options(codec));
    ASSERT_GE(want.size(), 2u) << describe(want);
    EXPECT_LT(want.front().end, joint_ms) << describe(want);
    EXPECT_GE(want.back().start, joint_ms - 200) << describe(want);
    Outcome got = run_both_modes(codec, audio, want.size());
    expect_like_reference(got, want);
}

INSTANTIATE_TEST_SUITE_P(Speech, JoinedRecordings, ::testing::Values(kLpcm, kPcmu),
                         [](const ::testing::TestParamInfo<Codec>& info) { return info.param.name; });

// A format the back end cannot decode (the plugin names an "audio_format" of G722 "ulaw"): the
// recognizer answers START with an ERROR and closes, and the recognition ends with an error.
TEST_F(SpeechChain, FormatTheRecognizerCannotDecodeEndsTheRecognition)
{
    const Codec g722{"G722", 8000, "ulaw"};
    if (format_taken(g722)) GTEST_SKIP() << "the plugin runs with another audio_format in this process";
    LogCapture cap;
    start(g722.name);
    ASSERT_FALSE(HasFatalFailure());
    Channel* ch = open_channel(kPcmu);
    ASSERT_NE(ch, nullptr);
    size_t id = recognize(ch, kVgGrammar);
    ch->queue_audio(silence(kPcmu, 500));
    auto done = ch->wait_event("RECOGNITION-COMPLETE", kWait);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->request_id, id);
    EXPECT_EQ(done->completion_cause, 6) << "error";
    ConnectionRecord rec;
    ASSERT_TRUE(zz_test::wait_until([&] { return _svc->connection(0, rec) && rec.closed; }, kWait));
    EXPECT_FALSE(rec.start_answered);
    EXPECT_EQ(cap.count("\"resp_type\":\"ERROR\"", APT_PRIO_ERROR), 1u);
    EXPECT_EQ(cap.count("unsupported audio_format", APT_PRIO_ERROR), 1u);
}
