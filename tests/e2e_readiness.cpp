// Readiness through the real UniMRCP server. A server started on a configuration whose
// credentials file is gone (the plugin deletes it at every start, so a restart on the same
// configuration has none) is not ready: its health route answers 503 with the reason, its
// metrics say the same, and a call is refused at channel open, which the server answers with
// SIP 480, a failure a balancer tries the next server on. Nothing of the call reaches the
// plugin's session counters. The counters are published under the configured file name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.h"
#include "unimrcp_server.h"

namespace {

using ms = std::chrono::milliseconds;
using nlohmann::json;
using zz_test::UnimrcpServer;

std::string le(uint32_t v, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// One second of silence, 8 kHz 16-bit mono WAV.
std::string silent_wav()
{
    const std::string data(16000, '\0');
    return "RIFF" + le(36 + 16000, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) +
           le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(16000, 4) + data;
}

zz_test::HttpReply curl(const std::string& url)
{
    const zz_test::CommandResult res = zz_test::run_command({"curl", "-sS", "-i", "--max-time", "10", url}, ms(20000));
    return res.exit_code == 0 ? zz_test::parse_http_reply(res.output) : zz_test::HttpReply{};
}

struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() { unlink(path.c_str()); }
};

}  // namespace

TEST(ReadinessInServer, WithoutCredentialsCallsAreRefusedWith480AndHealthSaysWhy)
{
    const std::string prefix = zz_test::unimrcp_prefix("patched");
    ASSERT_TRUE(zz_test::unimrcp_installed(prefix)) << "no UniMRCP server in " << prefix;
    zz_test::TempDir work;
    const int port = zz_test::free_port();
    ASSERT_GT(port, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string shm_name = "zzready-" + std::to_string(getpid());
    const RemoveAtEnd counters{"/dev/shm/tovi-mrcp." + std::to_string(getuid()) + "/" + shm_name};

    UnimrcpServer::Options opt;
    opt.prefix = prefix;
    opt.plugin = ZZ_PLUGIN_PATH;
    std::vector<std::string> missing;
    // Nobody listens at the recognizer's address: nothing may try to reach it anyway.
    opt.toml = zz_test::plugin_toml("127.0.0.1:" + std::to_string(zz_test::free_port()), work.file("consumed.keys"), "",
                                    {{"status_http_bind_addr", "127.0.0.1:" + std::to_string(port)},
                                     {"status_shm_name", shm_name}},
                                    missing);
    ASSERT_TRUE(missing.empty()) << "not in the shipped configuration: " << missing.front();
    UnimrcpServer server(opt);
    ASSERT_EQ(server.error(), "");
    std::string err;
    ASSERT_TRUE(server.start(err)) << err;

    std::string start_up;
    for (const auto& w : server.warnings(true)) start_up += w + "\n";
    EXPECT_NE(start_up.find("ak or sk is empty"), std::string::npos) << start_up;
    EXPECT_NE(start_up.find("=>not ready: no_credentials"), std::string::npos) << start_up;
    EXPECT_TRUE(zz_test::file_exists(counters.path)) << "no counter file under the configured name";

    zz_test::HttpReply r = curl(base + "/v10/health");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "{\"health\":\"NOT_READY\",\"reasons\":[\"no_credentials\"]}");

    const UnimrcpServer::ClientRun run = server.run_client(
        ZZ_MRCP_CLIENT_PATH,
        {"--grammar", std::string(ZZ_SOURCE_DIR) + "/conf/grammars/voice-guide.xml", "--wav",
         work.write("silence.wav", silent_wav()), "--log-level", "6", "--timeout", "20000"},
        ms(40000));
    EXPECT_FALSE(run.timed_out);
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.err.find("Status 480 "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("did not take the session"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("RECOGNIZE"), std::string::npos) << run.out;
    EXPECT_NE(server.log().find("refused: not ready (no_credentials)"), std::string::npos);

    const json status = json::parse(curl(base + "/v10/status?field=mrcp").body, nullptr, false);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["mrcp"]["session_requests"], 0);
    EXPECT_EQ(status["mrcp"]["session_failed"], 0);
    std::string perr;
    std::map<std::string, std::string> m = zz_test::parse_prometheus_text(curl(base + "/metrics").body, perr);
    EXPECT_EQ(perr, "");
    EXPECT_EQ(m["zezaze_zuro_ready{}"], "gauge 0.0");
    EXPECT_EQ(m["zezaze_zuro_not_ready{reason=no_credentials}"], "gauge 1.0");
    EXPECT_EQ(m["zezaze_zuro_channels_refused_total{reason=no_credentials}"], "counter 1.0");

    server.stop();
    EXPECT_EQ(server.sanitizer_reports(), "");
    if (HasFailure()) ADD_FAILURE() << zz_test::failure_report(server, run, nullptr);
}
