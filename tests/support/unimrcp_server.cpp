/*
 * Runs the external programs of the end-to-end tests as child processes and reads back what they
 * leave. ChildProcess starts a program in its own process group, puts its output in a file and
 * stops the whole group; run_command, LocalRecognizerProcess and UnimrcpServer build on it.
 * UnimrcpServer first has the unimrcp-root script lay out a server root and print KEY=VALUE
 * settings. start() then launches unimrcpserver and waits until it logs its start and binds its
 * SIP port; recognize() and run_client() drive clients against it, and stop() or the destructor
 * ends it. client_messages splits a client's printed traffic into ClientMessage blocks whose start
 * line and headers the accessors parse, and process statistics come from /proc.
 */
#include "unimrcp_server.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

// Read by ChildProcess to copy the inherited environment before adding the caller's entries.
extern char** environ;

namespace zz_test {

namespace {

using ms = std::chrono::milliseconds;

// The unimrcp-root helper in the source tree, run through python3 both to lay out a root and to
// drive asrclient.
const std::string kScript = std::string(ZZ_SOURCE_DIR) + "/scripts/unimrcp-root";

// The full path of a program found on PATH (or the name itself when it has a slash).
std::string find_program(const std::string& name)
{
    if (name.find('/') != std::string::npos) return name;
    const char* path = getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry stands for the current directory.
        const std::string full = (dir.empty() ? "." : dir) + "/" + name;
        if (access(full.c_str(), X_OK) == 0) return full;
    }
    // When nothing is found the bare name is returned; execve then fails and the constructor
    // reports the child's errno.
    return name;
}

std::string tail(const std::string& text, size_t lines)
{
    size_t at = text.size();
    for (size_t n = 0; at > 0 && n <= lines; ++n) at = text.rfind('\n', at - 1);
    return at == std::string::npos || at >= text.size() ? text : text.substr(at + 1);
}

// The sanitizer runtimes mapped into this process (a test built with a sanitizer has them).
std::vector<std::string> sanitizer_runtimes()
{
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> found;
    std::string line;
    while (std::getline(maps, line)) {
        const size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        const std::string base = path.substr(path.rfind('/') + 1);
        for (const char* lib : {"libasan.so", "libubsan.so", "libtsan.so", "liblsan.so"})
            if (base.rfind(lib, 0) == 0) found.insert(path);
    }
    // libasan first: it must be the first library of the process.
    std::vector<std::string> out;
    for (const auto& p : found)
        if (p.find("libasan") != std::string::npos) out.push_back(p);
    for (const auto& p : found)
        if (p.find("libasan") == std::string::npos) out.push_back(p);
    return out;
}

// A log entry's start, "2024-01-02 03:04:05:123456 [WARN]   text": its priority and its text.
bool parse_entry(const std::string& line, std::string& priority, std::string& text)
{
    const size_t open = line.find(" [");
    const size_t close = open == std::string::npos ? open : line.find(']', open);
    // Lines without the date shape at positions 4 and 7, or without a bracketed priority, are not
    // entry starts.
    if (open == std::string::npos || close == std::string::npos || line.size() < 10 || line[4] != '-' || line[7] != '-')
        return false;
    priority = line.substr(open + 2, close - open - 2);
    const size_t start = line.find_first_not_of(' ', close + 1);
    text = start == std::string::npos ? std::string() : line.substr(start);
    return true;
}

}  // namespace

std::string unimrcp_prefix(const std::string& variant)
{
    if (variant != "stock") {
        const char* other = getenv("ZZ_TEST_UNIMRCP_DIR");
        // The environment override applies to every variant but "stock", and an empty value is
        // ignored.
        if (other && *other) return other;
    }
    return variant == "stock" ? ZZ_UNIMRCP_STOCK_DIR : ZZ_UNIMRCP_DIR;
}

bool unimrcp_installed(const std::string& prefix)
{
    return access((prefix + "/bin/unimrcpserver").c_str(), X_OK) == 0 &&
           access((prefix + "/bin/asrclient").c_str(), X_OK) == 0;
}

std::string local_recognizer_program()
{
    return ZZ_LOCAL_RECOGNIZER_PATH;
}

namespace {

// Entries of a /proc directory, "." and ".." aside; -1 when it cannot be listed.
int proc_entries(const std::string& dir)
{
    std::error_code ec;
    int n = 0;
    // Counting stops at the first error, which makes the result -1, as when the process has
    // already gone.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return ec ? -1 : n;
}

}  // namespace

