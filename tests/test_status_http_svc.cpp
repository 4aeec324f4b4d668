// The status HTTP API through a really started service on a free loopback port: routes,
// headers, the allow list for PUT, Content-Type checks, the host facts of "/v10/info", the
// Prometheus text of "/metrics", and the counters moved into shared memory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <apt_log.h>

#include "cidr_range.h"
#include "host_log.h"
#include "logger.h"
#include "plugin_config.h"
#include "readiness.h"
#include "status_http_svc.h"
#include "test_support.h"
#include "unimrcp_server.h"
#include "utils.h"

using mrcp_host::LogCapture;
using zz_test::TempDir;

namespace {

// Starting the service publishes the counters in /dev/shm/tovi-mrcp.<uid>/<program name>, a
// file one process at a time may hold. So that the runs of this program (one per test, in
// parallel) never share it, the program runs itself again under a name of its own (a hard
// link in a temporary directory), then removes that file and the link.
class RunUnderOwnName {
public:
    // Runs as a static object's constructor, so before main and before any test: it either returns
    // at once or starts a copy of the program under another name and ends this process with the
    // copy's exit status.
    RunUnderOwnName()
    {
        // The copy finds this variable set and runs the tests itself; without the check each copy
        // would start another one without end.
        if (getenv("ZZ_STATUS_SVC_OWN_NAME")) return;   // this is the run under its own name
        std::vector<std::string> args;
        {
            // /proc/self/cmdline holds the arguments separated by NUL bytes, so splitting at '\0'
            // rebuilds argv, the test filter included, for the copy.
            std::istringstream cmdline(zz_test::read_file("/proc/self/cmdline"));
            std::string a;
            while (std::getline(cmdline, a, '\0')) args.push_back(a);
        }
        char dir[] = "/tmp/zz_status_svc_XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so dir then names the new directory; on any
        // failure here the tests simply run in this process.
        if (args.empty() || !mkdtemp(dir)) return;   // runs under the usual name then
        // The pid makes the name differ between parallel runs, and the same name is used below to
        // remove the shared-memory file.
        const std::string name = "zzsvc-" + std::to_string(getpid());
        const std::string link_path = std::string(dir) + "/" + name;
        std::error_code ec;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        // A hard link needs no copying but fails across file systems; copying the executable and
        // marking it executable is the way round that.
        if (ec || link(self.c_str(), link_path.c_str()) != 0) {
            std::filesystem::copy_file(self, link_path, ec);
            chmod(link_path.c_str(), 0755);
        }
        // Flushing first keeps output still buffered in this process from being written twice,
        // once by each side of the fork.
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // The child is killed if this parent dies, so an interrupted run leaves no copy
            // behind.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setenv("ZZ_STATUS_SVC_OWN_NAME", name.c_str(), 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            // execv replaces the child with the linked program, whose own executable name is now
            // the link's.
            execv(link_path.c_str(), argv.data());
            // Reached only when execv failed; _exit skips static destructors and buffered streams
            // copied from the parent.
            _exit(127);
        }
        int status = 0;
        // waitpid is retried while a signal interrupts it; a failed fork (pid -1) skips the wait.
        while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Removes the counter file the copy published under the link's name, then the link and its
        // directory.
        unlink(("/dev/shm/tovi-mrcp." + std::to_string(getuid()) + "/" + name).c_str());
        std::filesystem::remove_all(dir, ec);
        // Passes the copy's result on: its exit code, 128 plus the signal number if a signal ended
        // it, 1 if the fork failed. _exit keeps this process from going on to run the tests
        // itself.
        _exit(pid < 0 ? 1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
} g_run_under_own_name;

// The path where the started service's counter file is expected, in the same directory layout as
// the one removed above.
std::string shm_file()
{
    return "/dev/shm/tovi-mrcp." + std::to_string(getuid()) + "/" + get_exe_name();
}

// ---------------------------------------------------------------- a small HTTP client

struct Reply : zz_test::HttpReply {
    Reply() = default;
    // Lets exchange return the result of zz_test::parse_http_reply directly as a Reply.
    Reply(zz_test::HttpReply r) : zz_test::HttpReply(std::move(r)) {}
    bool has(const std::string& name) const { return headers.count(name) != 0; }
    // Gives an empty string for a header that is absent; use has() to tell that apart from an
    // empty value.
    std::string header(const std::string& name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// Returns a connected socket, or -1 when the address cannot be parsed or the connection is
// refused; only the first address found is tried.
int connect_to(const std::string& host, int port)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

// Sends one request (with "Connection: close") and reads the reply, within 5 seconds.
Reply exchange(const std::string& host, int port, const std::string& method, const std::string& target,
               const std::vector<std::string>& headers = {}, const std::string& body = "")
{
    // A default Reply stands for a failed exchange; the tests read its status as 0, as after
    // StatusHttpSvc::stop.
    Reply r;
    const int fd = connect_to(host, port);
    if (fd < 0) return r;
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    // PUT always carries a length, even for an empty body, so the server does not wait for body
    // bytes that never come.
    if (!body.empty() || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    // MSG_NOSIGNAL makes a peer that has already closed give an error here instead of a SIGPIPE
    // that would kill the test.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return r;
    }
    std::string in;
    // Reading stops at the 5 second deadline or when the server closes the connection; poll wakes
    // every 100 ms so the deadline is checked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // 0 means the server closed after answering, as "Connection: close" asks; a negative value
        // is a read error, and both end the reading.
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // Whatever arrived is parsed, even when the deadline cut the reply short.
    return zz_test::parse_http_reply(in);
}

// ---------------------------------------------------------------- fixture

class StatusService : public ::testing::Test {
protected:
    // The process's logger first, as in a server: loading it sets the log sources' levels.
    void SetUp() override { mrcp_host::process_init(); }

    // Starts the service on host:<free port>.
    void start(const std::vector<std::string>& allow = {"127.0.0.1"}, const std::string& host = "127.0.0.1")
    {
        // A service bound to the IPv4 wildcard is reached through loopback; any other host is used
        // both to listen and to connect.
        _host = host == "0.0.0.0" ? "127.0.0.1" : host;
        // A fresh free port per test; each test starts its own service and TearDown stops it.
        _port = zz_test::free_port();
        ASSERT_GT(_port, 0);
        ASSERT_TRUE(StatusHttpSvc::start(host + ":" + std::to_string(_port), allow));
    }
    void TearDown() override { StatusHttpSvc::stop(); }

    Reply get(const std::string& target) { return exchange(_host, _port, "GET", target); }
    Reply put(const std::string& target, const std::string& body, const char* content_type = "application/json")
    {
        std::vector<std::string> headers;
        // A null content type sends no Content-Type header at all, for the case the service
        // reports as "null".
        if (content_type) headers.push_back(std::string("Content-Type: ") + content_type);
        return exchange(_host, _port, "PUT", target, headers, body);
    }

    std::string _host;
    int _port = -1;
};

}  // namespace

// ---------------------------------------------------------------- routes

TEST_F(StatusService, HealthAnswersNormalWithJsonAndNoStoreHeaders)
{
    start();
    const Reply r = get("/v10/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("server"), "tovi-watch");
    EXPECT_EQ(r.body, "{\"health\":\"NORMAL\"}");
}

// Not ready: the health route answers 503 with the reasons, and the metrics say the same.
TEST_F(StatusService, HealthAndMetricsSayWhyNewCallsAreRefused)
{
    start();
    Readiness& readiness = Readiness::instance();
    // Marking one reason not ready makes admit() refuse; that refusal is what moves the
    // refused-channels counter to 1 below.
    readiness.set(NotReady::no_credentials, true);
    EXPECT_FALSE(readiness.admit());
    Reply r = get("/v10/health");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, "{\"health\":\"NOT_READY\",\"reasons\":[\"no_credentials\"]}");

    std::string err;
    std::map<std::string, std::string> m = zz_test::parse_prometheus_text(get("/metrics").body, err);
    ASSERT_EQ(err, "");
    EXPECT_EQ(m["zezaze_zuro_ready{}"], "gauge 0.0");
    EXPECT_EQ(m["zezaze_zuro_not_ready{reason=no_credentials}"], "gauge 1.0");
    EXPECT_EQ(m["zezaze_zuro_not_ready{reason=recognizer_refusing}"], "gauge 0.0");
    EXPECT_EQ(m["zezaze_zuro_channels_refused_total{reason=no_credentials}"], "counter 1.0");

    // Clearing the reason restores health and the ready gauge, but the refused-channels counter
    // stays at 1: it only counts up.
    readiness.set(NotReady::no_credentials, false);
    r = get("/v10/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"health\":\"NORMAL\"}");
    m = zz_test::parse_prometheus_text(get("/metrics").body, err);
    EXPECT_EQ(m["zezaze_zuro_ready{}"], "gauge 1.0");
    EXPECT_EQ(m["zezaze_zuro_channels_refused_total{reason=no_credentials}"], "counter 1.0");
}

TEST_F(StatusService, RootListsTheFiveRoutesInPathOrderAndUnknownPathsAre404)
{
    start();
    // The routes are listed in path order; "/metrics" is served but never listed.
    EXPECT_EQ(get("/").body, "[\"/\",\"/v10/config\",\"/v10/health\",\"/v10/info\",\"/v10/status\"]");
    // A query string does not change the route that answers.
    EXPECT_EQ(get("/?x=1").body, get("/").body);
    const Reply missing = get("/v10/nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Not Found!\r\n");
}

TEST_F(StatusService, StatusFieldChoosesTheMembers)
{
    start();
    StatusInfo& info = StatusHttpSvc::get_info();
    info.session_total_num_add(3);
    info.session_success_num_add(2);
    info.session_failed_num_add(1);
    // Adding 2 and then taking 1 leaves one active session while the maximum keeps the high mark
    // 2, hence "session_active":1 and "session_max_active":2 below.
    info.session_current_num_add(2);
    info.session_current_num_sub(1);
    info.asr_total_num_add(4);
    info.asr_current_num_add(1);
    info.recog_mode_speech_to_text_total_add(5);
    info.recog_mode_speech_to_text_duration_add(1500);

    const std::string mrcp =
        "\"mrcp\":{\"session_active\":1,\"session_failed\":1,\"session_max_active\":2,\"session_requests\":3,"
        "\"session_success\":2}";
    const std::string asr =
        "\"asr\":{\"session_active\":1,\"session_failed\":0,\"session_max_active\":1,\"session_requests\":4,"
        "\"session_success\":0}";
    const std::string modes =
        "\"modes\":[{\"active\":0,\"duration\":0,\"failed\":0,\"mode\":\"voice-guide\",\"requests\":0},"
        "{\"active\":0,\"duration\":1500,\"failed\":0,\"mode\":\"speech-to-text\",\"requests\":5}]";
    struct Case {
        const char* field;
        int status;
        std::string body;
    };
    // Without a field all three members come out with keys in alphabetical order; an unknown field
    // gives 400, and other query parameters are ignored.
    const Case cases[] = {
        {"", 200, "{" + asr + "," + modes + "," + mrcp + "}"},
        {"?field=asr", 200, "{" + asr + "}"},
        {"?field=mrcp", 200, "{" + mrcp + "}"},
        {"?field=modes", 200, "{" + modes + "}"},
        {"?field=foo", 400, "Bad Request"},
        {"?other=1&field=asr", 200, "{" + asr + "}"},
    };
    for (const auto& c : cases) {
        const Reply r = get(std::string("/v10/status") + c.field);
        EXPECT_EQ(r.status, c.status) << c.field;
        EXPECT_EQ(r.body, c.body) << c.field;
    }
}

TEST_F(StatusService, ConfigGetDescribesTheThreeSettings)
{
    // The stored strings "0" and "1" appear as JSON booleans, and the log level is the one set
    // just before the service starts.
    PluginConfig::Param().set("audio_file_save_enable", "0");
    PluginConfig::Param().set("result_file_save_enable", "1");
    loglevel_set(APT_PRIO_INFO);
    start();
    EXPECT_EQ(get("/v10/config").body,
              "{\"config\":["
              "{\"default\":false,\"name\":\"save_audio\",\"type\":\"bool\",\"value\":false},"
              "{\"default\":true,\"name\":\"save_result\",\"type\":\"bool\",\"value\":true},"
              "{\"default\":\"INFO\",\"enum\":[\"EMERGENCFY\",\"ALERT\",\"CRITICAL\",\"ERROR\",\"WARNING\",\"NOTICE\","
              "\"INFO\",\"DEBUG\"],\"name\":\"log_level\",\"type\":\"enum\",\"value\":\"INFO\"}]}");
}

// ---------------------------------------------------------------- PUT

TEST_F(StatusService, PutAcceptsJsonContentTypesOnly)
{
    start();
    const std::string body = "{\"config\":[{\"name\":\"save_audio\",\"value\":true}]}";
    struct Case {
        const char* content_type;   // null: no header
        int status;
        const char* reply;
    };
    const Case cases[] = {
        {"application/json", 200, "{}"},
        {"application/json; charset=UTF-8", 200, "{}"},
        {"text/plain", 400, "Content-Type:text/plain not supported"},
        {"application/json; charset=latin1", 400, "Content-Type:application/json; charset=latin1 not supported"},
        {nullptr, 400, "Content-Type:null not supported"},
    };
    for (const auto& c : cases) {
        // The setting is reset before each case so an accepted PUT shows as "1" and a refused one
        // leaves it at "0".
        PluginConfig::Param().set("audio_file_save_enable", "0");
        LogCapture cap;
        const Reply r = put("/v10/config", body, c.content_type);
        const char* label = c.content_type ? c.content_type : "(none)";
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.body, c.reply) << label;
        if (c.status == 200) {
            EXPECT_EQ(PluginConfig::Param().get("audio_file_save_enable").to_string(), "1") << label;
        } else {
            EXPECT_EQ(PluginConfig::Param().get("audio_file_save_enable").to_string(), "0") << label;
            // A refused PUT answers with a bare text body and no Content-Type, and logs the same
            // text at error level.
            EXPECT_FALSE(r.has("content-type")) << label;
            EXPECT_TRUE(cap.contains(std::string("=>") + c.reply, APT_PRIO_ERROR)) << label;
        }
    }
}

TEST(ContentType, Utf8ApplicationJson)
{
    struct Case {
        const char* value;
        bool ok;
    };
    const Case cases[] = {
        {"application/json", true},
        {"  Application/JSON", true},
        {"application/json;charset=utf-8", true},
        {"application/json ; charset=\"UTF-8\"", true},
        {"application/json; foo=bar; charset=utf-8", true},
        {"application/json; foo=\"bar\"", true},
        {"application/json; charset=latin1", false},
        {"application/json; charset=\"utf-8", false},
        {"application/json;", false},
        {"application/json; =x", false},
        {"application/json; foo=", false},
        {"application/json; foo", false},
        {"application/jsonp", false},
        {"application/json, text/plain", false},
        {"text/json", false},
        {"", false},
    };
    // The type must be exactly application/json, any case, with optional spaces; parameters must
    // be well formed name=value pairs, and a charset, quoted or not, must be UTF-8.
    for (const auto& c : cases) EXPECT_EQ(is_utf8_application_json(c.value), c.ok) << c.value;
    EXPECT_FALSE(is_utf8_application_json(nullptr));
}

TEST_F(StatusService, PutChangesSettingsAndLogLevelByExactName)
{
    start();
    // Starting at DEBUG makes the change to ERROR visible; the unknown name "other" is skipped
    // without an error.
    loglevel_set(APT_PRIO_DEBUG);
    PluginConfig::Param().set("result_file_save_enable", "1");
    Reply r = put("/v10/config",
                  "{\"config\":[{\"name\":\"log_level\",\"value\":\"ERROR\"},{\"name\":\"save_result\",\"value\":false},"
                  "{\"name\":\"other\",\"value\":1}]}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(loglevel_get(), "ERROR");
    EXPECT_EQ(PluginConfig::Param().get("result_file_save_enable").to_string(), "0");

    // The level really is the log source's: information lines are no longer written.
    {
        LogCapture cap;
        LOG_INFO("info while at ERROR");
        LOG_ERROR("error while at ERROR");
        EXPECT_FALSE(cap.contains("info while at ERROR"));
        EXPECT_TRUE(cap.contains("error while at ERROR"));
    }

    // Level names are matched exactly: lowercase "debug" is accepted with "{}" yet leaves the
    // level at ERROR. The next PUT shows that "config" may also be an object whose values are the
    // elements.
    r = put("/v10/config", "{\"config\":[{\"name\":\"log_level\",\"value\":\"debug\"}]}");
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(loglevel_get(), "ERROR");
    r = put("/v10/config", "{\"config\":{\"a\":{\"name\":\"log_level\",\"value\":\"DEBUG\"}}}");
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(loglevel_get(), "DEBUG");
}

TEST_F(StatusService, BadPutBodiesAnswer200WithTheParserMessage)
{
    start();
    struct Case {
        const char* body;
        const char* message_part;
    };
    const Case cases[] = {
        {"not json", "parse_error"},
        {"[1]", "type_error"},
        {"{\"config\":[{\"value\":true}]}", "out_of_range"},
        {"{\"config\":[{\"name\":\"save_audio\",\"value\":\"yes\"}]}", "type_error"},
    };
    // A body that fails to parse or convert still gets 200; the reply holds the JSON library's
    // exception text, named by its kind, and a warning repeats the body and that reply.
    for (const auto& c : cases) {
        LogCapture cap;
        const Reply r = put("/v10/config", c.body);
        EXPECT_EQ(r.status, 200) << c.body;
        EXPECT_NE(r.body.find(c.message_part), std::string::npos) << c.body << " -> " << r.body;
        EXPECT_TRUE(cap.contains(std::string("=>put config:") + c.body + ",failed:" + r.body, APT_PRIO_WARNING))
            << c.body;
    }
    // Elements before the failing one stay applied.
    PluginConfig::Param().set("audio_file_save_enable", "0");
    // The first element is applied before the second fails on its missing name, so the change
    // sticks; the service keeps answering afterwards.
    put("/v10/config", "{\"config\":[{\"name\":\"save_audio\",\"value\":true},{\"value\":1}]}");
    EXPECT_EQ(PluginConfig::Param().get("audio_file_save_enable").to_string(), "1");
    EXPECT_EQ(get("/v10/health").status, 200);
}

TEST_F(StatusService, PutWithAnEmptyAllowListIsForbidden)
{
    // With no allowed address every PUT is refused, while GET routes stay open.
    start({});
    LogCapture cap;
    const Reply r = put("/v10/config", "{}");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.has("content-type"));
    // Exactly one warning per refused request, naming the client's address and port.
    EXPECT_EQ(cap.count("=>client ip:127.0.0.1:", APT_PRIO_WARNING), 1u);
    EXPECT_EQ(get("/v10/health").status, 200);   // reading needs no allowance
}

TEST_F(StatusService, PutFromOutsideTheRangesIsForbidden)
{
    start({"10.0.0.0/8", "127.0.0.2"});
    EXPECT_EQ(put("/v10/config", "{}").status, 403);
}

TEST_F(StatusService, PutFromAnIPv6ClientIsForbiddenWhateverTheList)
{
    LogCapture cap;
    start({"0.0.0.0/0", "::1"}, "::1");
    EXPECT_TRUE(cap.contains("=>allow list entry:::1 refused", APT_PRIO_ERROR));
    EXPECT_EQ(get("/v10/health").status, 200);
    EXPECT_EQ(put("/v10/config", "{}").status, 403);
    // IPv6 client addresses are logged in brackets before the port.
    EXPECT_TRUE(cap.contains("=>client ip:[::1]:", APT_PRIO_WARNING));
}

// ---------------------------------------------------------------- allow list

TEST(AllowList, RangesAdmitTheirAddressesOnly)
{
    struct Case {
        const char* entry;
        const char* address;
        bool in;
    };
    const Case cases[] = {
        {"10.1.0.0/16", "10.1.255.7", true},   {"10.1.0.0/16", "10.1.0.0", true},
        {"10.1.0.0/16", "10.2.0.1", false},    {"10.1.77.3/16", "10.1.0.9", true},
        {"192.168.1.5", "192.168.1.5", true},  {"192.168.1.5", "192.168.1.6", false},
        {"192.168.1.5/32", "192.168.1.4", false}, {"0.0.0.0/0", "1.2.3.4", true},
        {"0.0.0.0/0", "255.255.255.255", true}, {"0.0.0.0/0", "[", false},
        {"0.0.0.0/0", "::1", false},           {"127.0.0.1", "127.0.0.1x", false},
    };
    for (const auto& c : cases) {
        CIDRRange r;
        ASSERT_TRUE(r.init(c.entry)) << c.entry;
        EXPECT_EQ(r.IsInRange(c.address), c.in) << c.entry << " " << c.address;
    }
}

TEST(AllowList, BadEntriesAreRefusedWithALogLine)
{
    // Refused entries: prefix lengths out of 0..32 or not plain digits, too few or too many
    // octets, an octet over 255, IPv6, names and leading spaces; each is logged with the entry as
    // given.
    for (const char* entry : {"10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/", "10.0.0.0/8x", "10.0.0/8", "300.1.1.1",
                              "::1", "host.example", "1.2.3.4.5", " 1.2.3.4"}) {
        LogCapture cap;
        CIDRRange r;
        EXPECT_FALSE(r.init(entry)) << entry;
        EXPECT_TRUE(cap.contains(std::string("=>allow list entry:") + entry + " refused", APT_PRIO_ERROR)) << entry;
    }
}

TEST(AllowList, AcceptedEntriesPrintTheirRangeOnStandardOutput)
{
    CIDRRange r;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(r.init("10.1.0.0/16"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("===netmask:255.255.0.0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("===ip~mask:10.1.255.255\n"), std::string::npos) << out;
    EXPECT_NE(out.find("=========cidr:10.1.0.0/16,ip:10.1.0.0,maskLen:16,167837696~167903231\r\n"), std::string::npos)
        << out;
}

// ---------------------------------------------------------------- listening

TEST_F(StatusService, TheIPv4WildcardListensOnIPv4Only)
{
    start({"127.0.0.1"}, "0.0.0.0");
    EXPECT_EQ(exchange("127.0.0.1", _port, "GET", "/v10/health").status, 200);
    const int fd = connect_to("::1", _port);
    EXPECT_LT(fd, 0);
    if (fd >= 0) close(fd);
}

TEST_F(StatusService, AStartWhileRunningChangesNothing)
{
    start();
    LogCapture cap;
    // A second start while running reports success but changes nothing: no start log, no new
    // allocation, and the first port keeps answering.
    EXPECT_TRUE(StatusHttpSvc::start("127.0.0.1:" + std::to_string(zz_test::free_port()), {"127.0.0.1"}));
    EXPECT_TRUE(StatusHttpSvc::is_running());
    EXPECT_FALSE(cap.contains("=>will start status http svc"));
    EXPECT_FALSE(cap.contains("pm_alloc"));
    EXPECT_EQ(get("/v10/health").status, 200);
    StatusHttpSvc::stop();
    EXPECT_FALSE(StatusHttpSvc::is_running());
    // After stop nothing listens, so the exchange fails and gives the default status 0.
    EXPECT_EQ(get("/v10/health").status, 0);
}

TEST(StatusServiceStart, AFailedStartReportsTheServersMessage)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel choose a free port, and getsockname reads it back so the service is
    // started on a port already held.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    LogCapture cap;
    // The failed start returns false, leaves the service stopped and logs the server's message at
    // error level.
    EXPECT_FALSE(StatusHttpSvc::start("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), {}));
    EXPECT_FALSE(StatusHttpSvc::is_running());
    EXPECT_TRUE(cap.contains("=>failed start status http svc(", APT_PRIO_ERROR));
    close(fd);
}

// ---------------------------------------------------------------- info

TEST_F(StatusService, InfoReadsTheServersXmlOnce)
{
    TempDir dir;
    // The file tests the reader's rules: a port inside an XML comment still counts, the first of
    // two equal tags wins, and a value on the line after its tag is skipped, so rtp-min is 4000,
    // not 3000.
    const std::string xml = dir.write("server.xml",
                                      "<!-- <sip-port>1</sip-port> -->\n"
                                      "<mrcp-port>1544</mrcp-port> <mrcp-port>9</mrcp-port>\n"
                                      "<rtp-port-min>\n3000</rtp-port-min>\n"
                                      "<rtp-port-min>4000</rtp-port-min>\r\n"
                                      "<rtp-port-max>5000</rtp-port-max>\n");
    ParamConf& conf = PluginConfig::Param();
    conf.set("unimrcp_config_file", xml);
    conf.set("consul_addr", "consul.test:8500");
    conf.set("audio_file_save_enable", "1");
    conf.set("audio_file_save_dir", "/var/audio");
    conf.set("result_file_save_enable", "0");
    conf.set("result_file_save_dir", "/var/result");
    loglevel_set(APT_PRIO_WARNING);
    start();
    const std::string expected =
        "{\"log\":{\"level\":\"WARNING\"},\"max_session_count\":0,\"mode\":\"consul\","
        "\"ports\":[{\"name\":\"sip\",\"port\":1},{\"name\":\"mrcp\",\"port\":1544},"
        "{\"name\":\"rtp-max\",\"port\":5000},{\"name\":\"rtp-min\",\"port\":4000}],"
        "\"save_audio\":{\"basedir\":\"/var/audio\",\"working\":true},"
        "\"save_result\":{\"basedir\":\"/var/result\",\"working\":false}}";
    // Ports are listed by name; "mode" is "consul" because an address is set, and "working"
    // follows the save settings.
    EXPECT_EQ(get("/v10/info").body, expected);

    // Rewriting the file changes nothing in the answer, since the file was read once, but "mode"
    // is worked out again on each request and turns to "standalone" once the address is empty.
    zz_test::write_file(xml, "<sip-port>2</sip-port>\n<max-connection-count>7</max-connection-count>\n");
    conf.set("consul_addr", "");
    const std::string again = get("/v10/info").body;
    EXPECT_NE(again.find("{\"name\":\"sip\",\"port\":1}"), std::string::npos) << again;
    EXPECT_NE(again.find("\"max_session_count\":0,\"mode\":\"standalone\""), std::string::npos) << again;
}

// ---------------------------------------------------------------- metrics and shared counters

TEST_F(StatusService, MetricsParseAsPrometheusTextWithTheCounters)
{
    start();
    StatusInfo& info = StatusHttpSvc::get_info();
    info.session_total_num_add(6);
    info.session_success_num_add(4);
    info.session_failed_num_add(2);
    info.session_current_num_add(3);
    info.session_current_num_sub(2);
    info.asr_total_num_add(5);
    info.asr_success_num_add(4);
    info.asr_failed_num_add(1);
    info.recog_mode_voice_guide_total_add(2);
    info.recog_mode_voice_guide_active_add(1);
    info.recog_mode_voice_guide_failed_add(1);
    // 2250 ms of audio becomes 2.25 seconds in the audio seconds counter.
    info.recog_mode_voice_guide_duration_add(2250);
    info.recog_mode_speech_to_text_total_add(3);

    const Reply r = get("/metrics");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4");
    std::string err;
    const std::map<std::string, std::string> got = zz_test::parse_prometheus_text(r.body, err);
    ASSERT_EQ(err, "") << r.body;

    const std::map<std::string, std::string> want = {
        {"zezaze_zuro_mrcp_session_requests_total{}", "counter 6.0"},
        {"zezaze_zuro_mrcp_session_success{}", "gauge 4.0"},
        {"zezaze_zuro_mrcp_session_failed_total{}", "counter 2.0"},
        {"zezaze_zuro_mrcp_session_active{}", "gauge 1.0"},
        {"zezaze_zuro_mrcp_session_max_active{}", "gauge 3.0"},
        {"zezaze_zuro_asr_session_requests_total{}", "counter 5.0"},
        {"zezaze_zuro_asr_session_success_total{}", "counter 4.0"},
        {"zezaze_zuro_asr_session_failed_total{}", "counter 1.0"},
        {"zezaze_zuro_asr_session_active{}", "gauge 0.0"},
        {"zezaze_zuro_asr_session_max_active{}", "gauge 0.0"},
        {"zezaze_zuro_recog_mode_requests_total{mode=voice-guide}", "counter 2.0"},
        {"zezaze_zuro_recog_mode_requests_total{mode=speech-to-text}", "counter 3.0"},
        {"zezaze_zuro_recog_mode_active{mode=voice-guide}", "gauge 1.0"},
        {"zezaze_zuro_recog_mode_active{mode=speech-to-text}", "gauge 0.0"},
        {"zezaze_zuro_recog_mode_failed_total{mode=voice-guide}", "counter 1.0"},
        {"zezaze_zuro_recog_mode_failed_total{mode=speech-to-text}", "counter 0.0"},
        {"zezaze_zuro_recog_mode_audio_seconds_total{mode=voice-guide}", "counter 2.25"},
        {"zezaze_zuro_recog_mode_audio_seconds_total{mode=speech-to-text}", "counter 0.0"},
        {"zezaze_zuro_ready{}", "gauge 1.0"},
        {"zezaze_zuro_not_ready{reason=no_credentials}", "gauge 0.0"},
        {"zezaze_zuro_not_ready{reason=recognizer_refusing}", "gauge 0.0"},
        {"zezaze_zuro_channels_refused_total{reason=no_credentials}", "counter 0.0"},
        {"zezaze_zuro_channels_refused_total{reason=recognizer_refusing}", "counter 0.0"},
    };
    EXPECT_EQ(got, want) << r.body;
    // "/metrics" stays out of the root list and answers GET only; a PUT there finds no route.
    EXPECT_EQ(get("/").body.find("metrics"), std::string::npos);
    EXPECT_EQ(put("/metrics", "{}").status, 404);
}

TEST_F(StatusService, StartMovesTheSharedCountersIntoTheFile)
{
    StatusInfo& info = StatusHttpSvc::get_info();
    info.session_total_num_add(7);
    info.recog_mode_voice_guide_total_add(2);
    // The counters are changed before start so the test can tell which of them move into the
    // shared file and which stay in this process.
    start();
    EXPECT_TRUE(zz_test::file_exists(shm_file())) << shm_file();
    // The shared counters start again from zero in the file, so the 7 added before start is gone
    // and the status route then shows only the 1 added afterwards.
    EXPECT_EQ(info.session_total_num_get(), 0u);              // shared: starts again in the file
    EXPECT_EQ(info.recog_mode_voice_guide_total_get(), 2u);   // in process: kept
    info.session_total_num_add(1);
    EXPECT_NE(get("/v10/status?field=mrcp").body.find("\"session_requests\":1,"), std::string::npos);
}
