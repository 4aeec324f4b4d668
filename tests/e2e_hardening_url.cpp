// Hostile grammar URIs through the real server: unimrcpserver -w loads the plugin, our MRCP client
// sends RECOGNIZE with a text/uri-list body naming what a caller should not be able to make the
// server read or reach. Each such grammar fails to load, the recognition goes on without it (here
// to the recognizer-error completion: no recognizer listens), and the server stays up for the
// next call. No recognizer is started; the server's root is the test's own (free ports).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http_test_server.h"
#include "test_support.h"
#include "unimrcp_server.h"

namespace {

using ms = std::chrono::milliseconds;
using zz_test::ClientMessage;
using zz_test::UnimrcpServer;

const std::string kClient = ZZ_MRCP_CLIENT_PATH;
const size_t kBodyLimit = 65536;

size_t count_of(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

class HostileGrammarUri : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_listener.listen_on());
        ASSERT_TRUE(_grammar_server.start());
        UnimrcpServer::Options opt;
        opt.prefix = zz_test::unimrcp_prefix("patched");
        ASSERT_TRUE(zz_test::unimrcp_installed(opt.prefix)) << "no UniMRCP in " << opt.prefix << " (run scripts/build-unimrcp)";
        opt.plugin = ZZ_PLUGIN_PATH;
        std::vector<std::string> missing;
        const std::string nobody = "127.0.0.1:" + std::to_string(zz_test::free_port());
        std::string toml = zz_test::plugin_toml(nobody, _work.write("plugin.keys", "ak####sk"), _work.file("no-ca.pem"), {},
                                                missing);
        toml = zz_test::toml_with_lines(toml, {{"url_body_limit", std::to_string(kBodyLimit)}, {"fetch_timeout_limit", "2000"}},
                                        missing);
        ASSERT_TRUE(missing.empty()) << "not in the shipped configuration: " << missing.front();
        opt.toml = toml;
        _server = std::make_unique<UnimrcpServer>(opt);
        ASSERT_EQ(_server->error(), "");
        std::string err;
        ASSERT_TRUE(_server->start(err)) << err;
    }

    void TearDown() override
    {
        if (_server) {
            _server->stop();
            EXPECT_EQ(_server->sanitizer_reports(), "");
            if (HasFailure()) ADD_FAILURE() << "server log:\n" << _server->log();
        }
        _grammar_server.stop();
    }

    zz_test::TempDir _work;
    zz_test::SilentListener _listener;
    zz_test::HttpTestServer _grammar_server{[](const zz_test::HttpRequest&) {
        zz_test::HttpResponse rsp;
        rsp.body.assign(kBodyLimit + 1, 'g');
        return rsp;
    }};
    std::unique_ptr<UnimrcpServer> _server;
};

// Every row asks for a fetch time-out far above the configured limit too: it is lowered, with a
// warning, before anything is read.
TEST_F(HostileGrammarUri, EachFailsToLoadAndTheServerStaysUp)
{
    const std::string peer = "127.0.0.1:" + std::to_string(_listener.port());
    const std::vector<std::string> uris = {
        "FILE:///dev/zero",                              // endless, and not a regular file
        "file:/dev/zero",
        _grammar_server.url("/big.xml"),                 // one byte over the body limit
        "gopher://" + peer + "/_SET%20pwned%201%0D%0A",  // would write to any TCP service
        "dict://" + peer + "/d:pwned",
    };
    for (size_t i = 0; i < uris.size(); ++i) {
        const std::string& uri = uris[i];
        const auto r = _server->run_client(
            kClient, {"--grammar-uri", uri, "--header", "Fetch-Timeout: 100000", "--tail-silence", "3000", "--timeout", "20000",
                      "--expect-cause", "6"},
            ms(40000));
        ASSERT_FALSE(r.timed_out) << uri;
        EXPECT_EQ(r.exit_code, 0) << uri << "\n" << r.err;
        const std::vector<ClientMessage> msgs = zz_test::client_messages(r.out);
        ASSERT_FALSE(msgs.empty()) << uri << "\n" << r.err;
        EXPECT_EQ(msgs.front().name, "RECOGNIZE") << uri;
        EXPECT_EQ(msgs.front().status_code() + " " + msgs.front().request_state(), "200 IN-PROGRESS") << uri;
        size_t completions = 0;
        for (const auto& m : msgs) {
            if (m.name != "RECOGNITION-COMPLETE") continue;
            ++completions;
            EXPECT_EQ(m.header("Completion-Cause"), "006 recognizer-error") << uri;
        }
        EXPECT_EQ(completions, 1u) << uri;

        const std::string log = _server->log();
        EXPECT_EQ(count_of(log, "=>Fetch Grammar File Failed"), i + 1) << uri;
        EXPECT_EQ(count_of(log, "=> fetch-timeout [100000] ms above fetch_timeout_limit, lowered to [2000] ms"), i + 1) << uri;
    }
    EXPECT_EQ(count_of(_server->log(), "body longer than url_body_limit (65536 bytes)"), 1u);
    EXPECT_EQ(_grammar_server.requests().size(), 1u);
    EXPECT_FALSE(_listener.contacted()) << "a byte went out to the loopback service";
}

}  // namespace
