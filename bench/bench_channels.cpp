// N recognitions at once through the in-process harness and the real plugin, in real time, with
// the local recognizer in a separate process: what the server process pays per channel and
// how late results reach the MRCP client.
//
//   bench_channels [--n 10,100] [--no-search] [--seconds S] [--warmup S] [--chunk-ms MS]
//                  [--p99-ms MS] [--max-n N] [--budget-s S] [--no-stagger] [--no-retry] [--stall-one]
//                  [--log-priority P] [--recognizer PATH]
//   bench_channels --one N [same options]      one measurement, one "RESULT k=v ..." line
//
// Every channel runs a speech-to-text recognition (runs until STOP) on 8 kHz PCMU delivered
// by the host's media clock at real time, one 10 ms frame per channel per round. The
// recognizer (the local_recognizer program, over wss:// with the test CA and a signed
// handshake) sends one final RESULT per second of audio; its text ends with the
// CLOCK_MONOTONIC time at which the frame was written, and the host stamps every MRCP message
// when the plugin hands it over, so the delay covers the TLS hop, the plugin's I/O thread, the
// recognition thread's 20 ms poll, the result document and the event.
//
// Each N runs in a child process of its own (the plugin reads its configuration once per
// process, and memory figures then start from a clean process): ramp (RECOGNIZE spread over
// whole seconds so results do not all come in the same instant), warm-up, then a measured
// window of S seconds. Figures are of the window only:
//   - CPU: user + system time of the host process (getrusage), per channel in % of one core;
//   - memory: VmRSS growth over the loaded-but-idle server, per channel, and VmHWM;
//   - delay from the recognizer writing a RESULT to the host receiving its INTERMEDIATE-RESULT:
//     median, 99th percentile and maximum;
//   - the longest write_frame call; media rounds whose write_frame calls took more than a
//     frame of the media thread's CPU time (overruns), and rounds that started more than a
//     frame late (a round long in wall time, or a machine too busy to run the media thread);
//     beside them, how often a bare 10 ms timer thread in this process woke more than a frame
//     late (what the machine does to any thread: on a shared machine it is not zero).
// The media thread's mean CPU time per round shows how much of a frame the work takes.
// A run passes when p99 < --p99-ms, at most one round in 100 overran, the late rounds were at most the timer
// thread's late wake-ups plus 1 % of the rounds, every channel stayed in its recognition and
// every result of the window arrived. --search then looks for the largest
// passing N (doubling, then bisecting) within --budget-s seconds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_log.h"
#include "mrcp_host.h"
#include "test_pki.h"
#include "test_support.h"

using Clock = std::chrono::steady_clock;
using namespace mrcp_host;

namespace {

const char* kSttGrammar =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<grammar xmlns=\"http://www.w3.org/2001/06/grammar\" version=\"1.0\" root=\"service\">\n"
    "<rule id=\"service\"><ruleref uri=\"#speech-to-text\"/></rule>\n"
    "<rule id=\"speech-to-text\"><asr-params>lang=en</asr-params></rule>\n"
    "</grammar>\n";

// The same, naming a vocabulary no other channel does: the recognizer stalls on it.
const char* kStalledGrammar =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<grammar xmlns=\"http://www.w3.org/2001/06/grammar\" version=\"1.0\" root=\"service\">\n"
    "<rule id=\"service\"><ruleref uri=\"#speech-to-text\"/></rule>\n"
    "<rule id=\"speech-to-text\"><asr-params>lang=en;userwordid=stall</asr-params></rule>\n"
    "</grammar>\n";

struct Options {
    std::vector<int> ns{10, 100};
    bool search = true;
    int one = 0;               // > 0: child mode, measure this N
    int seconds = 20;          // measured window
    int warmup = 3;
    int chunk_ms = 100;
    double p99_ms = 200;
    int max_n = 4000;
    int budget_s = 900;        // for the search
    bool stagger = true;
    bool retry = true;         // repeat a failed run once
    bool stall_one = false;    // the first channel's recognizer stops reading after START
    int log_priority = APT_PRIO_INFO;
    std::string recognizer = ZZ_LOCAL_RECOGNIZER_PATH;
};

// ---------------------------------------------------------------- small helpers

long status_kb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t n = strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return atol(line.c_str() + n + 1);
    }
    return 0;
}

