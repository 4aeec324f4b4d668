// The ASR session against the local recognizer over wss:// with a test CA made at test time:
// the signed handshake, START before audio, the result queue and its begin marker, END, and
// every way the recognizer or the network can fail.
#include <dirent.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "asr_engine.h"
#include "discovery.h"
#include "host_log.h"
#include "plugin_config.h"
#include "recognizer_service.h"
#include "status_http_svc.h"
#include "test_pki.h"
#include "test_support.h"
#include "ws_io_pool.h"

using local_recognizer::ConnectionRecord;
using local_recognizer::RecognizerService;
using local_recognizer::Scenario;
using namespace std::chrono_literals;

namespace {

// START as the tests send it. The recognizer records it verbatim, and rec.start_command is
// compared with this exact string.
const char* kStart =
    "{\"command\":\"START\",\"config\":{\"audio_format\":\"pcm8k16bit\",\"interim_results\":\"yes\","
    "\"property\":\"chinese_8k_common\"}}";
// END without cancelling. A session closed by the recognizer does not send it, as the empty
// end_command in RecognizerEndMakesSessionIdleAndClosed shows.
const char* kEnd = "{\"command\":\"END\",\"cancel\":false}";

// Counts this process's threads from the entries of /proc/self/task, skipping . and .., and gives
// 0 if the directory cannot be opened. Tests compare it with a baseline to catch threads a session
// leaves running.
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

// The same seed gives the same bytes, so each chunk and their concatenation in sent are
// reproducible. Each mt19937 draw yields one byte from its low eight bits.
std::string random_audio(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// Each test gets its own local recognizer and a plugin configuration pointing discovery at it. The
// CA, certificate and key are made once per suite in a temporary directory that lives until
// TearDownTestSuite.
class AsrEngineTest : public ::testing::Test {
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
        RecognizerService::Options opt;
        // Port 0 lets the system pick a free port; wss_port() reports the one chosen, which
        // configure puts into the endpoint.
        opt.wss_port = 0;
        opt.cert_file = pki.cert_file;
        opt.key_file = pki.key_file;
        opt.keys = {{"test-ak", "test-sk"}};
        service.reset(new RecognizerService(opt));
        std::string err;
        ASSERT_TRUE(service->start(err)) << err;

        ParamConf& conf = PluginConfig::Param();
        conf.set("audio_file_save_enable", std::string("false"));
        // TLS verification stays on and trusts the test CA only, so clearing tls_ca_file is enough
        // to make the handshake fail, as the untrusted-certificate case does.
        conf.set("tls_ca_file", pki.ca_file);
        conf.set("tls_insecure_skip_verify", std::string("false"));
        // The credentials string joins access key and secret key with ####, matching the pair in
        // opt.keys; the wrong-key cases change one side of it.
        configure("127.0.0.1:" + std::to_string(service->wss_port()), "test-ak####test-sk");
        WsIoPool::instance();   // the process's I/O threads stay: they are no session's
        // Taken after the pool exists, so the pool's threads are part of the baseline and only
        // threads started by sessions can exceed it.
        baseline_threads = thread_count();
    }

    void TearDown() override
    {
        // Session threads may end shortly after the engine is released, so the count is polled for
        // up to five seconds rather than compared once.
        EXPECT_TRUE(zz_test::wait_until([&] { return thread_count() <= baseline_threads; }, 5s))
            << "a session left a thread behind";
        service.reset();
        PluginConfig::Param().set("tls_ca_file", std::string());
    }

    // Points discovery at endpoint, with credentials from a file it reads and deletes.
    void configure(const std::string& endpoint, const std::string& credentials)
    {
        ParamConf& conf = PluginConfig::Param();
        conf.set("api.endpoint", endpoint);
        conf.set("api.project_id", std::string("proj-1"));
        conf.set("api.credentials_file", dir.write("credentials", credentials));
        Discovery::run();
    }

    void set_scenario(const std::string& text)
    {
        Scenario sc;
        std::string err;
        ASSERT_TRUE(Scenario::parse(text, sc, err)) << err;
        service->set_scenario(sc);
    }

    // These are the channel values a session reads. The channel id tags its log lines (<chan-1>),
    // and 8000 Hz at 16 bits turns bytes sent into milliseconds at 16 bytes per ms, so 32000 bytes
    // are 2000 ms. The session also writes _sentence_index back here.
    static param_base_t channel_vals()
    {
        auto vals = std::make_shared<ParamBase>();
        vals->set("_channel_id", std::string("chan-1"));
        vals->set("sample_rate", 8000);
        vals->set("bits_per_sample", 16);
        vals->set("property", std::string("chinese_8k_common"));
        return vals;
    }

    // Polls like the recognition task until n results came or the deadline passed.
    static std::vector<SentenceResult> take(AsrEngine& asr, size_t n)
    {
        std::vector<SentenceResult> out;
        zz_test::wait_until(
            [&] {
                SentenceResult r;
                asr.get_result(r);
                // get_result leaves r empty when nothing is queued. The begin marker is empty too
                // but flagged _is_begin, and it is kept so tests see it as the first entry.
                if (!r.empty() || r._is_begin) out.push_back(r);
                return out.size() >= n;
            },
            5s);
        return out;
    }

    ConnectionRecord last_record(bool wait_closed)
    {
        ConnectionRecord rec;
        // With wait_closed the record is taken only once the connection is closed, so close_code
        // and end_command are final. On timeout the expectation fails and rec holds whatever was
        // read last.
        EXPECT_TRUE(zz_test::wait_until(
            [&] {
                size_t n = service->connection_count();
                return n > 0 && service->connection(n - 1, rec) && (!wait_closed || rec.closed);
            },
            5s));
        return rec;
    }

    zz_test::TempDir dir;
    static zz_test::TempDir* pki_dir;
    static local_recognizer::TestPki pki;
    std::unique_ptr<RecognizerService> service;
    size_t baseline_threads = 0;
};

zz_test::TempDir* AsrEngineTest::pki_dir = nullptr;
local_recognizer::TestPki AsrEngineTest::pki;

TEST_F(AsrEngineTest, StreamsAudioAndQueuesResultsBehindBeginMarker)
{
    // Once as the recognizer usually answers, once with every answer late.
    for (int delay : {0, 150}) {
        SCOPED_TRACE("reply delay " + std::to_string(delay));
        // Each step fires once the recognizer has received at_bytes bytes of audio. That is 3200
        // after the second 1600-byte chunk and 6400 after the fourth; the fifth chunk triggers
        // nothing.
        set_scenario(R"({"reply_delay_ms":)" + std::to_string(delay) + R"(,"steps":[
            {"at_bytes":0,"event":"VOICE_START"},
            {"at_bytes":3200,"text":"hel","start_time":0,"end_time":200,"is_final":false,"score":0.5},
            {"at_bytes":6400,"segments":[
                {"text":"hello","start_time":100,"end_time":400,"is_final":true,"score":0.9},
                {"text":"wor","start_time":400,"end_time":500,"is_final":false,"score":0.4}]},
            {"at_bytes":6400,"event":"VOICE_END"}]})");
        StatusInfo& info = StatusHttpSvc::get_info();
        // The status counters are not reset by this fixture, so the test compares differences from
        // these readings.
        uint64_t total0 = info.asr_total_num_get(), success0 = info.asr_success_num_get();
        uint64_t current0 = info.asr_current_num_get();
        mrcp_host::LogCapture cap;
        param_base_t vals = channel_vals();
        std::string sent;
        {
            // The block bounds the engine's lifetime. After it the session is no longer counted as
            // current and has been counted once in total and once in success.
            asr_engine_t asr = AsrEngine::fetch(vals);
            EXPECT_TRUE(asr->alived());
            // eBusy after fetch means connected but START not yet acknowledged; audio is refused
            // until the acknowledgement turns the status to eReady.
            EXPECT_EQ(AsrEngine::eBusy, asr->run_status());
            EXPECT_EQ(current0 + 1, info.asr_current_num_get());
            EXPECT_FALSE(asr->apush(random_audio(1600, 1))) << "no audio before START";

            ASSERT_TRUE(asr->start(kStart));
            EXPECT_TRUE(cap.contains(std::string("<chan-1> [0x"), APT_PRIO_INFO));
            ASSERT_TRUE(zz_test::wait_until([&] { return asr->run_status() == AsrEngine::eReady; }, 5s));
            for (unsigned i = 0; i < 5; ++i) {
                std::string chunk = random_audio(1600, 10 + i);
                ASSERT_TRUE(asr->apush(chunk));
                sent += chunk;
            }
            // Four entries are expected: the begin marker, then hel, hello and wor from the steps
            // at 3200 and 6400 bytes.
            std::vector<SentenceResult> got = take(*asr, 4);
            ASSERT_EQ(4u, got.size());
            EXPECT_TRUE(got[0]._is_begin);
            EXPECT_TRUE(got[0].empty());
            EXPECT_EQ("hel", got[1]._asr_text);
            EXPECT_FALSE(got[1]._is_finished);
            EXPECT_FALSE(got[1]._is_begin);
            EXPECT_EQ(0u, got[1]._time_start);
            EXPECT_EQ(200u, got[1]._time_end);
            EXPECT_EQ("hello", got[2]._asr_text);
            EXPECT_TRUE(got[2]._is_finished);
            EXPECT_EQ(100u, got[2]._time_start);
            EXPECT_EQ(400u, got[2]._time_end);
            EXPECT_FLOAT_EQ(0.9f, got[2]._score);
            EXPECT_EQ(0u, got[2]._sentence_index);
            // Silence is a result's start minus the end of the previous final result, 0 before
            // any. hello starts at 100 and follows only the non-final hel, so its silence is 100.
            EXPECT_EQ(100u, got[2]._silence_duration);
            EXPECT_EQ("wor", got[3]._asr_text);
            // The index advances after each final result: hello is sentence 0, so wor after it is
            // 1, and vals keeps the latest index.
            EXPECT_EQ(1u, got[3]._sentence_index);
            EXPECT_EQ(100u, got[3]._silence_duration) << "one record serves the whole message";
            EXPECT_EQ("1", vals->get("_sentence_index").to_string());

            SentenceResult none;
            EXPECT_TRUE(asr->get_result(none)) << "an empty queue still reports the live connection";
            EXPECT_TRUE(none.empty());

            asr->stop(kEnd);
            EXPECT_FALSE(asr->get_result(none)) << "stop closes and waits for the connection";
            EXPECT_FALSE(asr->apush(random_audio(1600, 99)));
        }
        EXPECT_EQ(current0, info.asr_current_num_get());
        EXPECT_EQ(total0 + 1, info.asr_total_num_get());
        EXPECT_EQ(success0 + 1, info.asr_success_num_get());

