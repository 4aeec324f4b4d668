// The test PKI is made in a directory the operator names, made if need be.
// The local recognizer's result generator with send-time stamps: the stamp is a placeholder
// until the reply is written, and the service fills it at the write, after any reply delay.
// Backends on worker threads of their own, and clients that break the protocol.
#include <gtest/gtest.h>
#include <time.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "recognizer_service.h"
#include "scenario.h"
#include "test_pki.h"
#include "test_support.h"
#include "ws_client_normal.h"

using local_recognizer::RecognizerService;
using local_recognizer::Reply;
using local_recognizer::Scenario;
using local_recognizer::ScenarioBackend;
using namespace std::chrono_literals;

namespace {

int64_t mono_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Scenario scenario(const std::string& json)
{
    Scenario s;
    std::string err;
    EXPECT_TRUE(Scenario::parse(json, s, err)) << err;
    return s;
}

std::string result_text(const std::string& payload)
{
    nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_discarded() || !j.contains("segments")) return "<not a RESULT: " + payload + ">";
    return j["segments"][0]["result"]["text"].get<std::string>();
}

// "... t<19 digits>" at the end of the text: the stamp, or -1.
int64_t stamp_of(const std::string& text)
{
    size_t p = text.rfind(" t");
    if (p == std::string::npos || text.size() - p - 2 != Reply::kStampDigits) return -1;
    if (text.find_first_not_of("0123456789", p + 2) != std::string::npos) return -1;
    return std::stoll(text.substr(p + 2));
}

}  // namespace

// The operator guide names a directory that does not exist yet; one that cannot be made is a
// failure that says which.
TEST(TestPki, MakesTheDirectoryItIsGiven)
{
    zz_test::TempDir dir;
    local_recognizer::TestPki pki;
    std::string err;
    ASSERT_TRUE(local_recognizer::make_test_pki(dir.file("root/pki"), pki, err)) << err;
    for (const std::string& f : {pki.ca_file, pki.cert_file, pki.key_file})
        EXPECT_TRUE(zz_test::file_exists(f)) << f;

    dir.write("plain-file", "");
    EXPECT_FALSE(local_recognizer::make_test_pki(dir.file("plain-file/pki"), pki, err));
    EXPECT_NE(err.find("plain-file/pki"), std::string::npos) << err;
}

