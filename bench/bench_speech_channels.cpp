// N speech-to-text recognitions of real speech at once, in real time, through the whole chain:
// the harness's media clock delivers 10 ms frames to the real plugin, which streams
// them over wss:// to the local recognizer, whose offline speech back end decodes each
// connection on a worker thread of its own. Does the recognizer keep up with real time on
// this machine, and what does it cost?
//
//   bench_speech_channels [--n 1,2,4,6] [--format PCMU|LPCM] [--chunk-ms MS] [--no-check]
//
// Every channel streams the recordings of pocketsphinx-testdata that come with a transcript,
// one after another with a second of silence between them (about 48 s), each channel starting
// with a different recording so that they do not all speak at once, and the RECOGNIZEs spread
// over one second. Each N runs in a child process of its own (the plugin reads its
// configuration once per process; CPU figures start from a clean process). The recognizer runs
// in the same process; CPU is told apart by thread: "lr-backend" (decoding, one per
// connection), "lr-io" (the recognizer's I/O), "sphinx-load" (loading decoders for the next
// connections) and the rest (host, plugin, TLS client).
//
// Lag of a result: when its INTERMEDIATE-RESULT reached the host, minus when the end of its
// utterance ("time=<begin> <end>" in the document) had been delivered in real time. It holds
// the recognizer's silence detection (the 500 ms "vad_tail": an utterance is over only after
// that much silence), the plugin's chunk, the network, decoding and the plugin's 20 ms poll;
// "max-tail" is the largest lag minus the 500 ms. Keeping up means: every result came with
// the right text, and the lag stayed bounded (the 95th percentile less than a second over the
// tail, and not growing from the first quarter of the results to the last). Late media rounds
// (the host's clock on a busy machine) are reported, not judged.
//
// With --check (the default) every channel's texts are also compared with the back end's
// reading of its audio in one piece, decoded before the run.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_log.h"
#include "mrcp_host.h"
#include "recognizer_service.h"
#include "recordings.h"
#include "sphinx_backend.h"
#include "sphinx_recognizer_backend.h"
#include "test_pki.h"
#include "test_support.h"

using Clock = std::chrono::steady_clock;
using namespace mrcp_host;