int process_thread_count(pid_t pid)
{
    return pid > 0 ? proc_entries("/proc/" + std::to_string(pid) + "/task") : -1;
}

int process_fd_count(pid_t pid)
{
    return pid > 0 ? proc_entries("/proc/" + std::to_string(pid) + "/fd") : -1;
}

long process_rss_kib(pid_t pid)
{
    if (pid <= 0) return -1;
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
    return -1;
}

// ---------------------------------------------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& output_file,
                           const std::string& cwd, const std::vector<std::string>& env, const std::string& error_file)
{
    if (argv.empty()) {
        _error = "no program to run";
        return;
    }
    // Everything the child needs is made before fork: after it only async-signal-safe calls.
    const std::string program = find_program(argv[0]);
    // Caller entries replace inherited ones of the same name and are appended after the rest. For
    // example, with LD_PRELOAD in env, any inherited LD_PRELOAD is dropped and the new one comes
    // last.
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& x : env) replaced = replaced || x.substr(0, x.find('=')) == name;
        if (!replaced) envs.push_back(entry);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> av, ev;
    // av and ev point into argv and envs, which stay in scope until execve has run.
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);

    // Every descriptor here is opened with O_CLOEXEC so none reaches the program. The report
    // pipe's write end therefore closes by itself when execve succeeds.
    const int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_out = error_file.empty() ? -1 : open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int report[2] = {-1, -1};   // the child's errno when it could not start the program
    if (out < 0 || in < 0 || (!error_file.empty() && err_out < 0) || pipe2(report, O_CLOEXEC) != 0) {
        _error = "cannot prepare " + argv[0] + " (" + output_file + "): " + strerror(errno);
        for (int fd : {out, err_out, in, report[0], report[1]})
            if (fd >= 0) close(fd);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The child gets its own process group so stop() can signal everything it spawns with
        // kill(-pid).
        setpgid(0, 0);
        dup2(in, 0);
        dup2(out, 1);
        // Without an error file, stderr shares the output file.
        dup2(err_out >= 0 ? err_out : out, 2);
        int err = 0;
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) err = errno;
        if (!err) {
            execve(program.c_str(), av.data(), ev.data());
            err = errno;
        }
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
        // _exit rather than exit, so the parent's atexit handlers and stdio buffers are not run
        // again in the child.
        _exit(127);
    }
    // errno is saved before the closes below can change it.
    const int fork_errno = errno;
    close(report[1]);
    close(in);
    close(out);
    if (err_out >= 0) close(err_out);
    if (pid < 0) {
        close(report[0]);
        _error = "cannot fork for " + argv[0] + ": " + strerror(fork_errno);
        return;
    }
    setpgid(pid, pid);   // also here: no window in which a signal to the group misses it
    int child_errno = 0;
    ssize_t n;
    do {
        n = read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        // The failed child is reaped here and _pid is never set, so running() and stop() do
        // nothing for this object.
        waitpid(pid, &_status, 0);
        _error = "cannot run " + program + (cwd.empty() ? "" : " in " + cwd) + ": " + strerror(child_errno);
        return;
    }
    _pid = pid;
}

ChildProcess::~ChildProcess()
{
    stop();
}

bool ChildProcess::running()
{
    // Once a status is recorded the child has been reaped, so it is not waited on again.
    if (_pid <= 0 || _status != -1) return false;
    int st = 0;
    const pid_t r = waitpid(_pid, &st, WNOHANG);
    if (r == _pid) {
        _status = st;
        return false;
    }
    // waitpid returning 0 means still running; an error such as ECHILD counts as not running.
    return r == 0;
}

bool ChildProcess::wait(ms timeout)
{
    return wait_until([this] { return !running(); }, timeout);
}

void ChildProcess::stop(ms grace)
{
    if (_pid <= 0) return;
    if (running()) {
        // The negative pid signals the whole group. With a grace of 0, wait() checks once and
        // SIGKILL follows at once.
        kill(-_pid, SIGTERM);
        if (!wait(grace)) {
            kill(-_pid, SIGKILL);
            int st = 0;
            // Blocks until the killed child is reaped, retrying when a signal interrupts the wait.
            while (waitpid(_pid, &st, 0) < 0 && errno == EINTR) {
            }
            _status = st;
        }
    }
    // Sent even when the child ended by itself, to end any processes it left in its group.
    kill(-_pid, SIGKILL);   // whatever the program left behind in its group
}

