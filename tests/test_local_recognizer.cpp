// The local recognizer's result generator with send-time stamps: the stamp is a placeholder
// until the reply is written, and the service fills it at the write, after any reply delay.
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recognizer_service.h"
#include "scenario.h"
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
