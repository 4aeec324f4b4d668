/*
 * Implements the shared test helpers: self-removing temporary directories, loopback ports and a
 * listener nobody serves, and polling with a deadline. Also provides whole-file I/O, line-level
 * TOML edits and a raw HTTP reply parser. Prometheus text is checked by running Python's
 * prometheus_client in a child process through run_command.
 */
#include "test_support.h"

#include "unimrcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace zz_test {

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, so the buffer must
    // be writable.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zz_test_XXXXXX";
    std::string buf = tmpl;
    if (!mkdtemp(&buf[0])) throw std::runtime_error("mkdtemp failed");
    _path = buf;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(_path, ec);
}

std::string TempDir::write(const std::string& rel, const std::string& content) const
{
    std::string full = file(rel);
    fs::create_directories(fs::path(full).parent_path());
    write_file(full, content);
    return full;
}

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick one and getsockname reads it back. After close, another socket
    // may take it before the caller binds it.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

SilentListener::~SilentListener()
{
    if (_fd >= 0) close(_fd);
}

bool SilentListener::listen_on(int port)
{
    // Calling listen_on again drops the earlier socket first.
    if (_fd >= 0) close(_fd);
    // Non-blocking, so contacted() checks for a pending connection without waiting.
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (_fd >= 0) setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(_fd, 16) != 0 ||
        getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    _port = ntohs(a.sin_port);
    return true;
}

bool SilentListener::contacted() const
{
    // Each call takes at most one queued connection. A second call after one contact reports false
    // unless the peer connected again.
    const int c = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    close(c);
    return true;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout, std::chrono::milliseconds every)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(every);
    }
    // One last check after the deadline. With a timeout of 0 the loop never runs and this single
    // call decides.
    return pred();
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool file_exists(const std::string& path)
{
    return fs::exists(path);
}

std::string toml_with_lines(std::string toml, const TomlValues& lines, std::vector<std::string>& missing)
{
    for (const auto& [key, value] : lines) {
        // Because of the leading newline, only a line after the first can match, and only the
        // first such line is replaced. For example, "\nport = 1\n" with {"port", "2"} becomes
        // "\nport = 2\n".
        const size_t line = toml.find("\n" + key + " = ");
        if (line == std::string::npos) {
            missing.push_back(key);
            continue;
        }
        const size_t at = line + 1;
        const size_t end = toml.find('\n', at);
        // A key on the last line with no newline after it is replaced up to the end of the text.
        toml.replace(at, end == std::string::npos ? std::string::npos : end - at, key + " = " + value);
    }
    return toml;
}

std::string toml_with_strings(std::string toml, const TomlValues& strings, std::vector<std::string>& missing)
{
    TomlValues lines;
    for (const auto& [key, value] : strings) lines.emplace_back(key, toml_quoted(value));
    return toml_with_lines(std::move(toml), lines, missing);
}

std::string toml_quoted(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        // Only quotes and backslashes are escaped: a"b becomes "a\"b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

HttpReply parse_http_reply(const std::string& raw)
{
    HttpReply r;
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return r;
    size_t at = raw.find("\r\n");
    const size_t sp = raw.find(' ');
    // The first space must fall on the status line; atoi then reads the code after it, for example
    // 404 from "HTTP/1.1 404 Not Found".
    if (sp == std::string::npos || sp > at) return r;
    r.status = atoi(raw.c_str() + sp + 1);
    while (at < end) {
        const size_t next = raw.find("\r\n", at + 2);
        // Each header line runs from just past one CRLF to the next. The loop ends when at reaches
        // the blank line that starts at end.
        const std::string line = raw.substr(at + 2, next - at - 2);
        at = next;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        const size_t v = line.find_first_not_of(" \t", colon + 1);
        // Leading spaces and tabs are dropped from the value; an empty value is stored as "".
        r.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    // The body is everything after the head and is not cut to Content-Length.
    r.body = raw.substr(end + 4);
    return r;
}

std::map<std::string, std::string> parse_prometheus_text(const std::string& text, std::string& err)
{
    TempDir dir;
    const std::string script = dir.write("parse.py",
                                         "import sys\n"
                                         "from prometheus_client.parser import text_string_to_metric_families\n"
                                         "for fam in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                                         "    for s in fam.samples:\n"
                                         "        labels = ','.join('%s=%s' % kv for kv in sorted(s.labels.items()))\n"
                                         "        print('%s{%s} %s %s' % (s.name, labels, fam.type, s.value))\n");
    // The child's stderr goes to the same output file, so a Python traceback ends up in err.
    const CommandResult res =
        run_command({"/usr/bin/python3", script, dir.write("metrics.txt", text)}, std::chrono::milliseconds(30000));
    std::map<std::string, std::string> out;
    if (res.exit_code != 0 || res.timed_out) {
        err = res.output.empty() ? "the parser did not run" : res.output;
        return out;
    }
    std::istringstream lines(res.output);
    // Each output line splits on whitespace into the sample key, its type and its value.
    std::string sample, type, value;
    while (lines >> sample >> type >> value) out[sample] = type + " " + value;
    return out;
}

}  // namespace zz_test
