// Our MRCP client (tools/mrcp_client) through the real server: unimrcpserver -w loads the plugin,
// the plugin streams to the local recognizer program over wss:// (test CA; the offline speech
// back end, or scripted answers), and the client calls over SIP, MRCPv2 and RTP on loopback (or,
// where a test says so, over RTSP, MRCPv1 and RTP).
// Every test lays out a root of its own (free ports, one SIP transport, the status service off)
// and reads what came back to the client, in order.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "recordings.h"
#include "sphinx_backend.h"
#include "test_support.h"
#include "unimrcp_server.h"

namespace {

using ms = std::chrono::milliseconds;
using zz_test::ClientMessage;
using zz_test::LocalRecognizerProcess;
using zz_test::UnimrcpServer;

const std::string kClient = ZZ_MRCP_CLIENT_PATH;
const std::string kVoiceGuide = std::string(ZZ_SOURCE_DIR) + "/conf/grammars/voice-guide.xml";
const std::string kSpeechToText = std::string(ZZ_SOURCE_DIR) + "/conf/grammars/speech-to-text.xml";
// What the server accepts: the client offers one of these, numbered as UniMRCP numbers them.
const char* const kCodecs = "PCMU PCMA L16/96/8000 PCMU/97/16000 PCMA/98/16000 L16/99/16000 telephone-event/101/8000";
// A voice-guide grammar that leaves the recognition timeout to the request.
const char* const kVoiceGuideNoLimits =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<grammar xmlns=\"http://www.w3.org/2001/06/grammar\" version=\"1.0\" root=\"service\">\n"
    "<rule id=\"service\"><ruleref uri=\"#voice-guide\"/></rule>\n"
    "<rule id=\"voice-guide\"><asr-params>speech-complete-timeout=500</asr-params></rule>\n"
    "</grammar>\n";
using zz_test::kHelloThere;

// ---- audio files -----------------------------------------------------------------------------

std::string le(uint32_t v, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// A mono WAV: format 1 (16-bit linear) or 6 (A-law).
std::string wav(int format, int rate, const std::string& data)
{
    const int bytes = format == 1 ? 2 : 1;
    const auto size = static_cast<uint32_t>(data.size());
    return "RIFF" + le(36 + size, 4) + "WAVE" + "fmt " + le(16, 4) + le(format, 2) + le(1, 2) + le(rate, 4) +
           le(rate * bytes, 4) + le(bytes, 2) + le(8 * bytes, 2) + "data" + le(size, 4) + data;
}

// ---- the chain -------------------------------------------------------------------------------

enum class Recognizer { sphinx, scenario, refusing, none };

// One local recognizer, one server with the plugin configured to reach it, and the client.
class ClientThroughServer : public ::testing::Test {
protected:
    // scenario: the JSON the scenario back end plays.
    void start(Recognizer kind, const std::string& audio_format, const std::string& scenario = "{\"steps\":[]}")
    {
        std::string err;
        std::string endpoint = "127.0.0.1:" + std::to_string(zz_test::free_port());   // nobody listens there
        std::string ca = _work.file("no-ca.pem");
        if (kind != Recognizer::none) {
            std::vector<std::string> args;
            if (kind != Recognizer::sphinx) args = {"--scenario", _work.write("scenario.json", scenario)};
            if (kind == Recognizer::refusing) args.insert(args.end(), {"--refuse-handshake", "401"});
            _recognizer = std::make_unique<LocalRecognizerProcess>(_work.path(), kind == Recognizer::sphinx ? "sphinx" : "scenario",
                                                                   args);
            ASSERT_TRUE(_recognizer->start(err)) << err;
            endpoint = "127.0.0.1:" + std::to_string(_recognizer->port());
            ca = _recognizer->ca_file();
        }
        UnimrcpServer::Options opt;
        opt.prefix = zz_test::unimrcp_prefix("patched");
        ASSERT_TRUE(zz_test::unimrcp_installed(opt.prefix)) << "no UniMRCP in " << opt.prefix << " (run scripts/build-unimrcp)";
        opt.plugin = ZZ_PLUGIN_PATH;
        std::vector<std::string> missing;
        opt.toml = zz_test::plugin_toml(endpoint, _work.write("plugin.keys", LocalRecognizerProcess::kCredentials), ca,
                                        {{"audio_format", audio_format}}, missing);
        ASSERT_TRUE(missing.empty()) << "not in the shipped configuration: " << missing.front();
        opt.codecs = kCodecs;
        opt.mrcpv1 = _mrcp_version == 1;
        _server = std::make_unique<UnimrcpServer>(opt);
        ASSERT_EQ(_server->error(), "");
        ASSERT_TRUE(_server->start(err)) << err;
    }

    UnimrcpServer::ClientRun call(const std::vector<std::string>& args, ms timeout = ms(60000))
    {
        _run = _server->run_client(kClient, args, timeout, _mrcp_version);
        return _run;
    }

    void speech_to_text_gives_one_result_per_sentence_and_stop_closes_it();

    std::string wav_file(const std::string& name, const std::string& content) { return _work.write(name, content); }

    void TearDown() override
    {
        if (!_server) return;
        _server->stop();
        EXPECT_EQ(_server->sanitizer_reports(), "");
        if (HasFailure()) ADD_FAILURE() << zz_test::failure_report(*_server, _run, _recognizer.get());
    }

    zz_test::TempDir _work;
    int _mrcp_version = 2;   // the client's, set before start(): the server serves MRCPv1 too for 1
    std::unique_ptr<LocalRecognizerProcess> _recognizer;
    std::unique_ptr<UnimrcpServer> _server;
    UnimrcpServer::ClientRun _run;
};

// The client ends well, and no sanitizer spoke in it.
void expect_clean_exit(const UnimrcpServer::ClientRun& r)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
}

std::vector<ClientMessage> named(const std::vector<ClientMessage>& all, const std::string& name)
{
    std::vector<ClientMessage> out;
    for (const auto& m : all)
        if (m.name == name) out.push_back(m);
    return out;
}

std::string input_of(const ClientMessage& m)
{
    std::string text;
    zz_test::between(m.body(), "<input mode=\"speech\">", "</input>", text);
    return zz_test::xml_unescape(text);
}

}  // namespace

