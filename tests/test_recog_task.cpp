// The recognition task: chunking and buffering of the caller's audio, the choice of mode,
// the poll loop's statuses, the end-of-recognition flush and the joins of stop and a second
// start. A small TLS WebSocket recognizer on loopback plays the cloud side; settings read
// once per process are set at the start of each test (each test runs in its own process).
#include <gtest/gtest.h>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery.h"
#include "host_log.h"
#include "http_test_server.h"
#include "plugin_config.h"
#include "recog_task.h"
#include "status_http_svc.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

const char* kResultScript = "function get_xml_result() return '<r>' .. _asr_result .. '</r>' end";
const char* kVgEnd = "{\"command\":\"END\",\"cancel\":true}";
const char* kSttEnd = "{\"command\":\"END\",\"cancel\":false}";

std::string grammar(const std::string& mode_uri)
{
    return "<grammar root=\"main\"><rule id=\"main\"><ruleref uri=\"" + mode_uri +
           "\"/></rule><rule id=\"x\"><item>x</item></rule></grammar>";
}

// The cloud recognizer's side of the protocol, over TLS on 127.0.0.1. Every operation on the
// server runs on its own I/O thread; the test thread only posts work and reads the records.
class FakeRecognizer {
public:
    typedef websocketpp::server<websocketpp::config::asio_tls> server_t;
    typedef std::shared_ptr<websocketpp::lib::asio::ssl::context> context_ptr;

    struct Frame {
        int conn;          // index of the connection, in the order they opened
        bool text;
        std::string data;
    };

    // What to do when a START command arrives.
    bool ack_start = true;
    std::vector<std::string> after_start;   // texts sent right after the acknowledgement
    bool close_after_start = false;         // close right after those texts

    bool start(const zz_test::TlsIdentity& id)
    {
        try {
            _server.clear_access_channels(websocketpp::log::alevel::all);
            _server.clear_error_channels(websocketpp::log::elevel::all);
            _server.init_asio();
            _server.set_reuse_addr(true);
            _server.set_tls_init_handler([id](websocketpp::connection_hdl) {
                namespace ssl = websocketpp::lib::asio::ssl;
                auto ctx = std::make_shared<ssl::context>(ssl::context::sslv23_server);
                ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
                ctx->use_certificate_chain_file(id.cert);
                ctx->use_private_key_file(id.key, ssl::context::pem);
                return ctx;
            });
            _server.set_open_handler([this](websocketpp::connection_hdl h) {
                std::lock_guard<std::mutex> lk(_lock);
                _conns.push_back(h);
            });
            _server.set_message_handler([this](websocketpp::connection_hdl h, server_t::message_ptr msg) {
                on_message(h, msg);
            });
            _server.listen(websocketpp::lib::asio::ip::tcp::endpoint(
                websocketpp::lib::asio::ip::make_address("127.0.0.1"), 0));
            websocketpp::lib::asio::error_code ec;
            _port = _server.get_local_endpoint(ec).port();
            if (ec) return false;
            _server.start_accept();
            _thread = std::thread([this] { _server.run(); });
            return true;
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return false;
        }
    }

    ~FakeRecognizer() { stop(); }

    // Every task of a test has ended (and closed its connection) before the server stops, so
    // nothing is waited for: the listener closes and the I/O thread ends.
    void stop()
    {
        if (!_thread.joinable()) return;
        _server.get_io_service().post([this] {
            websocketpp::lib::error_code ec;
            _server.stop_listening(ec);
            _server.stop();
        });
        _thread.join();
    }

    int port() const { return _port; }

    // Sends text on the newest connection.
    void send_text(const std::string& text)
    {
        _server.get_io_service().post([this, text] {
            websocketpp::lib::error_code ec;
            if (!_conns.empty()) _server.send(_conns.back(), text, websocketpp::frame::opcode::text, ec);
        });
    }

