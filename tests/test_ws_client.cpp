// The WebSocket clients against the local recognizer on loopback: failures before any
// connection, refused handshakes, frames both ways, closing from the I/O thread, the TLS
// client's certificate and host name verification, and connections sharing the process's
// few I/O threads.
#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "host_log.h"
#include "plugin_config.h"
#include "recognizer_service.h"
#include "test_pki.h"
#include "test_support.h"
#include "ws_client_normal.h"
#include "ws_client_tls.h"
#include "ws_io_pool.h"

using local_recognizer::ConnectionRecord;
using local_recognizer::RecognizerService;
using local_recognizer::Scenario;
using namespace std::chrono_literals;

namespace {

size_t thread_count()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

// What the owner callbacks saw; filled on the I/O thread, read by the test under lock.
struct Owner {
    std::mutex lock;
    int connects = 0;
    int disconnects = 0;
    int errors = 0;
    std::vector<std::pair<FrameType, std::string>> messages;
    bool nul_after_text = false;
    std::thread::id connect_thread;
    std::thread::id message_thread;
    std::thread::id disconnect_thread;
    WSClient* close_on_binary = nullptr;   // when set, a binary message closes from on_message
    bool close_returned = false;
    // When set, the message numbered drop_at (from 1) lets go of the last owner of the
    // client, on the I/O thread; callbacks after that are counted.
    std::shared_ptr<WSClient> drop_client;
    size_t drop_at = 0;
    bool dropped = false;
    int calls_after_drop = 0;

