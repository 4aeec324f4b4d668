// The process's UniMRCP logger as the harness sets it up: named sources with priorities
// (fixed when the logger is made), an optional console output, and a capture sink so tests
// can assert which lines were written.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <apt_log.h>

namespace mrcp_host {

// UniMRCP hands its log handler no source, so a line carries none.
struct LogLine {
    std::string file;     // bare file name of the caller's source
    int line = 0;
    int priority = 0;     // apt_log_priority_e
    std::string text;     // the formatted message
};

// Sets up the process once: APR, the logger (every source at APT_PRIO_DEBUG unless set
// below) with the harness's handler. Every other call here and the Server do it on first use.
void process_init();

// Priority of a named source ("RECOG-PLUGIN", "MRCP-HOST", ...). UniMRCP reads source
// priorities when the logger is made, so this only works before process_init(): false after.
bool log_source_priority_set(const std::string& name, apt_log_priority_e priority);

// Lines at or above this priority (numerically at or below) go to the console (stderr);
// -1 (the default) writes none. The environment variable MRCP_HOST_LOG=<0..7> sets it at load.
void log_console_priority_set(int priority);

// While alive, every line that passes its source's priority is recorded.
// Several captures may be alive at once; each sees every line.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Lines whose text contains needle, optionally only at the given priority.
    size_t count(const std::string& needle, int priority = -1) const;
    bool contains(const std::string& needle, int priority = -1) const { return count(needle, priority) > 0; }
    void clear();

    struct Impl;

private:
    Impl* _impl;
};

}  // namespace mrcp_host