// Speech-to-text over a recording of two utterances: one INTERMEDIATE-RESULT per sentence, then
// STOP brings the closing INTERMEDIATE-RESULT (state COMPLETE, no body) and only then the STOP
// response; no RECOGNITION-COMPLETE. Everything comes back in the client's MRCP version.
void ClientThroughServer::speech_to_text_gives_one_result_per_sentence_and_stop_closes_it()
{
    start(Recognizer::sphinx, "LPCM");
    const std::string first = zz_test::pcm16k_of("goforward.raw");
    const std::string second = zz_test::pcm16k_of("librivox/sense_and_sensibility_01_austen_64kb-0880.wav");
    ASSERT_FALSE(first.empty() || second.empty());
    const std::string wav = wav_file("joined.wav", ::wav(1, 16000, first + std::string(32000, '\0') + second));
    // The audio lasts 6.8 s, with 1.5 s of silence after it; STOP comes well after the last result.
    const auto r = call({"--grammar", kSpeechToText, "--wav", wav, "--tail-silence", "1500", "--stop-at", "14000"});
    expect_clean_exit(r);

    const std::vector<ClientMessage> msgs = zz_test::client_messages(r.out);
    ASSERT_GE(msgs.size(), 5u);
    EXPECT_EQ(msgs.front().name, "RECOGNIZE");
    EXPECT_EQ(msgs.front().status_code() + " " + msgs.front().request_state(), "200 IN-PROGRESS");
    std::vector<ClientMessage> sentences;
    size_t closing = msgs.size(), stop = msgs.size();
    for (size_t i = 0; i < msgs.size(); ++i) {
        const ClientMessage& m = msgs[i];
        EXPECT_EQ(m.version(), _mrcp_version) << m.start_line;
        EXPECT_NE(m.name, "RECOGNITION-COMPLETE");
        if (m.name == "INTERMEDIATE-RESULT" && m.request_state() == "IN-PROGRESS") {
            EXPECT_LT(i, closing) << "a sentence after the closing result";
            sentences.push_back(m);
        } else if (m.name == "INTERMEDIATE-RESULT") {
            closing = i;
            EXPECT_EQ(m.request_state(), "COMPLETE");
            EXPECT_EQ(m.header("Completion-Cause"), "000 success");
            EXPECT_EQ(m.body(), "");
        } else if (m.name == "STOP") {
            stop = i;
            EXPECT_EQ(m.status_code() + " " + m.request_state(), "200 COMPLETE");
        }
    }
    ASSERT_GE(sentences.size(), 2u);
    EXPECT_EQ(input_of(sentences[0]), "go forward ten meters");
    for (const auto& s : sentences) EXPECT_EQ(s.header("Content-Type"), "application/nlsml+xml");
    EXPECT_LT(closing, stop) << "the STOP response must follow the closing INTERMEDIATE-RESULT";
    EXPECT_EQ(stop, msgs.size() - 1);
}