    int get(int Owner::*field)
    {
        std::lock_guard<std::mutex> lk(lock);
        return this->*field;
    }
    size_t message_count()
    {
        std::lock_guard<std::mutex> lk(lock);
        return messages.size();
    }
};

void on_connect(void* u)
{
    auto* o = static_cast<Owner*>(u);
    std::lock_guard<std::mutex> lk(o->lock);
    ++o->connects;
    o->connect_thread = std::this_thread::get_id();
}

void on_disconnect(void* u)
{
    auto* o = static_cast<Owner*>(u);
    std::lock_guard<std::mutex> lk(o->lock);
    ++o->disconnects;
    o->disconnect_thread = std::this_thread::get_id();
    o->calls_after_drop += o->dropped;
}

void on_error(void* u)
{
    auto* o = static_cast<Owner*>(u);
    std::lock_guard<std::mutex> lk(o->lock);
    ++o->errors;
}

void on_message(void* u, const char* msg, uint64_t len, FrameType type)
{
    auto* o = static_cast<Owner*>(u);
    WSClient* closer = nullptr;
    std::shared_ptr<WSClient> last_owner;
    {
        std::lock_guard<std::mutex> lk(o->lock);
        o->calls_after_drop += o->dropped;
        o->messages.emplace_back(type, std::string(msg, len));
        if (type == FrameType::text) o->nul_after_text = msg[len] == '\0';
        o->message_thread = std::this_thread::get_id();
        if (type == FrameType::binary) closer = o->close_on_binary;
        if (o->drop_client && o->messages.size() == o->drop_at) {
            last_owner.swap(o->drop_client);
            o->dropped = true;
        }
    }
    last_owner.reset();   // destroys the client here, on its I/O thread: must not wait
    if (closer) {
        closer->close();   // must return at once on the I/O thread
        std::lock_guard<std::mutex> lk(o->lock);
        o->close_returned = true;
    }
}

const ws_conn_vtable_t kVtable = {on_connect, on_disconnect, on_message, on_error};

std::shared_ptr<WSClient> make_client(bool tls)
{
    if (tls) {
        auto c = std::make_shared<WSClientTls>();
        c->init();
        return c;
    }
    auto c = std::make_shared<WSClientNormal>();
    c->init();
    return c;
}

const char* kStart = "{\"command\":\"START\",\"config\":{}}";

class WsClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pki_dir = new zz_test::TempDir();
        std::string err;
        ASSERT_TRUE(local_recognizer::make_test_pki(pki_dir->path(), pki, err)) << err;
    }
    static void TearDownTestSuite()
    {
        delete pki_dir;
        pki_dir = nullptr;
    }

    void SetUp() override
    {
        PluginConfig::Param().set("tls_ca_file", std::string());
        PluginConfig::Param().set("tls_insecure_skip_verify", std::string("false"));
        service = start_service(pki.cert_file, pki.key_file, {});
        ASSERT_TRUE(service);
        // The shared I/O threads stay from their first use to the process's end: count them in.
        WsIoPool::instance();
        baseline_threads = thread_count();
    }

    void TearDown() override
    {
        // Connections add no threads of their own: none is left behind either.
        EXPECT_TRUE(zz_test::wait_until([&] { return thread_count() <= baseline_threads; }, 5s))
            << thread_count() << " threads, " << baseline_threads << " before";
        service.reset();
        PluginConfig::Param().set("tls_ca_file", std::string());
        PluginConfig::Param().set("tls_insecure_skip_verify", std::string("false"));
    }

    static std::unique_ptr<RecognizerService> start_service(const std::string& cert, const std::string& key,
                                                            std::map<std::string, std::string> keys)
    {
        RecognizerService::Options opt;
        opt.ws_port = 0;
        opt.wss_port = 0;
        opt.cert_file = cert;
        opt.key_file = key;
        opt.require_auth = !keys.empty();
        opt.keys = std::move(keys);
        std::unique_ptr<RecognizerService> s(new RecognizerService(opt));
        std::string err;
        if (!s->start(err)) {
            ADD_FAILURE() << err;
            return nullptr;
        }
        return s;
    }

    // Connects client to the test's recognizer and sends START: true when both went through.
    bool open_and_start(WSClient& client, bool tls, Owner& owner)
    {
        int code = 0;
        return client.connect(url(*service, tls), {}, 5000, &owner, kVtable, code) &&
               client.send(kStart, strlen(kStart), FrameType::text);
    }

    static std::string url(const RecognizerService& s, bool tls)
    {
        return tls ? "wss://127.0.0.1:" + std::to_string(s.wss_port()) + "/v1/p/rasr/continue-stream"
                   : "ws://127.0.0.1:" + std::to_string(s.ws_port()) + "/v1/p/rasr/continue-stream";
    }

    void set_scenario(const std::string& text)
    {
        Scenario sc;
        std::string err;
        ASSERT_TRUE(Scenario::parse(text, sc, err)) << err;
        service->set_scenario(sc);
    }

    static zz_test::TempDir* pki_dir;
    static local_recognizer::TestPki pki;
    std::unique_ptr<RecognizerService> service;
    size_t baseline_threads = 0;
};

zz_test::TempDir* WsClientTest::pki_dir = nullptr;
local_recognizer::TestPki WsClientTest::pki;

