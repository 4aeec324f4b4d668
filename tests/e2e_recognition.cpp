// Whole recognitions: the in-process harness drives the real plugin, which streams to the local
// recognizer over wss:// with a test CA. Each test checks the order of the MRCP exchange and
// what reached the recognizer.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "host_log.h"
#include "mrcp_host.h"
#include "plugin_install.h"
#include "recognizer_service.h"
#include "test_pki.h"
#include "test_support.h"

using namespace mrcp_host;
using local_recognizer::ConnectionRecord;
using local_recognizer::RecognizerService;
using local_recognizer::Scenario;

// Thread creation that can be made to fail, for the path where a recognition cannot start.
// Every other call goes on to the next definition (a sanitizer's or the C library's).
static std::atomic<int> g_failing_thread_creates{0};

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    using create_f = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const create_f next = reinterpret_cast<create_f>(dlsym(RTLD_NEXT, "pthread_create"));
    int left = g_failing_thread_creates.load();
    while (left > 0) {
        if (g_failing_thread_creates.compare_exchange_weak(left, left - 1)) return EAGAIN;
    }
    return next(thread, attr, start, arg);
}

namespace {

const ms kWait{10000};

// Names no recognition mode: it runs as voice guide.
const char* kNoModeGrammar =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<grammar xmlns=\"http://www.w3.org/2001/06/grammar\" version=\"1.0\" root=\"service\">\n"
    "<rule id=\"service\"><asr-params>lang=en</asr-params></rule>\n"
    "</grammar>\n";

const char* kSttGrammar =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<grammar xmlns=\"http://www.w3.org/2001/06/grammar\" version=\"1.0\" root=\"service\">\n"
    "<rule id=\"service\"><ruleref uri=\"#speech-to-text\"/></rule>\n"
    "<rule id=\"speech-to-text\"><asr-params>lang=en</asr-params></rule>\n"
    "</grammar>\n";

const char* kVgGrammar =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<grammar xmlns=\"http://www.w3.org/2001/06/grammar\" version=\"1.0\" root=\"service\">\n"
    "<rule id=\"service\"><ruleref uri=\"#voice-guide\"/></rule>\n"
    "<rule id=\"voice-guide\"><asr-params>lang=en</asr-params></rule>\n"
    "</grammar>\n";

// Deterministic PCMU-looking bytes, so the recognizer's copy can be compared byte for byte.
std::string audio_bytes(size_t n, unsigned seed = 7)
{
    std::string out(n, '\0');
    unsigned x = seed;
    for (auto& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>((x >> 16) & 0xff);
    }
    return out;
}

Scenario scenario(const std::string& json)
{
    Scenario s;
    std::string err;
    EXPECT_TRUE(Scenario::parse(json, s, err)) << err;
    return s;
}

// One recognizer, one install tree configured to reach it, one loaded server with its engine open.
class Recognition : public ::testing::Test {
protected:
    // extra_toml is appended to the configuration (sections must not repeat the base ones).
    void start(const Scenario& sc, const std::string& extra_toml = "", const std::string& base_extra = "",
               const ChannelOptions& channel = {})
    {
        std::string err;
        _work.write("pki/.keep", "");
        ASSERT_TRUE(local_recognizer::make_test_pki(_work.file("pki"), _pki, err)) << err;
        RecognizerService::Options opt;
        opt.wss_port = 0;
        opt.cert_file = _pki.cert_file;
        opt.key_file = _pki.key_file;
        opt.keys["AK"] = "SK";
        opt.scenario = sc;
        _svc = std::make_unique<RecognizerService>(opt);
        ASSERT_TRUE(_svc->start(err)) << err;

        zz_test::InstallTree& tree = zz_test::InstallTree::get(ZZ_PLUGIN_PATH);
        tree.root().write("cred", "AK####SK");
        tree.write_conf("[api]\nendpoint = \"127.0.0.1:" + std::to_string(_svc->wss_port()) +
                        "\"\nproject_id = \"proj\"\ncredentials_file = \"" + tree.root().file("cred") +
                        "\"\n[tls]\ntls_ca_file = \"" + _pki.ca_file +
                        "\"\n[asr.params]\naudio_format = \"PCMU\"\nasr_default_config = \"{\\\"lang\\\":\\\"en\\\"}\"\n"
                        "[local]\nrecog_chunk_ms = 100\n" + base_extra + extra_toml);
        _server = std::make_unique<Server>();
        ASSERT_TRUE(_server->load(tree.plugin())) << _server->error();
        ASSERT_TRUE(_server->open_engine());
        _ch = _server->open_channel(channel);
        ASSERT_NE(_ch, nullptr);
    }