TEST_F(ClientThroughServer, SpeechToTextGivesOneResultPerSentenceAndStopClosesIt)
{
    speech_to_text_gives_one_result_per_sentence_and_stop_closes_it();
}

// MRCPv1 (RTSP) callers get the same: our patched build names INTERMEDIATE-RESULT in MRCPv1 too.
TEST_F(ClientThroughServer, SpeechToTextOverMrcpv1GivesOneResultPerSentenceAndStopClosesIt)
{
    _mrcp_version = 1;
    speech_to_text_gives_one_result_per_sentence_and_stop_closes_it();
}

// Voice guide completes with the recognized sentence whatever the codec the call negotiated:
// 16 kHz linear (L16) and 8 kHz A-law, each passed to the plugin as it came.
struct CodecCase {
    const char* name;
    const char* audio_format;   // the plugin's offer
    const char* media;          // what the server's log names the RTP stream
};

void PrintTo(const CodecCase& c, std::ostream* os)
{
    *os << c.name;
}

class VoiceGuideCodec : public ClientThroughServer, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(VoiceGuideCodec, CompletesWithTheSentence)
{
    const CodecCase& c = GetParam();
    start(Recognizer::sphinx, c.audio_format);
    const std::string pcm = zz_test::pcm16k_of("goforward.raw");
    ASSERT_FALSE(pcm.empty());
    const std::string file = std::string(c.audio_format) == "LPCM" ? wav_file("gf.wav", wav(1, 16000, pcm))
                                                                   : wav_file("gf.wav", wav(6, 8000, sphinx::pcm16k_to_alaw8k(pcm)));
    const auto r = call({"--grammar", kVoiceGuide, "--wav", file, "--tail-silence", "1500"});
    expect_clean_exit(r);

    const auto done = named(zz_test::client_messages(r.out), "RECOGNITION-COMPLETE");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].header("Completion-Cause"), "000 success");
    EXPECT_EQ(input_of(done[0]), "go forward ten meters");
    EXPECT_NE(_server->log().find(std::string("Source->[") + c.media + "/1]"), std::string::npos)
        << "the server did not receive " << c.media;
}

