// Cost of one cloud session against the local recognizer on loopback, over wss:// with the
// signed handshake, as the recognition task uses it:
//   - time from AsrEngine::fetch (create) to an open connection, first and repeated;
//   - client CPU per second of streamed audio (8 kHz, 16 bit, 100 ms chunks, one final
//     result per second of audio), and the time one apush takes on the media thread.
//
//   bench_asr_session [--connects N] [--seconds S] [--paced]
//
// The recognizer runs in this process on its own thread ("lr-io"); its CPU time is taken
// out of the process's so the figures are the client's own.
#include <dirent.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "asr_engine.h"
#include "discovery.h"
#include "plugin_config.h"
#include "recognizer_service.h"
#include "test_pki.h"

using Clock = std::chrono::steady_clock;
using local_recognizer::RecognizerService;

namespace {

// Elapsed wall time on the steady clock, in milliseconds as a double so sub-millisecond spans keep
// their fraction; apush timings multiply it by 1000 to get microseconds.
double ms_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Counts every thread of the process, the in-process recognizer's "lr-io" thread included, which
// is why main subtracts thread_cpu_ms("lr-io") from the difference of two readings.
double process_cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// CPU time (user + system) of the thread named name, from /proc.
double thread_cpu_ms(const std::string& name)
{
    double total = 0;
    DIR* d = opendir("/proc/self/task");
    // Without /proc the result is 0, so the recognizer's time would then stay in the client's
    // figure.
    if (!d) return 0;
    // stat reports times in clock ticks; at 100 ticks per second, 250 ticks come out as 2500 ms.
    long tick = sysconf(_SC_CLK_TCK);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string c;
        std::getline(comm, c);
        // Every thread whose comm equals name is added, so two threads with that name are summed.
        if (c != name) continue;
        std::ifstream stat(base + "/stat");
        std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command in parentheses may itself hold spaces or ')', so fields are split only after
        // the last ')'.
        size_t p = s.rfind(')');
        if (p == std::string::npos) continue;
        // Fields after the command: state is field 3; utime 14 and stime 15.
        std::vector<std::string> f;
        // Skipping ") " makes f[0] the state (field 3); collecting 13 items reaches field 15, so
        // f[11] is utime and f[12] is stime.
        size_t i = p + 2;
        while (i < s.size() && f.size() < 13) {
            size_t sp = s.find(' ', i);
            f.push_back(s.substr(i, sp - i));
            i = sp == std::string::npos ? s.size() : sp + 1;
        }
        if (f.size() == 13) total += (std::stod(f[11]) + std::stod(f[12])) * 1000.0 / tick;
    }
    closedir(d);
    return total;
}