TEST(ScenarioGenerator, StampsResultsOnlyWhenAsked)
{
    struct Case {
        const char* json;
        bool stamped;
    } cases[] = {
        {R"({"result_every_ms": 100})", false},
        {R"({"result_every_ms": 100, "stamp_results": false})", false},
        {R"({"result_every_ms": 100, "stamp_results": true})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        ScenarioBackend backend(scenario(c.json));
        std::vector<Reply> out;
        ASSERT_TRUE(backend.start(nlohmann::json::object(), out));
        backend.audio(std::string(1600, '\xff'), out);   // 200 ms at 8 bytes per ms
        ASSERT_EQ(out.size(), 2u);
        for (size_t i = 0; i < out.size(); ++i) {
            std::string base = "segment " + std::to_string(i + 1);
            if (!c.stamped) {
                EXPECT_EQ(out[i].stamp_at, std::string::npos);
                EXPECT_EQ(result_text(out[i].payload), base);
                out[i].stamp_send_time();   // no placeholder: nothing changes
                EXPECT_EQ(result_text(out[i].payload), base);
                continue;
            }
            EXPECT_EQ(result_text(out[i].payload), base + " t" + std::string(Reply::kStampDigits, '0'));
            int64_t before = mono_ns();
            out[i].stamp_send_time();
            int64_t after = mono_ns();
            std::string text = result_text(out[i].payload);
            EXPECT_EQ(text.compare(0, base.size() + 2, base + " t"), 0) << text;
            int64_t stamp = stamp_of(text);
            EXPECT_GE(stamp, before) << text;
            EXPECT_LE(stamp, after) << text;
        }
    }
}

// With replies delayed, the stamp is when the frame went out, not when the result was made.
TEST(RecognizerServiceStamps, StampIsTakenAtTheDelayedWrite)
{
    RecognizerService::Options opt;
    opt.ws_port = 0;
    opt.require_auth = false;
    opt.scenario = scenario(R"({"result_every_ms": 100, "stamp_results": true, "reply_delay_ms": 300})");
    RecognizerService service(opt);
    std::string err;
    ASSERT_TRUE(service.start(err)) << err;

    struct Seen {
        std::mutex lock;
        std::vector<std::pair<std::string, int64_t>> texts;   // text, CLOCK_MONOTONIC on arrival
    } seen;
    ws_conn_vtable_t vt = {nullptr, nullptr,
                           [](void* u, const char* msg, uint64_t len, FrameType type) {
                               if (type != FrameType::text) return;
                               auto* s = static_cast<Seen*>(u);
                               int64_t now = mono_ns();
                               std::lock_guard<std::mutex> lk(s->lock);
                               s->texts.emplace_back(std::string(msg, len), now);
                           },
                           nullptr};
    auto client = std::make_shared<WSClientNormal>();
    client->init();
    int code = 0;
    ASSERT_TRUE(client->connect("ws://127.0.0.1:" + std::to_string(service.ws_port()) + "/v1/p/rasr/continue-stream",
                                {}, 5000, &seen, vt, code));
    const char* start = "{\"command\":\"START\",\"config\":{}}";
    ASSERT_TRUE(client->send(start, strlen(start), FrameType::text));
    std::string audio(800, '\xff');   // 100 ms: one result
    int64_t sent = mono_ns();
    ASSERT_TRUE(client->send(audio.data(), audio.size(), FrameType::binary));

    auto result = [&]() -> std::pair<std::string, int64_t> {
        std::lock_guard<std::mutex> lk(seen.lock);
        for (auto& t : seen.texts)
            if (t.first.find("\"RESULT\"") != std::string::npos) return t;
        return {};
    };
    ASSERT_TRUE(zz_test::wait_until([&] { return !result().first.empty(); }, 5s));
    auto got = result();
    client->close();
    int64_t stamp = stamp_of(result_text(got.first));
    EXPECT_GE(stamp, sent + 300 * 1000000LL) << got.first;
    EXPECT_LE(stamp, got.second) << got.first;
}

// ---------------------------------------------------------------------------------------------

namespace {

using local_recognizer::RecognizerBackend;
using zz_test::Gate;

// Opens the gate on every way out of a test, so no worker is left waiting at stop.
struct GateOpener {
    Gate& gate;
    ~GateOpener() { gate.open(); }
};

struct BackendThreads {
    std::mutex lock;   // guards ids
    std::map<std::string, std::thread::id> ids;   // property -> thread that ran its audio
};

// A stand-in decoder: START wants "pcm16k16bit" (else it refuses with an ERROR, as the speech
// back end does), every audio frame is answered with a RESULT naming its size, END with a last
// one. With "property" "slow" in the config, audio waits for the gate to open first.
class FakeDecoder : public RecognizerBackend {
public:
    FakeDecoder(Gate& gate, BackendThreads& threads) : _gate(gate), _threads(threads) {}
    bool start(const nlohmann::json& config, std::vector<Reply>& out) override
    {
        if (config.value("audio_format", "") != "pcm16k16bit") {
            out.push_back(Reply::json({{"resp_type", "ERROR"}, {"error_msg", "unsupported audio_format"}}));
            return false;
        }
        _name = config.value("property", "");
        return true;
    }
    void audio(const std::string& data, std::vector<Reply>& out) override
    {
        {
            std::lock_guard<std::mutex> lk(_threads.lock);
            _threads.ids[_name] = std::this_thread::get_id();
        }
        if (_name == "slow") _gate.wait();
        out.push_back(Reply::result(_name + " " + std::to_string(data.size()), 0, 0, false, 0));
    }
    void finish(bool, std::vector<Reply>& out) override { out.push_back(Reply::result(_name + " end", 0, 0, true, 1)); }

private:
    Gate& _gate;
    BackendThreads& _threads;
    std::string _name;
};

// One client connection and what it received.
class Peer {
public:
    explicit Peer(int port)
    {
        _client->init();
        int code = 0;
        ws_conn_vtable_t vt = {nullptr, on_close, on_message, on_close};
        _connected = _client->connect("ws://127.0.0.1:" + std::to_string(port) + "/v1/p/rasr/continue-stream", {},
                                      5000, this, vt, code);
    }
    ~Peer() { _client->close(); }
    bool connected() const { return _connected; }
    bool text(const std::string& t) { return _client->send(t.data(), t.size(), FrameType::text); }
    bool binary(const std::string& b) { return _client->send(b.data(), b.size(), FrameType::binary); }
    bool start(const std::string& format, const std::string& name)
    {
        return text(nlohmann::json{{"command", "START"}, {"config", {{"audio_format", format}, {"property", name}}}}.dump());
    }
    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> lk(_lock);
        return _texts;
    }
    bool closed()
    {
        std::lock_guard<std::mutex> lk(_lock);
        return _closed;
    }
    bool wait_texts(size_t n) { return zz_test::wait_until([&] { return texts().size() >= n; }, 5s); }
    bool wait_closed() { return zz_test::wait_until([&] { return closed(); }, 5s); }

private:
    static void on_close(void* u)
    {
        auto* p = static_cast<Peer*>(u);
        std::lock_guard<std::mutex> lk(p->_lock);
        p->_closed = true;
    }
    static void on_message(void* u, const char* msg, uint64_t len, FrameType type)
    {
        auto* p = static_cast<Peer*>(u);
        std::lock_guard<std::mutex> lk(p->_lock);
        p->_texts.push_back(type == FrameType::text ? std::string(msg, len) : "<binary>");
    }

    std::mutex _lock;                  // guards _texts, _closed (the client's I/O thread writes them)
    std::vector<std::string> _texts;
    bool _closed = false;
    std::shared_ptr<WSClientNormal> _client = std::make_shared<WSClientNormal>();
    bool _connected = false;
};

std::string resp_type(const std::string& text)
{
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    return j.is_object() ? j.value("resp_type", "") : "";
}

class BackendWorkers : public ::testing::Test {
protected:
    void SetUp() override
    {
        RecognizerService::Options opt;
        opt.ws_port = 0;
        opt.require_auth = false;
        opt.start_timeout_ms = 300;
        opt.max_frame_bytes = 64 * 1024;
        opt.backend_factory = [this] { return std::unique_ptr<RecognizerBackend>(new FakeDecoder(_gate, _threads)); };
        _service.reset(new RecognizerService(opt));
        std::string err;
        ASSERT_TRUE(_service->start(err)) << err;
    }

    Gate _gate;
    BackendThreads _threads;
    std::unique_ptr<RecognizerService> _service;
    GateOpener _opener{_gate};   // declared last: opens the gate before the service stops
};

}  // namespace