    std::vector<Frame> frames() const
    {
        std::lock_guard<std::mutex> lk(_lock);
        return _frames;
    }
    std::vector<Frame> binary_frames() const
    {
        std::vector<Frame> out;
        for (auto& f : frames())
            if (!f.text) out.push_back(f);
        return out;
    }
    size_t count_text(const std::string& prefix) const
    {
        size_t n = 0;
        for (auto& f : frames())
            if (f.text && f.data.rfind(prefix, 0) == 0) ++n;
        return n;
    }

private:
    void on_message(websocketpp::connection_hdl h, server_t::message_ptr msg)
    {
        int conn = -1;
        {
            std::lock_guard<std::mutex> lk(_lock);
            for (size_t i = 0; i < _conns.size(); ++i)
                if (!_conns[i].owner_before(h) && !h.owner_before(_conns[i])) conn = static_cast<int>(i);
            _frames.push_back({conn, msg->get_opcode() == websocketpp::frame::opcode::text, msg->get_payload()});
        }
        websocketpp::lib::error_code ec;
        if (msg->get_opcode() == websocketpp::frame::opcode::text &&
            msg->get_payload().find("\"command\":\"START\"") != std::string::npos && ack_start) {
            _server.send(h, R"({"resp_type":"START"})", websocketpp::frame::opcode::text, ec);
            for (auto& t : after_start) _server.send(h, t, websocketpp::frame::opcode::text, ec);
            if (close_after_start) _server.close(h, websocketpp::close::status::normal, "", ec);
        }
    }

    server_t _server;
    std::thread _thread;
    int _port = 0;
    mutable std::mutex _lock;                        // guards _conns (written on the I/O thread) and _frames
    std::vector<websocketpp::connection_hdl> _conns;
    std::vector<Frame> _frames;
};

// The task's final line for the channel cid.
size_t done_lines(const mrcp_host::LogCapture& cap, const std::string& cid)
{
    size_t n = 0;
    for (const auto& l : cap.lines()) {
        const std::string& t = l.text;
        if (l.priority == APT_PRIO_INFO && t.rfind("<" + cid + "> [", 0) == 0 && t.size() >= 7 &&
            t.compare(t.size() - 7, 7, "] done!") == 0)
            ++n;
    }
    return n;
}

// What the front end would do with the statuses: record them, and end the recognition on a
// completion, an error or a timeout.
struct Reports {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> calls;   // every status except plain CONTINUE

    static bool callback(void* puser, const std::string& text, int status)
    {
        auto* self = static_cast<Reports*>(puser);
        if (status != RECOG_STATUS_CONTINUE) {
            std::lock_guard<std::mutex> lk(self->lock);
            self->calls.emplace_back(status, text);
        }
        const int ends = RECOG_STATUS_ERROR | RECOG_STATUS_COMPLETE | RECOG_STATUS_NO_INPUT | RECOG_STATUS_NO_MATCH;
        return (status & ends) == 0;
    }
    std::vector<std::pair<int, std::string>> snapshot()
    {
        std::lock_guard<std::mutex> lk(lock);
        return calls;
    }
    std::vector<int> statuses()
    {
        std::vector<int> out;
        for (auto& c : snapshot()) out.push_back(c.first);
        return out;
    }
};

// Configuration of one test process: the recognizer's address (a fake one, or a closed port),
// a throw-away credentials file, the test CA, the result script.
class RecogTaskTest : public ::testing::Test {
protected:
    void configure(int port, bool with_tls_identity)
    {
        ParamConf& conf = PluginConfig::Param();
        conf.set("api.endpoint", "127.0.0.1:" + std::to_string(port));
        conf.set("api.project_id", "proj1");
        conf.set("api.credentials_file", _dir.write("credentials", "test-ak####test-sk"));
        if (with_tls_identity) conf.set("tls_ca_file", _id.ca_cert);
        conf.set("audio_format", "PCMU");
        conf.set("asr_default_config", "{}");
        conf.set("xml_result_generate_script_string", kResultScript);
        conf.set("xml_result_charset", "UTF-8");
        conf.set("recog_chunk_ms", "100");
        Discovery::run();
    }