double rusage_cpu_s()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, in seconds (0 when it is gone).
double proc_cpu_s(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t p = s.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream f(s.substr(p + 2));
    std::string v;
    double ut = 0, st = 0;
    for (int field = 3; field <= 15 && (f >> v); ++field) {
        if (field == 14) ut = atof(v.c_str());
        if (field == 15) st = atof(v.c_str());
    }
    return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double load1()
{
    double l = 0;
    if (FILE* f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf", &l) != 1) l = 0;
        fclose(f);
    }
    return l;
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void raise_fd_limit()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// The send time the recognizer put at the end of a result's text: " t" and 19 digits.
bool find_stamp(const std::string& body, int64_t& ns)
{
    for (size_t p = body.find(" t"); p != std::string::npos; p = body.find(" t", p + 1)) {
        size_t d = p + 2, e = d;
        while (e < body.size() && isdigit(static_cast<unsigned char>(body[e]))) ++e;
        if (e - d == 19) {
            ns = static_cast<int64_t>(std::stoll(body.substr(d, 19)));
            return true;
        }
    }
    return false;
}

int64_t steady_ns(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// ---------------------------------------------------------------- the recognizer process

struct Recognizer {
    pid_t pid = -1;
    int stdin_fd = -1;    // closing it ends the program (--until-stdin-eof)
    int port = 0;

    bool start(const std::vector<std::string>& args, std::string& err)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            err = "pipe failed";
            return false;
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid = fork();
        if (pid < 0) {
            err = "fork failed";
            return false;
        }
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_fd = in[1];
        // "wss 127.0.0.1:PORT" once the listener is up.
        std::string text;
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[256];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
            size_t at = text.find("wss 127.0.0.1:");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                port = atoi(text.c_str() + at + 14);
                break;
            }
        }
        close(out[0]);
        if (port <= 0) {
            err = "the recognizer printed no wss port: " + text;
            stop();
            return false;
        }
        return true;
    }

    void stop()
    {
        if (stdin_fd >= 0) close(stdin_fd);
        stdin_fd = -1;
        if (pid > 0) {
            for (int i = 0; i < 50; ++i) {
                if (waitpid(pid, nullptr, WNOHANG) == pid) {
                    pid = -1;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

// ---------------------------------------------------------------- one measurement (child)

using Figures = std::map<std::string, double>;

void print_figures(const Figures& f, bool ok, const std::string& why)
{
    std::printf("RESULT ok=%d", ok ? 1 : 0);
    for (const auto& kv : f) std::printf(" %s=%.6g", kv.first.c_str(), kv.second);
    std::printf(" why=%s\n", why.empty() ? "-" : why.c_str());
    std::fflush(stdout);
}

int run_one(const Options& o)
{
    const int n = o.one;
    raise_fd_limit();
    signal(SIGPIPE, SIG_IGN);

    char tmpl[] = "/tmp/bench_channels.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    auto fail = [&](const std::string& why) {
        print_figures({{"n", n}}, false, why);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return 1;
    };

    local_recognizer::TestPki pki;
    std::string err;
    mkdir((dir + "/pki").c_str(), 0700);
    if (!local_recognizer::make_test_pki(dir + "/pki", pki, err)) return fail("certificates:" + err);
    zz_test::write_file(dir + "/recognizer.cred", "bench-ak####bench-sk");

    Recognizer rec;
    std::vector<std::string> rec_args = {o.recognizer, "--wss-port", "0", "--cert", pki.cert_file, "--key",
                                         pki.key_file, "--credentials", dir + "/recognizer.cred",
                                         "--result-every-ms", "1000", "--stamp-results", "--until-stdin-eof"};
    // The stalled channel names a vocabulary no other one does; the recognizer knows it by
    // that value in the START config.
    if (o.stall_one) rec_args.insert(rec_args.end(), {"--stall-when", "{\"vocabulary_id\":\"stall\"}"});
    if (!rec.start(rec_args, err)) {
        return fail("recognizer:" + err);
    }

    // Install tree: <root>/plugin/zezaze_zuro.so, <root>/conf/<this program>.toml, <root>/bin.
    const std::string root = dir + "/root";
    for (const char* sub : {"", "/bin", "/plugin", "/conf", "/log"}) mkdir((root + sub).c_str(), 0700);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    if (symlink(ZZ_PLUGIN_PATH, (root + "/plugin/zezaze_zuro.so").c_str()) != 0) {
        rec.stop();
        return fail("install-tree");
    }
    zz_test::write_file(root + "/plugin.cred", "bench-ak####bench-sk");
    zz_test::write_file(root + "/conf/" + exe + ".toml",
               "[api]\nendpoint = \"127.0.0.1:" + std::to_string(rec.port) +
                   "\"\nproject_id = \"bench\"\ncredentials_file = \"" + root + "/plugin.cred\"\n"
                   "[tls]\ntls_ca_file = \"" + pki.ca_file + "\"\n"
                   "[asr.params]\naudio_format = \"PCMU\"\nasr_default_config = \"{\\\"lang\\\":\\\"en\\\"}\"\n"
                   "[local]\nrecog_chunk_ms = " + std::to_string(o.chunk_ms) + "\n");

    // What a production server would log; lines are formatted but written nowhere.
    log_source_priority_set("RECOG-PLUGIN", static_cast<apt_log_priority_e>(o.log_priority));
    log_source_priority_set("MRCP-HOST", static_cast<apt_log_priority_e>(o.log_priority));

    Server server;   // real time: one 10 ms frame per channel per round
    if (!server.load(root + "/plugin/zezaze_zuro.so") || !server.open_engine()) {
        rec.stop();
        return fail("load:" + server.error());
    }
    const long rss_base = status_kb("VmRSS");

    std::vector<Channel*> chans;
    for (int i = 0; i < n; ++i) {
        Channel* c = server.open_channel();
        if (!c) {
            rec.stop();
            return fail("open_channel#" + std::to_string(i));
        }
        chans.push_back(c);
    }

    // Keeps about a second of audio queued on every started channel (PCMU silence).
    const std::string second(8000, static_cast<char>(0xff));
    std::unique_ptr<std::atomic<bool>[]> started(new std::atomic<bool>[n]);
    for (int i = 0; i < n; ++i) started[i] = false;
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        while (feeding) {
            for (int i = 0; i < n; ++i) {
                if (started[i] && chans[i]->queued_audio() < 4000) chans[i]->queue_audio(second);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // Ramp: RECOGNIZE spread over whole seconds, so results are spread over the second too.
    const int ramp_ms = o.stagger ? 1000 * ((n + 499) / 500) : 0;
    const Headers hdr = {{"Content-Type", "application/srgs+xml"}, {"Content-ID", "g1"}};
    // Request to response, of every channel but the stalled one.
    std::vector<double> recognize_ms, stop_ms;
    std::vector<size_t> recog_ids(n, 0);
    int refused = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<int64_t>(ramp_ms) * 1000 * i / n));
        const bool stalled = o.stall_one && i == 0;
        const auto sent = Clock::now();
        size_t id = chans[i]->send_request("RECOGNIZE", hdr, stalled ? kStalledGrammar : kSttGrammar);
        auto rsp = id ? chans[i]->wait_response(id, ms(10000)) : std::nullopt;
        if (rsp && !stalled)
            recognize_ms.push_back(std::chrono::duration<double, std::milli>(rsp->received - sent).count());
        if (!rsp || rsp->status_code != 200 || rsp->request_state != MRCP_REQUEST_STATE_INPROGRESS) {
            ++refused;
            continue;
        }
        recog_ids[i] = id;
        chans[i]->queue_audio(second);
        started[i] = true;
    }
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(ramp_ms) + std::chrono::seconds(o.warmup));

    // A bare 10 ms timer thread beside the media clock: its late wake-ups are what the machine
    // (other processes, or this one's threads) does to any thread, without the plugin's work.
    std::atomic<bool> probing{true};
    std::atomic<uint64_t> probe_late{0};
    std::thread probe([&] {
        const auto period = std::chrono::milliseconds(10);
        auto due = Clock::now() + period;
        while (probing) {
            std::this_thread::sleep_until(due);
            auto now = Clock::now();
            if (now - due > period) ++probe_late;
            due += period;
            if (now - due > std::chrono::milliseconds(200)) due = now + period;
        }
    });

    // The measured window.
    const auto w0 = Clock::now();
    const uint64_t probe0 = probe_late;
    const double cpu0 = rusage_cpu_s(), rcpu0 = proc_cpu_s(rec.pid);
    const uint64_t rounds0 = server.media_rounds(), late0 = server.late_media_rounds();
    const uint64_t overruns0 = server.overrun_media_rounds();
    const auto round_cpu0 = server.media_round_cpu();
    server.reset_longest_write_frame();
    long rss_max = 0;
    for (int s = 0; s < o.seconds; ++s) {
        std::this_thread::sleep_until(w0 + std::chrono::seconds(s + 1));
        rss_max = std::max(rss_max, status_kb("VmRSS"));
    }
    const auto w1 = Clock::now();
    const double cpu1 = rusage_cpu_s(), rcpu1 = proc_cpu_s(rec.pid);
    const uint64_t rounds = server.media_rounds() - rounds0, late = server.late_media_rounds() - late0;
    const uint64_t overruns = server.overrun_media_rounds() - overruns0;
    const double round_cpu_us =
        std::chrono::duration<double, std::micro>(server.media_round_cpu() - round_cpu0).count() /
        static_cast<double>(std::max<uint64_t>(rounds, 1));
    const uint64_t probe_late_n = probe_late - probe0;
    probing = false;
    probe.join();
    const double longest_wf_us = std::chrono::duration<double, std::micro>(server.longest_write_frame()).count();
    const long rss_end = status_kb("VmRSS"), hwm = status_kb("VmHWM"), threads = status_kb("Threads");
    const double window_s = std::chrono::duration<double>(w1 - w0).count();

    // Delays of the results the recognizer wrote inside the window.
    std::vector<double> delay_ms;
    int ended = 0;
    const int64_t s0 = steady_ns(w0), s1 = steady_ns(w1);
    for (int i = 0; i < n; ++i) {
        for (const Message& m : chans[i]->history()) {
            if (m.is_event("RECOGNITION-COMPLETE")) ++ended;
            int64_t sent = 0;
            if (!m.is_event("INTERMEDIATE-RESULT") || !find_stamp(m.body, sent)) continue;
            if (sent < s0 || sent >= s1) continue;
            delay_ms.push_back((steady_ns(m.received) - sent) / 1e6);
        }
    }
    // One result per second of audio; a channel's window may hold one fewer than its length.
    // The stalled channel gets no result.
    const double expected = (n - refused - (o.stall_one ? 1 : 0)) * window_s;
    const double p99 = percentile(delay_ms, 0.99);

    std::string why;
    if (refused) why += "refused:" + std::to_string(refused) + ";";
    if (ended) why += "ended:" + std::to_string(ended) + ";";
    // One overrun in a hundred rounds is let pass: in a virtual machine the host's steal time
    // is charged to whatever thread runs, the more often the longer the rounds. Work that does
    // not fit overruns nearly every round (and shows in round_cpu_us).
    if (overruns > rounds / 100) why += "overruns:" + std::to_string(overruns) + ";";
    // The media clock may be woken late as often as a bare timer thread is, plus 1 %.
    if (late > probe_late_n + rounds / 100) why += "late_rounds:" + std::to_string(late) + ";";
    if (p99 >= o.p99_ms) why += "p99;";
    if (static_cast<double>(delay_ms.size() + (n - refused)) < std::floor(expected)) why += "missing_results;";

    Figures f;
    f["n"] = n;
    f["window_s"] = window_s;
    f["cpu_s"] = cpu1 - cpu0;
    f["rec_cpu_s"] = rcpu1 - rcpu0;
    f["rss_base_kb"] = rss_base;
    f["rss_kb"] = std::max(rss_max, rss_end);
    f["hwm_kb"] = hwm;
    f["threads"] = threads;
    f["results"] = delay_ms.size();
    f["expected"] = expected;
    f["p50_ms"] = percentile(delay_ms, 0.5);
    f["p99_ms"] = p99;
    f["max_ms"] = percentile(delay_ms, 1.0);
    f["longest_wf_us"] = longest_wf_us;
    f["rounds"] = rounds;
    f["late_rounds"] = late;
    f["overruns"] = overruns;
    f["round_cpu_us"] = round_cpu_us;
    f["probe_late"] = probe_late_n;
    f["ramp_ms"] = ramp_ms;
    f["load1"] = load1();
    print_figures(f, why.empty(), why);

    // Orderly end: STOP every recognition, then close the channels and the engine.
    // The stalled channel's STOP goes first: it waits for a close that is never answered.
    const auto stop0 = Clock::now();
    std::vector<size_t> stop_ids(n, 0);
    for (int i = 0; i < n; ++i) {
        if (recog_ids[i]) stop_ids[i] = chans[i]->send_request("STOP");
    }
    int unanswered = 0;
    for (int i = 0; i < n; ++i) {
        if (!stop_ids[i]) continue;
        auto rsp = chans[i]->wait_response(stop_ids[i], ms(30000));
        if (!rsp)
            ++unanswered;
        else if (!(o.stall_one && i == 0))
            stop_ms.push_back(std::chrono::duration<double, std::milli>(rsp->received - stop0).count());
    }
    feeding = false;
    feeder.join();
    for (Channel* c : chans) server.close_channel(c);
    server.close_engine();
    server.destroy();
    std::fprintf(stderr, "bench_channels: N=%d: STOP and close of every channel took %.1f s%s\n", n,
                 std::chrono::duration<double>(Clock::now() - stop0).count(),
                 unanswered ? (", " + std::to_string(unanswered) + " STOPs unanswered").c_str() : "");
    std::fprintf(stderr,
                 "bench_channels: N=%d%s: request to response of the other channels: RECOGNIZE p50 %.1f p99 %.1f "
                 "max %.1f ms; STOP (all sent at once) p50 %.1f p99 %.1f max %.1f ms\n",
                 n, o.stall_one ? " with one stalled recognizer" : "", percentile(recognize_ms, 0.5),
                 percentile(recognize_ms, 0.99), percentile(recognize_ms, 1.0), percentile(stop_ms, 0.5),
                 percentile(stop_ms, 0.99), percentile(stop_ms, 1.0));
    rec.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}

// ---------------------------------------------------------------- the driver (parent)

struct Run {
    bool ok = false;
    std::string why;
    Figures f;
};

// Runs "<this program> --one n ..." and parses its RESULT line; killed when it overstays.
Run run_child(const Options& o, int n, const char* self)
{
    Run r;
    std::vector<std::string> args = {self,
                                     "--one", std::to_string(n),
                                     "--seconds", std::to_string(o.seconds),
                                     "--warmup", std::to_string(o.warmup),
                                     "--chunk-ms", std::to_string(o.chunk_ms),
                                     "--p99-ms", std::to_string(o.p99_ms),
                                     "--log-priority", std::to_string(o.log_priority),
                                     "--recognizer", o.recognizer};
    if (!o.stagger) args.push_back("--no-stagger");
    if (o.stall_one) args.push_back("--stall-one");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        execv(self, argv.data());
        _exit(127);
    }
    close(out[1]);
    const int limit_s = (n + 499) / 500 + o.warmup + o.seconds + 60 + n / 20;
    auto deadline = Clock::now() + std::chrono::seconds(limit_s);
    std::string text;
    bool timed_out = false;
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, std::min(left, 1000)) <= 0) continue;
        char buf[1024];
        ssize_t k = read(out[0], buf, sizeof buf);
        if (k <= 0) break;
        text.append(buf, static_cast<size_t>(k));
    }
    close(out[0]);
    if (timed_out) kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    size_t at = text.find("RESULT ");
    if (at == std::string::npos) {
        r.why = timed_out ? "timeout" : "no-result";
        return r;
    }
    std::istringstream in(text.substr(at + 7, text.find('\n', at) - at - 7));
    std::string kv;
    while (in >> kv) {
        size_t eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        if (k == "ok") r.ok = v == "1";
        else if (k == "why") r.why = v == "-" ? "" : v;
        else r.f[k] = atof(v.c_str());
    }
    if (timed_out) r.why += "teardown-timeout;";
    return r;
}

