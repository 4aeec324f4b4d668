// Helpers shared by the tests: temporary directories, free loopback ports, waiting on a
// condition with a deadline (never sleeping as a way to synchronise).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zz_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return _path; }
    // path() + "/" + rel
    std::string file(const std::string& rel) const { return _path + "/" + rel; }
    // Writes content to path()/rel (creating parent directories) and returns the full path.
    std::string write(const std::string& rel, const std::string& content) const;

private:
    std::string _path;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int free_port();

// Polls pred (every millisecond or so, or every `every` for a check that runs a program)
// until it holds or the timeout passes; returns pred().
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every = std::chrono::milliseconds(1));

// A gate threads wait at until the test opens it; once open it stays open.
class Gate {
public:
    void open()
    {
        std::lock_guard<std::mutex> lk(_lock);
        _open = true;
        _cv.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lk(_lock);
        _cv.wait(lk, [this] { return _open; });
    }

private:
    std::mutex _lock;   // guards _open
    std::condition_variable _cv;
    bool _open = false;
};

// A TCP socket listening on 127.0.0.1 that nobody serves: the kernel completes the handshake and
// takes what a peer sends; nothing ever answers. It can tell whether anyone connected.
class SilentListener {
public:
    SilentListener() = default;
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    // port 0: any free one. False when it cannot listen.
    bool listen_on(int port = 0);
    int port() const { return _port; }
    // True when a connection was waiting (it is taken and closed).
    bool contacted() const;

private:
    int _fd = -1;
    int _port = 0;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

// Configuration texts: the TOML text with the whole "key = ..." line of each key replaced by
// "key = value", the value as written (toml_with_lines) or as a quoted string (toml_with_strings).
// Keys that have no such line are added to missing.
using TomlValues = std::vector<std::pair<std::string, std::string>>;
std::string toml_with_lines(std::string toml, const TomlValues& lines, std::vector<std::string>& missing);
std::string toml_with_strings(std::string toml, const TomlValues& strings, std::vector<std::string>& missing);
std::string toml_quoted(const std::string& s);

// An HTTP reply as it came over the wire.
struct HttpReply {
    int status = 0;                               // 0: no reply, or not HTTP
    std::map<std::string, std::string> headers;   // names lower-cased; the last of a repeated one
    std::string body;                             // what followed the head
};
// The status line, headers and body of a raw reply (status 0 when it has no complete head).
HttpReply parse_http_reply(const std::string& raw);

// Prometheus text exposition parsed by Debian's prometheus_client (/usr/bin/python3): one entry
// per sample, "name{label=value,...}" -> "type value" (the value as Python prints it, "6.0").
// Empty, with err set, when the text does not parse.
std::map<std::string, std::string> parse_prometheus_text(const std::string& text, std::string& err);

}  // namespace zz_test