namespace {

constexpr int kVadTailMs = 500;

const char* kSttGrammar =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<grammar xmlns=\"http://www.w3.org/2001/06/grammar\" version=\"1.0\" root=\"service\">\n"
    "<rule id=\"service\"><ruleref uri=\"#speech-to-text\"/></rule>\n"
    "<rule id=\"speech-to-text\"><asr-params>speech-complete-timeout=500</asr-params></rule>\n"
    "</grammar>\n";

struct Options {
    std::vector<int> ns{1, 2, 4, 6};
    std::string format = "PCMU";   // or LPCM
    int chunk_ms = 100;
    bool check = true;
};

double percentile(std::vector<double> v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

double mean(const std::vector<double>& v, size_t from, size_t to)
{
    double s = 0;
    for (size_t i = from; i < to; ++i) s += v[i];
    return to > from ? s / static_cast<double>(to - from) : 0;
}

// CPU seconds of this process's live threads, by thread name.
std::map<std::string, double> thread_cpu()
{
    std::map<std::string, double> out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string s = zz_test::read_file(std::string("/proc/self/task/") + e->d_name + "/stat");
        const size_t l = s.find('('), r = s.rfind(')');
        if (l == std::string::npos || r == std::string::npos) continue;
        std::istringstream f(s.substr(r + 2));
        std::string v;
        double ut = 0, st = 0;
        for (int field = 3; field <= 15 && (f >> v); ++field) {
            if (field == 14) ut = atof(v.c_str());
            if (field == 15) st = atof(v.c_str());
        }
        out[s.substr(l + 1, r - l - 1)] += (ut + st) / tick;
    }
    closedir(d);
    return out;
}

double load1()
{
    double l = 0;
    std::istringstream(zz_test::read_file("/proc/loadavg")) >> l;
    return l;
}

double process_cpu()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One measurement: N channels. Prints one row; returns 0 when the recognizer kept up.
int run(const Options& o, int n)
{
    const bool pcmu = o.format == "PCMU";
    const int rate = pcmu ? 8000 : 16000;
    const size_t bytes_per_ms = pcmu ? 8 : 32;
    auto encode = [&](const std::string& pcm) { return pcmu ? sphinx::pcm16k_to_ulaw8k(pcm) : pcm; };
    auto silence = [&](int ms) {
        const size_t samples = static_cast<size_t>(rate) * ms / 1000;
        return pcmu ? std::string(samples, '\xFF') : std::string(samples * 2, '\0');
    };

    // Every channel's audio: the recordings from a different first one on, a second apart.
    const auto files = zz_test::transcribed_recordings();
    std::vector<std::string> recordings;
    for (const auto& f : files) {
        std::string pcm = zz_test::pcm16k_of(f);
        if (pcm.empty()) {
            fprintf(stderr, "bench_speech_channels: cannot read %s%s\n", zz_test::kRecordingsDir.c_str(), f.c_str());
            return 2;
        }
        recordings.push_back(encode(pcm));
    }
    std::vector<std::string> audio(n);
    for (int i = 0; i < n; ++i) {
        for (size_t k = 0; k < recordings.size(); ++k) audio[i] += recordings[(k + 3 * i) % recordings.size()] + silence(1000);
    }
    const double audio_s = static_cast<double>(audio[0].size()) / bytes_per_ms / 1000.0;

    sphinx::StreamOptions sopts;
    sphinx::parse_audio_format(pcmu ? "ulaw8k8bit" : "pcm16k16bit", sopts.format);
    sopts.vad_tail_ms = kVadTailMs;
    sopts.interim_results = true;

    // The decoders: one loaded per channel before the run (and the next ones in the background).
    sphinx::ModelConfig mc = sphinx::default_model_config();
    mc.spare = static_cast<size_t>(n);
    std::string err;
    if (!sphinx::SphinxModel::configure(mc, err) || !sphinx::SphinxModel::warm_up(err)) {
        fprintf(stderr, "bench_speech_channels: %s\n", err.c_str());
        return 2;
    }

    // The reference texts, decoded in one piece on two threads before the run.
    std::vector<std::vector<std::string>> want(n);
    std::vector<size_t> expected(n, 0);
    if (o.check) {
        std::vector<std::thread> t;
        for (int w = 0; w < 2; ++w) {
            t.emplace_back([&, w] {
                for (int i = w; i < n; i += 2) want[i] = sphinx::decode_buffer(audio[i], sopts);
            });
        }
        for (auto& th : t) th.join();
        for (int i = 0; i < n; ++i) expected[i] = want[i].size();
    }

    char tmpl[] = "/tmp/bench_speech.XXXXXX";
    const std::string root = mkdtemp(tmpl) ? tmpl : "";
    local_recognizer::TestPki pki;
    if (root.empty() || mkdir((root + "/pki").c_str(), 0700) != 0 ||
        !local_recognizer::make_test_pki(root + "/pki", pki, err)) {
        fprintf(stderr, "bench_speech_channels: test PKI: %s\n", err.c_str());
        return 2;
    }
    local_recognizer::RecognizerService::Options ro;
    ro.wss_port = 0;
    ro.cert_file = pki.cert_file;
    ro.key_file = pki.key_file;
    ro.keys["bench-ak"] = "bench-sk";
    ro.backend_factory = [] {
        return std::unique_ptr<local_recognizer::RecognizerBackend>(new sphinx::SphinxRecognizerBackend());
    };
    local_recognizer::RecognizerService service(ro);
    if (!service.start(err)) {
        fprintf(stderr, "bench_speech_channels: recognizer: %s\n", err.c_str());
        return 2;
    }

    // Install tree: <root>/plugin/zezaze_zuro.so, <root>/conf/<this program>.toml, <root>/bin.
    for (const char* sub : {"/bin", "/plugin", "/conf", "/log"}) mkdir((root + sub).c_str(), 0700);
    char exe[4096] = {0};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return 2;
    const std::string exe_path = exe, exe_name = exe_path.substr(exe_path.rfind('/') + 1);
    if (symlink(ZZ_PLUGIN_PATH, (root + "/plugin/zezaze_zuro.so").c_str()) != 0) {
        fprintf(stderr, "bench_speech_channels: cannot lay out %s\n", root.c_str());
        return 2;
    }
    zz_test::write_file(root + "/plugin.cred", "bench-ak####bench-sk");
    zz_test::write_file(root + "/conf/" + exe_name + ".toml",
               "[api]\nendpoint = \"127.0.0.1:" + std::to_string(service.wss_port()) +
                   "\"\nproject_id = \"bench\"\ncredentials_file = \"" + root + "/plugin.cred\"\n"
                   "[tls]\ntls_ca_file = \"" + pki.ca_file + "\"\n"
                   "[asr.params]\naudio_format = \"" + o.format + "\"\nasr_default_config = \"{\\\"lang\\\":\\\"en\\\"}\"\n"
                   "[local]\nrecog_chunk_ms = " + std::to_string(o.chunk_ms) + "\n");
    // What a production server would log; lines are formatted but written nowhere.
    log_source_priority_set("RECOG-PLUGIN", APT_PRIO_INFO);
    log_source_priority_set("MRCP-HOST", APT_PRIO_INFO);

    Server server;   // real time: one 10 ms frame per channel per round
    if (!server.load(root + "/plugin/zezaze_zuro.so") || !server.open_engine()) {
        fprintf(stderr, "bench_speech_channels: %s\n", server.error().c_str());
        return 2;
    }
    std::vector<Channel*> chans;
    for (int i = 0; i < n; ++i) {
        ChannelOptions co;
        co.codec = o.format;
        co.sampling_rate = rate;
        Channel* c = server.open_channel(co);
        if (!c) {
            fprintf(stderr, "bench_speech_channels: %s\n", server.error().c_str());
            return 2;
        }
        chans.push_back(c);
    }

    // RECOGNIZE spread over a second; each channel's audio starts as its RECOGNIZE is accepted.
    const Headers hdr = {{"Content-Type", "application/srgs+xml"}, {"Content-ID", "g1"}};
    std::vector<Clock::time_point> t0(n);
    std::vector<size_t> ids(n, 0);
    const double cpu0 = process_cpu();
    const auto threads0 = thread_cpu();
    const uint64_t late0 = server.late_media_rounds();
    const auto w0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_until(w0 + std::chrono::milliseconds(1000 * i / n));
        ids[i] = chans[i]->send_request("RECOGNIZE", hdr, kSttGrammar);
        auto rsp = ids[i] ? chans[i]->wait_response(ids[i], ms(10000)) : std::nullopt;
        if (!rsp || rsp->status_code != 200) {
            fprintf(stderr, "bench_speech_channels: RECOGNIZE %d not accepted\n", i);
            return 2;
        }
        t0[i] = Clock::now();
        chans[i]->queue_audio(audio[i]);
    }

