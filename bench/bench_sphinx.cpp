// Cost of the local recognizer's offline back end: loading a decoder (time and memory), the
// real-time factor of one stream, and how many streams decoded at once keep up with real time.
//
//   bench_sphinx [--streams 1,2,3,4] [--ulaw8k] [--paced] [--file F --format NAME]
//
// The default audio is three test recordings with a second of silence after each (about 13 s,
// like a caller speaking in turns). Streams are fed as fast as they decode; a run keeps up when
// every stream finished its audio in less wall time than the audio lasts. --paced feeds each
// stream 100 ms of audio every 100 ms instead and reports how far behind the last result came.
// --ulaw8k decodes the audio as 8 kHz mu-law (sphinx::pcm16k_to_ulaw8k), as telephony delivers it.
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recordings.h"
#include "sphinx_backend.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;


double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

long rss_mb()
{
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024) / 1024;
}

struct StreamResult {
    double cpu = 0;          // seconds of CPU the stream's thread used
    double wall = 0;         // seconds from the common start to its final result
    double lag = 0;          // paced: seconds between the end of its audio and its last event
    size_t finals = 0;
};

struct Run {
    size_t streams = 0;
    double audio_s = 0;
    std::vector<StreamResult> results;
};

Run run_streams(size_t n, const std::string& audio, const sphinx::StreamOptions& opts, size_t bytes_per_100ms, bool paced)
{
    Run run;
    run.streams = n;
    run.audio_s = static_cast<double>(audio.size()) / (bytes_per_100ms * 10);
    run.results.resize(n);
    std::vector<std::unique_ptr<sphinx::SphinxStream>> streams;
    for (size_t i = 0; i < n; ++i) {
        std::string err;
        auto s = sphinx::SphinxStream::create(opts, err);
        if (!s) {
            std::cerr << "bench_sphinx: " << err << "\n";
            std::exit(1);
        }
        streams.push_back(std::move(s));
    }
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    Clock::time_point start;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lk(m);
                cv.wait(lk, [&] { return go; });
            }
            StreamResult& r = run.results[i];
            const double cpu0 = thread_cpu_seconds();
            auto count = [&](const std::vector<sphinx::SphinxEvent>& evs) {
                for (const auto& ev : evs)
                    if (ev.type == sphinx::SphinxEvent::eResult && ev.segment.is_final) ++r.finals;
            };
            size_t chunk_no = 0;
            for (size_t pos = 0; pos < audio.size(); pos += bytes_per_100ms, ++chunk_no) {
                if (paced) std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * chunk_no));
                count(streams[i]->feed(audio.data() + pos, std::min(bytes_per_100ms, audio.size() - pos)));
            }
            count(streams[i]->finish());
            const auto end = Clock::now();
            r.cpu = thread_cpu_seconds() - cpu0;
            r.wall = std::chrono::duration<double>(end - start).count();
            r.lag = r.wall - run.audio_s;
        });
    }
    {
        std::lock_guard<std::mutex> lk(m);
        start = Clock::now();
        go = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<size_t> counts = {1, 2, 3, 4};
    bool ulaw = false, paced = false;
    std::string file, format;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--streams" && i + 1 < argc) {
            counts.clear();
            std::stringstream ss(argv[++i]);
            std::string item;
            while (std::getline(ss, item, ',')) counts.push_back(std::strtoul(item.c_str(), nullptr, 10));
        } else if (a == "--ulaw8k") {
            ulaw = true;
        } else if (a == "--paced") {
            paced = true;
        } else if (a == "--file" && i + 1 < argc) {
            file = argv[++i];
        } else if (a == "--format" && i + 1 < argc) {
            format = argv[++i];
        } else {
            std::cerr << "usage: bench_sphinx [--streams 1,2,3,4] [--ulaw8k] [--paced] [--file F --format NAME]\n";
            return 2;
        }
    }

    std::string audio;
    if (!file.empty()) {
        audio = zz_test::read_file(file);
        if (format.empty()) format = "pcm16k16bit";
    } else {
        const std::string gap(32000, '\0');
        audio = zz_test::read_file(zz_test::kRecordingsDir + "goforward.raw") + gap + zz_test::read_file(zz_test::kRecordingsDir + "something.raw") + gap + zz_test::read_file(zz_test::kRecordingsDir + "numbers.raw") + gap;
        format = "pcm16k16bit";
        if (ulaw) {
            audio = sphinx::pcm16k_to_ulaw8k(audio);
            format = "ulaw8k8bit";
        }
    }
    sphinx::StreamOptions opts;
    std::string err;
    if (!sphinx::parse_start_config({{"audio_format", format}, {"interim_results", "yes"}}, opts, err)) {
        std::cerr << "bench_sphinx: " << err << "\n";
        return 2;
    }
    const size_t bytes_per_100ms = static_cast<size_t>(opts.format.sample_rate / 10) * (opts.format.codec == sphinx::AudioCodec::ePcm16 ? 2 : 1);

    // Loading: one decoder at a time, with the memory it adds.
    const long rss0 = rss_mb();
    std::vector<std::unique_ptr<sphinx::SphinxStream>> loaded;
    double load_s = 0;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = Clock::now();
        loaded.push_back(sphinx::SphinxStream::create(opts, err));
        load_s += std::chrono::duration<double>(Clock::now() - t0).count();
        if (!loaded.back()) {
            std::cerr << "bench_sphinx: " << err << "\n";
            return 1;
        }
    }
    std::printf("decoder load: %.2f s each, %.0f MB each (resident)\n", load_s / 3, (rss_mb() - rss0) / 3.0);
    loaded.clear();

    std::printf("audio: %s, %.1f s, fed %s; %u CPUs\n", format.c_str(), static_cast<double>(audio.size()) / (bytes_per_100ms * 10),
                paced ? "in real time, 100 ms at a time" : "as fast as it decodes", std::thread::hardware_concurrency());
    std::printf("%8s %10s %12s %12s %10s %8s\n", "streams", "RTF(cpu)", "wall max s", "x realtime", paced ? "lag max s" : "", "keeps up");
    for (size_t n : counts) {
        if (!n) continue;
        const Run run = run_streams(n, audio, opts, bytes_per_100ms, paced);
        double cpu = 0, wall = 0, lag = 0;
        for (const auto& r : run.results) {
            cpu += r.cpu;
            wall = std::max(wall, r.wall);
            lag = std::max(lag, r.lag);
        }
        const double rtf = cpu / n / run.audio_s;
        const bool keeps_up = paced ? lag < 1.0 : wall < run.audio_s;
        if (paced)
            std::printf("%8zu %10.3f %12.2f %12.2f %10.2f %8s\n", n, rtf, wall, run.audio_s / wall, lag, keeps_up ? "yes" : "no");
        else
            std::printf("%8zu %10.3f %12.2f %12.2f %10s %8s\n", n, rtf, wall, run.audio_s / wall, "", keeps_up ? "yes" : "no");
        std::fflush(stdout);
    }
    return 0;
}