void print_header()
{
    std::printf("%6s %7s %8s %8s %7s %7s %7s %7s %8s %6s %12s %8s %7s %5s %5s  %s\n", "N", "cpu%", "cpu/ch", "rss/ch",
                "hwm", "p50", "p99", "max", "wf max", "round", "ovr/late/ctl", "results", "rec%", "thr", "load", "pass");
    std::printf("%6s %7s %8s %8s %7s %7s %7s %7s %8s %6s %12s %8s %7s %5s %5s\n", "", "(host)", "(ms/s)", "(KiB)", "(MiB)",
                "(ms)", "(ms)", "(ms)", "(us)", "(us)", "(rounds)", "got/exp", "(recog)", "", "");
    std::fflush(stdout);
}

void print_row(const Run& r)
{
    const Figures& f = r.f;
    auto g = [&f](const char* k) {
        auto it = f.find(k);
        return it == f.end() ? 0.0 : it->second;
    };
    double n = g("n"), w = g("window_s");
    if (w <= 0) {
        std::printf("%6.0f  failed: %s\n", n, r.why.c_str());
        std::fflush(stdout);
        return;
    }
    char rounds[32];
    snprintf(rounds, sizeof rounds, "%.0f/%.0f/%.0f", g("overruns"), g("late_rounds"), g("probe_late"));
    std::printf("%6.0f %7.1f %8.3f %8.0f %7.1f %7.1f %7.1f %7.1f %8.0f %6.0f %12s %8.3f %7.1f %5.0f %5.2f  %s\n", n,
                g("cpu_s") / w * 100, g("cpu_s") * 1000 / w / n, (g("rss_kb") - g("rss_base_kb")) / n,
                g("hwm_kb") / 1024, g("p50_ms"), g("p99_ms"), g("max_ms"), g("longest_wf_us"), g("round_cpu_us"), rounds,
                g("expected") > 0 ? g("results") / g("expected") : 0, g("rec_cpu_s") / w * 100, g("threads"),
                g("load1"), r.ok ? "yes" : ("no " + r.why).c_str());
    std::fflush(stdout);
}