    // Results until every channel has all of them (or its audio is long over).
    std::vector<std::vector<std::string>> got(n);
    std::vector<std::pair<Clock::time_point, double>> lags;   // arrival, lag in ms
    const auto deadline = w0 + std::chrono::milliseconds(static_cast<int64_t>(audio_s * 1000) + 30000);
    auto complete = [&] {
        for (int i = 0; i < n; ++i)
            if (!o.check || got[i].size() < expected[i]) return false;
        return true;
    };
    while (!complete() && Clock::now() < deadline) {
        bool drained = true;
        for (int i = 0; i < n; ++i) {
            drained = drained && chans[i]->queued_audio() == 0;
            while (auto m = chans[i]->next_message(ms(n == 1 ? 20 : 2))) {
                std::string text, times;
                long begin = 0, end = 0;
                if (!m->is_event("INTERMEDIATE-RESULT") || !zz_test::between(m->body, "time=", " result=", times) ||
                    sscanf(times.c_str(), "%ld %ld", &begin, &end) != 2)
                    continue;
                if (zz_test::between(m->body, "<input mode=\"speech\">", "</input>", text)) got[i].push_back(zz_test::xml_unescape(text));
                const auto end_at = t0[i] + std::chrono::milliseconds(end);
                lags.emplace_back(m->received, std::chrono::duration<double, std::milli>(m->received - end_at).count());
            }
        }
        // Without a reference, the run ends a few seconds after the audio.
        if (!o.check && drained && Clock::now() > t0[n - 1] + std::chrono::milliseconds(static_cast<int64_t>(audio_s * 1000) + 3000))
            break;
    }
    const auto w1 = Clock::now();
    const double cpu = process_cpu() - cpu0;
    auto threads = thread_cpu();
    for (const auto& kv : threads0) threads[kv.first] -= kv.second;
    const uint64_t late = server.late_media_rounds() - late0;
    const double wall = std::chrono::duration<double>(w1 - w0).count();

    for (int i = 0; i < n; ++i) chans[i]->send_request("STOP");
    for (int i = 0; i < n; ++i) server.close_channel(chans[i]);
    server.close_engine();
    server.destroy();
    service.stop();
    sphinx::SphinxModel::shutdown();

