// Endpoint discovery: the address from the configuration, the credentials file read once
// and deleted, and handshake headers signed with the Host the WebSocket library sends.
// The credentials file is always a temporary one named through "api.credentials_file".
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "discovery.h"
#include "host_log.h"
#include "plugin_config.h"
#include "readiness.h"
#include "test_support.h"
#include "utils.h"
#include "wev_RequestParams.h"
#include "wev_signer.h"

namespace {

using zz_test::TempDir;

struct DiscoveryTest : ::testing::Test {
    TempDir dir;
    std::string cred = dir.file("credentials");

    void configure(const std::string& endpoint, const std::string& project)
    {
        ParamConf& conf = PluginConfig::Param();
        conf.set("api.endpoint", endpoint);
        conf.set("api.project_id", project);
        conf.set("api.credentials_file", cred);
    }
};

// The signature the headers must carry for this access key, secret key, host and path.
std::string expected_authorization(const std::string& ak, const std::string& sk, const std::string& host,
                                   const std::string& uri, const std::string& date)
{
    RequestParams r("GET", host, uri, "", "");
    r.addHeader("X-Sdk-Date", date);
    const std::string sig = Signer(ak, sk).createSignature(&r);
    return "SDK-HMAC-SHA256 Access=" + ak + ", SignedHeaders=host;x-sdk-date, Signature=" + sig;
}

// The access key the next handshake is signed with.
std::string signing_access_key()
{
    const std::string auth = Discovery::wev_headers().at("Authorization");
    const std::string from = "Access=";
    const size_t b = auth.find(from) + from.size();
    return auth.substr(b, auth.find(',', b) - b);
}

bool path_present(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST_F(DiscoveryTest, AddressAndKeysFromConfigurationAndFile)
{
    configure("asr.example.com", "P1");
    zz_test::write_file(cred, "AK1####SK-secret-1");
    mrcp_host::LogCapture logs;

    EXPECT_TRUE(Discovery::run());
    EXPECT_EQ(Discovery::wev_addr(), "wss://asr.example.com/v1/P1/rasr/continue-stream");
    EXPECT_FALSE(zz_test::file_exists(cred));
    EXPECT_FALSE(logs.contains("ak or sk is empty"));
    EXPECT_TRUE(Readiness::instance().ready());

    const auto headers = Discovery::wev_headers();
    ASSERT_EQ(headers.size(), 3u);
    const std::string date = headers.at("X-Sdk-Date");
    ASSERT_EQ(date.size(), 16u);
    EXPECT_EQ(date[8], 'T');
    EXPECT_EQ(date[15], 'Z');
    EXPECT_EQ(headers.at("Host"), "asr.example.com");
    EXPECT_EQ(headers.at("Authorization"),
              expected_authorization("AK1", "SK-secret-1", "asr.example.com", "/v1/P1/rasr/continue-stream", date));

    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.text.find("SK-secret-1"), std::string::npos) << line.text;
    }
}

TEST_F(DiscoveryTest, SplitsAtFirstSeparatorAndKeepsTheRestVerbatim)
{
    configure("h", "p");
    zz_test::write_file(cred, "AK####S1####S2\n");
    Discovery::run();
    EXPECT_FALSE(zz_test::file_exists(cred));
    const auto headers = Discovery::wev_headers();
    // The second "####" and the final line break belong to the secret key.
    EXPECT_EQ(headers.at("Authorization"),
              expected_authorization("AK", "S1####S2\n", "h", "/v1/p/rasr/continue-stream", headers.at("X-Sdk-Date")));
}

TEST_F(DiscoveryTest, MissingFileWarnsAndStartUpGoesOn)
{
    configure("", "");
    mrcp_host::LogCapture logs;
    EXPECT_TRUE(Discovery::run());
    EXPECT_EQ(Discovery::wev_addr(), "wss:///v1//rasr/continue-stream");
    EXPECT_EQ(logs.count("ak or sk is empty", APT_PRIO_WARNING), 1u);
    // Every handshake would be refused: new calls are refused at once instead.
    EXPECT_EQ(Readiness::instance().reasons(), std::vector<NotReady>{NotReady::no_credentials});
    // Handshakes are still signed, with the empty keys.
    const auto headers = Discovery::wev_headers();
    EXPECT_EQ(headers.at("Authorization").rfind("SDK-HMAC-SHA256 Access=, SignedHeaders=host;x-sdk-date, Signature=", 0),
              0u);
}

TEST_F(DiscoveryTest, FileWithoutSeparatorKeepsEarlierKeysAndIsDeleted)
{
    configure("h", "p");
    zz_test::write_file(cred, "AK0####SK0");
    Discovery::run();

    zz_test::write_file(cred, "no separator here");
    mrcp_host::LogCapture logs;
    Discovery::run();
    EXPECT_FALSE(zz_test::file_exists(cred));
    EXPECT_FALSE(logs.contains("ak or sk is empty"));
    const auto headers = Discovery::wev_headers();
    EXPECT_EQ(headers.at("Authorization"),
              expected_authorization("AK0", "SK0", "h", "/v1/p/rasr/continue-stream", headers.at("X-Sdk-Date")));
}