TEST_F(WsClientTest, UnusableAddressFailsAtOnceWithoutCallbacks)
{
    struct Case {
        bool tls;
        std::string uri;
    } cases[] = {{false, "not a uri"}, {false, "wss://127.0.0.1:1/x"}, {true, "wss://[::1/x"}, {true, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        mrcp_host::LogCapture cap;
        Owner owner;
        auto client = make_client(c.tls);
        int code = -1;
        EXPECT_FALSE(client->connect(c.uri, {}, 5000, &owner, kVtable, code));
        EXPECT_EQ(0, code);
        EXPECT_EQ(1u, cap.count("=>[" + c.uri + "]|", APT_PRIO_ERROR));
        EXPECT_EQ(thread_count(), baseline_threads) << "no I/O thread for an unusable address";
        client->close();
        client->close();
        client.reset();
        EXPECT_EQ(0, owner.get(&Owner::connects) + owner.get(&Owner::errors) + owner.get(&Owner::disconnects));
    }
}

TEST_F(WsClientTest, RefusedHandshakeGivesHttpStatusAndOneFailedLine)
{
    auto secured = start_service(pki.cert_file, pki.key_file, {{"ak", "sk"}});
    ASSERT_TRUE(secured);
    PluginConfig::Param().set("tls_ca_file", pki.ca_file);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        mrcp_host::LogCapture cap;
        Owner owner;
        auto client = make_client(tls);
        int code = 0;
        EXPECT_FALSE(client->connect(url(*secured, tls), {{"X-Sdk-Date", "20240131T235959Z"}}, 5000, &owner, kVtable,
                                     code));
        EXPECT_EQ(401, code);
        EXPECT_EQ(1, owner.get(&Owner::errors)) << "on_error has run before connect returns";
        EXPECT_EQ(0, owner.get(&Owner::connects));
        ASSERT_EQ(1u, cap.count("=>FAILED [", APT_PRIO_ERROR));
        for (const auto& l : cap.lines()) {
            if (l.text.find("=>FAILED [") == 0) {
                EXPECT_EQ("|401]", l.text.substr(l.text.size() - 5)) << l.text;
            }
        }
        client.reset();
        EXPECT_EQ(0, owner.get(&Owner::disconnects));
    }
    ASSERT_EQ(2u, secured->connection_count());
    ConnectionRecord rec;
    ASSERT_TRUE(secured->connection(0, rec));
    EXPECT_EQ("20240131T235959Z", rec.headers["X-Sdk-Date"]) << "extra headers go into the handshake";
}

TEST_F(WsClientTest, UnreachablePeerCallsOnErrorOnce)
{
    mrcp_host::LogCapture cap;
    Owner owner;
    auto client = make_client(false);
    int code = -1;
    EXPECT_FALSE(client->connect("ws://127.0.0.1:" + std::to_string(zz_test::free_port()) + "/x", {}, 5000, &owner,
                                 kVtable, code));
    EXPECT_EQ(0, code);
    EXPECT_EQ(1, owner.get(&Owner::errors));
    EXPECT_EQ(1u, cap.count("=>FAILED [", APT_PRIO_ERROR));
    client->close();
    client->close();
}

// Frames both ways, then the owner closes from inside on_message on the I/O thread.
TEST_F(WsClientTest, FramesReachOwnerAndCloseFromMessageCallbackReturns)
{
    PluginConfig::Param().set("tls_ca_file", pki.ca_file);
    set_scenario(R"({"steps":[{"at_bytes":4,"binary":"a\u0000b"}]})");   // after the audio below
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        Owner owner;
        auto client = make_client(tls);
        owner.close_on_binary = client.get();
        int code = 0;
        ASSERT_TRUE(client->connect(url(*service, tls), {}, 5000, &owner, kVtable, code));
        EXPECT_EQ(101, code);
        EXPECT_EQ(1, owner.get(&Owner::connects));
        ASSERT_TRUE(client->send(kStart, strlen(kStart), FrameType::text));
        std::string audio("\x00\x01\x02\xff", 4);
        ASSERT_TRUE(client->send(audio.data(), audio.size(), FrameType::binary));

        ASSERT_TRUE(zz_test::wait_until([&] { return owner.get(&Owner::disconnects) == 1; }, 5s));
        {
            std::lock_guard<std::mutex> lk(owner.lock);
            ASSERT_EQ(2u, owner.messages.size());
            EXPECT_EQ(FrameType::text, owner.messages[0].first);
            EXPECT_EQ("{\"resp_type\":\"START\"}", owner.messages[0].second);
            EXPECT_TRUE(owner.nul_after_text);
            EXPECT_EQ(FrameType::binary, owner.messages[1].first);
            EXPECT_EQ(std::string("a\0b", 3), owner.messages[1].second);
            EXPECT_TRUE(owner.close_returned);
            EXPECT_EQ(owner.message_thread, owner.disconnect_thread);
        }
        client->close();   // joins the I/O thread
        client->close();   // nothing left to do, must not block
        EXPECT_FALSE(client->send("x", 1, FrameType::text));

        size_t n = service->connection_count();
        ConnectionRecord rec;
        ASSERT_TRUE(zz_test::wait_until([&] { return service->connection(n - 1, rec) && rec.closed; }, 5s));
        EXPECT_EQ(1000, rec.close_code);
        EXPECT_EQ(kStart, rec.start_command);
        EXPECT_EQ(audio, rec.audio);
        EXPECT_EQ(tls, rec.secure);
    }
}