CommandResult run_command(const std::vector<std::string>& argv, ms timeout)
{
    CommandResult res;
    TempDir dir;
    const std::string out = dir.file("output");
    // The output file collects both stdout and stderr of the command.
    ChildProcess proc(argv, out);
    if (!proc.started()) {
        res.output = proc.error();
        return res;
    }
    if (!proc.wait(timeout)) {
        res.timed_out = true;
        proc.stop(ms(2000));
    }
    res.output = read_file(out);
    // exit_code is set only for a normal exit within the timeout; a signal or a timeout leaves it
    // as CommandResult starts it.
    if (!res.timed_out && WIFEXITED(proc.status())) res.exit_code = WEXITSTATUS(proc.status());
    return res;
}

// ---------------------------------------------------------------------------------------------

LocalRecognizerProcess::LocalRecognizerProcess(const std::string& dir, const std::string& backend,
                                               const std::vector<std::string>& extra_args)
    : _dir(dir), _backend(backend), _extra(extra_args)
{
}

bool LocalRecognizerProcess::start(std::string& err, ms timeout)
{
    const std::string program = local_recognizer_program();
    if (access(program.c_str(), X_OK) != 0) {
        err = "no local recognizer program at " + program + " (build the local_recognizer target)";
        return false;
    }
    // The result is ignored, so a directory that already exists is fine.
    mkdir((_dir + "/pki").c_str(), 0755);
    CommandResult pki = run_command({program, "--make-test-pki", _dir + "/pki"}, timeout);
    if (pki.exit_code != 0) {
        err = "the local recognizer could not make its test PKI: " + pki.output;
        return false;
    }
    write_file(_dir + "/recognizer.keys", kCredentials);
    // Port 0 lets the recognizer choose its port; it prints the port in its output, which the loop
    // below reads.
    std::vector<std::string> argv = {program,        "--wss-port", "0",       "--cert",
                                     _dir + "/pki/server.pem", "--key", _dir + "/pki/server.key",
                                     "--credentials", _dir + "/recognizer.keys", "--backend", _backend};
    argv.insert(argv.end(), _extra.begin(), _extra.end());
    _proc = std::make_unique<ChildProcess>(argv, _dir + "/recognizer.out");
    if (!_proc->started()) {
        err = _proc->error();
        return false;
    }
    const std::string wss = "wss 127.0.0.1:";
    const bool up = wait_until(
        [&] {
            std::istringstream lines(output());
            std::string line;
            while (std::getline(lines, line))
                if (line.compare(0, wss.size(), wss) == 0) {
                    _port = atoi(line.c_str() + wss.size());
                    return _port > 0;
                }
            // A process that ended also stops the wait, so up alone does not mean success; _port
            // decides.
            return !_proc->running();
        },
        timeout);
    if (_port > 0) return true;
    err = std::string("the local recognizer ") + (up ? "ended" : "did not start listening in time") + ": " + output();
    // The process is stopped on failure, so the caller need not stop it.
    stop();
    return false;
}

std::string LocalRecognizerProcess::output() const
{
    return read_file(_dir + "/recognizer.out");
}

void LocalRecognizerProcess::stop()
{
    if (_proc) _proc->stop(ms(5000));
}

bool LocalRecognizerProcess::reload_scenario(std::string& err, ms timeout)
{
    if (!_proc || !_proc->running()) {
        err = "the local recognizer is not running";
        return false;
    }
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const std::string before = output();
    // Counts are taken before SIGHUP so markers from earlier reloads do not count: with 2
    // "scenario reloaded" lines before, a third is needed.
    const size_t done = count(before, "scenario reloaded\n"), refused = count(before, "\nscenario: ");
    kill(_proc->pid(), SIGHUP);
    // The wait ends on either marker, so a refusal ends it early; success still needs a new reload
    // line.
    if (wait_until([&] {
            const std::string now = output();
            return count(now, "scenario reloaded\n") > done || count(now, "\nscenario: ") > refused;
        }, timeout) &&
        count(output(), "scenario reloaded\n") > done)
        return true;
    err = "the local recognizer did not take its scenario again: " + output();
    return false;
}

// ---------------------------------------------------------------------------------------------

