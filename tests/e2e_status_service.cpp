// The status service in the real UniMRCP server: with "status_http_bind_addr" set, the plugin
// starts it when the server opens its engine. Every route answers over real HTTP, "/metrics"
// parses as Prometheus text, the eight shared counters in /dev/shm move while asrclient runs a
// recognition, a graceful stop still ends the server, and removing the counter file ends it
// with exit status 63.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_log.h"
#include "test_support.h"
#include "unimrcp_server.h"

namespace {

using nlohmann::json;
using zz_test::UnimrcpServer;
using ms = std::chrono::milliseconds;

const std::string kRecording = "/usr/share/pocketsphinx/test/data/goforward.raw";

// The eight values of a shared counter file, read with the file's own layout: a 24-byte head
// ("KLEZ", pid, count, ...), then one 8-byte record per value whose name and value offsets
// count from the record. Empty when the file is missing or not such a file.
std::map<std::string, uint64_t> read_counters(const std::string& path, int* pid = nullptr)
{
    std::map<std::string, uint64_t> out;
    const std::string d = zz_test::read_file(path);
    auto u = [&](size_t at, size_t width) {
        uint64_t v = 0;
        for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(d[at + i])) << (8 * i);
        return v;
    };
    if (d.size() < 24 || d.compare(0, 4, "KLEZ") != 0) return out;
    if (pid) *pid = static_cast<int>(u(4, 4));
    const size_t count = u(8, 4);
    for (size_t i = 0; i < count && 24 + 8 * i + 8 <= d.size(); ++i) {
        const size_t rec = 24 + 8 * i;
        const size_t name_at = rec + u(rec + 2, 2), value_at = rec + u(rec + 4, 2);
        if (name_at >= d.size() || value_at + 8 > d.size()) return {};
        out[d.c_str() + name_at] = u(value_at, 8);
    }
    return out;
}

// One request with the curl program.
zz_test::HttpReply curl(const std::string& url, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    const zz_test::CommandResult res = zz_test::run_command(argv, ms(20000));
    if (res.exit_code != 0) return {};
    return zz_test::parse_http_reply(res.output);
}

// "/metrics" text as "name{label=value,...}" -> value.
std::map<std::string, double> parse_metrics(const std::string& text, std::string& err)
{
    std::map<std::string, double> out;
    for (const auto& [sample, type_value] : zz_test::parse_prometheus_text(text, err))
        out[sample] = std::stod(type_value.substr(type_value.find(' ') + 1));
    return out;
}

// Removes a file when the test ends, whatever happened.
struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() { unlink(path.c_str()); }
};

}  // namespace

