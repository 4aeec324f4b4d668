// Three UniMRCP servers with the plugin behind Kamailio's dispatcher, as scripts/cluster starts
// them (each its own root, ports, status service and counter file; one local recognizer playing
// a scripted answer; Prometheus scraping all three), called by our client through Kamailio only.
//   - 30 calls spread over the three servers, each taking at least 5, and the counters read
//     back through Prometheus's query API equal what the client counted;
//   - one server killed with SIGKILL: the next 30 calls all complete with their text;
//   - restarted (credentials put in place as its service does), it takes calls again;
//   - one server restarted without credentials is not ready: it takes no call that fails (one
//     that reaches it is refused with 480 and goes to another server), the balancer disables
//     it, and Prometheus's not-ready alert goes pending for it.
// How long the balancer took to stop sending calls to the killed server is printed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.h"
#include "unimrcp_server.h"

namespace {

using ms = std::chrono::milliseconds;
using nlohmann::json;
using zz_test::ChildProcess;
using Clock = std::chrono::steady_clock;

// Checks that run a program (curl, kamcmd) are repeated this often while waiting.
const ms kPoll(50);

const char* const kText = "go forward ten meters";
// The recognizer's answer to every call: the sentence once half a second of audio (16 kHz
// linear) has come.
const char* const kScenario =
    R"({"steps":[{"at_bytes": 16000, "text": "go forward ten meters", "start_time": 100, "end_time": 900,)"
    R"( "is_final": true, "score": 0.9}]})";

std::string le(uint32_t v, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// Two seconds of a quiet tone, 16 kHz 16-bit mono WAV: enough audio for the answer to come.
std::string call_wav()
{
    std::string data;
    for (int i = 0; i < 32000; ++i) data += le(static_cast<uint32_t>(static_cast<int16_t>((i % 32) < 16 ? 800 : -800)), 2);
    const auto size = static_cast<uint32_t>(data.size());
    return "RIFF" + le(36 + size, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) +
           le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(size, 4) + data;
}

// The first of count free UDP ports in a row on loopback, below the servers' RTP ranges (the
// lay-out picks those from 20000 up), so a client port is never one a server takes; -1: none.
int client_rtp_span(int count)
{
    for (int first = 16000; first + count <= 20000; first += count) {
        std::vector<int> held;
        bool free = true;
        for (int port = first; port < first + count && free; ++port) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            if (fd >= 0) held.push_back(fd);
        }
        for (int fd : held) close(fd);
        if (free) return first;
    }
    return -1;
}

zz_test::HttpReply curl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "5"};
    argv.insert(argv.end(), args.begin(), args.end());
    const zz_test::CommandResult res = zz_test::run_command(argv, ms(10000));
    return res.exit_code == 0 ? zz_test::parse_http_reply(res.output) : zz_test::HttpReply{};
}