    void TearDown() override
    {
        if (_server) {
            if (_ch && _ch->is_open()) _server->close_channel(_ch);
            _server->close_engine();
            _server->destroy();
        }
        if (_svc) _svc->stop();
    }

    // Sends RECOGNIZE with an inline grammar and waits for its IN-PROGRESS response.
    size_t recognize(const std::string& grammar, Headers extra = {})
    {
        Headers h = {{"Content-Type", "application/srgs+xml"}, {"Content-ID", "g1"}};
        h.insert(h.end(), extra.begin(), extra.end());
        size_t id = _ch->send_request("RECOGNIZE", h, grammar);
        auto rsp = _ch->wait_response(id, kWait);
        EXPECT_TRUE(rsp.has_value());
        if (rsp) {
            EXPECT_EQ(rsp->status_code, 200);
            EXPECT_EQ(rsp->request_state, MRCP_REQUEST_STATE_INPROGRESS);
        }
        return id;
    }

    // The index-th connection once the recognizer has seen it closed.
    ConnectionRecord closed_connection(size_t index = 0)
    {
        ConnectionRecord rec;
        EXPECT_TRUE(zz_test::wait_until([&] { return _svc->connection(index, rec) && rec.closed; }, kWait))
            << "connection " << index << " never closed";
        return rec;
    }

    // Audio handed over before the recognizer has answered START waits in the task's buffer
    // until the next audio frame; a test that queues all its audio at once would race the
    // connection (slow under a sanitizer) and see its audio only go out with STOP.
    void queue_audio_once_started(const std::string& audio)
    {
        EXPECT_TRUE(zz_test::wait_until([&] { return _log.contains("<= {\"resp_type\":\"START\"}"); }, kWait))
            << "the recognizer never answered START";
        _ch->queue_audio(audio);
    }

    // Every event of the channel up to now, in order.
    std::vector<Message> events() const
    {
        std::vector<Message> out;
        for (auto& m : _ch->history())
            if (m.is_event()) out.push_back(m);
        return out;
    }

    mrcp_host::LogCapture _log;   // every line of the test, for queue_audio_once_started
    zz_test::TempDir _work;
    local_recognizer::TestPki _pki;
    std::unique_ptr<RecognizerService> _svc;
    std::unique_ptr<Server> _server;
    Channel* _ch = nullptr;
};

}  // namespace

// Speech-to-text: every final sentence is one INTERMEDIATE-RESULT; STOP closes with an
// INTERMEDIATE-RESULT in state COMPLETE and its own response on the next frame.
// A stock UniMRCP server's recognizer resource knows no INTERMEDIATE-RESULT: the sentences
// cannot reach the client there. The plugin says so once, sends none, and STOP is answered.
TEST_F(Recognition, StockServerGetsNoIntermediateResultAndOneWarning)
{
    ChannelOptions stock;
    stock.stock_recognizer = true;
    start(scenario(R"({"steps":[
        {"at_bytes": 400, "event": "VOICE_START"},
        {"at_bytes": 800, "text": "hello world", "start_time": 100, "end_time": 900, "is_final": true, "score": 0.9},
        {"at_bytes": 2400, "text": "second sentence", "start_time": 1000, "end_time": 2000, "is_final": true, "score": 0.8}
    ]})"),
          "", "", stock);
    recognize(kSttGrammar);
    queue_audio_once_started(audio_bytes(4000));
    ASSERT_TRUE(_ch->wait_event("START-OF-INPUT", kWait));
    ASSERT_TRUE(zz_test::wait_until([&] { return _log.count("=> RECOG_STATUS_INTERMEDIATE") >= 2; }, kWait));

    ASSERT_TRUE(_ch->wait_audio_drained(kWait));
    size_t stop_id = _ch->send_request("STOP");
    auto stop_rsp = _ch->wait_response(stop_id, kWait);
    ASSERT_TRUE(stop_rsp);
    EXPECT_EQ(stop_rsp->status_code, 200);

    std::vector<std::string> names;
    for (auto& m : _ch->history()) names.push_back(m.is_event() ? m.name : "response:" + m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"response:RECOGNIZE", "START-OF-INPUT", "response:STOP"}));
    EXPECT_EQ(_log.count("speech-to-text sentences cannot be delivered on this server", APT_PRIO_WARNING), 1u);
}