// An embedding process finds start and stop in the plugin's dynamic symbols.
TEST(StatusServiceExports, StartAndStopAreExportedFromThePlugin)
{
    mrcp_host::process_init();   // the server library, whose symbols the plugin takes
    void* plugin = dlopen(ZZ_PLUGIN_PATH, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    for (const char* name : {"_ZN13StatusHttpSvc5startERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKSt6vector"
                             "IS5_SaIS5_EE",
                             "_ZN13StatusHttpSvc4stopEv"})
        EXPECT_NE(dlsym(plugin, name), nullptr) << name;
    dlclose(plugin);
}

TEST(StatusServiceInServer, ServesTheApiPublishesTheCountersAndDiesWithTheirFile)
{
    const std::string prefix = zz_test::unimrcp_prefix("patched");
    if (!zz_test::unimrcp_installed(prefix)) FAIL() << "no UniMRCP server and asrclient in " << prefix;

    zz_test::TempDir work;
    zz_test::LocalRecognizerProcess recognizer(work.path());
    std::string err;
    ASSERT_TRUE(recognizer.start(err)) << err;
    const std::string credentials = work.write("plugin.keys", zz_test::LocalRecognizerProcess::kCredentials);
    const int port = zz_test::free_port();
    ASSERT_GT(port, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    // A name of its own: its counter file must not be another server's.
    const std::string exe = "zzstatus-" + std::to_string(getpid());
    const RemoveAtEnd counters_file{"/dev/shm/tovi-mrcp." + std::to_string(getuid()) + "/" + exe};

    UnimrcpServer::Options opt;
    opt.prefix = prefix;
    opt.plugin = ZZ_PLUGIN_PATH;
    opt.exe_name = exe;
    std::vector<std::string> missing;
    const std::string toml =
        zz_test::plugin_toml("127.0.0.1:" + std::to_string(recognizer.port()), credentials, recognizer.ca_file(),
                             {{"status_http_bind_addr", "127.0.0.1:" + std::to_string(port)}}, missing);
    opt.toml = zz_test::toml_with_lines(toml, {{"status_http_allow_list", "[\"127.0.0.1\"]"}}, missing);
    ASSERT_TRUE(missing.empty()) << "not in the shipped configuration: " << missing.front();
    opt.data_files = {std::string(ZZ_SOURCE_DIR) + "/conf/grammars/voice-guide.xml"};
    opt.audio = kRecording;
    UnimrcpServer server(opt);
    ASSERT_EQ(server.error(), "");
    ASSERT_TRUE(server.start(err)) << err;
    for (const auto& w : server.warnings(true)) ADD_FAILURE() << "start-up warning: " << w;
    EXPECT_NE(server.log().find("=>success start status http svc"), std::string::npos);

    // The routes.
    zz_test::HttpReply r = curl(base + "/v10/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["server"], "tovi-watch");
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    EXPECT_EQ(r.body, "{\"health\":\"NORMAL\"}");
    EXPECT_EQ(curl(base + "/").body, "[\"/\",\"/v10/config\",\"/v10/health\",\"/v10/info\",\"/v10/status\"]");
    EXPECT_EQ(curl(base + "/v10/status?field=foo").status, 400);
    EXPECT_EQ(curl(base + "/v10/nothing").status, 404);

    const json info = json::parse(curl(base + "/v10/info").body, nullptr, false);
    ASSERT_TRUE(info.is_object());
    const json ports = {{{"name", "sip"}, {"port", std::stoi(server.value("SIP_PORT"))}},
                        {{"name", "mrcp"}, {"port", std::stoi(server.value("MRCP_PORT"))}},
                        {{"name", "rtp-max"}, {"port", std::stoi(server.value("RTP_MAX"))}},
                        {{"name", "rtp-min"}, {"port", std::stoi(server.value("RTP_MIN"))}}};
    EXPECT_EQ(info["ports"], ports);
    EXPECT_GT(info["max_session_count"].get<int>(), 0);
    EXPECT_EQ(info["mode"], "standalone");

    const std::vector<std::string> put_json = {"-X", "PUT", "-H", "Content-Type: application/json; charset=utf-8",
                                               "--data-binary"};
    auto put = [&](const std::string& body, const std::vector<std::string>& args) {
        std::vector<std::string> a = args;
        a.push_back(body);
        return curl(base + "/v10/config", a);
    };
    r = put("{\"config\":[{\"name\":\"save_result\",\"value\":true},{\"name\":\"log_level\",\"value\":\"DEBUG\"}]}",
            put_json);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");
    const json config = json::parse(curl(base + "/v10/config").body, nullptr, false);
    ASSERT_TRUE(config.is_object());
    EXPECT_EQ(config["config"][1]["value"], true);
    EXPECT_EQ(config["config"][2]["value"], "DEBUG");
    EXPECT_EQ(put("{}", {"-X", "PUT", "-H", "Content-Type: text/plain", "--data-binary"}).status, 400);

    // The shared counters, before, during and after one recognition.
    const std::string file = counters_file.path;
    std::map<std::string, uint64_t> c = read_counters(file);
    ASSERT_EQ(c.size(), 8u) << file;
    EXPECT_EQ(c["mrcp.session.total"], 0u);
    EXPECT_EQ(c["asr.session.total"], 0u);

    UnimrcpServer::Recognition rec;
    std::thread run([&] { rec = server.recognize("voice-guide.xml", server.value("AUDIO")); });
    const bool seen_running = zz_test::wait_until(
        [&] {
            auto now = read_counters(file);
            return now["mrcp.session.current"] == 1 && now["asr.session.current"] == 1;
        },
        ms(60000));
    run.join();
    EXPECT_TRUE(seen_running) << "the current counts never showed the recognition";
    EXPECT_TRUE(rec.completed) << rec.output;
    EXPECT_EQ(rec.input, "go forward ten meters") << rec.output;
    // The channel goes when asrclient's session does: its counts fall back to 0.
    EXPECT_TRUE(zz_test::wait_until([&] { return read_counters(file)["mrcp.session.current"] == 0; }, ms(10000)));
    c = read_counters(file);
    const std::map<std::string, uint64_t> after = {
        {"mrcp.session.total", 1},  {"mrcp.session.current", 0}, {"mrcp.session.success", 1},
        {"mrcp.session.failed", 0}, {"asr.session.total", 1},    {"asr.session.current", 0},
        {"asr.session.success", 1}, {"asr.session.failed", 0},
    };
    EXPECT_EQ(c, after);

    // The API and the metrics read the same counters.
    const json status = json::parse(curl(base + "/v10/status").body, nullptr, false);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["mrcp"]["session_requests"], 1);
    EXPECT_EQ(status["mrcp"]["session_max_active"], 1);
    EXPECT_EQ(status["asr"]["session_success"], 1);
    EXPECT_EQ(status["modes"][0]["requests"], 1);
    r = curl(base + "/metrics");
    EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4");
    std::string perr;
    std::map<std::string, double> m = parse_metrics(r.body, perr);
    EXPECT_EQ(perr, "");
    EXPECT_EQ(m["zezaze_zuro_mrcp_session_requests_total{}"], 1.0) << r.body;
    EXPECT_EQ(m["zezaze_zuro_asr_session_success_total{}"], 1.0) << r.body;
    EXPECT_EQ(m["zezaze_zuro_recog_mode_requests_total{mode=voice-guide}"], 1.0) << r.body;
    EXPECT_GT(m["zezaze_zuro_recog_mode_audio_seconds_total{mode=voice-guide}"], 1.0) << r.body;

    // A graceful stop closes the engine, which stops the service, and the server ends by itself.
    int pid = 0;
    read_counters(file, &pid);
    ASSERT_GT(pid, 0);
    int st = 0;
    int new_pid = pid;
    if (zz_test::kServerStopsOnSigterm) {
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        ASSERT_TRUE(zz_test::wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, ms(15000)))
            << "the server did not end on SIGTERM";
        EXPECT_TRUE(WIFEXITED(st)) << "wait status " << st;
        EXPECT_EQ(curl(base + "/v10/health").status, 0);

        // Started again, it takes the file over. The credentials go back in place first, as the
        // server's service puts them on every start: the plugin deleted them at the first.
        zz_test::write_file(credentials, zz_test::LocalRecognizerProcess::kCredentials);
        ASSERT_TRUE(server.start(err)) << err;
        ASSERT_TRUE(zz_test::wait_until([&] { return curl(base + "/v10/health").status == 200; }, ms(15000)));
        EXPECT_TRUE(zz_test::wait_until([&] { return read_counters(file, &new_pid).size() == 8 && new_pid != pid; },
                                        ms(5000)));
    }
    // Removing the file ends it.
    ASSERT_EQ(unlink(file.c_str()), 0);
    const bool ended = zz_test::wait_until([&] { return waitpid(new_pid, &st, WNOHANG) == new_pid; }, ms(10000));
    ASSERT_TRUE(ended) << "the server outlived its counter file";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 63) << "wait status " << st;
    EXPECT_EQ(server.sanitizer_reports(), "");
    if (HasFailure()) ADD_FAILURE() << "server log:\n" << server.log() << "\nrecognizer:\n" << recognizer.output();
}