        ConnectionRecord rec = last_record(true);
        // 101 is the HTTP status of an accepted WebSocket upgrade; when it is not 101, refusal
        // says why the service refused.
        EXPECT_EQ(101, rec.handshake_status) << rec.refusal;
        EXPECT_EQ("/v1/proj-1/rasr/continue-stream", rec.resource);
        // find returning 0 means the Authorization header starts with this prefix, which names the
        // scheme, the access key and the signed headers. The signature after it is not compared.
        EXPECT_EQ(0u, rec.headers["Authorization"].find("SDK-HMAC-SHA256 Access=test-ak, SignedHeaders=host;x-sdk-date, "));
        EXPECT_EQ(kStart, rec.start_command);
        EXPECT_EQ(kEnd, rec.end_command);
        EXPECT_EQ(sent, rec.audio) << "the recognizer got every byte, in order";
        EXPECT_EQ(5u, rec.audio_frames);
        // No audio may reach the recognizer before it has acknowledged START.
        EXPECT_EQ(0u, rec.audio_before_ack);
        // 1000 is the WebSocket close code for a normal closure.
        EXPECT_EQ(1000, rec.close_code);
    }
}

TEST_F(AsrEngineTest, ResultTimesCountsAndLogLevels)
{
    // 32000 bytes of 16-bit audio at 8000 Hz are 2000 ms sent.
    set_scenario(R"({"steps":[
        {"at_bytes":0,"message":{"resp_type":"RESULT"}},
        {"at_bytes":32000,"text":"a","start_time":300,"end_time":800,"is_final":true},
        {"at_bytes":32000,"text":"b","start_time":1200,"end_time":2500,"is_final":true},
        {"at_bytes":32000,"text":"c","start_time":2500,"end_time":2600,"is_final":false}]})");
    mrcp_host::LogCapture cap;
    param_base_t vals = channel_vals();
    asr_engine_t asr = AsrEngine::fetch(vals);
    ASSERT_TRUE(asr->start(kStart));
    ASSERT_TRUE(zz_test::wait_until([&] { return asr->run_status() == AsrEngine::eReady; }, 5s));
    // Twenty 1600-byte chunks are 32000 bytes, so the three text steps fire only after the last
    // chunk.
    for (unsigned i = 0; i < 20; ++i) ASSERT_TRUE(asr->apush(random_audio(1600, i)));

    std::vector<SentenceResult> got = take(*asr, 4);
    ASSERT_EQ(4u, got.size());
    EXPECT_TRUE(got[0]._is_begin) << "a RESULT without segments still brings the marker";
    // a follows no final result, so its silence is its start, 300. b's silence is 1200 - 800 =
    // 400, measured from a's end.
    EXPECT_EQ(300u, got[1]._silence_duration);
    EXPECT_EQ(0u, got[1]._sentence_index);
    EXPECT_EQ(1200u, got[2]._time_start);
    EXPECT_EQ(2500u, got[2]._time_end);
    EXPECT_EQ(400u, got[2]._silence_duration);
    EXPECT_EQ(1u, got[2]._sentence_index);
    EXPECT_EQ(2u, got[3]._sentence_index);
    EXPECT_EQ("2", vals->get("_sentence_index").to_string());

    // asrdiff is the audio sent minus the result's end: 2000 - 800 = 1200.
    EXPECT_EQ(1u, cap.count("<300,800> <send:2000> <asrdiff:1200> <chan-1>", APT_PRIO_INFO));
    EXPECT_EQ(1u, cap.count("<1200,2500> <send:2000>", APT_PRIO_WARNING)) << "end after the audio sent";
    EXPECT_EQ(1u, cap.count("<= {\"resp_type\":\"RESULT\"}", APT_PRIO_INFO)) << "the first RESULT is info";
    EXPECT_EQ(1u, cap.count("\"text\":\"c\"", APT_PRIO_DEBUG)) << "a later non-final RESULT is debug";
    asr->stop(kEnd);
}