class Cluster : public ::testing::Test {
protected:
    void SetUp() override
    {
        _script = std::make_unique<ChildProcess>(
            std::vector<std::string>{"python3", std::string(ZZ_SOURCE_DIR) + "/scripts/cluster", "3", "--serve",
                                     "--calls", "0", "--no-build", "--build", ZZ_BINARY_DIR, "--dir",
                                     _work.file("cluster"), "--scenario", _work.write("scenario.json", kScenario),
                                     "--ping-interval", "1"},
            _work.file("cluster.out"));
        ASSERT_TRUE(_script->started()) << _script->error();
        const bool ready = zz_test::wait_until(
            [&] { return !_script->running() || out().find("\nREADY=1") != std::string::npos; }, ms(180000), kPoll);
        ASSERT_TRUE(ready && _script->running()) << "scripts/cluster did not come up:\n" << out();
        std::istringstream lines(out());
        for (std::string line; std::getline(lines, line);) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos && line.find(' ') == std::string::npos)
                _env[line.substr(0, eq)] = line.substr(eq + 1);
        }
        ASSERT_EQ(_env["SERVERS"], "3") << out();
        _wav = _work.write("call.wav", call_wav());
    }

    void TearDown() override
    {
        _restarted.clear();   // the servers this test started, before the cluster's own
        if (_script) _script->stop(ms(60000));
        if (HasFailure()) ADD_FAILURE() << "scripts/cluster:\n" << out() << "\nKamailio:\n"
                                        << zz_test::read_file(_env["DIR"] + "/kamailio/kamailio.log");
    }

    std::string out() const { return zz_test::read_file(_work.file("cluster.out")); }
    std::string server(int i, const std::string& what) { return _env["SERVER_" + std::to_string(i) + "_" + what]; }

    // count calls through Kamailio, ten at once; how many completed with the text.
    int calls(int count)
    {
        int good = 0;
        calls_into(count, good);
        return good;
    }
    void calls_into(int count, int& good)
    {
        for (int done = 0; done < count; done += 10) {
            const int k = std::min(10, count - done);
            const int rtp = client_rtp_span(20);
            ASSERT_GT(rtp, 0) << "no 20 free UDP ports in a row between 16000 and 20000";
            const zz_test::CommandResult r = zz_test::run_command(
                {ZZ_MRCP_CLIENT_PATH, "--server", _env["KAMAILIO"], "--client-ip", "127.0.0.1", "--rtp-ports",
                 std::to_string(rtp) + "-" + std::to_string(rtp + 19), "--channels", std::to_string(k), "--grammar",
                 std::string(ZZ_SOURCE_DIR) + "/conf/grammars/voice-guide.xml", "--wav", _wav, "--timeout", "30000"},
                ms(60000));
            for (const auto& m : zz_test::client_messages(r.output)) {
                if (m.name == "RECOGNITION-COMPLETE" && m.header("Completion-Cause").rfind("000", 0) == 0 &&
                    m.body().find(kText) != std::string::npos)
                    ++good;
            }
            _client_output += r.output;
        }
    }

    json get_json(const std::string& url)
    {
        return json::parse(curl({url}).body, nullptr, false);
    }
    // RECOGNIZE requests server i has taken (its status API); -1 when it does not answer.
    int requests(int i)
    {
        const json s = get_json("http://" + server(i, "STATUS") + "/v10/status?field=mrcp");
        return s.is_object() ? s["mrcp"]["session_requests"].get<int>() : -1;
    }
    // One number from Prometheus's query API; -1 when there is none.
    double prometheus(const std::string& query)
    {
        const json j = json::parse(
            curl({"-G", "--data-urlencode", "query=" + query, _env["PROMETHEUS"] + "/api/v1/query"}).body, nullptr,
            false);
        if (!j.is_object() || j["data"]["result"].empty()) return -1;
        return std::stod(j["data"]["result"][0]["value"][1].get<std::string>());
    }
    // The dispatcher's flags for server i ("AP" active, "IP" inactive, "DX" disabled...).
    std::string flags(int i)
    {
        const zz_test::CommandResult r =
            zz_test::run_command({"kamcmd", "-s", _env["KAMAILIO_CTL"], "dispatcher.list"}, ms(5000));
        const std::string uri = "URI: sip:" + server(i, "SIP");
        const size_t at = r.output.find(uri);
        if (at == std::string::npos) return "";
        const size_t f = r.output.find("FLAGS:", at);
        if (f == std::string::npos) return "";
        std::istringstream in(r.output.substr(f + 6));
        std::string value;
        in >> value;
        return value;
    }
    int health(int i) { return curl({"http://" + server(i, "STATUS") + "/v10/health"}).status; }
    // Calls server i refused because it was not ready (its metrics).
    double refused_by(int i)
    {
        std::string err;
        auto m = zz_test::parse_prometheus_text(curl({"http://" + server(i, "STATUS") + "/metrics"}).body, err);
        const std::string v = m["zezaze_zuro_channels_refused_total{reason=no_credentials}"];
        return v.empty() ? -1 : std::stod(v.substr(v.find(' ') + 1));
    }

    // Starts server i again on its root, with its credentials put in place (its run script) or
    // without them.
    void restart(int i, bool with_credentials)
    {
        const std::string root = server(i, "ROOT");
        std::vector<std::string> argv = {root + "/run"};
        if (!with_credentials) argv = {_env["UNIMRCP"] + "/bin/unimrcpserver", "-r", root, "-w"};
        _restarted.push_back(std::make_unique<ChildProcess>(argv, root + "/log/restarted.out", root));
        ASSERT_TRUE(_restarted.back()->started()) << _restarted.back()->error();
        const int want = with_credentials ? 200 : 503;
        ASSERT_TRUE(zz_test::wait_until([&] { return health(i) == want; }, ms(60000), kPoll))
            << "server " << i << " did not come back";
    }

    zz_test::TempDir _work;
    std::unique_ptr<ChildProcess> _script;
    std::map<std::string, std::string> _env;
    std::vector<std::unique_ptr<ChildProcess>> _restarted;
    std::string _wav;
    std::string _client_output;
};

}  // namespace