    // Starts the fake recognizer and points the configuration at it.
    void start_recognizer()
    {
        ASSERT_TRUE(zz_test::make_test_tls_identity(_dir.path(), "rec", "IP:127.0.0.1", _id));
        ASSERT_TRUE(_server.start(_id));
        configure(_server.port(), true);
    }

    void set_stream(RecogTask& task, int rate, int bits)
    {
        task.set_value("_channel_id", "ch-1");
        task.set_value("sample_rate", rate);
        task.set_value("bits_per_sample", bits);
    }

    // Pushes frame-sized pieces of a running byte pattern, remembering everything pushed.
    void push(RecogTask& task, size_t frame, int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            std::string data;
            for (size_t j = 0; j < frame; ++j) data.push_back(static_cast<char>(_pushed.size() + j));
            _pushed += data;
            task.apush(data.data(), data.size());
        }
    }

    std::string sent_audio()
    {
        std::string all;
        for (auto& f : _server.binary_frames()) all += f.data;
        return all;
    }

    bool wait_for_text(const std::string& prefix, size_t n = 1)
    {
        return zz_test::wait_until([&] { return _server.count_text(prefix) >= n; }, 10s);
    }

    zz_test::TempDir _dir;
    zz_test::TlsIdentity _id;
    FakeRecognizer _server;
    Reports _reports;
    std::string _pushed;
};

}  // namespace

// ---- without a recognizer ----

TEST_F(RecogTaskTest, SessionThatNeverConnectsGivesExactlyOneError)
{
    configure(zz_test::free_port(), false);
    StatusInfo& info = StatusHttpSvc::get_info();
    uint64_t failed = info.recog_mode_voice_guide_failed_get();
    mrcp_host::LogCapture cap;
    {
        RecogTask task;
        set_stream(task, 8000, 8);
        ASSERT_TRUE(task.start(grammar("#voice-guide"), &Reports::callback, &_reports));
        ASSERT_TRUE(zz_test::wait_until([&] { return cap.contains("done!"); }, 15s));
        task.stop();
    }
    auto calls = _reports.snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, RECOG_STATUS_ERROR);
    EXPECT_EQ(calls[0].second, "");
    EXPECT_EQ(info.recog_mode_voice_guide_failed_get(), failed + 1);
    EXPECT_EQ(done_lines(cap, "ch-1"), 1u);
}

TEST_F(RecogTaskTest, ModeFollowsTheGrammarsRecognitionMode)
{
    configure(zz_test::free_port(), false);
    StatusInfo& info = StatusHttpSvc::get_info();
    struct Case { std::string grammar; const char* request_mode; bool stt; };
    const Case cases[] = {
        {grammar("#speech-to-text"), nullptr, true},
        {grammar("speech-to-text"), nullptr, true},
        {grammar("#Speech-To-Text"), nullptr, false},
        {grammar("#voice-guide"), nullptr, false},
        {grammar("#"), nullptr, false},
        // No usable grammar: the request's own value is replaced by the grammar's (none).
        {"", "speech-to-text", false},
    };
    for (const auto& c : cases) {
        uint64_t stt = info.recog_mode_speech_to_text_failed_get();
        uint64_t vg = info.recog_mode_voice_guide_failed_get();
        Reports reports;
        mrcp_host::LogCapture cap;
        RecogTask task;
        set_stream(task, 8000, 8);
        if (c.request_mode) task.set_value("_asr_recog_mode", c.request_mode);
        task.start(c.grammar, &Reports::callback, &reports);
        ASSERT_TRUE(zz_test::wait_until([&] { return cap.contains("done!"); }, 15s)) << c.grammar;
        task.stop();
        EXPECT_EQ(info.recog_mode_speech_to_text_failed_get() - stt, c.stt ? 1u : 0u) << c.grammar;
        EXPECT_EQ(info.recog_mode_voice_guide_failed_get() - vg, c.stt ? 0u : 1u) << c.grammar;
    }
}

