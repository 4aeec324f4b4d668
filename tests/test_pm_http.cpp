/*
 * Tests the HTTP service started by pm::http_start_svc from the outside. Each PmHttp test gets a
 * server on a free loopback port with a 1024-byte body limit and two workers. A raw-socket Client
 * sends exact bytes and parses the replies with http_parser. The shared echo_handler answers with
 * JSON describing what it saw, and a few paths return nothing, throw, pick the status or block on
 * a gate. TearDown stops the server and checks that no http threads remain, the fd count is back
 * to its baseline and every connection, request and response object created was deleted.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <http_parser.h>
#include <nlohmann/json.hpp>
#include <uv.h>

#include "http.h"
#include "test_support.h"

using namespace std::chrono_literals;
using nlohmann::json;
using zz_test::wait_until;

namespace {

// ---- the application side: one handler for every test ----

// Holds "/gate" requests until opened.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;          // under mutex
    // Counts handlers that reached the gate, so a test knows a handler is blocked before it stops
    // the server or drops the peer.
    std::atomic<int> entered{0};
    // Sets open under the mutex and wakes every waiter; nothing resets open, so once released the
    // gate stays open for every later /gate request in the process.
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
} g_gate;

// Echoes what it was given as JSON; a few paths behave differently.
pm::http_res_t* echo_handler(const pm::http_req_t& req)
{
    pm::http_url_t url(req.url());
    std::string path = url.path() ? url.path() : "";
    // A null response is expected to become the server's plain 404 (see
    // NoResourceIsAPlainNotFound).
    if (path == "/null") return nullptr;
    // An escaping exception is expected to become a 500 while the connection stays open.
    if (path == "/throw") throw std::runtime_error("handler failed");
    if (path == "/gate") {
        g_gate.entered++;
        std::unique_lock<std::mutex> lock(g_gate.mutex);
        // The predicate makes a wakeup before open is set go back to waiting, and a release that
        // happened earlier pass straight through.
        g_gate.cv.wait(lock, [] { return g_gate.open; });
    }
    // The status comes from query parameter c; without one, atoi("0") gives 0.
    if (path == "/code") return new pm::http_res_t(atoi(url.param("c") ? url.param("c") : "0"));
    auto* res = new pm::http_res_t(200);
    res->add_header("Content-Type", "application/json");
    if (path == "/big" || path == "/gate") {
        // 8 MiB (8 << 20) of 'x', large enough that the reply is still being written when the peer
        // has already gone.
        std::string big(8 << 20, 'x');
        fwrite(big.data(), 1, big.size(), res->body_fp());
        return res;
    }
    json headers = json::array();
    for (int i = 0; i < req.header_count(); ++i) headers.push_back({req.header(i).first, req.header(i).second});
    json out = {{"method", req.method()}, {"url", req.url()}, {"path", path}, {"body", req.body_size()},
                {"server", req.server_addr()}, {"client", req.client_addr()}, {"headers", headers}};
    // Looked up in lower case while clients send "X-Echo"; the tests expect it found, so header
    // lookup ignores case.
    if (req.header("x-echo")) out["x_echo"] = req.header("x-echo");
    fputs(out.dump().c_str(), res->body_fp());
    return res;
}

// ---- the peer side: a raw socket with a response parser ----

struct Reply {
    int status = 0;
    int major = 0, minor = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header matching the name, ignoring case, or nullptr.
    const char* header(const std::string& name) const
    {
        for (auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second.c_str();
        return nullptr;
    }
    // allow_exceptions is false, so a body that is not JSON yields a discarded value instead of
    // throwing here.
    json echo() const { return json::parse(body, nullptr, false); }
};

class Client {
public:
    Client(int port, bool v6 = false)
    {
        _fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // TCP_NODELAY sends each small write at once, which the byte-at-a-time and split-header
        // tests rely on.
        setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(port));
            a->sin6_addr = in6addr_loopback;
            len = sizeof(*a);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(port));
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*a);
        }
        // A failed connect is kept as false rather than asserted; the IPv6 test expects an IPv4
        // connect to fail.
        _connected = connect(_fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
        http_parser_init(&_parser, HTTP_RESPONSE);
        _parser.data = this;
        http_parser_settings_init(&_settings);
        // The lambdas capture nothing, so they convert to C callbacks; they reach this object
        // through _parser.data, set just above.
        _settings.on_status = [](http_parser* p, const char* at, size_t n) {
            self(p)->_cur.reason.append(at, n);
            return 0;
        };
        // http_parser can deliver one field name in several pieces; _in_field is true while pieces
        // of the same name arrive, and a value callback clears it, so the next name opens a new
        // pair.
        _settings.on_header_field = [](http_parser* p, const char* at, size_t n) {
            Client* c = self(p);
            if (!c->_in_field) c->_cur.headers.emplace_back();
            c->_in_field = true;
            c->_cur.headers.back().first.append(at, n);
            return 0;
        };
        _settings.on_header_value = [](http_parser* p, const char* at, size_t n) {
            self(p)->_in_field = false;
            self(p)->_cur.headers.back().second.append(at, n);
            return 0;
        };
        // Returning 1 tells http_parser no body follows; without it a HEAD reply's Content-Length
        // would make the parser take the next reply's bytes as this body.
        _settings.on_headers_complete = [](http_parser* p) {
            Client* c = self(p);
            if (c->_heads_pending == 0) return 0;
            c->_heads_pending--;
            return 1;  // a reply to HEAD: no body follows
        };
        _settings.on_body = [](http_parser* p, const char* at, size_t n) {
            self(p)->_cur.body.append(at, n);
            return 0;
        };
        // Stores status and version, queues the reply and resets _cur and _in_field so the next
        // pipelined reply starts with an empty header list.
        _settings.on_message_complete = [](http_parser* p) {
            Client* c = self(p);
            c->_cur.status = static_cast<int>(p->status_code);
            c->_cur.major = p->http_major;
            c->_cur.minor = p->http_minor;
            c->_replies.push_back(std::move(c->_cur));
            c->_cur = Reply();
            c->_in_field = false;
            return 0;
        };
    }
    ~Client() { close(_fd); }
    bool connected() const { return _connected; }
    // The next reply answers a HEAD request.
    void expect_head() { _heads_pending++; }
    int fd() const { return _fd; }

    void send(const std::string& data)
    {
        size_t off = 0;
        while (off < data.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of
            // SIGPIPE.
            ssize_t n = ::send(_fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;  // the server may close before taking it all
            off += static_cast<size_t>(n);
        }
    }

    // Reads until n replies have come, the peer closes or the time is up.
    std::vector<Reply> read(size_t n, std::chrono::milliseconds timeout = 10s)
    {
        // Stops early on end of stream or when pump reports the deadline passed; replies beyond n
        // stay queued for the next read.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (_replies.size() < n && !_eof && pump(deadline)) {
        }
        std::vector<Reply> out;
        // Fewer than n replies come back on timeout or close, which is why callers check the size.
        size_t take = std::min(n, _replies.size());
        out.assign(_replies.begin(), _replies.begin() + static_cast<long>(take));
        _replies.erase(_replies.begin(), _replies.begin() + static_cast<long>(take));
        return out;
    }
    Reply read_one(std::chrono::milliseconds timeout = 10s)
    {
        auto r = read(1, timeout);
        // A default Reply (status 0, no headers) stands for "nothing arrived".
        return r.empty() ? Reply() : r[0];
    }
    // True if the server closes the connection within the time.
    bool closed_within(std::chrono::milliseconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!_eof && pump(deadline)) {
        }
        return _eof;
    }

    int local_port() const
    {
        sockaddr_storage ss{};
        socklen_t len = sizeof(ss);
        getsockname(_fd, reinterpret_cast<sockaddr*>(&ss), &len);
        // sockaddr_in6 keeps its port at the same offset as sockaddr_in, so this also works for
        // the IPv6 client.
        return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }

private:
    static Client* self(http_parser* p) { return static_cast<Client*>(p->data); }
    // One read; false when the deadline passed.
    bool pump(std::chrono::steady_clock::time_point deadline)
    {
        // Remaining time in milliseconds; at zero or below the caller's loop ends.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[65536];
        ssize_t n = recv(_fd, buf, sizeof(buf), 0);
        // A zero or failed recv marks end of stream but returns true, so the caller re-checks _eof
        // instead of treating it as a timeout.
        if (n <= 0) {
            _eof = true;
            return true;
        }
        size_t used = http_parser_execute(&_parser, &_settings, buf, static_cast<size_t>(n));
        // The parser stops at the first byte it rejects; marking _eof ends the reading loops
        // instead of feeding it more.
        if (used != static_cast<size_t>(n)) {
            ADD_FAILURE() << "bad reply: " << http_errno_name(HTTP_PARSER_ERRNO(&_parser));
            _eof = true;
        }
        return true;
    }

    int _fd;
    bool _connected = false;
    bool _eof = false;
    http_parser _parser;
    http_parser_settings _settings;
    Reply _cur;
    bool _in_field = false;
    int _heads_pending = 0;
    std::vector<Reply> _replies;
};

// Bytes the server has received on the connection from client_port and not yet read, or -1.
long server_unread(int server_port, int client_port)
{
    // Reads only the IPv4 table. The first line is column titles, and fields are hex, with
    // tx_queue:rx_queue after the state.
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        unsigned laddr, lport, raddr, rport, st, txq, rxq;
        // A line matches when its local port is the server's and its remote port the client's,
        // i.e. the server side of this connection; rxq is its unread receive queue.
        if (sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %8X:%8X", &laddr, &lport, &raddr, &rport, &st, &txq,
                   &rxq) == 7 &&
            static_cast<int>(lport) == server_port && static_cast<int>(rport) == client_port)
            return rxq;
    }
    return -1;
}

// Waits until the server's worker has read everything the client sent: the bytes are acked
// (client send queue empty) and gone from the server's receive queue.
bool server_consumed(const Client& c, int server_port)
{
    // SIOCOUTQ is the client's unacknowledged send bytes; both at zero means the bytes reached the
    // server and its worker read them, so each piece arrives in a separate server read.
    return wait_until(
        [&] {
            int outq = -1;
            return ioctl(c.fd(), SIOCOUTQ, &outq) == 0 && outq == 0 &&
                   server_unread(server_port, c.local_port()) == 0;
        },
        5s);
}

// Threads are recognised only by the names the service gives them; a running service shows
// worker_count + 1, the extra one being the listener.
int count_http_threads()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d)) {
        // Skips "." and "..".
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(in, name);
        if (name == "http-listener" || name == "http-worker") ++n;
    }
    closedir(d);
    return n;
}

int count_fds()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

// libuv keeps one pipe for the whole process, made with its first loop: count after that.
int count_fds_after_libuv()
{
    // Creating and closing a throwaway loop makes libuv open its process-wide pipe before the
    // baseline is taken, so it is not mistaken for a leak.
    uv_loop_t first;
    uv_loop_init(&first);
    uv_loop_close(&first);
    return count_fds();
}

uint64_t get(const pm::counter_t* p) { return pm::counter_get(p); }

// ---- the fixture: a running server on a free loopback port ----

class PmHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The baseline is taken before the server starts, so TearDown's comparison covers
        // everything the service opened.
        _fds = count_fds_after_libuv();
        start();
    }
    void TearDown() override
    {
        // Releasing first lets a handler still blocked on /gate return; the stop waits for running
        // handlers.
        g_gate.release();
        stop();
        EXPECT_EQ(count_http_threads(), 0);
        EXPECT_EQ(count_fds(), _fds);
        // Counters in pm count every connection, request and response object; equal pairs mean
        // each one made was freed.
        EXPECT_EQ(get(pm::phttpcon_created), get(pm::phttpcon_deleted));
        EXPECT_EQ(get(pm::phttpreq_created), get(pm::phttpreq_deleted));
        EXPECT_EQ(get(pm::phttpres_created), get(pm::phttpres_deleted));
    }
    void start(int idle_ms = 0, int request_ms = 0)
    {
        // The free port is only looked up here; http_start_svc then binds it.
        _port = zz_test::free_port();
        _addr = sockaddr_in{};
        _addr.sin_family = AF_INET;
        _addr.sin_port = htons(static_cast<uint16_t>(_port));
        _addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        pm::httpsvc_options o;
        o.v4addr = &_addr;
        // With a 1024 limit a 1023-byte body passes and a 1024-byte body is refused with 413.
        o.req_body_limit = 1024;
        o.worker_count = 2;
        o.req_handler = echo_handler;
        o.idle_timeout_ms = idle_ms;
        o.request_timeout_ms = request_ms;
        const char* err = pm::http_start_svc(o, &_svc);
        // On failure ASSERT leaves start() only; the test body then goes on with _svc null.
        ASSERT_EQ(err, nullptr) << err;
        ASSERT_NE(_svc, nullptr);
    }
    void stop()
    {
        pm::http_stop_svc(_svc);
        // Cleared so a later stop() or start() does not reuse a stopped service.
        _svc = nullptr;
    }

    int _fds = 0;
    int _port = 0;
    sockaddr_in _addr{};
    pm::http_svc_t* _svc = nullptr;
};

// Every reply carries the server's own headers, and a Content-Length that matches.
void expect_server_headers(const Reply& r)
{
    ASSERT_NE(r.header("Server"), nullptr);
    EXPECT_STREQ(r.header("Server"), "tovi-watch");
    ASSERT_NE(r.header("Date"), nullptr);
    struct tm tm {};
    // The Date must parse as the fixed GMT form, and end must reach the terminating NUL, so
    // trailing text fails.
    const char* end = strptime(r.header("Date"), "%a, %d %b %Y %T GMT", &tm);
    EXPECT_TRUE(end && *end == '\0') << r.header("Date");
    ASSERT_NE(r.header("Content-Length"), nullptr);
    // Compared as text, so a Content-Length with extra spaces or leading zeros fails.
    EXPECT_EQ(std::to_string(r.body.size()), r.header("Content-Length"));
    EXPECT_NE(r.header("Connection"), nullptr);
}

std::string get_req(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"; }

// ---- conformance, over a raw socket ----

struct Row {
    const char* name;
    std::string request;
    int status;
    bool closes;
    // Rows with -1 skip the check because no handler ran or its output was not the echo JSON.
    long body_seen;  // what the handler saw as body size, -1: no handler
};

TEST_F(PmHttp, AnswersEachRequestWithTheExpectedStatusAndKeepsOrClosesTheConnection)
{
    // Chunk sizes are hex: 258 is 600 bytes, so two chunks carry 1200 bytes, past the 1024 limit,
    // though no single chunk is.
    const std::string chunked_over = "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" +
                                     std::string(600, 'c') + "\r\n258\r\n" + std::string(600, 'c') + "\r\n0\r\n\r\n";
    const Row rows[] = {
        {"Transfer-Encoding with Content-Length",
         "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", 400, true, -1},
        {"two Content-Lengths", "POST /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400, true, -1},
        {"NUL in a header", std::string("GET /a HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 29), 400, true, -1},
        {"bare CR in a header", "GET /a HTTP/1.1\r\nX-A: a\rb\r\n\r\n", 400, true, -1},
        {"100 KiB target", "GET /" + std::string(100 * 1024, 'u') + " HTTP/1.1\r\n\r\n", 400, true, -1},
        {"100 KiB header", "GET /a HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", 400, true, -1},
        {"not HTTP", "\x01\x02 HELLO\r\n\r\n", 400, true, -1},
        {"protocol upgrade", "GET /a HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 501, true, -1},
        {"CONNECT", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", 501, true, -1},
        {"body reaching the limit", "PUT /a HTTP/1.1\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'b'), 413,
         true, -1},
        {"chunked body passing the limit", chunked_over, 413, true, -1},
        {"body below the limit", "PUT /a HTTP/1.1\r\nContent-Length: 1023\r\n\r\n" + std::string(1023, 'b'), 200,
         false, 1023},
        {"HTTP/1.0 without keep-alive", "GET /a HTTP/1.0\r\n\r\n", 200, true, 0},
        {"HTTP/1.0 with keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, false, 0},
        {"HTTP/1.1 with Connection: close", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", 200, true, 0},
        {"no such resource", get_req("/null"), 404, false, -1},
        {"handler throws", get_req("/throw"), 500, false, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row uses a fresh connection, so a row that closes cannot affect the next.
        Client c(_port);
        ASSERT_TRUE(c.connected());
        c.send(row.request);
        Reply r = c.read_one();
        EXPECT_EQ(r.status, row.status);
        expect_server_headers(r);
        if (row.body_seen >= 0) {
            EXPECT_EQ(r.echo().value("body", -1L), row.body_seen);
        }
        if (row.closes) {
            EXPECT_STREQ(r.header("Connection"), "close");
            EXPECT_TRUE(c.closed_within(5s));
        } else {
            EXPECT_STREQ(r.header("Connection"), "keep-alive");
            // A second request on the same socket proves the kept-alive connection is still
            // usable.
            c.send(get_req("/next"));
            EXPECT_EQ(c.read_one().echo().value("path", ""), "/next");
        }
    }
}

TEST_F(PmHttp, MadeUpRepliesCarryTheParsersReasonAndVersion)
{
    Client c(_port);
    c.send(get_req("/code?c=299"));
    Reply r = c.read_one();
    EXPECT_EQ(r.status, 299);
    // 299 has no standard name; the reply is expected to carry the "<unknown>" reason text.
    EXPECT_EQ(r.reason, "<unknown>");
    EXPECT_EQ(r.body, "");

    Client c10(_port);
    c10.send("GET /a HTTP/1.0\r\n\r\n");
    r = c10.read_one();
    // 10 means HTTP/1.0: the reply's version follows the request's.
    EXPECT_EQ(r.major * 10 + r.minor, 10);
    EXPECT_EQ(r.reason, "OK");

    Client bad(_port);
    bad.send("PUT /a HTTP/1.1\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'b'));
    // 2000 bytes is over the 1024 limit; the 413 carries its standard reason.
    EXPECT_EQ(bad.read_one().reason, "Payload Too Large");
}

TEST_F(PmHttp, NoResourceIsAPlainNotFound)
{
    Client c(_port);
    c.send(get_req("/null"));
    Reply r = c.read_one();
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.reason, "Not Found");
    EXPECT_STREQ(r.header("Content-Type"), "text/plain");
    // "Not Found!\r\n" is 12 bytes.
    EXPECT_STREQ(r.header("Content-Length"), "12");
    EXPECT_EQ(r.body, "Not Found!\r\n");
}

TEST_F(PmHttp, AReplyToHeadHasTheLengthButNoBody)
{
    Client c(_port);
    // Must precede the read so only the first reply is parsed without a body.
    c.expect_head();
    // HEAD and GET go in one send; had the HEAD reply carried body bytes, the second reply would
    // be misparsed.
    c.send("HEAD /h HTTP/1.1\r\n\r\n" + get_req("/after"));
    auto replies = c.read(2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_GT(atoi(replies[0].header("Content-Length")), 0);
    EXPECT_EQ(replies[0].body, "");
    EXPECT_EQ(replies[1].echo().value("path", ""), "/after");
}

TEST_F(PmHttp, PipelinedRequestsAreAnsweredInOrder)
{
    Client c(_port);
    std::string all;
    // All 20 requests leave in one send, so the server sees them pipelined.
    for (int i = 0; i < 20; ++i) all += get_req("/p" + std::to_string(i));
    c.send(all);
    auto replies = c.read(20);
    ASSERT_EQ(replies.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(replies[i].echo().value("path", ""), "/p" + std::to_string(i));
}

TEST_F(PmHttp, ARequestReadOneByteAtATimeIsAnswered)
{
    Client c(_port);
    std::string req = "PUT /one?x=1 HTTP/1.1\r\nX-Echo: bytes\r\nContent-Length: 5\r\n\r\nhello";
    for (char ch : req) {
        c.send(std::string(1, ch));
        // Waiting after each byte forces every byte into its own server read.
        ASSERT_TRUE(server_consumed(c, _port));
    }
    json e = c.read_one().echo();
    EXPECT_EQ(e.value("url", ""), "/one?x=1");
    EXPECT_EQ(e.value("x_echo", ""), "bytes");
    EXPECT_EQ(e.value("body", -1), 5);
}

TEST_F(PmHttp, HeaderNamesAndValuesSplitAcrossReadsAreStoredWhole)
{
    Client c(_port);
    // The pieces break inside a header name, inside a value and inside a second name.
    for (const char* part : {"GET /s HTTP/1.1\r\nX-Long-Na", "me: val", "ue-here\r\nX-Ec", "ho: 1\r\n\r\n"}) {
        c.send(part);
        ASSERT_TRUE(server_consumed(c, _port));
    }
    json e = c.read_one().echo();
    EXPECT_EQ(e["headers"], json::parse(R"([["X-Long-Name","value-here"],["X-Echo","1"]])"));
    EXPECT_EQ(e.value("x_echo", ""), "1");
}

TEST_F(PmHttp, TheHandlerSeesTheConnectionsAddresses)
{
    Client c(_port);
    c.send(get_req("/a"));
    json e = c.read_one().echo();
    EXPECT_EQ(e.value("server", ""), "127.0.0.1:" + std::to_string(_port));
    EXPECT_EQ(e.value("client", ""), "127.0.0.1:" + std::to_string(c.local_port()));
    EXPECT_EQ(e.value("method", ""), "GET");
}

TEST_F(PmHttp, AnIdleConnectionIsClosedAfterTheIdleTime)
{
    stop();
    // Idle 150 ms, request 60 s: only the idle limit can close these connections within the test's
    // time.
    start(150, 60000);
    Client fresh(_port);
    // Closed without ever sending a byte.
    EXPECT_TRUE(fresh.closed_within(10s));
    Client served(_port);  // the idle time starts again after a reply
    served.send(get_req("/a"));
    EXPECT_EQ(served.read_one().status, 200);
    EXPECT_TRUE(served.closed_within(10s));
}

TEST_F(PmHttp, AConnectionStoppingMidRequestIsClosedAfterTheRequestTime)
{
    stop();
    // Idle 60 s, request 150 ms: a half-sent header must be closed by the request limit alone.
    start(60000, 150);
    Client c(_port);
    c.send("GET /a HTTP/1.1\r\nHost:");
    EXPECT_TRUE(c.closed_within(10s));
}

// ---- lifetime ----

TEST_F(PmHttp, StoppingWhileAHandlerRunsFreesEverything)
{
    Client c(_port);
    c.send(get_req("/gate"));
    ASSERT_TRUE(wait_until([] { return g_gate.entered > 0; }, 5s));
    // stop() blocks until the handler returns, which needs the release below, so it runs on
    // another thread.
    std::thread stopper([this] { stop(); });
    // The stop closes the connection under the running handler, then waits for it.
    EXPECT_TRUE(c.closed_within(5s));
    g_gate.release();
    stopper.join();
}

TEST_F(PmHttp, APeerGoneBeforeItsLargeReplyEndsOnlyItsConnection)
{
    {
        Client c(_port);
        c.send(get_req("/gate"));
        ASSERT_TRUE(wait_until([] { return g_gate.entered > 0; }, 5s));
    }  // closed while the handler runs; the 8 MiB reply then meets a closed socket
    g_gate.release();
    // Equal connection counters mean the dropped connection's objects were freed after its write
    // failed; the next request shows the server still serves.
    EXPECT_TRUE(wait_until([] { return get(pm::phttpcon_created) == get(pm::phttpcon_deleted); }, 10s));
    Client again(_port);
    again.send(get_req("/a"));
    EXPECT_EQ(again.read_one().status, 200);
}

TEST_F(PmHttp, ThreadsAreNamedAndTheirCpuTimeIsCounted)
{
    // Three threads: the listener and the fixture's two workers.
    EXPECT_TRUE(wait_until([] { return count_http_threads() == 3; }, 5s));
    Client c(_port);
    // Requests repeat until the service reports a non-zero CPU time, for at most 60 s.
    bool counted = wait_until(
        [&] {
            c.send(get_req("/a"));
            return c.read_one().status == 200 && pm::http_get_cputime(_svc) > 0;
        },
        60s);
    EXPECT_TRUE(counted);
    EXPECT_EQ(pm::http_get_cputime(nullptr), 0u);
    EXPECT_EQ(pm::cputime(getpid(), 0), 0u);
}

TEST(PmHttpStart, ChecksTheWorkerCount)
{
    struct {
        int workers;
        const char* error;
    } rows[] = {{0, "non-positive worker_count"}, {-1, "non-positive worker_count"},
                {100, "worker_count overflow (>99)"}, {99, nullptr}, {1, nullptr}};
    for (auto& row : rows) {
        SCOPED_TRACE(row.workers);
        pm::httpsvc_options o;
        o.worker_count = row.workers;
        o.req_handler = echo_handler;
        // An address that is never dereferenced, only compared, so the test can see a refusal
        // reset it to nullptr.
        pm::http_svc_t* svc = reinterpret_cast<pm::http_svc_t*>(&o);  // not null: a refusal must clear it
        const char* err = pm::http_start_svc(o, &svc);
        if (row.error) {
            EXPECT_STREQ(err, row.error);
            EXPECT_EQ(svc, nullptr);
        } else {
            EXPECT_EQ(err, nullptr);
            ASSERT_NE(svc, nullptr);
            // worker_count workers plus the listener.
            EXPECT_TRUE(wait_until([&] { return count_http_threads() == row.workers + 1; }, 5s));
            pm::http_stop_svc(svc);
            EXPECT_EQ(count_http_threads(), 0);
        }
    }
}

TEST(PmHttpStart, ABindFailureReturnsTheEventLibrarysTextAndLeavesNothingRunning)
{
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Port 0 lets the kernel choose; getsockname then writes the chosen port into addr, so the
    // service is asked for an address already listening.
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
    // Taken after the busy socket exists, so only descriptors left by the failed start would
    // change the count.
    int fds = count_fds_after_libuv();

    pm::httpsvc_options o;
    o.v4addr = &addr;
    o.worker_count = 2;
    o.req_handler = echo_handler;
    pm::http_svc_t* svc = nullptr;
    const char* err = pm::http_start_svc(o, &svc);
    // The error text is expected to be libuv's own message for EADDRINUSE.
    EXPECT_STREQ(err, uv_strerror(UV_EADDRINUSE));
    EXPECT_EQ(svc, nullptr);
    EXPECT_EQ(count_http_threads(), 0);
    EXPECT_EQ(count_fds(), fds);
    close(busy);
}

TEST(PmHttpStart, ListensOnIpv6Only)
{
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof(addr);
    // Binding ::1 on port 0 both checks that IPv6 loopback exists and picks a port for the
    // service.
    bool have_v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                   getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (probe >= 0) close(probe);
    if (!have_v6) GTEST_SKIP() << "no ::1 here";
    int port = ntohs(addr.sin6_port);

    pm::httpsvc_options o;
    o.v6addr = &addr;
    o.worker_count = 1;
    o.req_body_limit = 16;
    o.req_handler = echo_handler;
    pm::http_svc_t* svc = nullptr;
    ASSERT_EQ(pm::http_start_svc(o, &svc), nullptr);
    {
        Client c(port, true);
        ASSERT_TRUE(c.connected());
        c.send(get_req("/six"));
        json e = c.read_one().echo();
        // IPv6 addresses are expected in brackets before the port.
        EXPECT_EQ(e.value("server", ""), "[::1]:" + std::to_string(port));
        EXPECT_EQ(e.value("client", ""), "[::1]:" + std::to_string(c.local_port()));
        // Only v6addr was given, so an IPv4 connect to the same port must fail.
        EXPECT_FALSE(Client(port).connected());  // not on IPv4
    }
    pm::http_stop_svc(svc);
}

// ---- URL helpers ----

TEST(PmHttpUrl, DecodesPercentEscapesOnly)
{
    struct {
        std::string in;
        size_t len;
        std::string out;
    } rows[] = {
        {"%41%4a%4A", 9, "AJJ"}, {"a+b", 3, "a+b"},     {"%", 1, "%"},         {"%4", 2, "%4"},
        {"%zz%4g", 6, "%zz%4g"}, {"%%41", 4, "%A"},     {"%41", 2, "%4"},      {"x%41y", 5, "xAy"},
        {"%00z", 4, std::string("\0z", 2)}, {"", 0, ""},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.in);
        // The buffer is prefilled with '#' so the test sees exactly where the terminating NUL
        // lands.
        std::vector<char> out(row.len + 1, '#');
        // url_decode returns the decoded length. For "%41" with len 2 only "%4" is read, an
        // incomplete escape, so it is copied as is. "%%41" gives "%A": the first '%' lacks two hex
        // digits after it.
        EXPECT_EQ(pm::url_decode(row.in.data(), row.len, out.data()), row.out.size());
        EXPECT_EQ(std::string(out.data(), row.out.size()), row.out);
        EXPECT_EQ(out[row.out.size()], '\0');
    }
}

TEST(PmHttpUrl, SplitsTheTarget)
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Ends with '&', so the list also checks that a trailing separator adds no empty pair.
    std::string many = "/m?";
    Pairs many_pairs;
    for (int i = 0; i < 20; ++i) {
        many += "k" + std::to_string(i) + "=v" + std::to_string(i) + "&";
        many_pairs.emplace_back("k" + std::to_string(i), "v" + std::to_string(i));
    }
    struct {
        std::string target;
        const char* path;
        const char* fragment;
        Pairs params;
    } rows[] = {
        {"/x?a=1&b&c=%41", "/x", nullptr, {{"a", "1"}, {"c", "A"}}},
        {"/x?x", "/x", nullptr, {}},
        {"/p%2Fq", "/p/q", nullptr, {}},
        {"/x?a=b=c&=v&a=2", "/x", nullptr, {{"a", "b=c"}, {"", "v"}, {"a", "2"}}},
        {"/x?n%20m=a+b#fr%41g", "/x", "frAg", {{"n m", "a+b"}}},
        {"http://h:8/y?q=1", "/y", nullptr, {{"q", "1"}}},
        {many, "/m", nullptr, many_pairs},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.target);
        pm::http_url_t u(row.target.c_str());
        ASSERT_NE(u.path(), nullptr);
        EXPECT_STREQ(u.path(), row.path);
        if (row.fragment)
            EXPECT_STREQ(u.fragment(), row.fragment);
        else
            EXPECT_EQ(u.fragment(), nullptr);
        Pairs got;
        for (int i = 0; i < u.param_count(); ++i) got.emplace_back(u.param(i).first, u.param(i).second);
        EXPECT_EQ(got, row.params);
    }

    pm::http_url_t q("/x?a=1&a=2&B=3");
    // Returns the first of repeated keys; the match is case-sensitive, so "b" does not find "B".
    EXPECT_STREQ(q.param("a"), "1");
    EXPECT_EQ(q.param("b"), nullptr);
    // An index past the last pair gives a null key.
    EXPECT_EQ(q.param(3).first, nullptr);

    // An empty target, a leading space or a space inside makes the URL unusable: no path and no
    // parameters.
    for (const char* bad : {"", " /x", "/x y"}) {
        pm::http_url_t u(bad);
        EXPECT_EQ(u.path(), nullptr);
        EXPECT_EQ(u.param_count(), 0);
    }
}

}  // namespace