TEST_F(Recognition, SpeechToTextReportsEachSentenceUntilStop)
{
    start(scenario(R"({"steps":[
        {"at_bytes": 400, "event": "VOICE_START"},
        {"at_bytes": 800, "text": "hello world", "start_time": 100, "end_time": 900, "is_final": true, "score": 0.9},
        {"at_bytes": 1600, "text": "sec", "start_time": 1000, "end_time": 1100, "is_final": false, "score": 0.2},
        {"at_bytes": 2400, "text": "second sentence", "start_time": 1000, "end_time": 2000, "is_final": true, "score": 0.8}
    ]})"));
    const std::string audio = audio_bytes(4000);
    size_t id = recognize(kSttGrammar);
    queue_audio_once_started(audio);

    ASSERT_TRUE(_ch->wait_event("START-OF-INPUT", kWait));
    auto first = _ch->wait_event("INTERMEDIATE-RESULT", kWait);
    ASSERT_TRUE(first);
    auto second = _ch->wait_event("INTERMEDIATE-RESULT", kWait);
    ASSERT_TRUE(second);
    for (auto* m : {&*first, &*second}) {
        EXPECT_EQ(m->request_id, id);
        EXPECT_EQ(m->request_state, MRCP_REQUEST_STATE_INPROGRESS);
        EXPECT_EQ(m->completion_cause, 0);
        EXPECT_EQ(m->content_type, "application/nlsml+xml");
    }
    EXPECT_NE(first->body.find("hello world"), std::string::npos) << first->body;
    EXPECT_NE(first->body.find("speech-to-text"), std::string::npos) << first->body;
    EXPECT_NE(second->body.find("second sentence"), std::string::npos) << second->body;

    ASSERT_TRUE(_ch->wait_audio_drained(kWait));
    size_t stop_id = _ch->send_request("STOP");
    auto closing = _ch->wait_event("INTERMEDIATE-RESULT", kWait);
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->request_id, id);
    EXPECT_EQ(closing->request_state, MRCP_REQUEST_STATE_COMPLETE);
    EXPECT_EQ(closing->completion_cause, 0);
    EXPECT_TRUE(closing->body.empty());
    auto stop_rsp = _ch->wait_response(stop_id, kWait);
    ASSERT_TRUE(stop_rsp);
    EXPECT_EQ(stop_rsp->status_code, 200);

    // Order on the wire: IN-PROGRESS, START-OF-INPUT, two results, the closing result, STOP's response.
    std::vector<std::string> names;
    for (auto& m : _ch->history()) names.push_back(m.is_event() ? m.name : "response:" + m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"response:RECOGNIZE", "START-OF-INPUT", "INTERMEDIATE-RESULT",
                                               "INTERMEDIATE-RESULT", "INTERMEDIATE-RESULT", "response:STOP"}));

    ConnectionRecord rec = closed_connection();
    EXPECT_EQ(rec.audio, audio);
    EXPECT_EQ(rec.end_command, "{\"command\":\"END\",\"cancel\":false}");
    EXPECT_EQ(rec.close_code, 1000);
    EXPECT_EQ(rec.headers.count("Authorization"), 1u);
}

