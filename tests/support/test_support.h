// Helpers shared by the tests: temporary directories, free loopback ports, waiting on a
// condition with a deadline (never sleeping as a way to synchronise).
#pragma once

#include <chrono>
#include <functional>
#include <string>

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

// Polls pred (every millisecond or so) until it holds or the timeout passes; returns pred().
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

}  // namespace zz_test
