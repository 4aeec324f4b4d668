// Whether the plugin can take a new call now, why not, and the one place that refuses a call.
//
// Every channel the server opens passes admit(): an admitted channel opens as usual; a refused
// one is answered "open failed", which the server turns into SIP 480 (Temporarily Unavailable)
// for the INVITE, an answer a SIP balancer fails over on. Nothing is set up for a refused
// channel and no session counter moves; the refusal is counted by reason.
//
// The plugin is ready while no reason holds. Each reason is raised and cleared by the part of
// the plugin that knows about it:
//   no_credentials       start-up read no access key or no secret key, so every handshake
//                        would be refused; lasts until the server starts again with the
//                        credentials file in place (the keys are read once, at start-up)
//   recognizer_refusing  the recognizer refused (HTTP 401 or 403) every handshake for a while:
//                        this server's keys or clock are wrong. A probe handshake every few
//                        seconds, or any handshake that opens, clears it.
// What a network blip looks like (connection refused, time-outs, TLS failures, 5xx) never
// counts: it hits every server of a cluster alike, so taking servers out for it would turn a
// blip into an outage of the whole cluster, and failing over would not help the call anyway.
// An overload limit refuses through admit() the same way, with a reason of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class NotReady : unsigned {
    no_credentials = 0,
    recognizer_refusing = 1,
};
constexpr size_t kNotReadyCount = 2;

// "no_credentials", "recognizer_refusing": the names the health route, the metrics and the log use.
const char* not_ready_name(NotReady reason);
// Every reason, in the order above.
const std::vector<NotReady>& all_not_ready();

class Readiness {
public:
    using clock = std::chrono::steady_clock;

    struct Options {
        // recognizer_refusing is raised once this many handshakes in a row were refused ...
        size_t refusals = 3;
        // ... and the first of them is at least this old: a burst of refusals within a few
        // seconds (a key being rotated, say) does not take the server out.
        std::chrono::milliseconds refusing_for{30000};
        // While it holds, one probe handshake this often.
        std::chrono::milliseconds probe_every{10000};
        // The time refusals are measured with.
        std::function<clock::time_point()> now = [] { return clock::now(); };
        // One handshake with the recognizer, closed at once: 101 when it opened, else the HTTP
        // status of the refusal (0 when none came). Empty: no probing.
        std::function<int()> probe;
    };

    explicit Readiness(Options options);
    // Stops the prober.
    ~Readiness();
    Readiness(const Readiness&) = delete;
    Readiness& operator=(const Readiness&) = delete;

    // The plugin's own, probing with a real handshake. Lives until the process exits.
    static Readiness& instance();

    // Raises (holds) or clears one reason; a change is logged.
    void set(NotReady reason, bool holds);
    bool holds(NotReady reason) const;
    bool ready() const;
    // The reasons that hold now, in declaration order.
    std::vector<NotReady> reasons() const;

    // Channel admission: true when a new channel may open. Otherwise false, with the reason (the
    // first that holds) in why, and the refusal counted.
    bool admit(NotReady* why = nullptr);
    // Channels refused for a reason so far.
    uint64_t refused(NotReady reason) const;

    // What one handshake with the recognizer came to: it opened, or the HTTP status it was
    // refused with (0: no answer at all, which says nothing about this server).
    void handshake(bool opened, int http_code);

    // Ends the prober and waits for it (the engine's close). While recognizer_refusing holds,
    // the next refused channel starts it again.
    void stop();

private:
    static bool is_refusal(int http_code) { return http_code == 401 || http_code == 403; }
    // With _lock held.
    void set_locked(NotReady reason, bool holds);
    void start_prober_locked();
    void prober();

    const Options _opt;
    mutable std::mutex _lock;               // guards everything below but the refusal counters
    std::condition_variable _wake;          // with _lock: the prober's wait ends early (stop, cleared)
    unsigned _held = 0;                     // guarded by _lock: bit per NotReady that holds
    size_t _streak = 0;                     // guarded by _lock: refused handshakes in a row
    clock::time_point _streak_start{};      // guarded by _lock: the first of them
    bool _stopping = false;                 // guarded by _lock: stop() is ending the prober
    bool _probing = false;                  // guarded by _lock: the prober's loop runs
    std::thread _prober;                    // guarded by _lock; joined by stop(), or before a new one starts
    std::atomic<uint64_t> _refused[kNotReadyCount] = {};   // any thread adds, readers see a recent value
};
