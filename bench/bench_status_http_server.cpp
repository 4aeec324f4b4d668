// The status service alone, for bench_status_http.sh: StatusHttpSvc::start on 127.0.0.1 (two
// workers, as the plugin runs it) with some counts in the counters, until SIGINT or SIGTERM.
// Prints "listening 127.0.0.1:<port>" once it serves, and at the end the CPU time the whole
// process used ("process-cpu-ms <n>": listener, workers and the pool threads running handlers).
//
//   bench_status_http_server [--port N]     (0 or none: a free port)
//
// Its counters go to /dev/shm/tovi-mrcp.<uid>/bench_status_http_server while it runs; the
// script removes that file after it has ended.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "status_http_svc.h"
#include "test_support.h"

namespace {

volatile sig_atomic_t g_stop = 0;   // set by the signal handler only

void on_signal(int)
{
    g_stop = 1;
}

long process_cpu_ms()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000L + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000L;
}

}  // namespace

int main(int argc, char** argv)
{
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--port") && i + 1 < argc) {
            port = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
            return 2;
        }
    }
    if (port <= 0) port = zz_test::free_port();

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (!StatusHttpSvc::start("127.0.0.1:" + std::to_string(port), {"127.0.0.1"})) {
        fprintf(stderr, "the status service did not start on port %d\n", port);
        return 1;
    }
    // Counts of a server that has been working for a while.
    StatusInfo& info = StatusHttpSvc::get_info();
    info.session_total_num_add(123456);
    info.session_success_num_add(123000);
    info.session_failed_num_add(456);
    info.asr_total_num_add(123000);
    info.asr_success_num_add(122990);
    info.asr_failed_num_add(10);
    info.recog_mode_voice_guide_total_add(100000);
    info.recog_mode_voice_guide_duration_add(987654321);
    info.recog_mode_speech_to_text_total_add(23000);
    info.recog_mode_speech_to_text_duration_add(123456789);

    printf("listening 127.0.0.1:%d\n", port);
    fflush(stdout);
    while (!g_stop) poll(nullptr, 0, 200);
    StatusHttpSvc::stop();
    printf("process-cpu-ms %ld\n", process_cpu_ms());
    return 0;
}