TEST_F(WsClientTest, SendAfterPeerClosedFailsWithOneErrorLine)
{
    set_scenario(R"({"steps":[{"at_bytes":0,"action":"close"}]})");
    Owner owner;
    auto client = make_client(false);
    ASSERT_TRUE(open_and_start(*client, false, owner));
    ASSERT_TRUE(zz_test::wait_until([&] { return owner.get(&Owner::disconnects) == 1; }, 5s));

    mrcp_host::LogCapture cap;
    EXPECT_FALSE(client->send("late", 4, FrameType::binary));
    size_t errors = 0;
    for (const auto& l : cap.lines()) errors += l.priority == APT_PRIO_ERROR;
    EXPECT_EQ(1u, errors);
}

// Owner threads sending while the recognizer streams results back, and a close from yet
// another thread: the owner's threads never touch the connection the I/O thread is reading.
// Every frame a send accepted arrives whole, ahead of the close; sends after it are refused.
TEST_F(WsClientTest, SendsFromSeveralThreadsAndCloseMeetIncomingResults)
{
    PluginConfig::Param().set("tls_ca_file", pki.ca_file);
    set_scenario(R"({"result_every_ms": 10, "bytes_per_ms": 8})");   // one RESULT per 80 bytes
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        Owner owner;
        auto client = make_client(tls);
        ASSERT_TRUE(open_and_start(*client, tls, owner));
        ASSERT_TRUE(zz_test::wait_until([&] { return owner.message_count() >= 1; }, 5s)) << "START answered";

        const size_t kFrame = 32, kMaxFrames = 20000;
        size_t accepted[2] = {0, 0};
        std::vector<std::thread> senders;
        for (int t = 0; t < 2; ++t) {
            senders.emplace_back([&, t] {
                const std::string frame(kFrame, t == 0 ? 'a' : 'b');
                while (accepted[t] < kMaxFrames && client->send(frame.data(), frame.size(), FrameType::binary)) {
                    ++accepted[t];
                    std::this_thread::yield();
                }
            });
        }
        // Close while results come in (and, most likely, while frames are still being sent).
        EXPECT_TRUE(zz_test::wait_until([&] { return owner.message_count() >= 5; }, 10s));
        client->close();
        for (auto& th : senders) th.join();
        EXPECT_FALSE(client->send("x", 1, FrameType::binary));
        EXPECT_EQ(1, owner.get(&Owner::disconnects));

        size_t n = service->connection_count();
        ConnectionRecord rec;
        ASSERT_TRUE(zz_test::wait_until([&] { return service->connection(n - 1, rec) && rec.closed; }, 10s));
        EXPECT_EQ(1000, rec.close_code);
        ASSERT_EQ((accepted[0] + accepted[1]) * kFrame, rec.audio.size()) << "every accepted frame arrived";
        size_t seen[2] = {0, 0};
        for (size_t i = 0; i < rec.audio.size(); i += kFrame) {
            const std::string f = rec.audio.substr(i, kFrame);
            ASSERT_EQ(std::string(kFrame, f[0]), f) << "frames never interleave, at byte " << i;
            ++seen[f[0] == 'a' ? 0 : 1];
        }
        EXPECT_EQ(accepted[0], seen[0]);
        EXPECT_EQ(accepted[1], seen[1]);
    }
}