TEST_F(Cluster, CallsSpreadFailOverAndSkipAServerThatIsNotReady)
{
    // Each server publishes its counters under a file of its own.
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(zz_test::file_exists(server(i, "SHM"))) << server(i, "SHM");
    EXPECT_NE(server(1, "SHM"), server(2, "SHM"));

    // 30 calls spread.
    const auto t0 = Clock::now();
    EXPECT_EQ(calls(30), 30) << _client_output;
    const auto first_batch = Clock::now() - t0;
    int before[4] = {0, 0, 0, 0};
    for (int i = 1; i <= 3; ++i) {
        before[i] = requests(i);
        EXPECT_GE(before[i], 5) << "server " << i;
    }
    EXPECT_EQ(before[1] + before[2] + before[3], 30);
    // Prometheus has them all (it scrapes every second).
    EXPECT_TRUE(zz_test::wait_until(
        [&] { return prometheus("sum(zezaze_zuro_mrcp_session_requests_total)") == 30; }, ms(20000), kPoll));
    EXPECT_EQ(prometheus("sum(zezaze_zuro_asr_session_success_total)"), 30);
    EXPECT_EQ(prometheus("sum(zezaze_zuro_recog_mode_requests_total{mode=\"voice-guide\"})"), 30);
    EXPECT_EQ(prometheus("sum(zezaze_zuro_mrcp_session_failed_total)"), 0);
    EXPECT_EQ(prometheus("zezaze_zuro_mrcp_session_requests_total{server=\"s2\"}"), before[2]);

    // Server 2 killed: every call still completes; the balancer marks it inactive meanwhile.
    const pid_t victim = static_cast<pid_t>(std::stol(server(2, "PID")));
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    const auto killed = Clock::now();
    std::atomic<long> marked_ms{-1};
    std::thread watch([&] {
        zz_test::wait_until(
            [&] {
                if (flags(2).rfind("I", 0) != 0) return false;
                marked_ms = std::chrono::duration_cast<ms>(Clock::now() - killed).count();
                return true;
            },
            ms(30000), kPoll);
    });
    EXPECT_EQ(calls(30), 30) << _client_output;
    const auto second_batch = Clock::now() - killed;
    const int after_kill = requests(1) + requests(3) - before[1] - before[3];
    EXPECT_EQ(after_kill, 30);
    watch.join();
    EXPECT_GE(marked_ms.load(), 0) << "the dispatcher never marked the killed server inactive";
    std::cout << "[ figures  ] calls per server: " << before[1] << ", " << before[2] << ", " << before[3]
              << "; 30 calls took " << std::chrono::duration_cast<ms>(first_batch).count()
              << " ms with 3 servers, " << std::chrono::duration_cast<ms>(second_batch).count()
              << " ms right after the kill; the killed server was marked inactive " << marked_ms.load()
              << " ms after SIGKILL" << std::endl;

    // Back again (its service puts the credentials in place): it takes calls again.
    restart(2, true);
    ASSERT_TRUE(zz_test::wait_until([&] { return flags(2).rfind("A", 0) == 0; }, ms(20000), kPoll)) << flags(2);
    EXPECT_EQ(calls(9), 9) << _client_output;
    EXPECT_GE(requests(2), 1) << "the restarted server took no call";

    // Server 3 restarted without credentials (the plugin deleted them at its first start): not
    // ready. Calls right away may reach it before the balancer knows: refused (480), they go on
    // to another server; none fails.
    const pid_t third = static_cast<pid_t>(std::stol(server(3, "PID")));
    ASSERT_EQ(kill(third, SIGKILL), 0);
    restart(3, false);
    const int total_before = requests(1) + requests(2);
    EXPECT_EQ(calls(15), 15) << _client_output;
    EXPECT_EQ(requests(1) + requests(2) - total_before, 15);
    const json s3 = get_json("http://" + server(3, "STATUS") + "/v10/status?field=mrcp");
    ASSERT_TRUE(s3.is_object());
    EXPECT_EQ(s3["mrcp"]["session_requests"], 0);
    EXPECT_EQ(s3["mrcp"]["session_failed"], 0);
    EXPECT_TRUE(zz_test::wait_until([&] { return flags(3).rfind("D", 0) == 0; }, ms(10000), kPoll)) << flags(3);

    // Calls that reach it all the same (set active by hand; the health poll disables it again
    // within a second) are refused with 480 and go on to the next server.
    double refused = 0;
    for (int attempt = 0; attempt < 3 && refused < 1; ++attempt) {
        zz_test::run_command({"kamcmd", "-s", _env["KAMAILIO_CTL"], "dispatcher.set_state", "a", "1",
                              "sip:" + server(3, "SIP")},
                             ms(5000));
        EXPECT_EQ(calls(10), 10) << _client_output;
        refused = refused_by(3);
    }
    EXPECT_GE(refused, 1) << "no call reached the server that is not ready";
    std::cout << "[ figures  ] the server without credentials refused " << refused
              << " calls with 480; each completed on another server" << std::endl;
    EXPECT_EQ(get_json("http://" + server(3, "STATUS") + "/v10/status?field=mrcp")["mrcp"]["session_requests"], 0);
    EXPECT_TRUE(zz_test::wait_until([&] { return flags(3).rfind("D", 0) == 0; }, ms(10000), kPoll)) << flags(3);
    // And Prometheus's rule sees it (pending: "for: 1m" has not passed).
    EXPECT_TRUE(zz_test::wait_until(
        [&] {
            const json a = get_json(_env["PROMETHEUS"] + "/api/v1/alerts");
            if (!a.is_object()) return false;
            for (const auto& alert : a["data"]["alerts"]) {
                if (alert["labels"]["alertname"] == "ZezazeZuroNotReady" && alert["labels"]["server"] == "s3" &&
                    alert["labels"]["reason"] == "no_credentials")
                    return true;
            }
            return false;
        },
        ms(20000), kPoll));
}