TEST_F(RecogTaskTest, BufferAbove512000BytesIsDropped)
{
    configure(zz_test::free_port(), false);
    RecogTask task;
    set_stream(task, 8000, 8);
    mrcp_host::LogCapture cap;
    std::string frame(1000, 'a');
    for (int i = 0; i < 512; ++i) task.apush(frame.data(), frame.size());
    EXPECT_FALSE(cap.contains("before start drop data"));   // 512000 is still kept
    task.apush(frame.data(), frame.size());
    EXPECT_EQ(cap.count("before start drop data 513000", APT_PRIO_WARNING), 1u);
    for (int i = 0; i < 500; ++i) task.apush(frame.data(), frame.size());
    EXPECT_EQ(cap.count("before start drop data"), 1u);
    // Stop of a task that never started writes nothing.
    task.stop();
    EXPECT_FALSE(cap.contains("Enter [stop]"));
}

// ---- with the fake recognizer ----

// A recognizer that takes the connection and START and never answers: nothing else would end
// a recognition that waits for START-INPUT-TIMERS.
TEST_F(RecogTaskTest, StartLeftUnansweredEndsTheRecognitionAsALostSession)
{
    _server.ack_start = false;
    start_recognizer();
    PluginConfig::Param().set("start_response_timeout_ms", "300");
    StatusInfo& info = StatusHttpSvc::get_info();
    const uint64_t mode_failed = info.recog_mode_voice_guide_failed_get();
    const uint64_t asr_failed = info.asr_failed_num_get(), asr_success = info.asr_success_num_get();
    mrcp_host::LogCapture cap;
    RecogTask task;
    set_stream(task, 8000, 8);
    ASSERT_TRUE(task.start(grammar("#voice-guide"), &Reports::callback, &_reports));
    ASSERT_TRUE(wait_for_text("{\"command\":\"START\""));
    push(task, 160, 5);
    ASSERT_TRUE(zz_test::wait_until([&] { return done_lines(cap, "ch-1") == 1; }, 10s));
    task.stop();

    auto calls = _reports.snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, RECOG_STATUS_ERROR);
    EXPECT_EQ(cap.count("<= START not answered within start_response_timeout_ms (300 ms): session lost", APT_PRIO_ERROR),
              1u);
    EXPECT_EQ(info.recog_mode_voice_guide_failed_get(), mode_failed + 1);
    EXPECT_EQ(info.asr_failed_num_get(), asr_failed + 1);
    EXPECT_EQ(info.asr_success_num_get(), asr_success);
    // Nothing was started on the other side: no audio, no END.
    EXPECT_EQ(_server.count_text("{\"command\":\"END\""), 0u);
    EXPECT_TRUE(_server.binary_frames().empty());
}

TEST_F(RecogTaskTest, AudioBeforeStartAckIsSentInOnePieceThenInChunks)
{
    _server.ack_start = false;
    start_recognizer();
    RecogTask task;
    set_stream(task, 8000, 8);   // 100 ms of 8-bit 8000 Hz audio: 800 bytes
    task.start(grammar("#voice-guide"), &Reports::callback, &_reports);
    ASSERT_TRUE(wait_for_text("{\"command\":\"START\""));
    push(task, 160, 10);
    _server.send_text(R"({"resp_type":"START"})");
    // Frames go on being buffered until the acknowledgement has been seen; then all of it at once.
    ASSERT_TRUE(zz_test::wait_until([&] {
        push(task, 160);
        return !_server.binary_frames().empty();
    }, 10s));
    auto first = _server.binary_frames();
    ASSERT_FALSE(first.empty());
    EXPECT_GE(first[0].data.size(), 1760u);
    EXPECT_EQ(_pushed.compare(0, first[0].data.size(), first[0].data), 0);

    // From now on: whole chunks.
    ASSERT_TRUE(zz_test::wait_until([&] {
        push(task, 160);
        return _server.binary_frames().size() >= 3;
    }, 10s));
    auto chunks = _server.binary_frames();
    for (size_t i = 1; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].data.size(), 800u) << i;

    // STOP: the rest of the buffer (never empty here: the last 100 bytes cannot fill a
    // chunk), then the end command, all before stop returns.
    push(task, 100, 3);
    mrcp_host::LogCapture cap;
    task.stop();
    EXPECT_EQ(done_lines(cap, "ch-1"), 1u);
    ASSERT_TRUE(wait_for_text(kVgEnd));
    auto frames = _server.frames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_FALSE(frames[frames.size() - 2].text);
    EXPECT_EQ(frames.back().data, kVgEnd);
    EXPECT_EQ(sent_audio(), _pushed);
    EXPECT_TRUE(_reports.snapshot().empty());
}