// A backend busy with one connection's audio holds up neither the I/O thread nor another
// connection: the second connection is answered while the first one's decoder still works,
// each backend on a thread of its own, and replies keep their order on both.
TEST_F(BackendWorkers, SlowBackendHoldsUpOnlyItsOwnConnection)
{
    Peer slow(_service->ws_port()), quick(_service->ws_port());
    ASSERT_TRUE(slow.connected() && quick.connected());
    ASSERT_TRUE(slow.start("pcm16k16bit", "slow"));
    ASSERT_TRUE(slow.wait_texts(1));
    ASSERT_TRUE(slow.binary(std::string(320, '\0')));
    ASSERT_TRUE(zz_test::wait_until([&] { std::lock_guard<std::mutex> lk(_threads.lock); return _threads.ids.count("slow") == 1; }, 5s));

    ASSERT_TRUE(quick.start("pcm16k16bit", "quick"));
    ASSERT_TRUE(quick.binary(std::string(640, '\0')));
    ASSERT_TRUE(quick.binary(std::string(960, '\0')));
    ASSERT_TRUE(quick.text("{\"command\":\"END\",\"cancel\":false}"));
    ASSERT_TRUE(quick.wait_texts(5));
    auto q = quick.texts();
    EXPECT_EQ(resp_type(q[0]), "START");
    EXPECT_NE(q[1].find("quick 640"), std::string::npos) << q[1];
    EXPECT_NE(q[2].find("quick 960"), std::string::npos) << q[2];
    EXPECT_NE(q[3].find("quick end"), std::string::npos) << q[3];
    EXPECT_EQ(resp_type(q[4]), "END");
    EXPECT_EQ(slow.texts().size(), 1u) << "the slow connection's reply came before its backend was done";

    _gate.open();
    ASSERT_TRUE(slow.wait_texts(2));
    EXPECT_NE(slow.texts()[1].find("slow 320"), std::string::npos) << slow.texts()[1];
    std::lock_guard<std::mutex> lk(_threads.lock);
    EXPECT_NE(_threads.ids["slow"], _threads.ids["quick"]);
}