int drive(const Options& o, const char* self)
{
    std::printf("bench_channels: %u CPUs, load average %.2f at start; %d s window after %d s warm-up, "
                "recog_chunk_ms %d; pass: p99 < %.0f ms, overruns <= 1 %%, late rounds <= ctl + 1 %%\n",
                std::thread::hardware_concurrency(), load1(), o.seconds, o.warmup, o.chunk_ms, o.p99_ms);
    print_header();
    std::map<int, Run> runs;
    // A failed run is repeated once: on a shared machine one noisy window should not decide.
    auto measure = [&](int n) {
        Run r = run_child(o, n, self);
        print_row(r);
        if (!r.ok && o.retry) {
            r = run_child(o, n, self);
            print_row(r);
        }
        return r;
    };
    for (int n : o.ns) runs[n] = measure(n);
    if (!o.search) return 0;

    // Largest passing N: double from the largest passing listed N, then bisect.
    const auto budget_end = Clock::now() + std::chrono::seconds(o.budget_s);
    int good = 0, bad = o.max_n + 1;
    for (auto& kv : runs) {
        if (kv.second.ok) good = std::max(good, kv.first);
        else bad = std::min(bad, kv.first);
    }
    while (Clock::now() < budget_end) {
        int n = bad > o.max_n ? std::min(o.max_n, std::max(2 * good, 10)) : (good + bad) / 2;
        if (bad <= o.max_n && bad - good <= std::max(good / 10, 10)) break;   // close enough
        if (n <= good || runs.count(n)) break;
        Run r = measure(n);
        runs[n] = r;
        if (r.ok) good = n;
        else bad = n;
        if (good >= o.max_n) break;
    }
    std::printf("largest N passing: %d%s (first failing: %s)\n", good, good >= o.max_n ? " (the --max-n cap)" : "",
                bad > o.max_n ? "none" : std::to_string(bad).c_str());
    return 0;
}

