// The plugin in the real UniMRCP server: unimrcpserver (our patched build, and the unmodified
// release) loads it from a root laid out by scripts/unimrcp-root, without a warning, and
// UniMRCP's own asrclient gets the recognition of a recording back over SIP, MRCPv2 and RTP, or
// over RTSP (MRCPv1) and RTP, the plugin streaming it to the local recognizer (wss://, test CA,
// offline speech back end).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "unimrcp_server.h"

namespace {

using zz_test::UnimrcpServer;

const std::string kRecording = "/usr/share/pocketsphinx/test/data/goforward.raw";

// The distinct files of a process's mappings whose names hold `name`.
std::set<std::string> mapped_files(pid_t pid, const std::string& name)
{
    std::set<std::string> files;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t slash = line.find('/');
        if (slash != std::string::npos && line.find(name, slash) != std::string::npos) files.insert(line.substr(slash));
    }
    return files;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// The first line of text holding what, "" when none does.
std::string line_with(const std::string& text, const std::string& what)
{
    const size_t at = text.find(what);
    if (at == std::string::npos) return "";
    const size_t start = text.rfind('\n', at);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    return text.substr(from, text.find('\n', at) - from);
}

// One server of a UniMRCP variant ("patched", "stock") with the plugin, and a local recognizer;
// asrclient calls it over MRCPv2, or over MRCPv1 (the server then serves both).
struct ServerCase {
    const char* name;
    const char* variant;
    int mrcp_version;
};

void PrintTo(const ServerCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnimrcpServerRecognition : public ::testing::TestWithParam<ServerCase> {};

TEST_P(UnimrcpServerRecognition, LoadsThePluginAndCompletesAVoiceGuideRecognition)
{
    const std::string variant = GetParam().variant;
    const int version = GetParam().mrcp_version;
    const std::string prefix = zz_test::unimrcp_prefix(variant);
    if (!zz_test::unimrcp_installed(prefix)) {
        if (variant == "stock") GTEST_SKIP() << "no stock UniMRCP in " << prefix << " (scripts/build-unimrcp makes it)";
        FAIL() << "no UniMRCP server and asrclient in " << prefix << " (run scripts/build-unimrcp)";
    }

    zz_test::TempDir work;
    zz_test::LocalRecognizerProcess recognizer(work.path());
    std::string err;
    ASSERT_TRUE(recognizer.start(err)) << err;
    const std::string credentials = work.write("plugin.keys", zz_test::LocalRecognizerProcess::kCredentials);

    UnimrcpServer::Options opt;
    opt.prefix = prefix;
    opt.plugin = ZZ_PLUGIN_PATH;
    std::vector<std::string> missing;
    opt.toml = zz_test::plugin_toml("127.0.0.1:" + std::to_string(recognizer.port()), credentials,
                                    recognizer.ca_file(), {}, missing);
    ASSERT_TRUE(missing.empty()) << "not in the shipped configuration: " << missing.front();
    opt.data_files = {std::string(ZZ_SOURCE_DIR) + "/conf/grammars/voice-guide.xml"};
    opt.audio = kRecording;
    opt.mrcpv1 = version == 1;
    UnimrcpServer server(opt);
    ASSERT_EQ(server.error(), "");
    ASSERT_TRUE(server.start(err)) << err;
    EXPECT_EQ(joined(server.warnings(true)), "") << "warnings while the server loaded the plugin and started";
    // One APR in the process, the thread-safe one UniMRCP was built on: the system's libapr has
    // the same SONAME, and whichever comes first would serve every call.
    const std::string apr = std::filesystem::canonical(std::string(ZZ_APR_DIR) + "/lib/libapr-1.so.0").string();
    const std::set<std::string> aprs = mapped_files(server.pid(), "/libapr-1.so");
    ASSERT_EQ(aprs.size(), 1u) << "libapr-1 mapped: " << aprs.size();
    EXPECT_EQ(*aprs.begin(), apr);

    const UnimrcpServer::Recognition r =
        server.recognize("voice-guide.xml", server.value("AUDIO"), std::chrono::milliseconds(60000), version);
    EXPECT_TRUE(r.completed) << r.output;
    // It came back in the version asked for: MRCPv2 starts an event's start line with it, MRCPv1
    // ends it with it.
    const std::string complete = line_with(r.output, "RECOGNITION-COMPLETE ");
    if (version == 1) EXPECT_EQ(complete.substr(complete.rfind(' ') + 1), "MRCP/1.0") << r.output;
    else EXPECT_EQ(complete.substr(0, 9), "MRCP/2.0 ") << r.output;
    EXPECT_EQ(r.cause.substr(0, 3), "000") << r.output;
    EXPECT_EQ(r.input, "go forward ten meters") << r.output;

    server.stop();
    EXPECT_EQ(server.sanitizer_reports(), "");
    if (HasFailure()) ADD_FAILURE() << "server log:\n" << server.log() << "\nrecognizer:\n" << recognizer.output();
}

INSTANTIATE_TEST_SUITE_P(Variants, UnimrcpServerRecognition,
                         ::testing::Values(ServerCase{"patched", "patched", 2}, ServerCase{"stock", "stock", 2},
                                           ServerCase{"patchedOverMrcpv1", "patched", 1},
                                           ServerCase{"stockOverMrcpv1", "stock", 1}),
                         [](const ::testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.name); });

}  // namespace