UnimrcpServer::UnimrcpServer(Options options) : _opt(std::move(options))
{
    // Failures here are recorded in _error, which start() then reports.
    const std::string toml = _dir.write("plugin.toml", _opt.toml);
    std::vector<std::string> argv = {"python3",         kScript,          "--unimrcp", _opt.prefix,
                                     "--root",          _dir.file("root"), "--plugin", _opt.plugin,
                                     "--toml",          toml};
    for (const auto& f : _opt.data_files) {
        argv.push_back("--data");
        argv.push_back(f);
    }
    if (!_opt.audio.empty()) {
        argv.insert(argv.end(), {"--audio", _opt.audio, "--tail-silence", std::to_string(_opt.tail_silence_ms)});
    }
    if (!_opt.codecs.empty()) argv.insert(argv.end(), {"--codecs", _opt.codecs});
    if (_opt.mrcpv1) argv.push_back("--mrcpv1");
    // The script's combined output holds KEY=VALUE lines; it gets up to 60 s to lay out the root.
    CommandResult res = run_command(argv, ms(60000));
    if (res.exit_code != 0) {
        _error = "scripts/unimrcp-root failed" + std::string(res.timed_out ? " (timed out)" : "") + ": " + res.output;
        return;
    }
    std::istringstream lines(res.output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        // Lines without '=' or starting with it are skipped, and a later duplicate key overwrites
        // an earlier one.
        if (eq == std::string::npos || eq == 0) continue;
        std::string v = line.substr(eq + 1);   // shell-quoted only when it has to be: '...'
        // For example, KEY='a b' gives a b.
        if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
        _values[line.substr(0, eq)] = v;
    }
    // operator[] adds empty entries for missing keys, which value() later returns as "".
    if (_values["UNIMRCP_ROOT"].empty() || _values["SIP_PORT"].empty()) {
        _error = "scripts/unimrcp-root printed no root and ports: " + res.output;
    } else if (!_opt.exe_name.empty()) {
        const std::string root = _values["UNIMRCP_ROOT"];
        const auto copy = std::filesystem::copy_options::overwrite_existing;
        std::error_code ec;
        // The server binary and its .toml and .xml configuration are copied under exe_name so it
        // runs as that program. Copying stops at the first error.
        std::filesystem::copy_file(_opt.prefix + "/bin/unimrcpserver", root + "/bin/" + _opt.exe_name, copy, ec);
        for (const char* ext : {".toml", ".xml"})
            if (!ec)
                std::filesystem::copy_file(root + "/conf/unimrcpserver" + ext, root + "/conf/" + _opt.exe_name + ext,
                                           copy, ec);
        if (ec) _error = "cannot lay out the server as " + _opt.exe_name + ": " + ec.message();
    }
}

UnimrcpServer::~UnimrcpServer()
{
    stop();
}

std::string UnimrcpServer::value(const std::string& key) const
{
    auto it = _values.find(key);
    return it == _values.end() ? "" : it->second;
}

std::string plugin_toml(const std::string& endpoint, const std::string& credentials_file, const std::string& ca_file,
                        const TomlValues& strings, std::vector<std::string>& missing)
{
    TomlValues values = {{"endpoint", endpoint},
                         {"project_id", "e2e"},
                         {"credentials_file", credentials_file},
                         {"tls_ca_file", ca_file},
                         {"status_http_bind_addr", ""}};
    // Caller strings come after the defaults and are applied in order, so a caller value for a
    // default key replaces that line again and wins.
    values.insert(values.end(), strings.begin(), strings.end());
    // The base text is the configuration in the source tree; keys it has no line for end up in
    // missing.
    return toml_with_strings(read_file(std::string(ZZ_SOURCE_DIR) + "/conf/unimrcpserver.toml"), values, missing);
}