TEST_F(DiscoveryTest, SignedHostIsTheHostTheLibrarySends)
{
    struct Case { const char* addr; const char* host; };
    for (const auto& c : std::vector<Case>{
             {"wss://h.example/v1/p", "h.example"},
             {"wss://h.example:443/v1/p", "h.example"},
             {"wss://h.example:8443/v1/p", "h.example:8443"},
             {"wss://h.example:80/v1/p", "h.example:80"},
             {"ws://h.example:80/v1/p", "h.example"},
             {"ws://h.example:443/v1/p", "h.example:443"},
             {"wss://10.0.0.1:443/x", "10.0.0.1"},
             {"wss://h.example:99999/x", "fallback"},   // not a port: nothing is sent either
         }) {
        EXPECT_EQ(Discovery::handshake_host(c.addr, "fallback"), c.host) << c.addr;
    }

    // The address keeps the endpoint as configured; only the signed Host is normalised.
    configure("asr.example.com:443", "P");
    zz_test::write_file(cred, "A####S");
    Discovery::run();
    EXPECT_EQ(Discovery::wev_addr(), "wss://asr.example.com:443/v1/P/rasr/continue-stream");
    auto headers = Discovery::wev_headers();
    EXPECT_EQ(headers.at("Host"), "asr.example.com");
    EXPECT_EQ(headers.at("Authorization"),
              expected_authorization("A", "S", "asr.example.com", "/v1/P/rasr/continue-stream", headers.at("X-Sdk-Date")));

    configure("asr.example.com:8443", "P");
    Discovery::run();
    headers = Discovery::wev_headers();
    EXPECT_EQ(headers.at("Host"), "asr.example.com:8443");
}

TEST_F(DiscoveryTest, EveryCallSignsWithTheCurrentTime)
{
    configure("h", "p");
    zz_test::write_file(cred, "A####S");
    Discovery::run();
    const auto first = Discovery::wev_headers();
    std::map<std::string, std::string> later;
    ASSERT_TRUE(zz_test::wait_until(
        [&] {
            later = Discovery::wev_headers();
            return later.at("X-Sdk-Date") != first.at("X-Sdk-Date");
        },
        std::chrono::seconds(5)));
    EXPECT_NE(later.at("Authorization"), first.at("Authorization"));
    EXPECT_EQ(later.at("Authorization"),
              expected_authorization("A", "S", "h", "/v1/p/rasr/continue-stream", later.at("X-Sdk-Date")));
}

// Only a regular file is read, and only what was read is deleted: a symbolic link is refused
// (its target is not the plugin's to delete, and the link must not be what goes), and so are
// a directory and a FIFO. The keys read earlier stay in use.
TEST_F(DiscoveryTest, OnlyARegularFileIsReadAndDeleted)
{
    configure("h", "p");
    const std::string target = dir.write("elsewhere", "LINKED####LINKED-SK");
    struct Case {
        const char* what;
        std::function<bool()> make;
        const char* log;
    };
    const Case cases[] = {
        {"symbolic link", [&] { return symlink(target.c_str(), cred.c_str()) == 0; }, "] is a symbolic link, not read"},
        {"directory", [&] { return mkdir(cred.c_str(), 0700) == 0; }, "] is not a regular file, not read"},
        {"fifo", [&] { return mkfifo(cred.c_str(), 0600) == 0; }, "] is not a regular file, not read"},
    };
    for (const auto& c : cases) {
        zz_test::write_file(cred, "AK0####SK0");
        Discovery::run();
        ASSERT_FALSE(path_present(cred)) << c.what;
        ASSERT_TRUE(c.make()) << c.what;

        mrcp_host::LogCapture logs;
        EXPECT_TRUE(Discovery::run()) << c.what;
        EXPECT_TRUE(path_present(cred)) << c.what;
        EXPECT_EQ(logs.count("=> credentials file:[" + cred + c.log, APT_PRIO_ERROR), 1u) << c.what;
        EXPECT_EQ(signing_access_key(), "AK0") << c.what;
        EXPECT_EQ(zz_test::read_file(target), "LINKED####LINKED-SK") << c.what;
        EXPECT_EQ(remove(cred.c_str()), 0) << c.what;
    }
}

// A relative path is taken from the install root (the parent of the plugin's directory), as
// every other path setting, not from the working directory.
TEST_F(DiscoveryTest, RelativePathIsResolvedAgainstTheInstallRoot)
{
    char root[PATH_MAX];
    ASSERT_NE(realpath((get_dll_path() + "..").c_str(), root), nullptr);
    int depth = 0;
    for (const char* p = root; *p; ++p) depth += *p == '/' && p[1] != '\0';
    // Up from the root to "/", then down into this test's directory.
    std::string rel;
    for (int i = 0; i < depth; ++i) rel += "../";
    rel += dir.path().substr(1) + "/rel-credentials";
    // From a working directory deeper than the root, the same text names nothing.
    std::string cwd = dir.path();
    for (int i = 0; i <= depth; ++i) cwd += "/d";
    ASSERT_EQ(system(("mkdir -p " + cwd).c_str()), 0);
    char old_cwd[PATH_MAX];
    ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
    ASSERT_EQ(chdir(cwd.c_str()), 0);

    configure("h", "p");
    PluginConfig::Param().set("api.credentials_file", rel);
    zz_test::write_file(dir.file("rel-credentials"), "REL-AK####REL-SK");
    Discovery::run();
    EXPECT_EQ(chdir(old_cwd), 0);
    EXPECT_FALSE(path_present(dir.file("rel-credentials")));
    EXPECT_EQ(signing_access_key(), "REL-AK");
}
