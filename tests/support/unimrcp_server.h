// The real UniMRCP server for end-to-end tests: a root laid out by scripts/unimrcp-root (free
// loopback ports, the plugin under test as the speechrecog engine, its TOML as
// conf/unimrcpserver.toml), unimrcpserver started on it, and UniMRCP's asrclient driven
// through the same script for one recognition, or our own client (tools/mrcp_client) run
// against it. Beside it the local recognizer program, for the plugin to talk to. Every process
// started here runs in a process group of its own and is stopped (SIGTERM, a deadline, then
// SIGKILL) and reaped when its owner goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace zz_test {

// UniMRCP's daemon waits for SIGTERM with sigwait(); with ThreadSanitizer's runtime preloaded
// the signal never reaches it (a server without any plugin too), so a graceful stop by SIGTERM
// cannot be observed in that build: such checks run in the others.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kServerStopsOnSigterm = false;
#else
inline constexpr bool kServerStopsOnSigterm = true;
#endif

// The UniMRCP install of a variant as the build was configured: "patched" (the one the plugin
// is built against) or "stock" (the unmodified release). ZZ_TEST_UNIMRCP_DIR in the environment
// names another build of the same version to run in place of "patched" (another build recipe,
// say), with the plugin and client as they are built.
std::string unimrcp_prefix(const std::string& variant);
// True when prefix holds a server and asrclient to run.
bool unimrcp_installed(const std::string& prefix);

// The built local recognizer program.
std::string local_recognizer_program();

// What a running process holds, from /proc: its threads (/proc/PID/task), its open file
// descriptors (/proc/PID/fd) and its resident memory (VmRSS, KiB); -1 when it cannot be read.
int process_thread_count(pid_t pid);
int process_fd_count(pid_t pid);
long process_rss_kib(pid_t pid);

// A program running in a process group of its own, its standard output and error going to a
// file, its standard input from /dev/null. Stopped and reaped on destruction.
class ChildProcess {
public:
    // env entries ("NAME=value") are added to (or replace those of) this process's environment.
    // Standard error goes to error_file when one is given, else with the output.
    ChildProcess(const std::vector<std::string>& argv, const std::string& output_file, const std::string& cwd = "",
                 const std::vector<std::string>& env = {}, const std::string& error_file = "");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return _pid > 0; }
    const std::string& error() const { return _error; }
    // Still running (reaps it when it has ended).
    bool running();
    // Waits up to timeout for the end; true when it has ended.
    bool wait(std::chrono::milliseconds timeout);
    // The wait status once ended (see waitpid), -1 before.
    int status() const { return _status; }
    // SIGTERM to the group, up to grace for the end, then SIGKILL; always reaps. Idempotent.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(10000));
    pid_t pid() const { return _pid; }

private:
    pid_t _pid = -1;
    int _status = -1;
    std::string _error;
};

// What a program run to its end printed, and how it ended.
struct CommandResult {
    bool timed_out = false;   // killed at the deadline
    int exit_code = -1;       // -1 when it did not exit normally
    std::string output;       // standard output and error, interleaved
};
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// The local recognizer program on 127.0.0.1 over wss://, with a test CA and a speech back end.
// The well-behaved scripted recognizer (--scenario): one final sentence, "hello there", once 200 ms
// of 8 kHz PCMU have arrived.
inline constexpr const char* kHelloThere =
    R"({"steps":[{"at_bytes": 1600, "text": "hello there", "start_time": 0, "end_time": 400, "is_final": true, "score": 0.9}]})";