// Voice guide: a sentence that begins and finishes speech at once gives START-OF-INPUT and
// then RECOGNITION-COMPLETE 000 with the document.
TEST_F(Recognition, VoiceGuideCompletesWithTheFirstSentence)
{
    start(scenario(R"({"steps":[
        {"at_bytes": 800, "text": "go forward ten meters", "start_time": 0, "end_time": 1500, "is_final": true, "score": 0.87654}
    ]})"));
    const std::string audio = audio_bytes(1600);
    size_t id = recognize(kVgGrammar);
    queue_audio_once_started(audio);
    auto done = _ch->wait_event("RECOGNITION-COMPLETE", kWait);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->request_id, id);
    EXPECT_EQ(done->completion_cause, 0);
    EXPECT_EQ(done->request_state, MRCP_REQUEST_STATE_COMPLETE);
    EXPECT_EQ(done->content_type, "application/nlsml+xml");
    EXPECT_NE(done->body.find("<input mode=\"speech\">go forward ten meters</input>"), std::string::npos) << done->body;
    EXPECT_NE(done->body.find("confidence=\"0.87\""), std::string::npos) << done->body;
    EXPECT_NE(done->body.find("voice-guide"), std::string::npos) << done->body;

    std::vector<Message> ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].name, "START-OF-INPUT");
    EXPECT_EQ(ev[1].name, "RECOGNITION-COMPLETE");

    ConnectionRecord rec = closed_connection();
    EXPECT_EQ(rec.end_command, "{\"command\":\"END\",\"cancel\":true}");
    // Exactly one completion: nothing follows, even as audio keeps flowing.
    _ch->queue_audio(audio_bytes(800));
    ASSERT_TRUE(_ch->wait_audio_drained(kWait));
    EXPECT_EQ(events().size(), 2u);
}

// Voice guide ends with 002 when no speech starts within the no-input timeout, once the
// input timers run; and with 001 when speech goes on past the recognition timeout.
TEST_F(Recognition, VoiceGuideNoInputTimeout)
{
    start(scenario(R"({"steps":[]})"));
    recognize(kVgGrammar, {{"Start-Input-Timers", "true"}, {"No-Input-Timeout", "300"}});
    _ch->queue_audio(audio_bytes(16000));
    auto done = _ch->wait_event("RECOGNITION-COMPLETE", kWait);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->completion_cause, 2);
    EXPECT_TRUE(done->body.empty());
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(Recognition, VoiceGuideRecognitionTimeout)
{
    start(scenario(R"({"steps":[
        {"at_bytes": 400, "text": "go", "start_time": 0, "end_time": 50, "is_final": false, "score": 0.3}
    ]})"));
    recognize(kVgGrammar, {{"Recognition-Timeout", "300"}});
    _ch->queue_audio(audio_bytes(16000));
    auto done = _ch->wait_event("RECOGNITION-COMPLETE", kWait);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->completion_cause, 1);
    EXPECT_TRUE(done->body.empty());
    std::vector<Message> ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].name, "START-OF-INPUT");
}

// A recognizer that drops the connection mid-stream ends the recognition with 006.
TEST_F(Recognition, SessionLostCompletesWithError)
{
    start(scenario(R"({"steps":[{"at_bytes": 1600, "action": "drop"}]})"));
    recognize(kVgGrammar);
    _ch->queue_audio(audio_bytes(16000));
    auto done = _ch->wait_event("RECOGNITION-COMPLETE", kWait);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->completion_cause, 6);
    EXPECT_TRUE(done->body.empty());
}

// A refused handshake (unknown key) ends the recognition with 006 at once.
TEST_F(Recognition, RefusedHandshakeCompletesWithError)
{
    start(scenario(R"({"refuse_handshake": 401})"));
    recognize(kSttGrammar);
    auto done = _ch->wait_event("RECOGNITION-COMPLETE", kWait);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->completion_cause, 6);
}