TEST_F(AsrEngineTest, RecognizerEndMakesSessionIdleAndClosed)
{
    // The recognizer answers the first 1600 bytes with END, closing the session from its side.
    set_scenario(R"({"steps":[{"at_bytes":1600,"message":{"resp_type":"END"}}]})");
    StatusInfo& info = StatusHttpSvc::get_info();
    uint64_t failed0 = info.asr_failed_num_get();
    asr_engine_t asr = AsrEngine::fetch(channel_vals());
    ASSERT_TRUE(asr->start(kStart));
    ASSERT_TRUE(zz_test::wait_until([&] { return asr->run_status() == AsrEngine::eReady; }, 5s));
    ASSERT_TRUE(asr->apush(random_audio(1600, 3)));
    ASSERT_TRUE(zz_test::wait_until([&] { return !asr->alived(); }, 5s));
    // Once the recognizer has ended it, the session is no longer alive, reports eIdle and refuses
    // further audio.
    EXPECT_EQ(AsrEngine::eIdle, asr->run_status());
    EXPECT_FALSE(asr->apush(random_audio(1600, 4)));
    asr->stop(kEnd);
    EXPECT_EQ(failed0 + 1, info.asr_failed_num_get()) << "stop on a closed session counts a failure";
    EXPECT_TRUE(last_record(true).end_command.empty()) << "no END command on a closed session";
}