    std::sort(lags.begin(), lags.end());
    std::vector<double> lag_ms;
    for (const auto& l : lags) lag_ms.push_back(l.second);
    const size_t q = lag_ms.size() / 4;
    const double growth = mean(lag_ms, lag_ms.size() - q, lag_ms.size()) - mean(lag_ms, 0, q);
    const double max_lag = lag_ms.empty() ? 0 : *std::max_element(lag_ms.begin(), lag_ms.end());

    size_t results = 0, want_total = 0, mismatched = 0;
    for (int i = 0; i < n; ++i) {
        results += got[i].size();
        want_total += expected[i];
        if (o.check && got[i] != want[i]) {
            ++mismatched;
            fprintf(stderr, "channel %d differs from its one-piece decoding:\n", i);
            for (size_t k = 0; k < std::max(got[i].size(), want[i].size()); ++k) {
                fprintf(stderr, "  %-50s | %s\n", k < got[i].size() ? got[i][k].c_str() : "-",
                        k < want[i].size() ? want[i][k].c_str() : "-");
            }
        }
    }
    double decode = 0, io = 0, load = 0;
    for (const auto& kv : threads) {
        if (kv.first == "lr-backend") decode += kv.second;
        else if (kv.first == "lr-io") io += kv.second;
        else if (kv.first == "sphinx-load") load += kv.second;
    }
    const double rest = cpu - decode - io - load;
    std::string why;
    if (o.check && results < want_total) why += " missing";
    if (mismatched) why += " texts";
    if (percentile(lag_ms, 0.95) - kVadTailMs >= 1000) why += " lag";
    if (growth >= 250) why += " growing";

    printf("%3d %6.1f %5zu/%-5zu %4zu %7.0f %7.0f %7.0f %7.0f %7.0f %7.0f %7.0f %6.0f %6.0f %6.0f %6.3f %5llu %5.1f  %s\n", n,
           audio_s, results, o.check ? want_total : results, mismatched, percentile(lag_ms, 0.5), percentile(lag_ms, 0.95),
           max_lag, max_lag - kVadTailMs, growth, cpu / wall * 100, decode / wall * 100, io / wall * 100, load / wall * 100,
           rest / wall * 100, decode / (n * audio_s), static_cast<unsigned long long>(late), load1(), why.empty() ? "yes" : ("no:" + why).c_str());
    fflush(stdout);
    std::string rm = "rm -rf '" + root + "'";
    if (system(rm.c_str()) != 0) fprintf(stderr, "bench_speech_channels: cannot remove %s\n", root.c_str());
    return why.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--n") {
            o.ns.clear();
            std::stringstream ss(next());
            std::string v;
            while (std::getline(ss, v, ',')) o.ns.push_back(atoi(v.c_str()));
        } else if (a == "--format") {
            o.format = next();
        } else if (a == "--chunk-ms") {
            o.chunk_ms = atoi(next().c_str());
        } else if (a == "--no-check") {
            o.check = false;
        } else {
            fprintf(stderr, "usage: bench_speech_channels [--n 1,2,4,6] [--format PCMU|LPCM] [--chunk-ms MS] [--no-check]\n");
            return 2;
        }
    }
    if (o.format != "PCMU" && o.format != "LPCM") {
        fprintf(stderr, "bench_speech_channels: --format PCMU or LPCM\n");
        return 2;
    }
    printf("%u cores, %s, recog_chunk_ms %d, vad_tail %d ms; lag = result at the host - end of its utterance in real time\n",
           std::thread::hardware_concurrency(), o.format.c_str(), o.chunk_ms, kVadTailMs);
    printf("  n audio_s   results  bad  lag p50     p95     max  max-tail  growth   cpu%%  decode%%    io%%  load%%  rest%%  RTF/ch  late load1  keeps up\n");
    fflush(stdout);
    int status = 0;
    for (int n : o.ns) {
        if (n < 1) continue;
        // A process per N: the plugin reads its configuration once per process.
        pid_t pid = fork();
        if (pid == 0) _exit(run(o, n));
        int ws = 0;
        if (pid < 0 || waitpid(pid, &ws, 0) < 0 || !WIFEXITED(ws) || WEXITSTATUS(ws) == 2) {
            fprintf(stderr, "bench_speech_channels: run with %d channels failed\n", n);
            status = 2;
        } else if (WEXITSTATUS(ws) != 0 && status == 0) {
            status = 1;
        }
    }
    return status;
}