// A second RECOGNIZE while one runs: its IN-PROGRESS goes out, the first recognition is
// ended (END sent, connection closed) and never gets a completion.
TEST_F(Recognition, SecondRecognizeReplacesTheRunningOne)
{
    start(scenario(R"({"steps":[]})"));
    size_t first = recognize(kSttGrammar);
    _ch->queue_audio(audio_bytes(8000));
    ConnectionRecord rec;
    ASSERT_TRUE(zz_test::wait_until([&] { return _svc->connection(0, rec) && !rec.start_command.empty(); }, kWait));

    size_t second = recognize(kSttGrammar);
    ConnectionRecord old = closed_connection(0);
    EXPECT_FALSE(old.end_command.empty());
    ASSERT_TRUE(zz_test::wait_until([&] { return _svc->connection(1, rec) && !rec.start_command.empty(); }, kWait));

    size_t stop_id = _ch->send_request("STOP");
    ASSERT_TRUE(_ch->wait_response(stop_id, kWait));
    for (auto& m : events()) {
        EXPECT_NE(m.request_id, first) << m.name;
        if (m.name == "RECOGNITION-COMPLETE") ADD_FAILURE() << "unexpected completion";
    }
    auto ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().request_id, second);
}

// A RECOGNIZE that follows another before the first recognition has read its grammar: the
// second runs with its own grammar only (here: no mode, so voice guide), nothing of the first's.
TEST_F(Recognition, BackToBackRecognizeUsesOnlyItsOwnGrammar)
{
    start(scenario(R"({"steps":[
        {"at_bytes": 800, "text": "go forward", "start_time": 0, "end_time": 900, "is_final": true, "score": 0.9}
    ]})"));
    // A long comment keeps the first recognition busy parsing while the second request arrives.
    std::string slow_stt = kSttGrammar;
    slow_stt.insert(slow_stt.find("<grammar"), "<!-- " + std::string(4 << 20, 'x') + " -->\n");
    const Headers h = {{"Content-Type", "application/srgs+xml"}, {"Content-ID", "g1"}};
    size_t first = _ch->send_request("RECOGNIZE", h, slow_stt);
    size_t second = _ch->send_request("RECOGNIZE", h, kNoModeGrammar);
    ASSERT_TRUE(_ch->wait_response(first, kWait));
    ASSERT_TRUE(_ch->wait_response(second, kWait));
    ConnectionRecord rec;
    ASSERT_TRUE(zz_test::wait_until([&] { return _svc->connection(1, rec) && !rec.start_command.empty(); }, kWait));
    queue_audio_once_started(audio_bytes(1600));

    auto done = _ch->wait_event("RECOGNITION-COMPLETE", kWait);
    ASSERT_TRUE(done) << "the second recognition did not run as voice guide";
    EXPECT_EQ(done->request_id, second);
    EXPECT_EQ(done->completion_cause, 0);
    EXPECT_EQ(done->body.find("speech-to-text"), std::string::npos) << done->body;
    for (auto& m : events()) EXPECT_NE(m.name, "INTERMEDIATE-RESULT");
}

// The caller's audio at a hand-over: what came before the new RECOGNIZE goes to the replaced
// recognition, everything after it to the new one, however long the replaced session takes to
// close (here it stops reading once it has the first recording, so its close runs into the
// close time-out); nothing is lost or sent twice.
TEST_F(Recognition, AudioDuringHandOverGoesToTheNewRecognition)
{
    start(scenario(R"({"steps":[{"at_bytes": 8000, "action": "stall"}]})"));
    const std::string a = audio_bytes(8000, 1);
    const std::string b = audio_bytes(7200, 2);   // short of the stall
    recognize(kSttGrammar);
    queue_audio_once_started(a);
    ASSERT_TRUE(_ch->wait_audio_drained(kWait));
    ConnectionRecord rec;
    ASSERT_TRUE(zz_test::wait_until([&] { return _svc->connection(0, rec) && rec.audio == a; }, kWait));

    recognize(kSttGrammar);   // returns once the IN-PROGRESS response is out
    _ch->queue_audio(b);
    ASSERT_TRUE(_ch->wait_audio_drained(kWait));
    // The replaced session gives up on its close after the close-handshake time-out (5 s); the
    // new one connects after that.
    ASSERT_TRUE(zz_test::wait_until([&] { return _svc->connection(1, rec) && rec.start_answered; }, ms(20000)));
    size_t stop_id = _ch->send_request("STOP");
    ASSERT_TRUE(_ch->wait_response(stop_id, kWait));

    ASSERT_TRUE(_svc->connection(0, rec));
    EXPECT_TRUE(rec.audio == a) << "the replaced recognition got audio of the new one";
    EXPECT_TRUE(closed_connection(1).audio == b) << "audio of the new recognition was lost at the hand-over";
}