TEST_F(RecogTaskTest, ChunkSizeFromStreamAndConfiguration)
{
    start_recognizer();
    struct Case { int rate, bits; const char* chunk_ms; size_t expected; };
    const Case cases[] = {
        {8000, 8, "100", 800}, {16000, 16, "100", 3200}, {8000, 16, "0", 1600},
        {8000, 8, "20", 160},  {16000, 8, nullptr, 1600},
    };
    for (const auto& c : cases) {
        if (c.chunk_ms) PluginConfig::Param().set("recog_chunk_ms", c.chunk_ms);
        else PluginConfig::Param().set("recog_chunk_ms", "");
        size_t before = _server.binary_frames().size();
        size_t ends = _server.count_text(kVgEnd);
        RecogTask task;
        set_stream(task, c.rate, c.bits);
        task.start(grammar("#voice-guide"), &Reports::callback, &_reports);
        // 80 bytes divide every chunk: after the first (buffered) frame, each frame is one chunk.
        ASSERT_TRUE(zz_test::wait_until([&] {
            push(task, 80);
            return _server.binary_frames().size() >= before + 2;
        }, 10s)) << c.expected;
        EXPECT_EQ(_server.binary_frames()[before + 1].data.size(), c.expected);
        task.stop();
        ASSERT_TRUE(wait_for_text(kVgEnd, ends + 1));
    }
}

TEST_F(RecogTaskTest, SecondStartJoinsTheFirst)
{
    start_recognizer();
    RecogTask task;
    set_stream(task, 8000, 8);
    mrcp_host::LogCapture cap;
    task.start(grammar("#speech-to-text"), &Reports::callback, &_reports);
    ASSERT_TRUE(wait_for_text("{\"command\":\"START\""));
    task.start(grammar("#voice-guide"), &Reports::callback, &_reports);
    // The first recognition had ended completely before the second began.
    EXPECT_EQ(cap.count("done!"), 1u);
    ASSERT_TRUE(wait_for_text("{\"command\":\"START\"", 2));
    task.stop();
    EXPECT_EQ(cap.count("done!"), 2u);
    ASSERT_TRUE(wait_for_text(kVgEnd));
    auto frames = _server.frames();
    std::vector<std::pair<int, std::string>> texts;
    for (auto& f : frames)
        if (f.text) texts.emplace_back(f.conn, f.data.rfind("{\"command\":\"START\"", 0) == 0 ? "START" : f.data);
    const std::vector<std::pair<int, std::string>> expected = {{0, "START"}, {0, kSttEnd}, {1, "START"}, {1, kVgEnd}};
    EXPECT_EQ(texts, expected);
}

