/*
 * Tests UrlEasyIO against a loopback HttpTestServer that answers with route(). The tests cover
 * file reads, timeouts, which calls follow redirects, how response headers are stored, POST bodies
 * and headers, basic auth, reuse of one object, body-size limits, which protocols are allowed, and
 * TLS peer verification. Both fixtures reset the configuration before and after each test.
 * UrlEasyIOTest starts a plain server for every test, while UrlEasyIOTlsTest makes two TLS
 * identities and starts a TLS server only when a test calls start(). Results are checked through
 * the server's recorded requests, the object's last_error, get_res_code and header accessors, and
 * captured log lines.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <limits>

#include "host_log.h"
#include "http_test_server.h"
#include "lua_helper.h"
#include "plugin_config.h"
#include "test_support.h"
#include "url_easy_io.h"

using zz_test::HttpRequest;
using zz_test::HttpResponse;
using zz_test::HttpTestServer;

namespace {

// Routes of the loopback peer every test talks to.
HttpResponse route(const HttpRequest& req)
{
    // Fields a route leaves unset keep HttpResponse's defaults; /hello sets no status, yet a POST
    // redirected there reads back 200.
    HttpResponse rsp;
    if (req.target == "/hello") {
        rsp.headers = {{"Content-Type", "application/json"}, {"X-Trace", "abc"}};
        rsp.body = "{\"hello\":1}";
    } else if (req.target == "/slow") {
        // The delay is far longer than any timeout a test passes, so a caller waiting on this
        // route always gives up first.
        rsp.delay = std::chrono::seconds(30);
        rsp.body = "late";
    } else if (req.target == "/redirect") {
        rsp.status = 302;
        rsp.reason = "Found";
        rsp.headers = {{"Location", "/hello"}};
        // The body lets a test tell the two outcomes apart: a client that stops at the 302 gets
        // "moved", and one that follows it gets /hello's JSON.
        rsp.body = "moved";
    } else if (req.target.rfind("/big/", 0) == 0) {
        // substr(5) skips the five characters of "/big/", so "/big/1001" answers with 1001 bytes
        // of 'b'.
        rsp.body.assign(std::stoul(req.target.substr(5)), 'b');
    } else if (req.target.rfind("/redirect-to?", 0) == 0) {
        rsp.status = 302;
        rsp.reason = "Found";
        // substr(13) strips "/redirect-to?", so whatever follows, such as an ftp URL, becomes the
        // Location the client is sent to.
        rsp.headers = {{"Location", req.target.substr(13)}};
    } else if (req.target == "/missing") {
        rsp.status = 404;
        // No body is set, so a client reading this 404 gets an empty string.
        rsp.reason = "Not Found";
    } else {
        rsp.headers = {{"X-Echo", "1"}};
        // Every other target echoes method and body: a POST of "{}" to /echo answers "POST {}",
        // and a GET answers "GET " with its trailing space.
        rsp.body = req.method + " " + req.body;
    }
    return rsp;
}

// An empty url_body_limit counts as absent, which EndlessFileStopsAtTheDefaultLimit relies on to
// get the built-in limit.
void reset_tls_config()
{
    PluginConfig::Param().set("tls_ca_file", "");
    PluginConfig::Param().set("tls_insecure_skip_verify", false);
    PluginConfig::Param().set("url_body_limit", "");
}

class UrlEasyIOTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_tls_config();
        // A server that cannot start aborts the test here, before any transfer runs.
        ASSERT_TRUE(_server.start());
    }
    void TearDown() override
    {
        _server.stop();
        reset_tls_config();
    }

    HttpTestServer _server{route};
    // write() creates a file and returns its path; file() only builds a path, so "absent.xml"
    // never exists.
    zz_test::TempDir _tmp;
};

TEST_F(UrlEasyIOTest, ReadsFileUrls)
{
    // The explicit length keeps the embedded NUL, which checks that read returns binary content
    // untruncated.
    std::string content("grammar\0with nul\n", 17);
    std::string path = _tmp.write("g.xml", content);
    UrlEasyIO io;
    EXPECT_EQ(io.read("file://" + path, 1000), content);

    // A missing file yields an empty string, and last_error holds libcurl's own message for the
    // file error code.
    EXPECT_EQ(io.read("file://" + _tmp.file("absent.xml"), 1000), "");
    EXPECT_STREQ(io.last_error(), curl_easy_strerror(CURLE_FILE_COULDNT_READ_FILE));
}

TEST_F(UrlEasyIOTest, SlowPeerTimesOut)
{
    UrlEasyIO io;
    // The 10 passed here is far below the route's 30-second delay, so the read must end with
    // libcurl's timeout error.
    EXPECT_EQ(io.read(_server.url("/slow"), 10), "");
    EXPECT_STREQ(io.last_error(), curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
}

TEST_F(UrlEasyIOTest, OnlyPostFollowsRedirects)
{
    // read and get stop at the 302 and report its own body, code and Location header, while post
    // follows the redirect to /hello and reports the final 200.
    UrlEasyIO reader;
    EXPECT_EQ(reader.read(_server.url("/redirect"), 2000), "moved");
    EXPECT_EQ(reader.get_res_code(), 302);
    UrlEasyIO getter;
    EXPECT_EQ(getter.get(_server.url("/redirect"), 2000), "moved");
    EXPECT_EQ(getter.get_resp_hdr_value("location"), "/hello");

    UrlEasyIO poster;
    EXPECT_EQ(poster.post(_server.url("/redirect"), "{}", 2000), "{\"hello\":1}");
    EXPECT_EQ(poster.get_res_code(), 200);
}

TEST_F(UrlEasyIOTest, ResponseHeadersAreNormalised)
{
    UrlEasyIO io;
    EXPECT_EQ(io.get(_server.url("/hello"), 2000), "{\"hello\":1}");
    // Lookups use the stored form of the name, lowercased with '-' turned into '_', so
    // "Content-Type" is found as "content_type".
    EXPECT_EQ(io.get_resp_hdr_value("content_type"), "application/json");
    EXPECT_EQ(io.get_resp_hdr_value("x_trace"), "abc");
    // Looked up as given: the header's own spelling is not how it is stored.
    EXPECT_EQ(io.get_resp_hdr_value("X-Trace"), "");
    EXPECT_EQ(io.get_resp_headers().count("X-Trace"), 1u);

    // One header line at a time, as libcurl hands them over.
    UrlEasyIO direct;
    // Each raw line goes straight to the static callback with the object as userdata. The callback
    // must return size*nmemb, the whole line length, to tell libcurl it took the line. The cases
    // check that blanks, tabs and CRLF around name and value are trimmed, that an empty value is
    // kept as "", and that only the first colon splits the line.
    struct Case { const char* line; const char* name; const char* value; };
    const Case cases[] = {
        {"  Content-Length :   12 \t\r\n", "content_length", "12"},
        {"X-Empty:\r\n", "x_empty", ""},
        {"X-Url: http://a/b:c\r\n", "x_url", "http://a/b:c"},
    };
    for (const auto& c : cases) {
        std::string line = c.line;
        EXPECT_EQ(UrlEasyIO::header_callback(&line[0], 1, line.size(), &direct), line.size());
        EXPECT_EQ(direct.get_resp_hdr_value(c.name), c.value) << c.line;
    }
    // A status line has no name:value form, so it adds no entry and the map still holds just the
    // three names from the cases.
    std::string status = "HTTP/1.1 200 OK\r\n";
    UrlEasyIO::header_callback(&status[0], 1, status.size(), &direct);
    EXPECT_EQ(direct.get_resp_headers().size(), 3u);
}

TEST_F(UrlEasyIOTest, PostSendsJsonWithExtraHeaders)
{
    // The length 11 keeps the embedded NUL, so the server must receive exactly these bytes.
    std::string body("{\"a\":\"x\0y\"}", 11);
    UrlEasyIO io;
    // The extra headers are passed as X-B before X-A, and both must reach the server beside the
    // JSON content type that post sets itself.
    EXPECT_EQ(io.post(_server.url("/echo"), {{"X-B", "2"}, {"X-A", "1"}}, body, 2000), "POST " + body);
    auto reqs = _server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The server's header() lookup is given lowercase names.
    EXPECT_EQ(reqs[0].header("content-type"), "application/json;charset=UTF-8");
    EXPECT_EQ(reqs[0].header("x-a"), "1");
    EXPECT_EQ(reqs[0].header("x-b"), "2");
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(io.get_resp_hdr_value("x_echo"), "1");
}

TEST_F(UrlEasyIOTest, ErrorStatusKeepsBodyAndCode)
{
    UrlEasyIO io;
    // A 404 is not a libcurl failure: last_error stays empty and the status code is kept.
    EXPECT_EQ(io.get(_server.url("/missing"), 2000), "");
    EXPECT_EQ(io.get_res_code(), 404);
    EXPECT_STREQ(io.last_error(), "");

    // The same object then fails to connect, and get_res_code drops back to 0 instead of keeping
    // the earlier 404.
    int closed_port = zz_test::free_port();
    EXPECT_EQ(io.post("http://127.0.0.1:" + std::to_string(closed_port) + "/x", "{}", 2000), "");
    EXPECT_STREQ(io.last_error(), curl_easy_strerror(CURLE_COULDNT_CONNECT));
    EXPECT_EQ(io.get_res_code(), 0);
}

TEST_F(UrlEasyIOTest, BasicAuthentication)
{
    UrlEasyIO io;
    // The credential overload still sends a GET with an empty body, which the echo route answers
    // as "GET ".
    EXPECT_EQ(io.get(_server.url("/echo"), "user", "pw", 2000), "GET ");
    auto reqs = _server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("authorization"), "Basic dXNlcjpwdw==");   // user:pw
}

// Earlier calls leave their options on the handle; what pointed into an earlier call's
// locals (body, header list, upload source) must not be used again.
TEST_F(UrlEasyIOTest, LaterTransfersOnOneObjectStaySound)
{
    // The four calls run in order: GET, POST with a header list and a local body, PUT through
    // write, then read.
    UrlEasyIO io;
    EXPECT_EQ(io.get(_server.url("/hello"), 2000), "{\"hello\":1}");
    {
        std::string body = "{\"n\":1}";
        EXPECT_EQ(io.post(_server.url("/echo"), {{"X-Once", "1"}}, body, 2000), "POST {\"n\":1}");
    }
    EXPECT_TRUE(io.write(_server.url("/put"), "uploaded"));
    EXPECT_EQ(io.read(_server.url("/echo"), 2000), "GET ");

    // The response-header map is not emptied between transfers: the first GET's content_type is
    // still found after three later ones.
    EXPECT_EQ(io.get_resp_hdr_value("content_type"), "application/json");   // from the first transfer
    EXPECT_EQ(io.get_resp_hdr_value("x_echo"), "1");
    auto reqs = _server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[2].method, "PUT");
    EXPECT_EQ(reqs[2].body, "uploaded");
    EXPECT_EQ(reqs[3].method, "GET");
    // The last request must be a plain GET, carrying neither the POST's extra header nor any
    // leftover body.
    EXPECT_EQ(reqs[3].header("x-once"), "");
    EXPECT_EQ(reqs[3].body, "");
}

// An upload larger than one read callback's buffer arrives whole.
TEST_F(UrlEasyIOTest, WritesLargeUploads)
{
    // 100000 bytes is larger than one read-callback buffer, so write has to feed the upload in
    // several pieces.
    std::string big(100000, 'z');
    UrlEasyIO io;
    EXPECT_TRUE(io.write(_server.url("/put"), big));
    auto reqs = _server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].body, big);
    // A write to a port with no listener returns false and leaves an error message behind.
    EXPECT_FALSE(io.write("http://127.0.0.1:" + std::to_string(zz_test::free_port()) + "/put", "x"));
    EXPECT_STRNE(io.last_error(), "");
}

// --- limits ------------------------------------------------------------------------------

const char* const kLimitLine = "url_body_limit";

// Every body the client reads stops at "url_body_limit": one byte more is a failed read with
// one warning line, whichever call and whichever scheme brought it.
TEST_F(UrlEasyIOTest, BodiesAreCappedByTheSetting)
{
    // The files hold exactly 1000 and 1001 bytes, so the file scheme meets the same boundary as
    // the "/big/" route.
    PluginConfig::Param().set("url_body_limit", 1000);
    const std::string at_limit = _tmp.write("1000", std::string(1000, 'b'));
    const std::string over = _tmp.write("1001", std::string(1001, 'b'));
    struct Case {
        const char* name;
        std::function<bool(UrlEasyIO&, size_t)> run;   // true when the n-byte body came back
    };
    // The "write's answer" case shows that the response body of a PUT counts against the limit
    // too: write returns false when that answer is one byte over.
    const Case cases[] = {
        {"read http", [&](UrlEasyIO& io, size_t n) { return io.read(_server.url("/big/" + std::to_string(n)), 5000).size() == n; }},
        {"read file", [&](UrlEasyIO& io, size_t n) { return io.read("file://" + (n == 1000 ? at_limit : over), 5000).size() == n; }},
        {"get", [&](UrlEasyIO& io, size_t n) { return io.get(_server.url("/big/" + std::to_string(n)), 5000).size() == n; }},
        {"post", [&](UrlEasyIO& io, size_t n) { return io.post(_server.url("/big/" + std::to_string(n)), "{}", 5000).size() == n; }},
        {"write's answer", [&](UrlEasyIO& io, size_t n) { return io.write(_server.url("/big/" + std::to_string(n)), "x"); }},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the warning count from adding up across cases.
        mrcp_host::LogCapture log;
        UrlEasyIO io;
        // A body exactly at the limit passes and logs no warning.
        EXPECT_TRUE(c.run(io, 1000)) << c.name << ": " << io.last_error();
        EXPECT_EQ(log.count(kLimitLine), 0u) << c.name;
        // The same object then reads one byte more: the call fails, last_error names the setting,
        // and exactly one warning line is logged.
        EXPECT_FALSE(c.run(io, 1001)) << c.name;
        EXPECT_NE(std::string(io.last_error()).find(kLimitLine), std::string::npos) << c.name << ": " << io.last_error();
        EXPECT_EQ(log.count(kLimitLine, APT_PRIO_WARNING), 1u) << c.name;
    }
}

// Schemes are told apart as libcurl does, whatever their case; an endless device stops at
// the built-in 8 MiB when the setting is 0 or absent.
TEST_F(UrlEasyIOTest, EndlessFileStopsAtTheDefaultLimit)
{
    // Both the empty and the "0" setting must fall back to 8388608 bytes. The uppercase "FILE"
    // scheme is still handled as file, and a read of /dev/zero, which never ends, returns "" once
    // the limit is reached.
    for (const char* setting : {"", "0"}) {
        PluginConfig::Param().set("url_body_limit", setting);
        UrlEasyIO io;
        EXPECT_EQ(io.read("FILE:///dev/zero", 5000), "") << setting;
        EXPECT_NE(std::string(io.last_error()).find("url_body_limit (8388608 bytes)"), std::string::npos)
            << setting << ": " << io.last_error();
    }
}

// libcurl is C: nothing may unwind through it. A callback that cannot take what it is given
// aborts the transfer instead.
TEST_F(UrlEasyIOTest, CallbacksNeverThrow)
{
    // on_write is called directly with a buffer bound to body, and its limit is raised to the
    // maximum so that only std::string's own size refusal can stop the write.
    std::string body;
    BUFFER_STRING_OUT out{body, 0};
    out.limit = std::numeric_limits<size_t>::max();
    char byte = 'x';
    const size_t huge = body.max_size() + 1;   // refused by std::string before any byte is read
    size_t taken = 1;
    // Returning 0 instead of the byte count is how a callback makes libcurl abort the transfer.
    EXPECT_NO_THROW(taken = UrlEasyIO::on_write(&byte, 1, huge, &out));
    EXPECT_EQ(taken, 0u);
    UrlEasyIO io;
    EXPECT_NO_THROW(taken = UrlEasyIO::header_callback(&byte, 1, huge, &io));
    EXPECT_EQ(taken, 0u);
}

// Only http and https go out (and file for read): a URI for any other protocol libcurl knows
// fails before a byte is sent, and so does a redirect to one.
TEST_F(UrlEasyIOTest, OtherProtocolsSendNothing)
{
    // The listener only records whether anything connected, so contacted() proves no byte went out
    // for any case.
    zz_test::SilentListener peer;
    ASSERT_TRUE(peer.listen_on());
    const std::string port = std::to_string(peer.port());
    const std::string gopher = "gopher://127.0.0.1:" + port + "/_SET%20pwned%201%0D%0A";
    const std::string dict = "dict://127.0.0.1:" + port + "/d:pwned";
    const std::string ftp = "ftp://127.0.0.1:" + port + "/pwned";
    const std::string file = "file://" + _tmp.write("f", "data");
    struct Case {
        std::string what;
        std::function<bool(UrlEasyIO&)> run;   // true when the transfer went through
    };
    const std::vector<Case> cases = {
        {"read " + gopher, [&](UrlEasyIO& io) { return !io.read(gopher, 1000).empty() || io.get_res_code() != 0; }},
        {"get " + dict, [&](UrlEasyIO& io) { return !io.get(dict, 1000).empty() || io.get_res_code() != 0; }},
        {"post " + gopher, [&](UrlEasyIO& io) { return !io.post(gopher, "{}", 1000).empty() || io.get_res_code() != 0; }},
        {"write " + ftp, [&](UrlEasyIO& io) { return io.write(ftp, "x"); }},
        {"post redirected to " + ftp,
         [&](UrlEasyIO& io) { return !io.post(_server.url("/redirect-to?" + ftp), "{}", 1000).empty(); }},
        {"get " + file, [&](UrlEasyIO& io) { return io.get(file, 1000) == "data"; }},
        {"write " + file, [&](UrlEasyIO& io) { return io.write(file, "x"); }},
    };
    for (const auto& c : cases) {
        UrlEasyIO io;
        EXPECT_FALSE(c.run(io)) << c.what;
        EXPECT_STREQ(io.last_error(), curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)) << c.what;
        EXPECT_FALSE(peer.contacted()) << c.what;
    }
    // The file is unchanged, which confirms the refused file write wrote nothing.
    EXPECT_EQ(zz_test::read_file(_tmp.file("f")), "data");
}

// A script's POST whose answer passes the limit gets no body and status "0", as for any
// transfer that failed, never an empty body under the peer's 200.
TEST_F(UrlEasyIOTest, ScriptPostOverTheLimitFails)
{
    // myHttp.post gives the script the body and the status, and the script returns them as
    // "length|status". At the limit this is "1000|200"; one byte over, the body is empty and the
    // status is "0".
    PluginConfig::Param().set("url_body_limit", 1000);
    LuaHelper lua;
    const std::string script = "function f(u) local r, s = myHttp.post(u, '{}') return #r .. '|' .. s end";
    EXPECT_EQ(lua.call_function(script, "f", false, {_server.url("/big/1000")}), "1000|200");
    EXPECT_EQ(lua.call_function(script, "f", false, {_server.url("/big/1001")}), "0|0");
}

// --- peer verification -------------------------------------------------------------------

// Every transfer call against a TLS peer; true when the answer came through.
struct Call {
    const char* name;
    // Each entry returns true only when the exact expected answer came back, so an empty answer
    // counts as refused.
    std::function<bool(UrlEasyIO&, const std::string&)> run;
};

const Call kCalls[] = {
    {"read", [](UrlEasyIO& io, const std::string& base) { return io.read(base + "/hello", 5000) == "{\"hello\":1}"; }},
    {"get", [](UrlEasyIO& io, const std::string& base) { return io.get(base + "/hello", 5000) == "{\"hello\":1}"; }},
    {"get with credentials",
     [](UrlEasyIO& io, const std::string& base) { return io.get(base + "/hello", "u", "p", 5000) == "{\"hello\":1}"; }},
    {"post", [](UrlEasyIO& io, const std::string& base) { return io.post(base + "/echo", "{}", 5000) == "POST {}"; }},
    {"post with headers",
     [](UrlEasyIO& io, const std::string& base) { return io.post(base + "/echo", {{"X", "1"}}, "{}", 5000) == "POST {}"; }},
    {"write", [](UrlEasyIO& io, const std::string& base) { return io.write(base + "/put", "data"); }},
};

class UrlEasyIOTlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_tls_config();
        ASSERT_TRUE(zz_test::make_test_tls_identity(_tmp.path(), "good", "IP:127.0.0.1,DNS:localhost", _good));
        ASSERT_TRUE(zz_test::make_test_tls_identity(_tmp.path(), "other", "IP:127.0.0.1,DNS:localhost", _other));
    }
    void TearDown() override
    {
        // _server stays null when a test never called start().
        if (_server) _server->stop();
        reset_tls_config();
    }
    void start(const zz_test::TlsIdentity& id)
    {
        // Each start builds a new server with the given certificate and key. _base is its URL with
        // an empty path, to which kCalls append theirs.
        _server.reset(new HttpTestServer(route));
        ASSERT_TRUE(_server->start_tls(id.cert, id.key));
        _base = _server->url("");
    }
    // Every call runs on a fresh UrlEasyIO, and each refusal must leave a non-empty last_error.
    void expect_calls(bool accepted, const char* setting)
    {
        for (const auto& c : kCalls) {
            UrlEasyIO io;
            EXPECT_EQ(c.run(io, _base), accepted) << c.name << " with " << setting << ": " << io.last_error();
            if (!accepted) {
                EXPECT_STRNE(io.last_error(), "") << c.name;
            }
        }
    }

    zz_test::TempDir _tmp;
    zz_test::TlsIdentity _good, _other;
    std::unique_ptr<HttpTestServer> _server;
    std::string _base;
};

TEST_F(UrlEasyIOTlsTest, UntrustedPeerIsRefusedByEveryCall)
{
    // With no tls_ca_file, only libcurl's default CA set is consulted, and the test CA is not in
    // it, so all six calls must be refused.
    start(_good);
    expect_calls(false, "the system store only");
    // The client returns as soon as it has refused the peer; the server's thread for that
    // connection notes its failed handshake a moment later.
    EXPECT_TRUE(zz_test::wait_until(
        [&] { return _server->tls_handshake_failures() >= static_cast<int>(std::size(kCalls)); },
        std::chrono::seconds(10)))
        << _server->tls_handshake_failures() << " failed handshakes";
    // The handshakes failed, so no request ever reached the HTTP layer of the server.
    EXPECT_TRUE(_server->requests().empty());

    PluginConfig::Param().set("tls_ca_file", _other.ca_cert);
    expect_calls(false, "an unrelated CA");
    EXPECT_TRUE(_server->requests().empty());
}

TEST_F(UrlEasyIOTlsTest, ExtraCaIsTrustedBesideTheSystemStore)
{
    start(_good);
    // With the good identity's CA file set, all six calls must succeed.
    PluginConfig::Param().set("tls_ca_file", _good.ca_cert);
    mrcp_host::LogCapture log;
    expect_calls(true, "tls_ca_file");

    // The extra CA joins libcurl's own CA set instead of replacing it.
    CURL* h = curl_easy_init();
    char* system_bundle = nullptr;
    curl_easy_getinfo(h, CURLINFO_CAINFO, &system_bundle);
    std::string bundle = system_bundle != nullptr && zz_test::file_exists(system_bundle)
                             ? zz_test::read_file(system_bundle) : std::string();
    curl_easy_cleanup(h);
    size_t system_cas = 0;
    // ++p moves past each match, so find goes on to the next certificate instead of finding the
    // same one again.
    for (size_t p = 0; (p = bundle.find("-----BEGIN CERTIFICATE-----", p)) != std::string::npos; ++p) ++system_cas;
    bool seen = false;
    // "=> tls: [1] CA from:[<file>] added, store holds [<n>] objects"
    const std::string added = "] added, store holds [";
    for (const auto& line : log.lines()) {
        const size_t at = line.text.find(added);
        if (line.text.find("=> tls: [1] CA from:[") == std::string::npos || at == std::string::npos) continue;
        seen = true;
        EXPECT_EQ(line.priority, APT_PRIO_DEBUG);
        // The store size in the debug line must be at least the system count plus one, which shows
        // the extra CA was added rather than swapped in.
        EXPECT_GE(std::stoul(line.text.substr(at + added.size())), system_cas + 1) << line.text;
    }
    EXPECT_TRUE(seen);
    // The skip comes after the checks, because a comparison with zero system CAs proves nothing.
    if (system_cas == 0) GTEST_SKIP() << "no system CA bundle to compare the store with";
}

TEST_F(UrlEasyIOTlsTest, HostNameIsVerified)
{
    zz_test::TlsIdentity elsewhere;
    ASSERT_TRUE(zz_test::make_test_tls_identity(_tmp.path(), "elsewhere", "DNS:elsewhere.invalid", elsewhere));
    start(elsewhere);
    PluginConfig::Param().set("tls_ca_file", elsewhere.ca_cert);
    expect_calls(false, "a certificate for another host");
}

TEST_F(UrlEasyIOTlsTest, UnreadableCaFileFailsClosed)
{
    start(_good);
    // An unreadable CA file makes the transfer fail instead of falling back to the system store,
    // and an error line is logged.
    PluginConfig::Param().set("tls_ca_file", _tmp.file("absent-ca.pem"));
    mrcp_host::LogCapture log;
    UrlEasyIO io;
    EXPECT_EQ(io.read(_base + "/hello", 5000), "");
    EXPECT_TRUE(log.contains("=> tls: can not read CA file:[", APT_PRIO_ERROR));

    // The same object rereads the setting on its next transfer; a file that holds no certificate
    // also fails, with its own message.
    PluginConfig::Param().set("tls_ca_file", _tmp.write("not-a-ca.pem", "nothing here\n"));
    EXPECT_EQ(io.read(_base + "/hello", 5000), "");
    EXPECT_TRUE(log.contains("=> tls: no CA certificate in:[", APT_PRIO_ERROR));
}

TEST_F(UrlEasyIOTlsTest, InsecureSwitchTurnsVerificationOff)
{
    zz_test::TlsIdentity elsewhere;
    ASSERT_TRUE(zz_test::make_test_tls_identity(_tmp.path(), "elsewhere", "DNS:elsewhere.invalid", elsewhere));
    start(elsewhere);
    // With this switch on, both the chain check and the host-name check are skipped, so the
    // mismatched certificate is accepted with no CA configured.
    PluginConfig::Param().set("tls_insecure_skip_verify", true);
    expect_calls(true, "tls_insecure_skip_verify");
    // Switching it back applies to the next transfer of the same object.
    UrlEasyIO io;
    EXPECT_EQ(io.read(_base + "/hello", 5000), "{\"hello\":1}");
    PluginConfig::Param().set("tls_insecure_skip_verify", false);
    // Once the switch is off again, the same object refuses the peer on its next read.
    EXPECT_EQ(io.read(_base + "/hello", 5000), "");
}

}  // namespace