TEST_F(WsClientTest, TlsVerifiesCertificateAndHostName)
{
    auto wrong_host = start_service(pki.other_cert_file, pki.other_key_file, {});
    ASSERT_TRUE(wrong_host);
    struct Case {
        const char* name;
        bool use_ca;
        bool insecure;
        bool other_host;
        bool opens;
    } cases[] = {
        {"untrusted CA refused", false, false, false, false},
        {"trusted through tls_ca_file", true, false, false, true},
        {"verification switched off", false, true, false, true},
        {"certificate for another host refused", true, false, true, false},
        {"another host, verification off", false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PluginConfig::Param().set("tls_ca_file", c.use_ca ? pki.ca_file : std::string());
        PluginConfig::Param().set("tls_insecure_skip_verify", std::string(c.insecure ? "true" : "false"));
        mrcp_host::LogCapture cap;
        Owner owner;
        auto client = make_client(true);
        int code = 0;
        bool opened = client->connect(url(c.other_host ? *wrong_host : *service, true), {}, 5000, &owner, kVtable, code);
        EXPECT_EQ(c.opens, opened);
        EXPECT_EQ(c.opens ? 1 : 0, owner.get(&Owner::connects));
        EXPECT_EQ(c.opens ? 0 : 1, owner.get(&Owner::errors));
        if (!c.opens) {
            EXPECT_EQ(1u, cap.count("=>FAILED [", APT_PRIO_ERROR));
            EXPECT_EQ(1u, cap.count("=>TLS verify [", APT_PRIO_ERROR));
            if (c.other_host) {
                EXPECT_TRUE(cap.contains("mismatch")) << "refused for the host name";
            }
        }
    }
}

// Forty sessions, plain and TLS, opened from several threads at once, all served by the
// pool's threads: no thread is added, and their handlers run on at most the pool's slots.
TEST_F(WsClientTest, ManyOpenConnectionsShareThePoolsThreads)
{
    PluginConfig::Param().set("tls_ca_file", pki.ca_file);
    const size_t kClients = 40, kOpeners = 4;
    std::vector<std::unique_ptr<Owner>> owners;
    std::vector<std::shared_ptr<WSClient>> clients;
    for (size_t i = 0; i < kClients; ++i) {
        owners.emplace_back(new Owner());
        clients.push_back(make_client(i % 2 == 1));
    }
    std::atomic<size_t> opened{0};
    auto each = [&](const std::function<void(size_t)>& f) {
        std::vector<std::thread> ths;
        for (size_t t = 0; t < kOpeners; ++t) {
            ths.emplace_back([&, t] {
                for (size_t i = t; i < kClients; i += kOpeners) f(i);
            });
        }
        for (auto& th : ths) th.join();
    };
    each([&](size_t i) {
        if (open_and_start(*clients[i], i % 2 == 1, *owners[i])) ++opened;
    });
    ASSERT_EQ(kClients, opened.load());
    for (auto& o : owners) {
        ASSERT_TRUE(zz_test::wait_until([&] { return o->message_count() == 1; }, 10s)) << "START answered";
    }
    EXPECT_EQ(baseline_threads, thread_count()) << "connections run on the pool's threads";
    std::set<std::thread::id> io_threads;
    for (auto& o : owners) io_threads.insert(o->message_thread);
    EXPECT_LE(io_threads.size(), WsIoPool::instance().size());

    each([&](size_t i) { clients[i]->close(); });
    for (auto& o : owners) EXPECT_EQ(1, o->get(&Owner::disconnects));
}

// A peer that stops reading, sent megabytes and then closed: the close returns after the
// library's close-handshake time-out with the connection dropped, and meanwhile a connection
// on the same I/O thread goes on exchanging messages; that thread still serves it afterwards.
TEST_F(WsClientTest, StalledPeerCloseIsBoundedAndSparesItsSharedThread)
{
    PluginConfig::Param().set("tls_ca_file", pki.ca_file);
    mrcp_host::LogCapture cap;
    set_scenario(R"({"steps":[{"at_bytes":0,"action":"stall"}]})");
    Owner stalled_owner;
    auto stalled = make_client(true);
    ASSERT_TRUE(open_and_start(*stalled, true, stalled_owner));
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(stalled->send(chunk.data(), chunk.size(), FrameType::binary));

    // One more client per slot and then as many again: one of them shares the stalled one's slot.
    set_scenario(R"({"result_every_ms": 10, "bytes_per_ms": 8})");   // one RESULT per 80 bytes
    std::vector<std::unique_ptr<Owner>> owners;
    std::vector<std::shared_ptr<WSClient>> clients;
    size_t neighbour = SIZE_MAX;
    int code = 0;
    for (size_t i = 0; i < 2 * WsIoPool::instance().size(); ++i) {
        owners.emplace_back(new Owner());
        clients.push_back(make_client(false));
        ASSERT_TRUE(clients[i]->connect(url(*service, false), {}, 5000, owners[i].get(), kVtable, code));
        if (owners[i]->connect_thread == stalled_owner.connect_thread) neighbour = i;
    }
    ASSERT_NE(SIZE_MAX, neighbour) << "no connection on the stalled one's I/O thread";
    Owner& owner = *owners[neighbour];
    WSClient& client = *clients[neighbour];

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        stalled->close();
        closed = true;
    });
    // No ASSERT until the closer is joined.
    EXPECT_TRUE(client.send(kStart, strlen(kStart), FrameType::text));
    const std::string audio(80, 'a');
    for (size_t round = 1; round <= 10; ++round) {
        EXPECT_TRUE(client.send(audio.data(), audio.size(), FrameType::binary));
        if (!zz_test::wait_until([&] { return owner.message_count() > round; }, 5s)) {
            ADD_FAILURE() << "no answer in round " << round;
            break;
        }
    }
    EXPECT_FALSE(closed.load()) << "the stalled close was still pending meanwhile";
    EXPECT_TRUE(zz_test::wait_until([&] { return closed.load(); }, 20s));
    closer.join();
    EXPECT_EQ(1u, cap.count("=>close not finished in 5000 ms, connection dropped", APT_PRIO_WARNING));

    const size_t before = owner.message_count();
    ASSERT_TRUE(client.send(audio.data(), audio.size(), FrameType::binary));
    EXPECT_TRUE(zz_test::wait_until([&] { return owner.message_count() > before; }, 5s));
    stalled.reset();
    for (auto& c : clients) c->close();
}