// What one channel waits for holds up no other channel: while a STOP waits for a recognizer
// that stopped reading (its close takes the close-handshake time-out), and while a RECOGNIZE
// waits for a grammar server that never answers, another channel's requests are answered.
TEST_F(Recognition, OneChannelsWaitHoldsUpNoOtherChannel)
{
    // Only the first channel's audio reaches the stall; the other sends none.
    start(scenario(R"({"steps":[{"at_bytes": 1600, "action": "stall"}]})"));
    zz_test::SilentListener silent;   // takes connections, never answers
    ASSERT_TRUE(silent.listen_on());
    Channel* other = _server->open_channel();
    ASSERT_NE(other, nullptr);
    auto recognize_and_stop = [&](Channel* ch) {
        Headers h = {{"Content-Type", "application/srgs+xml"}, {"Content-ID", "g2"}};
        size_t id = ch->send_request("RECOGNIZE", h, kVgGrammar);
        auto rsp = ch->wait_response(id, kWait);
        if (!rsp || rsp->request_state != MRCP_REQUEST_STATE_INPROGRESS) return false;
        return ch->wait_response(ch->send_request("STOP"), kWait).has_value();
    };

    // A STOP waiting for the stalled recognizer. Its last read takes the chunk after the
    // stall, so the END and the close are never read.
    recognize(kSttGrammar);
    queue_audio_once_started(audio_bytes(2400));
    ConnectionRecord rec;
    ASSERT_TRUE(zz_test::wait_until([&] { return _svc->connection(0, rec) && rec.audio.size() >= 2400; }, kWait));
    size_t stop_id = _ch->send_request("STOP");
    ASSERT_TRUE(recognize_and_stop(other));
    EXPECT_FALSE(_ch->wait_response(stop_id, ms(0))) << "the other channel waited for the stalled recognizer's STOP";
    ASSERT_TRUE(_ch->wait_response(stop_id, kWait));

    // A RECOGNIZE waiting for its grammar.
    Headers uri = {{"Content-Type", "text/uri-list"}, {"Fetch-Timeout", "8000"}};
    size_t slow_id = _ch->send_request("RECOGNIZE", uri, "http://127.0.0.1:" + std::to_string(silent.port()) + "/g.xml");
    ASSERT_TRUE(recognize_and_stop(other));
    EXPECT_FALSE(_ch->wait_response(slow_id, ms(0))) << "the other channel waited for the grammar fetch";
    ASSERT_TRUE(_ch->wait_response(slow_id, ms(20000)));
    ASSERT_TRUE(_ch->wait_response(_ch->send_request("STOP"), kWait));
    _server->close_channel(other);
}

// A recognition whose thread cannot be started completes at once with 006 instead of staying
// IN-PROGRESS forever; the channel goes on working.
TEST_F(Recognition, RecognitionThatCannotStartCompletesWithError)
{
    start(scenario(R"({"steps":[]})"));
    // No worker has been needed yet: the first failure leaves the channel's queue to run the
    // RECOGNIZE on the engine task, the second leaves the recognition itself without a worker.
    g_failing_thread_creates = 2;
    size_t id = recognize(kVgGrammar);
    auto done = _ch->wait_event("RECOGNITION-COMPLETE", kWait);
    g_failing_thread_creates = 0;
    ASSERT_TRUE(done);
    EXPECT_EQ(done->request_id, id);
    EXPECT_EQ(done->completion_cause, 6);
    EXPECT_TRUE(done->body.empty());
    EXPECT_TRUE(_log.contains("recognition thread not started"));

    size_t next = recognize(kVgGrammar);
    ConnectionRecord rec;
    ASSERT_TRUE(zz_test::wait_until([&] { return _svc->connection(0, rec) && !rec.start_command.empty(); }, kWait));
    size_t stop_id = _ch->send_request("STOP");
    ASSERT_TRUE(_ch->wait_response(stop_id, kWait));
    EXPECT_NE(next, id);
}

