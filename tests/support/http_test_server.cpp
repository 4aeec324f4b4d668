#include "http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace zz_test {

namespace {

std::string lower(std::string s)
{
    // The cast to unsigned char keeps negative char values out of tolower, where they are
    // undefined.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s)
{
    // Leading spaces and tabs go; trailing CR and LF go as well, so "  a\r" gives "a", and an
    // all-blank string gives "".
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Runs a program with arguments (no shell); its output goes to log, shown only on failure.
bool run_program(const std::vector<std::string>& args, const std::string& log)
{
    // The pointers point into the strings of args, which outlive execvp in the child.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Append mode lets the three openssl runs of one identity share one log.
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        execvp(argv[0], argv.data());
        // Reached only when execvp fails; _exit skips the atexit handlers inherited from the test
        // process.
        _exit(127);
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other error counts as failure.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    std::ifstream in(log);
    std::cerr << args[0] << " failed:\n" << in.rdbuf() << std::endl;
    return false;
}

// A connection, plain or TLS.
struct Conn {
    int fd;
    SSL* ssl;

    long recv_some(char* buf, size_t n)
    {
        // Both paths return bytes read, or 0 or less on close or error.
        if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
        return ::recv(fd, buf, n, 0);
    }
    bool send_all(const std::string& data)
    {
        size_t off = 0;
        while (off < data.size()) {
            long w = ssl != nullptr ? SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off))
                                    : ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            // Partial writes loop on; the first zero or negative result ends with false.
            if (w <= 0) return false;
            off += static_cast<size_t>(w);
        }
        return true;
    }
};

}  // namespace

std::string HttpRequest::header(const std::string& lower_name) const
{
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

// The three openssl runs are chained with &&, so the first failure returns false: a self-signed CA
// with the v3_ca section, a server key and CSR, then the CSR signed by that CA with the v3_server
// section. subject_alt_names goes verbatim into the config, and both certificates last 2 days. The
// paths in out are set even when a run fails.
bool make_test_tls_identity(const std::string& dir, const std::string& name, const std::string& subject_alt_names,
                            TlsIdentity& out)
{
    const std::string base = dir + "/" + name;
    const std::string cnf = base + "-openssl.cnf";
    {
        std::ofstream f(cnf);
        f << "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = zz test\n"
          << "[v3_ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
          << "subjectKeyIdentifier = hash\n"
          << "[v3_server]\nsubjectAltName = " << subject_alt_names << "\nbasicConstraints = CA:FALSE\n"
          << "keyUsage = critical,digitalSignature,keyEncipherment\nextendedKeyUsage = serverAuth\n"
          << "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
        // The block closes the config file before openssl reads it.
        if (!f) return false;
    }
    out.ca_cert = base + "-ca.pem";
    out.cert = base + "-server.pem";
    out.key = base + "-server.key";
    const std::string ca_key = base + "-ca.key";
    const std::string csr = base + "-server.csr";
    const std::string log = base + "-openssl.log";
    return run_program({"openssl", "req", "-x509", "-config", cnf, "-extensions", "v3_ca", "-newkey", "ec",
                        "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key, "-out",
                        out.ca_cert, "-days", "2", "-subj", "/CN=zz test CA " + name}, log) &&
           run_program({"openssl", "req", "-new", "-config", cnf, "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", out.key, "-out", csr, "-subj",
                        "/CN=zz test server " + name}, log) &&
           run_program({"openssl", "x509", "-req", "-in", csr, "-CA", out.ca_cert, "-CAkey", ca_key,
                        "-CAcreateserial", "-out", out.cert, "-days", "2", "-extfile", cnf, "-extensions",
                        "v3_server"}, log);
}

HttpTestServer::HttpTestServer(HttpHandler handler) : _handler(std::move(handler)) {}

HttpTestServer::~HttpTestServer()
{
    stop();
    // The context is freed only after stop has joined every connection thread that uses it.
    if (_ssl_ctx != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(_ssl_ctx));
}

bool HttpTestServer::start()
{
    return listen_on_loopback();
}

bool HttpTestServer::start_tls(const std::string& cert_file, const std::string& key_file)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return false;
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        // On a bad certificate or key, the OpenSSL error queue is printed and _ssl_ctx stays null.
        ERR_print_errors_fp(stderr);
        SSL_CTX_free(ctx);
        return false;
    }
    _ssl_ctx = ctx;
    return listen_on_loopback();
}