// The recognizer misbehaves after the first chunk: the session logs, closes, keeps what it
// had queued, and the task sees the end at its next poll.
TEST_F(AsrEngineTest, ProtocolErrorsCloseTheSession)
{
    struct Case {
        const char* name;
        std::string step;         // sent once 1600 bytes came
        const char* error_text;   // expected in an error line ("" for none)
    } cases[] = {
        {"not JSON", R"({"at_bytes":1600,"raw":"{\"resp_type\": \"RESULT\", "})", "parse error"},
        {"binary frame", R"({"at_bytes":1600,"binary":"abc"})", "recv error binary data!!!"},
        {"unknown resp_type", R"({"at_bytes":1600,"message":{"resp_type":"PAUSE"}})", "\"PAUSE\""},
        {"missing resp_type", R"({"at_bytes":1600,"message":{"event":"VOICE_START"}})", "VOICE_START"},
        {"unknown event", R"({"at_bytes":1600,"event":"VOICE_MAYBE"})", "VOICE_MAYBE"},
        {"wrongly typed field",
         R"({"at_bytes":1600,"message":{"resp_type":"RESULT","segments":[{"start_time":"0","end_time":1,
            "is_final":true,"result":{"text":"x","score":1}}]}})",
         "type_error"},
        {"segment without result", R"({"at_bytes":1600,"message":{"resp_type":"RESULT","segments":[
            {"start_time":0,"end_time":1,"is_final":true}]}})",
         "out_of_range"},
        {"segments as an object", R"({"at_bytes":1600,"message":{"resp_type":"RESULT","segments":{"a":1}}})",
         "type_error"},
        {"connection dropped", R"({"at_bytes":1600,"action":"drop"})", "connection to the recognizer ended: [1006]"},
        // The transport fails a text frame that is not UTF-8 before the session sees it.
        {"text frame not UTF-8", R"({"at_bytes":1600,"raw_hex":"7b22d6d0227d"})",
         "connection to the recognizer ended: [1007]"},
        {"closed by the recognizer", R"({"at_bytes":1600,"action":"close"})",
         "connection to the recognizer ended: [1000]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A result queued at 0 bytes precedes every failure, so each case can check that it
        // outlives the close.
        set_scenario(R"({"steps":[{"at_bytes":0,"text":"early","start_time":0,"end_time":10,"is_final":true},)" +
                     c.step + "]}");
        mrcp_host::LogCapture cap;
        {
            asr_engine_t asr = AsrEngine::fetch(channel_vals());
            ASSERT_TRUE(asr->start(kStart));
            ASSERT_TRUE(zz_test::wait_until([&] { return asr->run_status() == AsrEngine::eReady; }, 5s));
            ASSERT_TRUE(asr->apush(random_audio(1600, 7)));
            ASSERT_TRUE(zz_test::wait_until([&] { return !asr->alived(); }, 5s));
            if (*c.error_text) {
                // The dropped connection shows as 1006 (closed without a close frame), the
                // non-UTF-8 text frame as 1007 and the regular close as 1000, the standard
                // WebSocket close codes.
                EXPECT_TRUE(cap.contains(c.error_text, APT_PRIO_ERROR));
            }
            EXPECT_FALSE(asr->apush(random_audio(1600, 8)));
            // What was queued before the failure is still delivered, then the end shows.
            SentenceResult r;
            // The first call yields the begin marker. The next one yields the queued early result
            // but returns false, since the connection is already gone.
            asr->get_result(r);
            EXPECT_TRUE(r._is_begin);
            EXPECT_FALSE(asr->get_result(r));
            EXPECT_EQ("early", r._asr_text);
            asr->stop(kEnd);
        }
        // Checked after each case so that a leftover thread is tied to the case that left it.
        EXPECT_TRUE(zz_test::wait_until([&] { return thread_count() <= baseline_threads; }, 5s));
    }
}