class LocalRecognizerProcess {
public:
    // dir: a directory for its PKI, keys and output; backend: "sphinx", "scenario", ...
    LocalRecognizerProcess(const std::string& dir, const std::string& backend = "sphinx",
                           const std::vector<std::string>& extra_args = {});
    // Makes the PKI and starts it; waits for its "wss 127.0.0.1:PORT". False with a reason.
    bool start(std::string& err, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
    int port() const { return _port; }
    std::string ca_file() const { return _dir + "/pki/ca.pem"; }
    // The keys it accepts, as a credentials file holds them.
    static constexpr const char* kCredentials = "e2e-access-key####e2e-secret-key";
    std::string output() const;   // what it printed (diagnostics)
    void stop();
    // SIGHUP: the program reads its --scenario file again for the handshakes that follow.
    // Waits for its "scenario reloaded"; false with its complaint (or a time-out) in err.
    bool reload_scenario(std::string& err, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

private:
    std::string _dir, _backend;
    std::vector<std::string> _extra;
    std::unique_ptr<ChildProcess> _proc;
    int _port = -1;
};

// The shipped plugin configuration (conf/unimrcpserver.toml) pointed at a recognizer: its
// endpoint ("127.0.0.1:PORT"), project "e2e", the credentials file and the CA to trust, with the
// status service off (servers run in parallel must not share its port or counter file), then
// the string values of `strings` (which may turn the service on). Keys that have no line in
// the shipped file are added to missing.
std::string plugin_toml(const std::string& endpoint, const std::string& credentials_file, const std::string& ca_file,
                        const TomlValues& strings, std::vector<std::string>& missing);

class UnimrcpServer {
public:
    struct Options {
        std::string prefix;                  // UniMRCP install (unimrcp_prefix())
        std::string plugin;                  // the recognizer plugin, NAME.so
        std::string toml;                    // the plugin's configuration text
        std::vector<std::string> data_files; // copied into data/ (grammars)
        std::string audio;                   // a recording made into data/ for asrclient
        int tail_silence_ms = 1500;          // silence appended to it
        // Run the server as <root>/bin/<exe_name> (a copy), with conf/<exe_name>.toml and
        // conf/<exe_name>.xml beside the usual files: the plugin names its files after the
        // executable (shared-memory counters included). Empty: bin/unimrcpserver of prefix.
        std::string exe_name;
        // The codecs the server's RTP settings accept (scripts/unimrcp-root --codecs); empty:
        // the install's list, which has no 16 kHz codec.
        std::string codecs;
        // Serve MRCPv1 too (scripts/unimrcp-root --mrcpv1): an RTSP agent on a port of its own
        // (RTSP_PORT) and the profile "uni1", for asrclient and our client.
        bool mrcpv1 = false;
    };

    // Lays out the root in a temporary directory of its own; check error().
    explicit UnimrcpServer(Options options);
    ~UnimrcpServer();
    UnimrcpServer(const UnimrcpServer&) = delete;
    UnimrcpServer& operator=(const UnimrcpServer&) = delete;

    // Empty when the root was laid out.
    const std::string& error() const { return _error; }
    const std::string& root() const { return _dir.path(); }
    // A value the lay-out printed: SIP_PORT, MRCP_PORT, RTP_MIN, ..., AUDIO.
    std::string value(const std::string& key) const;

    // Starts unimrcpserver on the root and waits until it has started and its SIP port is
    // bound. False with a reason (and the log's tail) when it did not within the timeout.
    // A test built with a sanitizer has the server load the same sanitizer runtimes (so that
    // a plugin built with them loads), reporting into log/sanitizer.*.
    bool start(std::string& err, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
    // SIGTERM, a deadline, SIGKILL; reaps. Idempotent.
    void stop();
    // SIGTERM to the server alone, then up to timeout for its end: true when it ended, with its
    // wait status (see waitpid) in status.
    bool terminate(std::chrono::milliseconds timeout, int& status);
    // The server's process id once started and not yet reaped, else -1.
    pid_t pid() const;
    // Started and not ended (reaps it when it has).
    bool running() { return _proc && _proc->running(); }

    // The server's log so far.
    std::string log() const;
    // Log entries (first line) at WARNING priority or worse; start-up only: those logged
    // before the server said it had started.
    std::vector<std::string> warnings(bool start_up_only) const;
    // What a sanitizer reported in the server (empty when nothing, or no sanitizer).
    std::string sanitizer_reports() const;

    struct Recognition {
        bool completed = false;      // RECOGNITION-COMPLETE came back
        std::string cause;           // its Completion-Cause, "000 success"
        std::string input;           // the text of the result's <input>
        std::string output;          // everything the driver printed: the MRCP exchange
    };
    // One recognition with asrclient: grammar and audio are names in data/. mrcp_version 1 calls
    // over the profile "uni1" (RTSP; the server laid out with mrcpv1), 2 over "uni2".
    Recognition recognize(const std::string& grammar, const std::string& audio,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(60000), int mrcp_version = 2);

    // Our MRCP client program (tools/mrcp_client) against this server: the command line with the
    // server's address and the client ports of the lay-out, then args (--grammar, --wav, ...).
    // mrcp_version 2 calls over SIP and MRCPv2, 1 over RTSP (MRCPv1; the server laid out with
    // mrcpv1). A client built with a sanitizer checks itself (leaks included) and reports on its
    // stderr.
    std::vector<std::string> client_argv(const std::string& program, const std::vector<std::string>& args,
                                         int mrcp_version = 2) const;
    struct ClientRun {
        bool timed_out = false;   // killed at the deadline
        int exit_code = -1;       // -1 when it did not exit normally
        std::string out;          // standard output: the messages that came back
        std::string err;          // standard error: failed calls, warnings, sanitizer reports
    };
    ClientRun run_client(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(60000),
                         int mrcp_version = 2) const;

private:
    Options _opt;
    TempDir _dir;
    std::string _error;
    std::map<std::string, std::string> _values;
    std::unique_ptr<ChildProcess> _proc;
};

// One message our MRCP client printed: a line "# t=<CLOCK_MONOTONIC s.us> <channel> <name>",
// then its text in its MRCP version.
struct ClientMessage {
    double t = 0;            // when the client received it, CLOCK_MONOTONIC seconds
    std::string channel;     // "<session id>@speechrecog"
    std::string name;        // the request's method for a response, the event's name
    // MRCPv2: "MRCP/2.0 83 1 200 IN-PROGRESS" (response), "MRCP/2.0 90 START-OF-INPUT 1
    // IN-PROGRESS" (event); MRCPv1: "MRCP/1.0 1 200 IN-PROGRESS", "START-OF-SPEECH 1 IN-PROGRESS
    // MRCP/1.0".
    std::string start_line;
    std::string text;        // start line, headers, blank line, body (CRLF line ends)

    // 1 or 2, from the start line.
    int version() const;
    bool is_response() const;
    // The status code of a response ("" for an event), and the request state of either.
    std::string status_code() const;
    std::string request_state() const;
    // The value of a header (case-insensitive name), "" when absent.
    std::string header(const std::string& header_name) const;
    std::string body() const;
};
std::vector<ClientMessage> client_messages(const std::string& client_output);

// What a failed test through the server prints: the client's output and errors, the server's
// log and, when there is one, the recognizer's output.
std::string failure_report(const UnimrcpServer& server, const UnimrcpServer::ClientRun& run,
                           const LocalRecognizerProcess* recognizer);

}  // namespace zz_test