INSTANTIATE_TEST_SUITE_P(Codecs, VoiceGuideCodec,
                         ::testing::Values(CodecCase{"L16At16kHz", "LPCM", "L16/16000"}, CodecCase{"PcmaAt8kHz", "PCMA", "PCMA/8000"}),
                         [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

// Recognitions that end without a result, by the plugin's timers or because the recognizer
// cannot be had: the completion carries the cause and no body. The client is told to expect
// that cause (and then exits 0), except where a row says not: such a run fails (exit 1) and
// says which cause came.
struct EndCase {
    const char* name;
    Recognizer recognizer;
    const char* scenario;
    std::vector<std::string> args;
    const char* cause;
    bool start_of_input;
    bool cause_expected = true;
    int mrcp_version = 2;   // MRCPv1 names START-OF-INPUT and START-INPUT-TIMERS its own way
};

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

class VoiceGuideEnd : public ClientThroughServer, public ::testing::WithParamInterface<EndCase> {};

TEST_P(VoiceGuideEnd, CompletesWithTheCause)
{
    const EndCase& c = GetParam();
    _mrcp_version = c.mrcp_version;
    start(c.recognizer, "PCMU", c.scenario);
    std::vector<std::string> args = {"--grammar", _work.write("vg.xml", kVoiceGuideNoLimits), "--tail-silence", "5000",
                                     "--timeout", "20000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string code = std::string(c.cause).substr(0, 3);
    if (c.cause_expected) args.insert(args.end(), {"--expect-cause", code});
    const auto r = call(args);
    if (c.cause_expected) {
        expect_clean_exit(r);
    } else {
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("RECOGNITION-COMPLETE with Completion-Cause " + code + ", not Completion-Cause 000"),
                  std::string::npos)
            << r.err;
    }

    const std::vector<ClientMessage> msgs = zz_test::client_messages(r.out);
    const auto done = named(msgs, "RECOGNITION-COMPLETE");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].header("Completion-Cause"), c.cause);
    EXPECT_EQ(done[0].body(), "");
    EXPECT_EQ(named(msgs, c.mrcp_version == 1 ? "START-OF-SPEECH" : "START-OF-INPUT").size(), c.start_of_input ? 1u : 0u);
    if (std::find(c.args.begin(), c.args.end(), "--start-input-timers-at") != c.args.end()) {
        const auto sit = named(msgs, c.mrcp_version == 1 ? "RECOGNITION-START-TIMERS" : "START-INPUT-TIMERS");
        ASSERT_EQ(sit.size(), 1u);
        EXPECT_EQ(sit[0].status_code(), "200");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, VoiceGuideEnd,
    ::testing::Values(
        // No speech once the input timers run (started by START-INPUT-TIMERS).
        EndCase{"NoInput", Recognizer::scenario, R"({"steps":[]})",
                {"--header", "No-Input-Timeout: 300", "--start-input-timers-at", "200"}, "002 no-input-timeout", false},
        // The same over MRCPv1, where START-INPUT-TIMERS is RECOGNITION-START-TIMERS.
        EndCase{"NoInputOverMrcpv1", Recognizer::scenario, R"({"steps":[]})",
                {"--header", "No-Input-Timeout: 300", "--start-input-timers-at", "200"}, "002 no-input-timeout", false, true, 1},
        // Or started by RECOGNIZE's header, which MRCPv1 calls Recognizer-Start-Timers.
        EndCase{"NoInputByStartTimersHeaderOverMrcpv1", Recognizer::scenario, R"({"steps":[]})",
                {"--header", "No-Input-Timeout: 300", "--header", "Recognizer-Start-Timers: true"}, "002 no-input-timeout",
                false, true, 1},
        // Speech that goes on past the recognition timeout.
        EndCase{"RecognitionTimeout", Recognizer::scenario,
                R"({"steps":[{"at_bytes": 400, "text": "go", "start_time": 0, "end_time": 50, "is_final": false, "score": 0.3}]})",
                {"--header", "Recognition-Timeout: 300"}, "001 no-match", true},
        EndCase{"RecognizerUnreachable", Recognizer::none, "", {}, "006 recognizer-error", false, false},
        EndCase{"HandshakeRefused", Recognizer::refusing, R"({"steps":[]})", {}, "006 recognizer-error", false}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// DEFINE-GRAMMAR first, then RECOGNIZE "session:<id>": the defined voice-guide grammar is the one
// that runs (it completes with the first sentence).
TEST_F(ClientThroughServer, DefinedGrammarIsRecognizedBySessionReference)
{
    start(Recognizer::scenario, "PCMU", kHelloThere);
    const auto r = call({"--grammar", kVoiceGuide, "--content-id", "zz-grammar-1", "--tail-silence", "3000", "--timeout", "20000"});
    expect_clean_exit(r);

    const std::vector<ClientMessage> msgs = zz_test::client_messages(r.out);
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].name, "DEFINE-GRAMMAR");
    EXPECT_EQ(msgs[0].status_code() + " " + msgs[0].request_state(), "200 COMPLETE");
    EXPECT_EQ(msgs[1].name, "RECOGNIZE");
    EXPECT_EQ(msgs[1].status_code() + " " + msgs[1].request_state(), "200 IN-PROGRESS");
    const auto done = named(msgs, "RECOGNITION-COMPLETE");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].header("Completion-Cause"), "000 success");
    EXPECT_EQ(input_of(done[0]), "hello there");
}

// A DEFINE-GRAMMAR whose grammar cannot be had is a failure: 407 with the cause that says why
// (a URI that cannot be fetched, or a grammar that cannot be loaded), and the call ends there.
struct DefineFailureCase {
    const char* name;
    const char* content_type;
    bool uri;                // the body is a URI of a grammar server nobody listens on
    const char* cause;
};

std::ostream& operator<<(std::ostream& os, const DefineFailureCase& c)
{
    return os << c.name;
}

class DefineGrammarFailure : public ClientThroughServer, public ::testing::WithParamInterface<DefineFailureCase> {};