// The peer keeps streaming results while the client goes: closed and destroyed at once by its
// owner's thread, or destroyed on its I/O thread by its last owner letting go in on_message.
// Nothing reaches the owner afterwards, and nothing touches the freed client (ASan).
TEST_F(WsClientTest, ClientDestroyedWhileThePeerKeepsSendingIsLeftAlone)
{
    // Every answer comes 100 ms late, so both sends below are done before the first arrives.
    set_scenario(R"({"reply_delay_ms": 100, "result_every_ms": 10, "bytes_per_ms": 8})");
    const std::string audio(80 * 200, 'a');   // two hundred results
    for (bool on_io_thread : {false, true}) {
        SCOPED_TRACE(on_io_thread ? "destroyed on its I/O thread" : "closed and destroyed by the owner");
        Owner owner;
        auto client = make_client(false);
        WSClient* raw = client.get();
        std::weak_ptr<WSClient> watch = client;
        if (on_io_thread) {
            owner.drop_at = 3;   // START's answer, a result, and the next result lets go
            owner.drop_client = std::move(client);
        }
        ASSERT_TRUE(open_and_start(*raw, false, owner));
        ASSERT_TRUE(raw->send(audio.data(), audio.size(), FrameType::binary));
        if (!on_io_thread) {
            ASSERT_TRUE(zz_test::wait_until([&] { return owner.message_count() >= 2; }, 5s));
            client->close();
            {
                std::lock_guard<std::mutex> lk(owner.lock);
                owner.dropped = true;
            }
            client.reset();
        }
        EXPECT_TRUE(zz_test::wait_until([&] { return watch.expired(); }, 5s));

        size_t n = service->connection_count();
        ConnectionRecord rec;
        ASSERT_TRUE(zz_test::wait_until([&] { return service->connection(n - 1, rec) && rec.closed; }, 10s));
        EXPECT_EQ(1000, rec.close_code);
        EXPECT_EQ(0, owner.get(&Owner::calls_after_drop));
    }
}

}  // namespace