// Each way of breaking the protocol gets an ERROR (a frame too large: the library's close
// 1009) and a close, while a recognition on another connection goes on to its END.
TEST_F(BackendWorkers, ProtocolBreakersAreClosedWhileOthersGoOn)
{
    struct Case {
        const char* name;
        std::function<void(Peer&)> act;
        const char* error;   // expected in the ERROR message; null: no ERROR expected
    } cases[] = {
        {"bad audio format", [](Peer& p) { p.start("mp3", "x"); }, "unsupported audio_format"},
        {"not JSON", [](Peer& p) { p.text("{garbage"); }, "not JSON"},
        {"unknown command", [](Peer& p) { p.text("{\"command\":\"PAUSE\"}"); }, "unknown command"},
        {"END before START", [](Peer& p) { p.text("{\"command\":\"END\",\"cancel\":false}"); }, "END before START"},
        {"audio before START", [](Peer& p) { p.binary(std::string(320, '\0')); }, "audio before START"},
        {"second START",
         [](Peer& p) {
             p.start("pcm16k16bit", "x");
             p.start("pcm16k16bit", "x");
         },
         "a second START"},
        {"no START", [](Peer&) {}, "no START within 300 ms"},
        {"frame too large",
         [](Peer& p) {
             p.start("pcm16k16bit", "x");
             p.binary(std::string(100 * 1024, '\0'));
         },
         nullptr},
    };
    Peer good(_service->ws_port());
    ASSERT_TRUE(good.connected());
    ASSERT_TRUE(good.start("pcm16k16bit", "good"));
    size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer bad(_service->ws_port());
        ASSERT_TRUE(bad.connected());
        c.act(bad);
        EXPECT_TRUE(bad.wait_closed());
        std::string errors;
        for (const auto& t : bad.texts())
            if (resp_type(t) == "ERROR") errors += t;
        if (c.error)
            EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
        else
            EXPECT_EQ(errors, "");
        // The other recognition is still served.
        ASSERT_TRUE(good.binary(std::string(32 * (++sent), '\0')));
        ASSERT_TRUE(good.wait_texts(1 + sent));
        EXPECT_NE(good.texts().back().find("good " + std::to_string(32 * sent)), std::string::npos);
    }
    ASSERT_TRUE(good.text("{\"command\":\"END\",\"cancel\":false}"));
    ASSERT_TRUE(good.wait_texts(sent + 3));
    EXPECT_EQ(resp_type(good.texts().back()), "END");
    EXPECT_FALSE(good.closed());
    EXPECT_TRUE(zz_test::wait_until([&] { return _service->open_count() == 1; }, 5s));
}
