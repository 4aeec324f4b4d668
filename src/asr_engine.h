// One streaming session with the cloud recognizer: opens the signed WebSocket, sends the
// mode's START command, streams audio once START is acknowledged, queues the recognized
// segments for the recognition task, and ends with the mode's END command.
//
// Three kinds of thread meet here: the recognition's (fetch, start, get_result, stop,
// destruction; one at a time), the media thread (apush) and the client's I/O thread (the four
// callbacks, which also tell the listener).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "asr_result.h"
#include "audio_file.h"
#include "kv_param_base.h"
#include "ws_client.h"

class AsrEngine {
public:
    enum RunStatus {
        eIdle = 0,    // no recognition running, also after the recognizer's END
        eBusy = 1,    // taken by a task; START sent or about to be
        eReady = 2,   // the recognizer acknowledged START; audio may flow
    };

    explicit AsrEngine(std::string prop);
    virtual ~AsrEngine();
    AsrEngine(const AsrEngine&) = delete;
    AsrEngine& operator=(const AsrEngine&) = delete;

    // A connected (or failed) session for one recognition, marked busy. listener, when set,
    // is called on the I/O thread whenever a result was queued or the connection changed; it
    // must not block.
    static std::shared_ptr<AsrEngine> fetch(param_base_t vals, std::function<void()> listener = nullptr);

    // One handshake with the recognizer, closed at once, outside any recognition (nothing is
    // counted): 101 when it opened, else the HTTP status it was refused with (0: none came).
    static int probe();

    void set_vals(param_base_t vals);
    void set_busy() { _rstatus.store(eBusy); }
    bool create();
    bool start(std::string jcmd);
    bool apush(const std::string& abuff);
    // Moves the oldest queued result into rasr (cleared first); returns whether the
    // connection is still usable. taken, when given, tells whether a result was queued.
    bool get_result(SentenceResult& rasr, bool* taken = nullptr);
    void stop(const std::string& jcmd);
    void destroy();

    RunStatus run_status() const { return _rstatus.load(); }
    bool alived() const { return _alived.load(); }
    // The recognizer has answered the START command of this session.
    bool start_answered() const { return _start_answered.load(); }
    // The recognizer is taken for lost (it never answered START): the session counts as failed,
    // stop sends no END command, and the connection is closed when the session is released.
    // Never waits.
    void give_up() { _alived.store(false); }

    static void on_connect(void* user);
    static void on_disconnect(void* user);
    static void on_message(void* user, const char* msg, uint64_t len, FrameType type);
    static void on_error(void* user);

private:
    bool fill_result(const nlohmann::json& sentenceJson, SentenceResult& result);
    void calc_asr_dps(size_t startd, size_t stopd);
    bool handle_message(const char* msg);
    // msg made decodable: ill-formed UTF-8 and lone surrogate escapes become U+FFFD (said
    // once per session).
    std::string mend_text(const char* msg);
    void tell_listener();

    std::atomic<bool> _alived{true};           // written by the I/O thread, read by the task and media threads
    std::atomic<RunStatus> _rstatus{eIdle};    // task thread (set_busy) and I/O thread (START, END)
    std::atomic<bool> _start_answered{false};  // set by the I/O thread, read by the task thread
    std::atomic<size_t> _alive_ts{0};          // s; every thread that touches the session
    std::atomic<size_t> _conn_time{0};         // s; written by the I/O thread
    std::string _property;                     // set at construction, read-only afterwards
    std::function<void()> _listener;           // set by fetch before the connection starts, read-only afterwards
    std::shared_ptr<WSClient> _ws;             // set by create (task thread) before the session is shared
    std::mutex _ws_locker;                     // not taken by any operation
    param_base_t _vals;                        // set by fetch before the session is shared; the store locks itself
    std::string _cid;                          // set with _vals
    std::list<SentenceResult> _results;        // guarded by _results_lock
    std::mutex _results_lock;                  // guards _results, _need_send_start, _last_endtime, _last_begintime
    AudioFile _afile;                          // guarded by _afile_lock
    std::mutex _afile_lock;                    // open/close (task), write (media), duration base (I/O)
    std::atomic<int64_t> _start_time{0};       // APR µs; written by start (task), read by the I/O thread
    size_t _last_endtime = 0;                  // ms; guarded by _results_lock
    size_t _last_begintime = 0;                // ms; guarded by _results_lock
    std::atomic<size_t> _total_audio_len{0};   // bytes; media thread adds, task resets, I/O thread reads
    bool _need_send_start = true;              // guarded by _results_lock
    bool _mend_told = false;                   // the I/O thread's: a mended message was reported
};

typedef std::shared_ptr<AsrEngine> asr_engine_t;