// A character the recognizer's text cannot be decoded into costs that character (read as
// U+FFFD), not the session; the log says so once per session.
TEST_F(AsrEngineTest, UndecodableCharactersAreReadAsReplacementCharacters)
{
    // r is U+FFFD, the replacement character, encoded in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    auto result = [](const std::string& text) {
        // The text passes through two layers of JSON: the scenario string is unescaped once, the
        // message once more. Two backslashes in the literal therefore reach the message as a JSON
        // surrogate escape, while four end as one literal backslash in the text.
        return R"({"at_bytes":1600,"raw":"{\"resp_type\":\"RESULT\",\"segments\":[{\"start_time\":0,\"end_time\":1,)"
               R"(\"is_final\":true,\"result\":{\"score\":1,\"text\":\")" + text + R"(\"}}]}"})";
    };
    set_scenario(R"({"steps":[)" + result(R"(lone \\udcd6 low)") + "," + result(R"(lone \\ud83d high)") + "," +
                 result(R"(pair \\ud83d\\ude00)") + "," + result(R"(no escape \\\\udcd6)") + "]}");
    mrcp_host::LogCapture cap;
    asr_engine_t asr = AsrEngine::fetch(channel_vals());
    ASSERT_TRUE(asr->start(kStart));
    ASSERT_TRUE(zz_test::wait_until([&] { return asr->run_status() == AsrEngine::eReady; }, 5s));
    ASSERT_TRUE(asr->apush(random_audio(1600, 3)));
    // Five entries are expected: the begin marker, then one per step.
    std::vector<SentenceResult> got = take(*asr, 5);
    ASSERT_EQ(5u, got.size());
    EXPECT_EQ("lone " + r + " low", got[1]._asr_text);
    EXPECT_EQ("lone " + r + " high", got[2]._asr_text);
    // A proper surrogate pair decodes to U+1F600, four bytes in UTF-8.
    EXPECT_EQ("pair \xF0\x9F\x98\x80", got[3]._asr_text);
    EXPECT_EQ("no escape \\udcd6", got[4]._asr_text);
    EXPECT_TRUE(asr->alived());
    EXPECT_EQ(1u, cap.count("a lone surrogate escape in a message of the recognizer, read as U+FFFD", APT_PRIO_WARNING));
    // An empty pattern matches any line, so this asserts that no error was logged at all.
    EXPECT_FALSE(cap.contains("", APT_PRIO_ERROR));
    asr->stop(kEnd);
}