// Nearest rank on a sorted copy: for 30 values and q = 0.9 the index is 0.9 * 29 + 0.5 = 26.6,
// truncated to 26; q = 1.0 gives the maximum and an empty vector gives 0.
double percentile(std::vector<double> v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Channel parameters for AsrEngine::fetch; the property matches the one kStart sends, and the rate
// and width match the 1600-byte, 100 ms chunks.
param_base_t channel_vals()
{
    auto vals = std::make_shared<ParamBase>();
    vals->set("_channel_id", std::string("bench"));
    vals->set("sample_rate", 8000);
    vals->set("bits_per_sample", 16);
    vals->set("property", std::string("chinese_8k_common"));
    return vals;
}

const char* kStart =
    "{\"command\":\"START\",\"config\":{\"audio_format\":\"pcm8k16bit\",\"interim_results\":\"yes\","
    "\"property\":\"chinese_8k_common\"}}";
const char* kEnd = "{\"command\":\"END\",\"cancel\":false}";

// The credentials line holds the same key pair the recognizer accepts through opt.keys, and the
// endpoint is the loopback port the service reports.
void configure(const std::string& dir, int port)
{
    ParamConf& conf = PluginConfig::Param();
    std::string cred = dir + "/credentials";
    std::ofstream(cred) << "bench-ak####bench-sk";
    conf.set("api.credentials_file", cred);
    conf.set("api.endpoint", "127.0.0.1:" + std::to_string(port));
    conf.set("api.project_id", std::string("bench"));
    Discovery::run();
}

// Polls pred every 200 us and returns false once the deadline passes with pred still false; the
// two waits after streaming ignore that result and report whatever was reached.
bool wait_for(const std::function<bool()>& pred, int timeout_ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int connects = 30, seconds = 120;
    bool paced = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A non-numeric value makes atoi return 0, which std::max raises to 1.
        if (a == "--connects" && i + 1 < argc) connects = std::max(1, std::atoi(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc) seconds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--paced") paced = true;
        else {
            std::fprintf(stderr, "usage: bench_asr_session [--connects N] [--seconds S] [--paced]\n");
            return 2;
        }
    }

    // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then names the created directory.
    char tmpl[] = "/tmp/bench_asr_session.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    local_recognizer::TestPki pki;
    std::string err;
    if (!local_recognizer::make_test_pki(dir, pki, err)) {
        std::fprintf(stderr, "certificates: %s\n", err.c_str());
        return 1;
    }
    RecognizerService::Options opt;
    // Port 0 here; the port actually listened on is read back from service.wss_port().
    opt.wss_port = 0;
    opt.cert_file = pki.cert_file;
    opt.key_file = pki.key_file;
    opt.keys = {{"bench-ak", "bench-sk"}};
    // One final result per second of audio, which the drain before the report waits for: seconds
    // results in all.
    opt.scenario.result_every_ms = 1000;
    RecognizerService service(opt);
    if (!service.start(err)) {
        std::fprintf(stderr, "recognizer: %s\n", err.c_str());
        return 1;
    }
    PluginConfig::Param().set("audio_file_save_enable", std::string("false"));
    PluginConfig::Param().set("tls_ca_file", pki.ca_file);

    // 1. create -> open connection.
    std::vector<double> open_ms;
    double first_ms = 0;
    // Runs connects + 1 sessions: the first is reported alone and the rest go into open_ms, so
    // --connects 30 gives 31 fetches and 30 samples.
    for (int i = 0; i <= connects; ++i) {
        configure(dir, service.wss_port());   // every session signs anew, as in the plugin
        auto t0 = Clock::now();
        asr_engine_t asr = AsrEngine::fetch(channel_vals());
        double ms = ms_since(t0);
        if (!asr->alived()) {
            std::fprintf(stderr, "connection %d failed\n", i);
            return 1;
        }
        if (i == 0) first_ms = ms;
        else open_ms.push_back(ms);
        // Each session is ended with END before the next is created, so only one is open at a
        // time.
        asr->stop(kEnd);
    }
    std::printf("create -> open (wss, signed handshake, loopback), %d sessions:\n", connects);
    std::printf("  first session (reads the CA store): %.2f ms\n", first_ms);
    std::printf("  later sessions: median %.2f ms, p90 %.2f ms, max %.2f ms\n", percentile(open_ms, 0.5),
                percentile(open_ms, 0.9), percentile(open_ms, 1.0));

    // 2. streaming.
    const size_t chunk = 1600;   // 100 ms of 8 kHz 16-bit audio
    // The default 120 s gives 1200 chunks, 1,920,000 bytes for the recognizer to receive.
    const size_t chunks = static_cast<size_t>(seconds) * 10;
    std::string audio(chunk, '\0');
    // A repeating non-zero byte pattern rather than silence.
    for (size_t i = 0; i < chunk; ++i) audio[i] = static_cast<char>((i * 37) & 0xff);

    configure(dir, service.wss_port());
    asr_engine_t asr = AsrEngine::fetch(channel_vals());
    if (!asr->start(kStart) || !wait_for([&] { return asr->run_status() == AsrEngine::eReady; }, 5000)) {
        std::fprintf(stderr, "session not ready\n");
        return 1;
    }
    // The streaming session is the service's latest connection, so its record is at count - 1.
    size_t n0 = service.connection_count() - 1;
    double cpu0 = process_cpu_ms(), rec0 = thread_cpu_ms("lr-io");
    auto wall0 = Clock::now();
    std::vector<double> push_us;
    push_us.reserve(chunks);
    size_t results = 0;
    SentenceResult r;
    for (size_t i = 0; i < chunks; ++i) {
        // Paced, chunk i goes out at wall0 + 100 ms * i, in real time; otherwise the chunks go
        // back to back.
        if (paced) std::this_thread::sleep_until(wall0 + std::chrono::milliseconds(100 * i));
        auto t = Clock::now();
        if (!asr->apush(audio)) {
            std::fprintf(stderr, "apush refused at chunk %zu\n", i);
            return 1;
        }
        push_us.push_back(ms_since(t) * 1000);
        while (asr->get_result(r) && !r.empty()) ++results;
    }
    local_recognizer::ConnectionRecord rec;
    // Waits up to 30 s until the recognizer's record holds every byte sent; rec is also what the
    // final line reports.
    wait_for([&] { return service.connection(n0, rec) && rec.audio.size() >= chunks * chunk; }, 30000);
    // Drains results until one per audio second has arrived, for at most 10 s, so the CPU reading
    // includes handling them.
    wait_for([&] {
        while (asr->get_result(r) && !r.empty()) ++results;
        return results >= static_cast<size_t>(seconds);
    }, 10000);
    double wall = ms_since(wall0);
    // Client CPU is the process's growth minus the recognizer thread's growth over the same span.
    double client_cpu = (process_cpu_ms() - cpu0) - (thread_cpu_ms("lr-io") - rec0);
    asr->stop(kEnd);
    // The engine is released before service.stop().
    asr.reset();

    double mean_us = 0;
    for (double v : push_us) mean_us += v;
    mean_us /= push_us.empty() ? 1 : push_us.size();
    std::printf("streaming %d s of audio in 100 ms chunks (%s), %zu results:\n", seconds,
                paced ? "paced in real time" : "as fast as possible", results);
    // Per-audio-second milliseconds divided by 1000 ms and multiplied by 100 %: 240 ms over 120 s
    // is 2 ms per second, shown as 0.2 %.
    std::printf("  client CPU %.1f ms = %.3f ms per audio second (%.3f%% of one core per real-time session)\n",
                client_cpu, client_cpu / seconds, client_cpu / seconds / 10.0);
    std::printf("  apush on the media thread: mean %.1f us, p99 %.1f us, max %.1f us\n", mean_us,
                percentile(push_us, 0.99), percentile(push_us, 1.0));
    std::printf("  wall %.1f ms; recognizer received %zu of %zu bytes\n", wall, rec.audio.size(), chunks * chunk);

    service.stop();
    std::error_code ec;
    // The error_code overload reports a failed removal in ec instead of throwing.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