bool UnimrcpServer::start(std::string& err, ms timeout)
{
    // A failed constructor makes every start fail with its message.
    if (!_error.empty()) {
        err = _error;
        return false;
    }
    const std::string root = value("UNIMRCP_ROOT");
    std::vector<std::string> env;
    const std::vector<std::string> runtimes = sanitizer_runtimes();
    if (!runtimes.empty()) {
        std::string preload;
        // The runtimes are joined with ':' with libasan first, in the order sanitizer_runtimes
        // returns them.
        for (const auto& r : runtimes) preload += (preload.empty() ? "" : ":") + r;
        env.push_back("LD_PRELOAD=" + preload);
        // Leak checking stays on in the server: the plugin is never unmapped (linked with
        // -z nodelete), so what it keeps for the life of the process stays reachable, and
        // UniMRCP and Sofia-SIP release what they allocate by the end of a clean shutdown.
        const std::string log_path = ":log_path=" + root + "/log/sanitizer";
        // Each sanitizer's inherited options are kept and log_path appended, with ':' separating
        // options. An unset ASAN_OPTIONS becomes ":log_path=<root>/log/sanitizer".
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            const char* cur = getenv(name);
            env.push_back(std::string(name) + "=" + (cur ? cur : "") + log_path);
        }
    }
    // The server runs with root as its working directory, and its stdout and stderr go to
    // log/unimrcpserver.out.
    _proc = std::make_unique<ChildProcess>(
        std::vector<std::string>{_opt.exe_name.empty() ? _opt.prefix + "/bin/unimrcpserver"
                                                        : root + "/bin/" + _opt.exe_name,
                                 "-r", root, "-w"},
        root + "/log/unimrcpserver.out", root, env);
    if (!_proc->started()) {
        err = _proc->error();
        return false;
    }
    char port_hex[16];
    // The port is written as four uppercase hex digits between ':' and a space, as /proc/net/udp
    // shows local ports: SIP_PORT 5060 gives ":13C4 ".
    snprintf(port_hex, sizeof port_hex, ":%04X ", std::stoi(value("SIP_PORT")));
    const std::string sip_bound = std::string("0100007F") + port_hex;
    const bool ready = wait_until(
        [&] {
            // An ended process also stops the wait; ready && running() below tells the two apart.
            if (!_proc->running()) return true;
            // Both are required: the start line in the log and a UDP socket bound on the SIP port.
            return log().find("MRCP Server Started") != std::string::npos &&
                   read_file("/proc/net/udp").find(sip_bound) != std::string::npos;
        },
        timeout);
    if (ready && _proc->running()) return true;
    err = std::string("unimrcpserver ") + (ready ? "ended" : "did not start in time") + "; its log ends with:\n" +
          tail(log(), 30) + read_file(root + "/log/unimrcpserver.out") + sanitizer_reports();
    stop();
    return false;
}

void UnimrcpServer::stop()
{
    // Where SIGTERM cannot stop it, waiting for that is pointless: SIGKILL at once.
    if (_proc) _proc->stop(kServerStopsOnSigterm ? ms(10000) : ms(0));
}

pid_t UnimrcpServer::pid() const
{
    // -1 when the server was never started or once its exit has been reaped.
    return _proc && _proc->pid() > 0 && _proc->status() == -1 ? _proc->pid() : -1;
}

bool UnimrcpServer::terminate(ms timeout, int& status)
{
    if (!_proc || !_proc->running()) return false;
    // Unlike stop(), only the server process gets the signal, not its group, and nothing is killed
    // afterwards.
    kill(_proc->pid(), SIGTERM);
    const bool ended = _proc->wait(timeout);
    // status stays -1 when the server did not end within timeout.
    status = _proc->status();
    return ended;
}

std::string UnimrcpServer::log() const
{
    return read_file(value("UNIMRCP_ROOT") + "/log/unimrcpserver_current.log");
}

std::vector<std::string> UnimrcpServer::warnings(bool start_up_only) const
{
    std::vector<std::string> out;
    std::istringstream lines(log());
    std::string line, prio, text;
    while (std::getline(lines, line)) {
        // Only entry starts are considered, and an entry with one of the five priorities below is
        // kept as its whole log line.
        if (!parse_entry(line, prio, text)) continue;
        if (prio == "WARN" || prio == "ERROR" || prio == "CRITIC" || prio == "ALERT" || prio == "EMERG")
            out.push_back(line);
        // With start_up_only the scan stops at the start entry, after that entry has itself been
        // checked.
        if (start_up_only && text == "MRCP Server Started") break;
    }
    return out;
}

std::string UnimrcpServer::sanitizer_reports() const
{
    // log_path=<root>/log/sanitizer: a report goes to <root>/log/sanitizer.<pid>.
    std::string out;
    std::error_code ec;
    // A missing log directory sets ec and yields no entries.
    for (const auto& e : std::filesystem::directory_iterator(value("UNIMRCP_ROOT") + "/log", ec))
        if (e.path().filename().string().rfind("sanitizer.", 0) == 0) out += read_file(e.path().string());
    return out;
}