void usage()
{
    std::fprintf(stderr,
                 "usage: bench_channels [--n 10,100] [--no-search] [--seconds S] [--warmup S] [--chunk-ms MS]\n"
                 "                      [--p99-ms MS] [--max-n N] [--budget-s S] [--no-stagger] [--no-retry]\n"
                 "                      [--stall-one]\n"
                 "                      [--log-priority 0..7] [--recognizer PATH] [--one N]\n");
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto num = [&]() -> double {
            if (i + 1 >= argc) {
                usage();
                exit(2);
            }
            return atof(argv[++i]);
        };
        if (a == "--n" && i + 1 < argc) {
            o.ns.clear();
            std::stringstream ss(argv[++i]);
            std::string item;
            while (std::getline(ss, item, ','))
                if (atoi(item.c_str()) > 0) o.ns.push_back(atoi(item.c_str()));
        } else if (a == "--no-search") o.search = false;
        else if (a == "--search") o.search = true;
        else if (a == "--one") o.one = static_cast<int>(num());
        else if (a == "--seconds") o.seconds = std::max(1, static_cast<int>(num()));
        else if (a == "--warmup") o.warmup = std::max(0, static_cast<int>(num()));
        else if (a == "--chunk-ms") o.chunk_ms = std::max(0, static_cast<int>(num()));
        else if (a == "--p99-ms") o.p99_ms = num();
        else if (a == "--max-n") o.max_n = std::max(1, static_cast<int>(num()));
        else if (a == "--budget-s") o.budget_s = static_cast<int>(num());
        else if (a == "--no-stagger") o.stagger = false;
        else if (a == "--no-retry") o.retry = false;
        else if (a == "--stall-one") o.stall_one = true;
        else if (a == "--log-priority") o.log_priority = static_cast<int>(num());
        else if (a == "--recognizer" && i + 1 < argc) o.recognizer = argv[++i];
        else {
            usage();
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    if (o.one > 0) return run_one(o);
    return drive(o, "/proc/self/exe");
}