TEST_P(DefineGrammarFailure, IsAnsweredAsAFailure)
{
    const DefineFailureCase& c = GetParam();
    start(Recognizer::scenario, "PCMU");
    const std::string body = c.uri ? "http://127.0.0.1:" + std::to_string(zz_test::free_port()) + "/g.xml"
                                   : std::string("session:never-defined");
    const auto r = call({"--grammar", _work.write("grammar.txt", body), "--content-type", c.content_type,
                         "--content-id", "zz-grammar-1", "--timeout", "20000"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.exit_code, 0);
    const std::vector<ClientMessage> msgs = zz_test::client_messages(r.out);
    ASSERT_EQ(msgs.size(), 1u) << r.out;
    EXPECT_EQ(msgs[0].name, "DEFINE-GRAMMAR");
    EXPECT_EQ(msgs[0].status_code() + " " + msgs[0].request_state(), "407 COMPLETE");
    EXPECT_EQ(msgs[0].header("Completion-Cause"), c.cause);
}

INSTANTIATE_TEST_SUITE_P(Causes, DefineGrammarFailure,
                         ::testing::Values(DefineFailureCase{"UriNotFetched", "text/uri-list", true, "009 uri-failure"},
                                           DefineFailureCase{"GrammarNotLoaded", "application/srgs+xml", false,
                                                             "004 grammar-load-failure"}),
                         [](const ::testing::TestParamInfo<DefineFailureCase>& info) { return info.param.name; });

// Names with a leading underscore belong to the plugin: a request header or a "$$$$" pair that
// names one changes nothing (not the channel id in the result, not the session's log lines).
TEST_F(ClientThroughServer, RequestValuesCannotReplaceThePluginsOwnValues)
{
    start(Recognizer::scenario, "PCMU", kHelloThere);
    const auto r = call({"--grammar-uri", "file://" + kVoiceGuide + "$$$$_channel_id=</r0><x>;_grammar_url=</g>",
                         "--header", "_Channel_Id: </r0><y>", "--tail-silence", "3000", "--timeout", "20000"});
    expect_clean_exit(r);
    const auto done = named(zz_test::client_messages(r.out), "RECOGNITION-COMPLETE");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].header("Completion-Cause"), "000 success");
    EXPECT_EQ(input_of(done[0]), "hello there");
    for (const char* hostile : {"<x>", "<y>", "</g>"}) {
        EXPECT_EQ(done[0].body().find(hostile), std::string::npos) << done[0].body();
        EXPECT_EQ(_server->log().find(std::string(hostile) + "> ["), std::string::npos) << "a log line took " << hostile;
    }
    EXPECT_NE(_server->log().find("request value [_channel_id] ignored"), std::string::npos);
}

// Two calls at once on one server: each its own session, each completed.
TEST_F(ClientThroughServer, TwoCallsAtOnceEachComplete)
{
    start(Recognizer::scenario, "PCMU", kHelloThere);
    const auto r = call({"--grammar", kVoiceGuide, "--channels", "2", "--tail-silence", "3000", "--timeout", "20000"});
    expect_clean_exit(r);

    const auto done = named(zz_test::client_messages(r.out), "RECOGNITION-COMPLETE");
    ASSERT_EQ(done.size(), 2u);
    EXPECT_NE(done[0].channel, done[1].channel);
    for (const auto& d : done) {
        EXPECT_EQ(d.header("Completion-Cause"), "000 success");
        EXPECT_EQ(input_of(d), "hello there");
    }
}

// SIGTERM to the server while a recognition runs: it shuts down (plugin, channel, cloud session
// and all) and exits 0 within 5 s, without a sanitizer report; the client's call ends with it.
TEST_F(ClientThroughServer, ServerEndsCleanlyOnSigtermDuringARecognition)
{
    if (!zz_test::kServerStopsOnSigterm) GTEST_SKIP() << "SIGTERM does not reach unimrcpserver in this build";
    start(Recognizer::scenario, "PCMU");
    zz_test::TempDir out;
    zz_test::ChildProcess client(
        _server->client_argv(kClient, {"--grammar", kVoiceGuide, "--tail-silence", "30000", "--timeout", "40000"}),
        out.file("out"), "", {}, out.file("err"));
    ASSERT_TRUE(client.started()) << client.error();
    // The recognition runs once the recognizer has its START.
    ASSERT_TRUE(zz_test::wait_until([&] { return _server->log().find("<= {\"resp_type\":\"START\"}") != std::string::npos; },
                                    ms(20000)))
        << zz_test::read_file(out.file("err"));

    int status = -1;
    ASSERT_TRUE(_server->terminate(ms(5000), status)) << "the server did not end within 5 s of SIGTERM";
    EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    EXPECT_TRUE(client.wait(ms(20000))) << "the client did not end after the server";
    _run.out = zz_test::read_file(out.file("out"));
    _run.err = zz_test::read_file(out.file("err"));
    EXPECT_EQ(_run.err.find("Sanitizer"), std::string::npos) << _run.err;
}