UnimrcpServer::Recognition UnimrcpServer::recognize(const std::string& grammar, const std::string& audio, ms timeout,
                                                   int mrcp_version)
{
    Recognition r;
    char secs[32];
    // The timeout is passed to the driver in seconds: 1500 ms gives "1.500".
    snprintf(secs, sizeof secs, "%.3f", timeout.count() / 1000.0);
    std::vector<std::string> argv = {"python3", kScript, "--unimrcp", _opt.prefix, "--root", value("UNIMRCP_ROOT"),
                                     "--recognize", grammar, audio, "--timeout", secs};
    if (mrcp_version == 1) argv.push_back("--mrcpv1");
    // The driver keeps its own deadline and ends asrclient; this one is only a backstop.
    CommandResult res = run_command(argv, timeout + ms(20000));
    r.output = res.output;
    if (res.timed_out) r.output += "\n(the asrclient driver was killed at its deadline)";
    std::istringstream lines(res.output);
    std::string line;
    while (std::getline(lines, line)) {
        // The prefixes are 18 and 7 characters long, and a later line of either kind replaces an
        // earlier one.
        if (line.rfind("completion-cause: ", 0) == 0) r.cause = line.substr(18);
        if (line.rfind("input: ", 0) == 0) r.input = line.substr(7);
    }
    // 0: completed with cause 000 and a text; 2: completed otherwise (see scripts/unimrcp-root).
    r.completed = (res.exit_code == 0 || res.exit_code == 2) && !r.cause.empty();
    return r;
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string> UnimrcpServer::client_argv(const std::string& program, const std::vector<std::string>& args,
                                                    int mrcp_version) const
{
    // The client binds to loopback and to the client RTP port range that the script chose.
    std::vector<std::string> argv = {program, "--client-ip", "127.0.0.1", "--rtp-ports",
                                     value("CLIENT_RTP_MIN") + "-" + value("CLIENT_RTP_MAX")};
    // MRCPv1 reaches the server over RTSP, while MRCPv2 goes over SIP with its own client SIP
    // port.
    if (mrcp_version == 1)
        argv.insert(argv.end(), {"--mrcp-version", "1", "--server", "127.0.0.1:" + value("RTSP_PORT")});
    else
        argv.insert(argv.end(), {"--server", "127.0.0.1:" + value("SIP_PORT"), "--client-sip-port", value("CLIENT_SIP_PORT")});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

UnimrcpServer::ClientRun UnimrcpServer::run_client(const std::string& program, const std::vector<std::string>& args,
                                                   ms timeout, int mrcp_version) const
{
    ClientRun r;
    TempDir dir;
    // stdout and stderr go to separate files, so out holds only what the client printed to stdout.
    ChildProcess proc(client_argv(program, args, mrcp_version), dir.file("out"), "", {}, dir.file("err"));
    if (!proc.started()) {
        r.err = proc.error();
        return r;
    }
    if (!proc.wait(timeout)) {
        r.timed_out = true;
        // A timed-out client gets 5 s to end on SIGTERM before SIGKILL.
        proc.stop(ms(5000));
    }
    r.out = read_file(dir.file("out"));
    r.err = read_file(dir.file("err"));
    if (!r.timed_out && WIFEXITED(proc.status())) r.exit_code = WEXITSTATUS(proc.status());
    return r;
}

// ---------------------------------------------------------------------------------------------

namespace {

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    // Splits on any run of whitespace, so repeated spaces give no empty words.
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

std::string word(const std::string& line, size_t index)
{
    const std::vector<std::string> w = words(line);
    // An index out of range gives "", which callers treat as absent.
    return index < w.size() ? w[index] : "";
}

}  // namespace

int ClientMessage::version() const
{
    const std::vector<std::string> w = words(start_line);
    // For example, "MRCP/1.0 1 200 COMPLETE" is a v1 response and "RECOGNIZE 1 MRCP/1.0" a v1
    // request; anything else counts as v2.
    return !w.empty() && (w.front() == "MRCP/1.0" || w.back() == "MRCP/1.0") ? 1 : 2;
}

// MRCPv2 starts every message with the version and the length, then a request's method or an
// event's name, or a response's request id. MRCPv1 starts a response with the version, and
// ends requests and events with it.
bool ClientMessage::is_response() const
{
    if (version() == 1) return word(start_line, 0) == "MRCP/1.0";
    const std::string third = word(start_line, 2);
    // "MRCP/2.0 120 1 200 COMPLETE" has the all-digit third word 1 and is a response; "MRCP/2.0
    // 120 RECOGNIZE 1" is not.
    return !third.empty() && third.find_first_not_of("0123456789") == std::string::npos;
}

std::string ClientMessage::status_code() const
{
    // For example, v1 "MRCP/1.0 1 200 COMPLETE" gives word 2 and v2 "MRCP/2.0 120 1 200 COMPLETE"
    // gives word 3; both are "200".
    return is_response() ? word(start_line, version() == 1 ? 2 : 3) : "";
}

std::string ClientMessage::request_state() const
{
    // A v1 event, "RECOGNITION-COMPLETE 1 COMPLETE MRCP/1.0", has its state as word 2. A v2
    // request has no fifth word and gives "".
    if (version() == 1) return word(start_line, is_response() ? 3 : 2);
    return word(start_line, 4);
}

std::string ClientMessage::header(const std::string& header_name) const
{
    // The first CRLF ends the start line, so the scan begins with the first header.
    size_t at = text.find("\r\n");
    while (at != std::string::npos) {
        const size_t start = at + 2;
        const size_t end = text.find("\r\n", start);
        if (end == std::string::npos || end == start) break;   // the blank line ends the headers
        const std::string line = text.substr(start, end - start);
        const size_t colon = line.find(':');
        // The name must end exactly at the colon and is compared case-insensitively; the first
        // matching header wins.
        if (colon == header_name.size() && strncasecmp(line.c_str(), header_name.c_str(), colon) == 0) {
            // Only spaces, not tabs, are skipped before the value.
            const size_t v = line.find_first_not_of(' ', colon + 1);
            return v == std::string::npos ? "" : line.substr(v);
        }
        at = end;
    }
    return "";
}

std::string ClientMessage::body() const
{
    const size_t blank = text.find("\r\n\r\n");
    if (blank == std::string::npos) return "";
    // A missing Content-Length gives length 0 and an empty body; a length longer than the
    // remaining text takes what there is.
    return text.substr(blank + 4, static_cast<size_t>(atol(header("Content-Length").c_str())));
}

std::vector<ClientMessage> client_messages(const std::string& client_output)
{
    std::vector<ClientMessage> out;
    const std::string mark = "# t=";
    // A block begins at "# t=", either at the very start of the output or just after a newline; at
    // is moved past that newline.
    size_t at = client_output.compare(0, mark.size(), mark) == 0 ? 0 : client_output.find("\n" + mark);
    if (at != std::string::npos && at > 0) ++at;
    while (at != std::string::npos) {
        size_t next = client_output.find("\n" + mark, at);
        // Each block runs up to and including the newline before the next mark, or to the end of
        // the output.
        const std::string block = client_output.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
        at = next == std::string::npos ? next : next + 1;
        const size_t eol = block.find('\n');
        const std::vector<std::string> head = words(block.substr(0, eol));   // "# t=S.US CHANNEL NAME"
        // Blocks with fewer than four words on their head line, or with no line after it, are
        // dropped.
        if (head.size() < 4 || eol == std::string::npos) continue;
        ClientMessage m;
        // Skips "t=": "t=1.250000" gives 1.25.
        m.t = atof(head[1].c_str() + 2);
        m.channel = head[2];
        m.name = head[3];
        m.text = block.substr(eol + 1);
        // The printer ends every message with a blank line of its own.
        if (m.text.size() >= 2 && m.text.compare(m.text.size() - 2, 2, "\r\n") == 0) m.text.resize(m.text.size() - 2);
        m.start_line = m.text.substr(0, m.text.find("\r\n"));
        out.push_back(std::move(m));
    }
    return out;
}

std::string failure_report(const UnimrcpServer& server, const UnimrcpServer::ClientRun& run,
                           const LocalRecognizerProcess* recognizer)
{
    // Gathers what a failed end-to-end check needs into one text; without a recognizer that last
    // section is empty.
    return "client output:\n" + run.out + "\nclient errors:\n" + run.err + "\nserver log:\n" + server.log() +
           "\nrecognizer:\n" + (recognizer ? recognizer->output() : std::string());
}

}  // namespace zz_test