TEST_F(RecogTaskTest, VoiceGuideCompletesWithTheFirstFinalSentence)
{
    _server.after_start = {
        R"({"resp_type":"EVENT","event":"VOICE_START"})",
        R"({"resp_type":"RESULT","segments":[{"start_time":100,"end_time":900,"is_final":false,"result":{"text":"hel","score":0.5}}]})",
        R"({"resp_type":"RESULT","segments":[{"start_time":100,"end_time":900,"is_final":true,"result":{"text":"hello","score":0.9}}]})",
    };
    start_recognizer();
    mrcp_host::LogCapture cap;
    RecogTask task;
    set_stream(task, 8000, 8);
    task.start(grammar("#voice-guide"), &Reports::callback, &_reports);
    // The thread ends by itself after the completion and sends the end command.
    ASSERT_TRUE(zz_test::wait_until([&] { return cap.contains("done!"); }, 10s));
    ASSERT_TRUE(wait_for_text(kVgEnd));
    auto calls = _reports.snapshot();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, RECOG_STATUS_CONTINUE | RECOG_STATUS_ACTIVITY);
    EXPECT_EQ(calls[1].first, RECOG_STATUS_CONTINUE | RECOG_STATUS_COMPLETE);
    EXPECT_EQ(calls[1].second, "<r>hello</r>");
    task.stop();
}

TEST_F(RecogTaskTest, SentencesQueuedBeforeTheSessionClosedAreStillReported)
{
    _server.after_start = {
        R"({"resp_type":"RESULT","segments":[{"start_time":0,"end_time":700,"is_final":true,"result":{"text":"one","score":0.9}}]})",
        R"({"resp_type":"RESULT","segments":[{"start_time":800,"end_time":1500,"is_final":true,"result":{"text":"two","score":0.9}}]})",
    };
    _server.close_after_start = true;
    start_recognizer();
    StatusInfo& info = StatusHttpSvc::get_info();
    uint64_t failed = info.recog_mode_speech_to_text_failed_get();
    mrcp_host::LogCapture cap;
    RecogTask task;
    set_stream(task, 8000, 8);
    task.start(grammar("#speech-to-text"), &Reports::callback, &_reports);
    ASSERT_TRUE(zz_test::wait_until([&] { return cap.contains("done!"); }, 10s));
    task.stop();
    auto calls = _reports.snapshot();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].first, RECOG_STATUS_CONTINUE | RECOG_STATUS_ACTIVITY);
    EXPECT_EQ(calls[1], std::make_pair(RECOG_STATUS_CONTINUE | RECOG_STATUS_INTERMEDIATE, std::string("<r>one</r>")));
    EXPECT_EQ(calls[2], std::make_pair(RECOG_STATUS_CONTINUE | RECOG_STATUS_INTERMEDIATE, std::string("<r>two</r>")));
    EXPECT_EQ(calls[3], std::make_pair(static_cast<int>(RECOG_STATUS_ERROR), std::string()));
    EXPECT_EQ(info.recog_mode_speech_to_text_failed_get(), failed + 1);
}

TEST_F(RecogTaskTest, ValuesAreReplacedByResetAndReadByTheRecognition)
{
    start_recognizer();
    RecogTask task;
    auto base = std::make_shared<ParamBase>();
    base->set("_channel_id", "ch-base");
    base->set("sample_rate", "16000");
    base->set("bits_per_sample", "16");
    task.set_value("stale", "x");
    task.reset_value(base);
    EXPECT_EQ(task.values()->get("stale").to_string(), "");
    EXPECT_EQ(task.values()->get("_channel_id").to_string(), "ch-base");
    // A copy: later changes of the base store do not reach the task.
    base->set("_channel_id", "other");
    EXPECT_EQ(task.values()->get("_channel_id").to_string(), "ch-base");
    mrcp_host::LogCapture cap;
    task.start(grammar("#voice-guide"), &Reports::callback, &_reports);
    ASSERT_TRUE(wait_for_text("{\"command\":\"START\""));
    EXPECT_NE(_server.frames()[0].data.find("\"audio_format\":\"ulaw16k8bit\""), std::string::npos);
    task.stop();
    EXPECT_EQ(done_lines(cap, "ch-base"), 1u);
    // The merge wrote into the recognition's store.
    EXPECT_EQ(task.values()->get("_asr_recog_mode").to_string(), "voice-guide");
    EXPECT_EQ(task.values()->get("_userid").to_string(), "ch-base");
}
