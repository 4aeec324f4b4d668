// The per-channel recognition worker: holds the current recognition's value store,
// gathers the caller's audio into chunks and runs one thread per RECOGNIZE that talks to
// the cloud recognizer and reports statuses back to the front end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

// Called on the recognition thread with the user pointer given to start(), the NLSML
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
    // The store becomes a fresh copy of vals.
    void reset_value(const param_base_t& vals);

    // Starts the recognition thread for the grammar document grmxml (stopping and joining a
    // recognition still running first). False when the thread could not be started.
    bool start(const std::string& grmxml, onRecogCallback pfnResultCall, void* pContent);
    // Ends the running recognition thread and waits until it has finished its end step.
    void stop();
    // Engine task, when a new RECOGNIZE replaces the running one: audio buffered so far stays
    // with the running recognition (its end step sends it); audio from now on is kept for the
    // next start instead of going to the running session.
    void handover();

    // Media thread: adds received audio; never waits on the network.
    void apush(const char* audio, size_t len);
    void apush(const void* audio, size_t len) { apush(static_cast<const char*>(audio), len); }

private:
    void task_run(param_base_t vals, std::string grmxml, onRecogCallback onRecog, void* puser);
    // Parses the grammar, merges the parameters into vals and returns the mode name.
    std::string get_mode(const std::string& xml, ParamBase& vals);
    // Creates the mode named mode, working on vals.
    std::shared_ptr<RecogMode> fetch_mode(const std::string& mode, const param_base_t& vals);
    // Makes the mode and session visible to the media thread, unless a hand-over came first.
    void publish(const std::shared_ptr<RecogMode>& mode, const std::shared_ptr<AsrEngine>& asr);
    std::string get_user_info(const ParamBase& vals);
    param_base_t current_vals();

    param_base_t _vals;                          // guarded by _asr_locker (the pointer; the store locks itself)
    std::thread _thread;                         // engine task thread only (start, stop, destructor)
    std::mutex _locker;                          // pairs with _cv_work for the 20 ms wait
    std::condition_variable _cv_work;            // wakes the thread when the task is stopped
    std::mutex _asr_locker;                      // guards _vals, _asr, _recog_mode, _abuff, _chunk_size
    std::atomic<bool> _loop{false};              // set by start, cleared only by stop
    std::shared_ptr<RecogMode> _recog_mode;      // guarded by _asr_locker
    std::shared_ptr<AsrEngine> _asr;             // guarded by _asr_locker
    int _rmode = E_RECOG_MODE_VG;                // recognition thread only
    std::string _abuff;                          // guarded by _asr_locker
    size_t _chunk_size = 0;                      // guarded by _asr_locker
    bool _handed_over = false;                   // guarded by _asr_locker: set by handover, cleared by start
    std::string _handover_rest;                  // guarded by _asr_locker: the replaced recognition's audio
};