// The same for bytes that are not UTF-8, should a message bring them past the transport.
TEST(AsrEngineMessages, TextThatIsNotUtf8IsReadAsReplacementCharacters)
{
    auto vals = std::make_shared<ParamBase>();
    vals->set("_channel_id", "chan-9");
    // Built directly, without a connection, and fed through the static on_message frame handler,
    // which queues results with the begin marker first.
    AsrEngine asr("");
    asr.set_vals(vals);
    mrcp_host::LogCapture cap;
    // Neither text is valid UTF-8: one is four stray bytes, the other a single bad byte between
    // ASCII letters. Each invalid byte becomes one U+FFFD, as the expectations show.
    for (const char* text : {"\xD6\xD0\xCE\xC4", "a\xFF" "b"}) {
        const std::string msg = R"({"resp_type":"RESULT","segments":[{"start_time":0,"end_time":1,"is_final":true,)"
                                R"("result":{"score":1,"text":")" + std::string(text) + R"("}}]})";
        AsrEngine::on_message(&asr, msg.c_str(), msg.size(), FrameType::text);
    }
    SentenceResult got;
    EXPECT_TRUE(asr.get_result(got));
    EXPECT_TRUE(got._is_begin);
    asr.get_result(got);
    EXPECT_EQ("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", got._asr_text);
    EXPECT_TRUE(asr.get_result(got));
    EXPECT_EQ("a\xEF\xBF\xBD" "b", got._asr_text);
    // Only one warning carries the channel tag, although both messages had bad bytes.
    EXPECT_EQ(1u, cap.count("<chan-9> [0x", APT_PRIO_WARNING));
    EXPECT_TRUE(cap.contains("text that is not UTF-8 in a message of the recognizer, read as U+FFFD", APT_PRIO_WARNING));
    EXPECT_FALSE(cap.contains("", APT_PRIO_ERROR));
}

