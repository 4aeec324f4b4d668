/*
 * Holds each not-ready reason as a bit of _held under _lock. admit refuses while any bit is set
 * and counts the refusal under the first held reason. handshake turns a run of 401/403 refusals
 * into recognizer_refusing once the run is both long and old enough. Raising that reason starts a
 * prober thread that probes every probe_every until a 101 clears it or stop ends it. stop leaves
 * the reason held.
 */
#include "readiness.h"

#include <exception>

#include "asr_engine.h"
#include "logger.h"

namespace {

// Indexed by the NotReady value, so the order of both tables must follow the enum.
const char* const kNames[kNotReadyCount] = {"no_credentials", "recognizer_refusing"};
const char* const kDetails[kNotReadyCount] = {
    "no access key or secret key was read at start-up; every handshake would be refused",
    "the recognizer refuses every handshake (HTTP 401/403): wrong keys, or a wrong clock",
};

// no_credentials is bit 1 and recognizer_refusing is bit 2 of _held.
unsigned bit(NotReady reason)
{
    return 1u << static_cast<unsigned>(reason);
}

}  // namespace

const char* not_ready_name(NotReady reason)
{
    return kNames[static_cast<unsigned>(reason)];
}

const std::vector<NotReady>& all_not_ready()
{
    static const std::vector<NotReady> all = {NotReady::no_credentials, NotReady::recognizer_refusing};
    return all;
}

Readiness::Readiness(Options options) : _opt(std::move(options)) {}

Readiness::~Readiness()
{
    stop();
}

Readiness& Readiness::instance()
{
    // Never destroyed: sessions may report handshakes until the process ends. The engine's
    // close stops the prober; a process that ends without closing the engine ends it too.
    static Readiness* const readiness = [] {
        Options o;
        o.probe = [] { return AsrEngine::probe(); };
        return new Readiness(std::move(o));
    }();
    return *readiness;
}

void Readiness::set(NotReady reason, bool holds)
{
    std::lock_guard<std::mutex> g(_lock);
    set_locked(reason, holds);
}

void Readiness::set_locked(NotReady reason, bool holds)
{
    const unsigned b = bit(reason);
    // No change returns here: nothing is logged, no prober starts and no waiter wakes.
    if (((_held & b) != 0) == holds) return;
    const unsigned i = static_cast<unsigned>(reason);
    if (holds) {
        _held |= b;
        LOG_WARN("=>not ready: %s: %s; new calls are refused", kNames[i], kDetails[i]);
        if (reason == NotReady::recognizer_refusing) start_prober_locked();
    } else {
        _held &= ~b;
        LOG_WARN("=>%s cleared; %s", kNames[i], _held ? "still not ready" : "ready again");
        // Ends the prober's timed wait now rather than after probe_every.
        _wake.notify_all();
    }
}

bool Readiness::holds(NotReady reason) const
{
    std::lock_guard<std::mutex> g(_lock);
    return (_held & bit(reason)) != 0;
}

bool Readiness::ready() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _held == 0;
}

std::vector<NotReady> Readiness::reasons() const
{
    std::vector<NotReady> out;
    std::lock_guard<std::mutex> g(_lock);
    for (NotReady r : all_not_ready())
        if (_held & bit(r)) out.push_back(r);
    return out;
}

bool Readiness::admit(NotReady* why)
{
    // Replaced below by the first held reason in declaration order: with both held, the refusal
    // counts under no_credentials.
    NotReady first = NotReady::no_credentials;
    {
        std::lock_guard<std::mutex> g(_lock);
        if (_held == 0) return true;
        // Refusing calls is also what keeps handshakes from coming: make sure the probe runs
        // (after stop(), say).
        if (_held & bit(NotReady::recognizer_refusing)) start_prober_locked();
        for (NotReady r : all_not_ready()) {
            if (_held & bit(r)) {
                first = r;
                break;
            }
        }
    }
    _refused[static_cast<unsigned>(first)].fetch_add(1, std::memory_order_relaxed);
    if (why) *why = first;
    return false;
}

uint64_t Readiness::refused(NotReady reason) const
{
    return _refused[static_cast<unsigned>(reason)].load(std::memory_order_relaxed);
}

void Readiness::handshake(bool opened, int http_code)
{
    std::lock_guard<std::mutex> g(_lock);
    if (opened) {
        _streak = 0;
        set_locked(NotReady::recognizer_refusing, false);
        return;
    }
    if (!is_refusal(http_code)) return;   // says nothing about this server's keys
    const clock::time_point now = _opt.now();
    // Only an opened handshake or an accepted probe resets the streak. With refusals 3 and
    // refusing_for 30 s, refusals at 0, 1 and 2 s do not raise the reason. A fourth refusal at 31
    // s does, since its run began at 0.
    if (_streak++ == 0) _streak_start = now;
    if (_streak >= _opt.refusals && now - _streak_start >= _opt.refusing_for)
        set_locked(NotReady::recognizer_refusing, true);
}

void Readiness::start_prober_locked()
{
    // Nothing happens without a probe function, while a prober loop runs, or while stop() is
    // ending one.
    if (!_opt.probe || _probing || _stopping) return;
    // A prober that has left its loop is finished or about to be: joining it is short.
    if (_prober.joinable()) _prober.join();
    _probing = true;
    try {
        _prober = std::thread([this] { prober(); });
    } catch (const std::exception& e) {
        _probing = false;
        LOG_ERROR("=>cannot start the recognizer probe: %s; only a call's handshake can clear %s", e.what(),
                  kNames[static_cast<unsigned>(NotReady::recognizer_refusing)]);
    }
}

void Readiness::prober()
{
    std::unique_lock<std::mutex> lk(_lock);
    const unsigned refusing = bit(NotReady::recognizer_refusing);
    while (!_stopping && (_held & refusing)) {
        _wake.wait_for(lk, _opt.probe_every, [&] { return _stopping || !(_held & refusing); });
        if (_stopping || !(_held & refusing)) break;
        // The lock is dropped for the network call so admit, handshake and stop are not held up.
        lk.unlock();
        int code = 0;
        try {
            // A probe that throws leaves code 0: not accepted, and the reason stays held.
            code = _opt.probe();
        } catch (const std::exception& e) {
            LOG_ERROR("=>recognizer probe failed: %s", e.what());
        }
        lk.lock();
        LOG_INFO("=>recognizer probe: %s (HTTP %d)", code == 101 ? "handshake accepted" : "not accepted", code);
        if (code == 101) {
            _streak = 0;
            set_locked(NotReady::recognizer_refusing, false);
        }
    }
    _probing = false;
}

void Readiness::stop()
{
    std::thread prober;
    {
        std::lock_guard<std::mutex> g(_lock);
        _stopping = true;
        _wake.notify_all();
        // Joined outside _lock: the prober needs _lock to see _stopping and leave its loop.
        prober = std::move(_prober);
    }
    if (prober.joinable()) prober.join();
    std::lock_guard<std::mutex> g(_lock);
    _stopping = false;   // still refusing: the next refused channel starts probing again
}