// Destroying a channel in the middle of a recognition ends it cleanly: the recognizer sees the
// END command and a normal close, and nothing is sent on the dead channel.
TEST_F(Recognition, ChannelDestroyedDuringRecognition)
{
    start(scenario(R"({"steps":[]})"));
    recognize(kSttGrammar);
    queue_audio_once_started(audio_bytes(8000));
    ConnectionRecord rec;
    ASSERT_TRUE(zz_test::wait_until([&] { return _svc->connection(0, rec) && rec.audio.size() >= 800; }, kWait));
    ASSERT_TRUE(_server->destroy_channel(_ch));
    rec = closed_connection(0);
    EXPECT_EQ(rec.end_command, "{\"command\":\"END\",\"cancel\":false}");
    EXPECT_EQ(rec.close_code, 1000);
    _ch = nullptr;
}

// Audio that arrives before the recognizer answers START stays buffered and goes out in one
// piece once it does; what the recognizer received equals what the server streamed.
TEST_F(Recognition, AudioBeforeStartAnswerIsSentInOnePiece)
{
    start(scenario(R"({"start_delay_ms": 400, "steps":[]})"));
    const std::string audio = audio_bytes(8000);   // one second of PCMU, chunks of 800 bytes
    recognize(kSttGrammar);
    _ch->queue_audio(audio);
    ASSERT_TRUE(_ch->wait_audio_drained(kWait));
    size_t stop_id = _ch->send_request("STOP");
    ASSERT_TRUE(_ch->wait_response(stop_id, kWait));
    ConnectionRecord rec = closed_connection();
    EXPECT_EQ(rec.audio_before_ack, 0u);
    EXPECT_EQ(rec.audio, audio);
    // Chunk by chunk it would take 10 frames; the held-back audio made the first frame larger.
    EXPECT_LT(rec.audio_frames, 10u);
    EXPECT_GE(rec.audio_frames, 1u);
}

// The result text in the configured character set, cut to the configured byte limit.
struct CharsetCase {
    const char* charset;
    int limit;
    std::string expected;     // bytes the document must hold
    std::string unexpected;   // bytes it must not hold
};

void PrintTo(const CharsetCase& c, std::ostream* os)
{
    *os << c.charset << " limit " << c.limit;
}

class RecognitionCharset : public Recognition, public ::testing::WithParamInterface<CharsetCase> {};

TEST_P(RecognitionCharset, ResultTextIsConvertedAndCut)
{
    const CharsetCase& c = GetParam();
    start(scenario(R"({"steps":[
        {"at_bytes": 400, "text": "你好世界", "start_time": 0, "end_time": 900, "is_final": true, "score": 0.5}
    ]})"),
          std::string("[result.format]\nxml_result_charset = \"") + c.charset + "\"\n[result.limit]\nasr_result_max_byte_limit = " +
              std::to_string(c.limit) + "\n");
    recognize(kVgGrammar);
    queue_audio_once_started(audio_bytes(1600));
    auto done = _ch->wait_event("RECOGNITION-COMPLETE", kWait);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->completion_cause, 0);
    EXPECT_NE(done->body.find("<input mode=\"speech\">" + c.expected + "</input>"), std::string::npos) << done->body;
    if (!c.unexpected.empty()) {
        EXPECT_EQ(done->body.find(c.unexpected), std::string::npos);
    }
    EXPECT_NE(done->body.find(std::string("encoding=\"") + c.charset + "\""), std::string::npos) << done->body;
}

INSTANTIATE_TEST_SUITE_P(
    Charsets, RecognitionCharset,
    ::testing::Values(CharsetCase{"UTF-8", 0, "你好世界", ""},
                      CharsetCase{"UTF-8", 4, "你", "你好"},
                      CharsetCase{"GBK", 0, "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7", "你"},
                      CharsetCase{"GBK", 4, "\xC4\xE3\xBA\xC3", "\xC4\xE3\xBA\xC3\xCA\xC0"}),
    [](const ::testing::TestParamInfo<CharsetCase>& info) {
        return std::string(info.param.charset[0] == 'U' ? "Utf8" : "Gbk") + (info.param.limit ? "Limited" : "Whole");
    });