bool HttpTestServer::listen_on_loopback()
{
    // A second start on a listening server fails.
    if (_listen_fd >= 0) return false;
    if (pipe2(_wake_pipe, O_CLOEXEC) != 0) return false;
    _listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_listen_fd < 0) return false;
    int one = 1;
    setsockopt(_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname reads the choice back into _port.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (bind(_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(_listen_fd, 64) != 0 ||
        getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(_listen_fd);
        _listen_fd = -1;
        return false;
    }
    _port = ntohs(addr.sin_port);
    // _port is set before the acceptor starts, so url() is valid once start returns.
    _acceptor = std::thread([this] { accept_loop(); });
    return true;
}

void HttpTestServer::stop()
{
    {
        std::lock_guard<std::mutex> g(_lock);
        // A second call returns here, so the destructor's stop after an explicit one does nothing.
        if (_stopping) return;
        _stopping = true;
        // Unblocks connections waiting for the peer; their threads close the descriptors.
        for (int fd : _open_fds) shutdown(fd, SHUT_RDWR);
    }
    _stop_cv.notify_all();
    if (_wake_pipe[1] >= 0) {
        char c = 'x';
        // One byte on the wake pipe makes the acceptor's poll return.
        ssize_t ignored = ::write(_wake_pipe[1], &c, 1);
        (void)ignored;
    }
    // The acceptor is joined before the thread list is taken, so no thread can be added after the
    // swap.
    if (_acceptor.joinable()) _acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(_lock);
        threads.swap(_conn_threads);
    }
    for (auto& t : threads) t.join();
    if (_listen_fd >= 0) close(_listen_fd);
    _listen_fd = -1;
    for (int& fd : _wake_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

std::string HttpTestServer::url(const std::string& path) const
{
    return std::string(_ssl_ctx != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(_port) + path;
}

std::vector<HttpRequest> HttpTestServer::requests() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _requests;
}

void HttpTestServer::accept_loop()
{
    for (;;) {
        pollfd fds[2] = {{_listen_fd, POLLIN, 0}, {_wake_pipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake pipe is checked first, so a stop wins over a pending connection.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int fd = accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> g(_lock);
        // A connection accepted after stop began gets no thread and is closed at once.
        if (_stopping) {
            close(fd);
            return;
        }
        _open_fds.insert(fd);
        _conn_threads.emplace_back([this, fd] { serve(fd); });
    }
}

bool HttpTestServer::wait_delay(std::chrono::milliseconds delay)
{
    std::unique_lock<std::mutex> g(_lock);
    // True when the whole delay passed, false when stop cut it short; serve then sends nothing.
    return !_stop_cv.wait_for(g, delay, [this] { return _stopping; });
}

void HttpTestServer::serve(int fd)
{
    // A client that gave up must not kill the test process with SIGPIPE.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    Conn conn{fd, nullptr};
    if (_ssl_ctx != nullptr) {
        conn.ssl = SSL_new(static_cast<SSL_CTX*>(_ssl_ctx));
        if (conn.ssl == nullptr || SSL_set_fd(conn.ssl, fd) != 1 || SSL_accept(conn.ssl) != 1) {
            // A failed handshake is counted, and fd = -1 skips reading; conn.fd is still closed at
            // the end.
            ++_tls_failures;
            ERR_clear_error();
            if (conn.ssl != nullptr) SSL_free(conn.ssl);
            conn.ssl = nullptr;
            fd = -1;
        }
    }

    HttpRequest req;
    bool complete = false;
    std::string data;
    char buf[16384];
    size_t header_end = std::string::npos;
    // Data accumulates until the blank line after the headers, which are parsed once. The body is
    // complete when the bytes after it reach Content-Length: with header_end 100, 110 bytes read
    // and Content-Length 10, the body is bytes 104 to 109. With no Content-Length, strtoul gives 0
    // and the request completes right after the headers. If the peer closes first, no response is
    // sent.
    while (fd >= 0) {
        long n = conn.recv_some(buf, sizeof(buf));
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (header_end == std::string::npos) {
            header_end = data.find("\r\n\r\n");
            if (header_end == std::string::npos) continue;
            size_t line_end = data.find("\r\n");
            std::string request_line = data.substr(0, line_end);
            size_t sp1 = request_line.find(' ');
            size_t sp2 = request_line.find(' ', sp1 + 1);
            req.method = request_line.substr(0, sp1);
            // The target lies between the first two spaces: "GET /a HTTP/1.1" gives "/a".
            req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
            size_t pos = line_end + 2;
            while (pos < header_end) {
                size_t eol = data.find("\r\n", pos);
                std::string line = data.substr(pos, eol - pos);
                size_t colon = line.find(':');
                // Names are lowercased so header() takes lowercase keys; a repeated header keeps
                // its last value.
                if (colon != std::string::npos) req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
                pos = eol + 2;
            }
            // Sent once, when the headers are parsed, for clients that wait before sending the
            // body.
            if (lower(req.header("expect")) == "100-continue") conn.send_all("HTTP/1.1 100 Continue\r\n\r\n");
        }
        size_t want = static_cast<size_t>(std::strtoul(req.header("content-length").c_str(), nullptr, 10));
        if (data.size() - (header_end + 4) >= want) {
            req.body = data.substr(header_end + 4, want);
            complete = true;
            break;
        }
    }

    if (complete) {
        {
            std::lock_guard<std::mutex> g(_lock);
            // The request is recorded before the handler runs, so requests() shows it even when
            // the reply is delayed or never sent.
            _requests.push_back(req);
        }
        HttpResponse rsp = _handler(req);
        if (rsp.delay.count() == 0 || wait_delay(rsp.delay)) {
            std::string out = "HTTP/1.1 " + std::to_string(rsp.status) + " " + rsp.reason + "\r\n";
            for (const auto& h : rsp.headers) out += h.first + ": " + h.second + "\r\n";
            // Content-Length comes from the body itself; one request per connection, hence
            // Connection: close.
            out += "Content-Length: " + std::to_string(rsp.body.size()) + "\r\nConnection: close\r\n\r\n";
            out += rsp.body;
            conn.send_all(out);
        }
    }

    if (conn.ssl != nullptr) {
        SSL_shutdown(conn.ssl);
        SSL_free(conn.ssl);
    }
    {
        // Removing and closing under the lock keeps stop's shutdown from hitting a closed or
        // reused descriptor.
        std::lock_guard<std::mutex> g(_lock);
        _open_fds.erase(conn.fd);
        close(conn.fd);
    }
}

}  // namespace zz_test
