// The per-channel recognition worker: holds the current recognition's value store,
// gathers the caller's audio into chunks and runs each RECOGNIZE against the cloud
// recognizer, reporting statuses back to the front end.
//
// A recognition owns no thread. Its start (grammar, parameters, connect) and its end (last
// audio, END command, close) run as jobs on the shared workers; its results are handled when
// the session reports them; one process-wide ticker checks the timers of every running
// recognition every 20 ms.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kv_param_base.h"

class AsrEngine;
class RecogMode;

// Status bits handed to onRecogCallback (and returned by RecogMode::get_xml_by_result).
enum : int {
    RECOG_STATUS_CONTINUE = 0x01,      // nothing to report; keep running
    RECOG_STATUS_ERROR = 0x02,         // the cloud session failed
    RECOG_STATUS_COMPLETE = 0x04,      // final result; the document is its NLSML
    RECOG_STATUS_NO_INPUT = 0x08,      // no-input timeout
    RECOG_STATUS_ACTIVITY = 0x10,      // speech has started
    RECOG_STATUS_INTERMEDIATE = 0x20,  // an intermediate result; the document is its NLSML
    RECOG_STATUS_NO_MATCH = 0x40,      // recognition timeout without a final result
};

// Called (never concurrently for one recognition) with the user pointer given to start(), the NLSML
// document (may be empty) and the status bits. true: keep running; false: this
// recognition is over.
typedef bool (*onRecogCallback)(void* puser, const std::string& text, int status);

class RecogTask {
public:
    enum recog_mode { E_RECOG_MODE_STT = 0, E_RECOG_MODE_VG = 1 };

    RecogTask();
    virtual ~RecogTask();
    RecogTask(const RecogTask&) = delete;
    RecogTask& operator=(const RecogTask&) = delete;

    // The current recognition's store (a reference of its own, safe to keep).
    param_base_t values();
    void set_value(const std::string& key, const std::string& value);
    void set_value(const std::string& key, int value);
    // The store becomes a fresh copy of vals (a new RECOGNIZE: its timers not started).
    void reset_value(const param_base_t& vals);
    // START-INPUT-TIMERS: the recognition's timers start. Held apart from the store as well, so
    // that the parameter merge of a recognition still starting cannot write it back to false.
    void start_input_timers();

    // Starts a recognition for the grammar document grmxml (stopping a recognition still
    // running, and waiting for its end step, first). False when it could not be started.
    // Called by one thread at a time (the channel's request queue).
    bool start(const std::string& grmxml, onRecogCallback pfnResultCall, void* pContent);
    // Ends the running recognition and waits until it has finished its end step: after
    // stop returns the callback is not called any more.
    void stop();
    // Engine task, when a new RECOGNIZE replaces the running one: audio buffered so far stays
    // with the running recognition (its end step sends it); audio from now on is kept for the
    // next start instead of going to the running session.
    void handover();

    // Media thread: adds received audio; never waits on the network.
    void apush(const char* audio, size_t len);
    void apush(const void* audio, size_t len) { apush(static_cast<const char*>(audio), len); }

private:
    struct Recognition;   // one RECOGNIZE from start to its end step
    class Ticker;         // the process's timer tick

    // Parses the grammar, merges the parameters into vals and returns the mode name.
    std::string get_mode(const std::string& xml, ParamBase& vals);
    // Creates the mode named mode, working on vals; rmode receives its kind.
    std::shared_ptr<RecogMode> fetch_mode(const std::string& mode, const param_base_t& vals, int& rmode);
    // Makes the mode and session visible to the media thread, unless a hand-over came first.
    void publish(const std::shared_ptr<RecogMode>& mode, const std::shared_ptr<AsrEngine>& asr);
    std::string get_user_info(const ParamBase& vals);
    param_base_t current_vals();

    param_base_t _vals;                          // guarded by _asr_locker (the pointer; the store locks itself)
    std::shared_ptr<Recognition> _current;       // the caller of start/stop/destructor only (one at a time)
    std::mutex _asr_locker;                      // guards _vals, _asr, _recog_mode, _abuff, _chunk_size, _bytes_per_sec
    std::atomic<bool> _loop{false};              // set by start, cleared only by stop
    std::atomic<bool> _timers_started{false};    // set by start_input_timers, cleared by reset_value
    std::shared_ptr<RecogMode> _recog_mode;      // guarded by _asr_locker
    std::shared_ptr<AsrEngine> _asr;             // guarded by _asr_locker
    std::string _abuff;                          // guarded by _asr_locker
    size_t _chunk_size = 0;                      // guarded by _asr_locker
    int64_t _bytes_per_sec = 0;                  // guarded by _asr_locker: the stream's, taken by start
    bool _handed_over = false;                   // guarded by _asr_locker: set by handover, cleared by start
    std::string _handover_rest;                  // guarded by _asr_locker: the replaced recognition's audio
};
