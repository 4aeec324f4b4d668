// A small HTTP/1.1 server on 127.0.0.1 for tests that need a real peer: plain or TLS,
// one thread per connection, one request per connection ("Connection: close"). Answers come
// from a handler; an answer may be held back for a while (a slow peer) and stop() cuts such
// waits short. Also makes a throw-away test CA and server certificate with the openssl tool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zz_test {

struct HttpRequest {
    std::string method;
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;

    std::string header(const std::string& lower_name) const;
};

struct HttpResponse {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
    std::string body;
    std::chrono::milliseconds delay{0};   // held back this long before answering (cut by stop())
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Paths of a test CA and of a server certificate (with its key) that the CA signed.
struct TlsIdentity {
    std::string ca_cert;
    std::string cert;
    std::string key;
};

// Creates dir/<name>-ca.pem, dir/<name>-server.pem and dir/<name>-server.key with the openssl
// command line. subject_alt_names is an openssl subjectAltName value such as
// "IP:127.0.0.1,DNS:localhost". False (with the tool's messages on stderr) on failure.
bool make_test_tls_identity(const std::string& dir, const std::string& name, const std::string& subject_alt_names,
                            TlsIdentity& out);

class HttpTestServer {
public:
    explicit HttpTestServer(HttpHandler handler);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    // Listens on 127.0.0.1 on a port the kernel picks.
    bool start();
    // The same over TLS with the given certificate chain and key (PEM files).
    bool start_tls(const std::string& cert_file, const std::string& key_file);
    // Stops listening, cuts delayed answers short, closes connections and joins every thread.
    void stop();

    int port() const { return _port; }
    // "http://127.0.0.1:<port>" (https for TLS) followed by path.
    std::string url(const std::string& path) const;
    // Requests received so far, in arrival order.
    std::vector<HttpRequest> requests() const;
    // Connections whose TLS handshake failed (the client refused the certificate, for instance).
    int tls_handshake_failures() const { return _tls_failures.load(); }

private:
    bool listen_on_loopback();
    void accept_loop();
    void serve(int fd);
    bool wait_delay(std::chrono::milliseconds delay);

    HttpHandler _handler;                     // set at construction, then only read
    void* _ssl_ctx = nullptr;                 // SSL_CTX*, set before the threads start
    int _listen_fd = -1;                      // owned by start()/stop()
    int _wake_pipe[2] = {-1, -1};             // written by stop() to wake the accept loop
    int _port = 0;
    std::thread _acceptor;
    std::atomic<int> _tls_failures{0};

    mutable std::mutex _lock;                 // guards everything below
    std::condition_variable _stop_cv;
    bool _stopping = false;
    std::vector<std::thread> _conn_threads;
    std::set<int> _open_fds;
    std::vector<HttpRequest> _requests;
};

}  // namespace zz_test