// Failures before the connection opens, as the recognition task meets them.
TEST_F(AsrEngineTest, HandshakeFailuresLeaveADeadSession)
{
    struct Case {
        const char* name;
        std::function<void()> setup;
        bool alive_after_fetch;   // only an unusable address leaves the session "alive" (never ready)
        const char* log_text;
    } cases[] = {
        {"wrong secret key", [this] {
             // A wrong secret key or an unknown access key fails the signature, and the service
             // refuses the upgrade with 401.
             configure("127.0.0.1:" + std::to_string(service->wss_port()), "test-ak####other-sk");
         }, false, "|401]"},
        {"unknown access key", [this] {
             configure("127.0.0.1:" + std::to_string(service->wss_port()), "nobody####test-sk");
         }, false, "|401]"},
        {"untrusted certificate", [] {
             // Without the test CA the service's certificate cannot be verified.
             PluginConfig::Param().set("tls_ca_file", std::string());
         }, false, "=>TLS verify ["},
        {"unreachable recognizer", [this] {
             // free_port gives a port that nothing listens on, so the connection itself fails.
             configure("127.0.0.1:" + std::to_string(zz_test::free_port()), "test-ak####test-sk");
         }, false, "=>FAILED ["},
        {"unusable address", [this] {
             // A port that is not a number leaves the session alive but never ready, and its stop
             // counts a success rather than a failure.
             configure("127.0.0.1:port", "test-ak####test-sk");
         }, true, "=>[wss://127.0.0.1:port/v1/proj-1/rasr/continue-stream]|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        StatusInfo& info = StatusHttpSvc::get_info();
        uint64_t failed0 = info.asr_failed_num_get(), success0 = info.asr_success_num_get();
        mrcp_host::LogCapture cap;
        {
            asr_engine_t asr = AsrEngine::fetch(channel_vals());
            EXPECT_EQ(c.alive_after_fetch, asr->alived());
            EXPECT_TRUE(cap.contains(c.log_text, APT_PRIO_ERROR));
            // None of these sessions can send START, so start and audio are refused; get_result
            // reports a live session only for the unusable address.
            EXPECT_FALSE(asr->start(kStart));
            EXPECT_FALSE(asr->apush(random_audio(1600, 5)));
            SentenceResult r;
            EXPECT_EQ(c.alive_after_fetch, asr->get_result(r));
            EXPECT_TRUE(r.empty());
            asr->stop(kEnd);
        }
        if (c.alive_after_fetch) {
            EXPECT_EQ(success0 + 1, info.asr_success_num_get());
        } else {
            EXPECT_EQ(failed0 + 1, info.asr_failed_num_get());
        }
        EXPECT_TRUE(zz_test::wait_until([&] { return thread_count() <= baseline_threads; }, 5s));
        // Back to the good settings for the next case.
        PluginConfig::Param().set("tls_ca_file", pki.ca_file);
        configure("127.0.0.1:" + std::to_string(service->wss_port()), "test-ak####test-sk");
    }
    // The service records every handshake attempt, refused ones included.
    for (const auto& rec : service->connections()) {
        EXPECT_NE(101, rec.handshake_status) << "no handshake of this test may be accepted";
    }
}

TEST_F(AsrEngineTest, UnansweredStartKeepsAudioOut)
{
    // The recognizer records START but never acknowledges it.
    set_scenario(R"({"answer_start":false})");
    asr_engine_t asr = AsrEngine::fetch(channel_vals());
    ASSERT_TRUE(asr->start(kStart));
    ConnectionRecord rec;
    // Waiting until START has been recorded makes sure that the audio below is refused with START
    // already sent, not before it.
    ASSERT_TRUE(zz_test::wait_until([&] { return service->connection(0, rec) && !rec.start_command.empty(); }, 5s));
    EXPECT_FALSE(asr->apush(random_audio(1600, 6)));
    SentenceResult r;
    // The connection is still open, so get_result reports it alive though nothing is queued.
    EXPECT_TRUE(asr->get_result(r));
    EXPECT_EQ(AsrEngine::eBusy, asr->run_status());
    asr->stop(kEnd);
    rec = last_record(true);
    EXPECT_TRUE(rec.audio.empty());
    // END still goes out while the session is waiting for the acknowledgement.
    EXPECT_EQ(kEnd, rec.end_command);
}

}  // namespace
