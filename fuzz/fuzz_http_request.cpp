// Bytes from a client of the embedded HTTP server: the input is what the peer sends on one
// connection (any number of pipelined requests) before it shuts its side down. The connection
// is served on this thread over a local socket pair, through the server's own parser, body
// limit, handler hand-off and reply writer; the handler reads everything a request offers.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "http.h"

namespace {

// Inputs up to this size are sent whole before the server runs: the replies to them (a few
// hundred bytes per request at most, since the shortest request is about 15 bytes, plus the
// echoed bodies) stay well below a local socket's send buffer.
constexpr size_t kSmallInput = 8192;

pm::http_res_t* handler(const pm::http_req_t& req)
{
    pm::http_url_t url(req.url() ? req.url() : "");
    const char* path = url.path() ? url.path() : "";
    if (strcmp(path, "/null") == 0) return nullptr;
    size_t sum = strlen(req.method() ? req.method() : "") + req.body_size();
    for (int i = 0; i < req.header_count(); ++i) {
        auto h = req.header(i);
        ZZ_FUZZ_CHECK(h.first != nullptr);
        sum += strlen(h.first) + (h.second ? strlen(h.second) : 0);
    }
    for (int i = 0; i < url.param_count(); ++i) {
        auto p = url.param(i);
        ZZ_FUZZ_CHECK(p.first != nullptr && p.second != nullptr);
        ZZ_FUZZ_CHECK(url.param(p.first) != nullptr);
    }
    const char* type = req.header("content-type");
    auto* res = new pm::http_res_t(strcmp(path, "/teapot") == 0 ? 418 : 200);
    res->add_header("Content-Type", type ? "text/plain" : "application/json");
    fprintf(res->body_fp(), "{\"path\":\"%s\",\"sum\":%zu,\"fragment\":\"%s\"}", path, sum,
            url.fragment() ? url.fragment() : "");
    if (req.body_size() > 0) fwrite(req.body(), 1, req.body_size(), res->body_fp());
    return res;
}

// The client's side: sends the input, shuts down its writing side and reads until the server
// closes. Both directions at once, so neither side's buffers can stall the other.
void play_client(int fd, const uint8_t* data, size_t size)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    bool shut = false;
    char sink[16384];
    for (;;) {
        if (!shut && sent == size) {
            shutdown(fd, SHUT_WR);
            shut = true;
        }
        pollfd p = {fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        if (poll(&p, 1, -1) < 0) return;
        if (p.revents & POLLOUT) {
            ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN) shut = true;  // the server has gone
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(fd, sink, sizeof(sink), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zz_fuzz::quiet();
    static const pm::httpsvc_options options = [] {
        pm::httpsvc_options o;
        o.req_body_limit = 4096;  // small, so that the fuzzer reaches the limit
        o.worker_count = 1;
        o.req_handler = handler;
        return o;
    }();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    if (size <= kSmallInput && send(sv[0], data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size)) {
        // The usual case, and the fast one: the whole input and every reply to it fit in the
        // socket buffers, so the client's part is done before and after the server's.
        shutdown(sv[0], SHUT_WR);
        pm::http_serve_fd(options, sv[1]);
        play_client(sv[0], data + size, 0);
    } else {
        std::thread client(play_client, sv[0], data, size);
        pm::http_serve_fd(options, sv[1]);
        client.join();
    }
    close(sv[0]);
    // Everything the connection made is gone with it.
    ZZ_FUZZ_CHECK(pm::counter_get(&pm::httpcon_created) == pm::counter_get(&pm::httpcon_deleted));
    ZZ_FUZZ_CHECK(pm::counter_get(&pm::httpreq_created) == pm::counter_get(&pm::httpreq_deleted));
    ZZ_FUZZ_CHECK(pm::counter_get(&pm::httpres_created) == pm::counter_get(&pm::httpres_deleted));
    return 0;
}
