#include "recog_task.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adjust_recog_param.h"
#include "asr_engine.h"
#include "kv_param_grammar_rule.h"
#include "logger.h"
#include "plugin_config.h"
#include "recog_mode_stt.h"
#include "recog_mode_vg.h"
#include "script_call.h"
#include "status_http_svc.h"
#include "work_pool.h"

namespace {
// Audio held back while the cloud session is not ready; past this the buffer is dropped.
constexpr size_t kMaxBufferedAudio = 512000;
// How often the timers (no-input, recognition time-out) of a running recognition are checked.
constexpr std::chrono::milliseconds kTickInterval(20);
// How long a recognizer may leave START unanswered when "start_response_timeout_ms" says nothing.
constexpr int kDefaultStartResponseMs = 10000;

std::chrono::milliseconds start_response_bound()
{
    const int ms = PluginConfig::Param().get("start_response_timeout_ms").to_int();
    return std::chrono::milliseconds(ms > 0 ? ms : kDefaultStartResponseMs);
}
}  // namespace

// One RECOGNIZE from start to its end step. Shared by the task, the worker running its
// start or end, the session's listener (weakly) and the ticker.
struct RecogTask::Recognition : public std::enable_shared_from_this<Recognition> {
    enum State { eStarting, eRunning, eEnding, eDone };

    Recognition(RecogTask* t, param_base_t v, std::string g, onRecogCallback c, void* u)
        : task(t), vals(std::move(v)), grmxml(std::move(g)), cb(c), puser(u)
    {
    }

    // Worker: grammar, parameters, mode, connect and START; then results as they come.
    void run();
    // Handles the queued results, then checks the timers once. On the ticker it never
    // waits: when another thread is at it, this tick is skipped.
    void process(bool on_ticker);
    // Under proc: START is still unanswered past its bound; the session is then given up.
    bool start_overdue();
    // The session reported something: handle it on a worker.
    void wake();
    // Last audio, END command, close; then eDone. Run by whoever moved the state to eEnding.
    void end_step();
    // Ends the recognition (unless it ended by itself) and waits for its end step.
    void finish_and_wait();
    void wait_done();

    RecogTask* const task;          // the owner; outlives the recognition's eDone
    const param_base_t vals;        // this recognition's store (locks itself)
    const std::string grmxml;
    const onRecogCallback cb;
    void* const puser;

    std::atomic<bool> loop{true};           // cleared by finish_and_wait (stop)
    std::atomic<bool> scheduled{false};     // a processing job is queued and not yet begun
    std::mutex proc;                        // guards state and result; held while results are handled
    std::condition_variable done_cv;        // with proc: eDone reached
    State state = eStarting;                // guarded by proc
    SentenceResult result;                  // guarded by proc
    // Written by run before eRunning (and by end_step after eEnding); read under proc while
    // eRunning. The state change under proc orders them.
    std::shared_ptr<RecogMode> mode;
    asr_engine_t asr;
    int rmode = E_RECOG_MODE_VG;
    std::chrono::steady_clock::time_point start_sent;   // written with mode and asr
    std::chrono::milliseconds start_bound{0};           // written with mode and asr
};

// One thread for the whole process: every 20 ms it checks the timers of each running
// recognition. Checks without a result to handle take no lock that a result holds for long.
class RecogTask::Ticker {
public:
    static Ticker& get()
    {
        static Ticker t;
        return t;
    }

    void add(const std::shared_ptr<Recognition>& r)
    {
        std::lock_guard<std::mutex> lk(_lock);
        _items.emplace(r.get(), r);
        if (!_thread.joinable() && !_stopping) {
            try {
                _thread = std::thread(&Ticker::loop, this);
            } catch (const std::system_error& e) {
                LOG_ERROR("=> timer thread not started: %s", e.what());
            }
        }
        _cv.notify_one();
    }

    void remove(const Recognition* r)
    {
        std::lock_guard<std::mutex> lk(_lock);
        _items.erase(r);
    }

    ~Ticker()
    {
        {
            std::lock_guard<std::mutex> lk(_lock);
            _stopping = true;
            _items.clear();
        }
        _cv.notify_all();
        if (_thread.joinable()) _thread.join();
    }

private:
    void loop()
    {
        pthread_setname_np(pthread_self(), "zz-ticker");
        std::vector<std::shared_ptr<Recognition>> round;
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            {
                std::unique_lock<std::mutex> lk(_lock);
                // Asleep while nothing runs; a new recognition wakes it.
                _cv.wait(lk, [this] { return _stopping || !_items.empty(); });
                next += kTickInterval;
                auto now = std::chrono::steady_clock::now();
                if (next < now) next = now;   // a late round does not bring a burst of catch-ups
                _cv.wait_until(lk, next, [this] { return _stopping; });
                if (_stopping) return;
                round.reserve(_items.size());
                for (const auto& kv : _items) round.push_back(kv.second);
            }
            for (const auto& r : round) r->process(true);
            round.clear();
        }
    }

    std::mutex _lock;                                                        // guards the fields below
    std::condition_variable _cv;                                             // with _lock: work or stop
    std::unordered_map<const Recognition*, std::shared_ptr<Recognition>> _items;   // guarded by _lock
    std::thread _thread;                                                     // guarded by _lock (started once)
    bool _stopping = false;                                                  // guarded by _lock
};

void RecogTask::Recognition::run()
{
    VX_AUTO_FUNC_P("task_run", task);
    mode = task->fetch_mode(task->get_mode(grmxml, *vals), vals, rmode);

    std::weak_ptr<Recognition> weak = shared_from_this();
    asr = AsrEngine::fetch(mode->channel_vals(), [weak] {
        if (auto r = weak.lock()) r->wake();
    });
    if (asr) asr->start(mode->cmd_start());
    start_sent = std::chrono::steady_clock::now();
    start_bound = start_response_bound();
    task->publish(mode, asr);

    bool end_now = false;
    {
        std::lock_guard<std::mutex> lk(proc);
        if (loop) {
            state = eRunning;
            // Under proc: an end step (which unregisters) cannot come before this.
            Ticker::get().add(shared_from_this());
        } else {
            state = eEnding;   // stopped while connecting
            end_now = true;
        }
    }
    if (end_now) {
        end_step();
        return;
    }
    process(false);
}

void RecogTask::Recognition::wake()
{
    if (scheduled.exchange(true)) return;
    std::shared_ptr<Recognition> self = shared_from_this();
    // Should no worker take it, the next tick handles the result.
    if (!work_pool::submit([self] {
            self->scheduled = false;
            self->process(false);
        })) {
        scheduled = false;
    }
}

void RecogTask::Recognition::process(bool on_ticker)
{
    std::unique_lock<std::mutex> lk(proc, std::defer_lock);
    if (on_ticker) {
        if (!lk.try_lock()) return;
    } else {
        lk.lock();
    }
    if (state != eRunning) return;
    bool over = false;
    for (;;) {
        if (!loop) return;   // stop is ending it
        bool taken = false;
        bool alive = asr && asr->get_result(result, &taken);
        // Without an answer to START no audio flows, and without START-INPUT-TIMERS no timer
        // would ever end the recognition.
        if (alive && !taken && start_overdue()) alive = false;
        // A begin marker has no text but announces the sentences queued behind it; taking
        // it for the end of a closed session would lose them.
        if (alive || !result._asr_text.empty() || result._is_begin) {
            std::string document;
            int status = mode->get_xml_by_result(result, document);
            if (!cb(puser, document, status)) {
                over = true;
                break;
            }
            if (!taken) break;   // the queue is empty and the timers were checked
        } else {
            cb(puser, "", RECOG_STATUS_ERROR);
            if (rmode == E_RECOG_MODE_STT)
                StatusHttpSvc::get_info().recog_mode_speech_to_text_failed_add(1);
            else
                StatusHttpSvc::get_info().recog_mode_voice_guide_failed_add(1);
            over = true;
            break;
        }
    }
    if (!over) return;
    state = eEnding;
    lk.unlock();
    if (on_ticker) {
        // The end step waits on the network: never on the ticker.
        std::shared_ptr<Recognition> self = shared_from_this();
        if (work_pool::submit([self] { self->end_step(); })) return;
    }
    end_step();
}

bool RecogTask::Recognition::start_overdue()
{
    if (asr->start_answered() || std::chrono::steady_clock::now() - start_sent <= start_bound) return false;
    LOG_ERROR("<%s> [0x%pp] <= START not answered within start_response_timeout_ms (%ld ms): session lost",
              vals->get("_channel_id").to_c_str(), static_cast<void*>(asr.get()),
              static_cast<long>(start_bound.count()));
    asr->give_up();
    return true;
}

void RecogTask::Recognition::end_step()
{
    Ticker::get().remove(this);
    // Unpublish first, then talk to the network: the media thread must never wait on the
    // end command or on the close of the connection.
    std::string rest;
    {
        std::lock_guard<std::mutex> lock(task->_asr_locker);
        if (task->_handed_over) {
            // A new RECOGNIZE owns the buffer now; only what came before it is ours.
            rest.swap(task->_handover_rest);
        } else {
            rest.swap(task->_abuff);
            task->_asr.reset();
            task->_recog_mode.reset();
        }
    }
    if (asr) {
        if (!rest.empty()) asr->apush(rest);
        asr->stop(mode->cmd_stop());
    }
    asr.reset();
    mode.reset();
    LOG_INFO("<%s> [%pp] done!", vals->get("_channel_id").to_c_str(), static_cast<void*>(task));
    {
        std::lock_guard<std::mutex> lk(proc);
        state = eDone;
    }
    done_cv.notify_all();
}

void RecogTask::Recognition::finish_and_wait()
{
    loop = false;
    bool end_now = false;
    {
        std::lock_guard<std::mutex> lk(proc);
        if (state == eRunning) {
            state = eEnding;
            end_now = true;
        }
    }
    if (end_now) end_step();
    wait_done();
}

void RecogTask::Recognition::wait_done()
{
    std::unique_lock<std::mutex> lk(proc);
    done_cv.wait(lk, [this] { return state == eDone; });
}

RecogTask::RecogTask() : _vals(std::make_shared<ParamBase>())
{
    StatusHttpSvc::get_info().session_current_num_add(1);
}

RecogTask::~RecogTask()
{
    stop();
    if (_current) _current->wait_done();
    StatusHttpSvc::get_info().session_current_num_sub(1);
}

param_base_t RecogTask::current_vals()
{
    std::lock_guard<std::mutex> lock(_asr_locker);
    return _vals;
}

param_base_t RecogTask::values()
{
    return current_vals();
}

void RecogTask::set_value(const std::string& key, const std::string& value)
{
    current_vals()->set(key, value);
}

void RecogTask::set_value(const std::string& key, int value)
{
    current_vals()->set(key, value);
}

void RecogTask::reset_value(const param_base_t& vals)
{
    auto fresh = std::make_shared<ParamBase>();
    if (vals) fresh->set(vals->snapshot());
    std::lock_guard<std::mutex> lock(_asr_locker);
    _vals = std::move(fresh);
    _timers_started.store(false);
}

void RecogTask::start_input_timers()
{
    _timers_started.store(true);
    set_value("start-input-timers", 1);
}

bool RecogTask::start(const std::string& grmxml, onRecogCallback pfnResultCall, void* pContent)
{
    if (_loop) stop();
    // A recognition that ended by itself may still be in its end step.
    if (_current) _current->wait_done();
    _current.reset();

    int chunk_ms = PluginConfig::Param().get("recog_chunk_ms").to_int();
    if (chunk_ms <= 0) chunk_ms = 100;
    // The recognition works on this store and this grammar only: a RECOGNIZE that follows
    // before it has parsed its grammar gets a store of its own and cannot be touched by it.
    param_base_t vals = current_vals();
    int64_t bits = vals->get("bits_per_sample").to_int();
    int64_t rate = vals->get("sample_rate").to_int();
    // Wide arithmetic so that absurd settings cannot overflow; the same result as 32-bit
    // truncating steps for every real rate and chunk length.
    int64_t chunk = ((bits * chunk_ms) / 8 * rate) / 1000;
    if (chunk < 0) chunk = 0;
    {
        std::lock_guard<std::mutex> lock(_asr_locker);
        _chunk_size = static_cast<size_t>(chunk);
        // Taken once here: the media thread reads no store on its path.
        _bytes_per_sec = (rate * bits) / 8;
        // Audio received since the hand-over already belongs to this recognition.
        if (!_handed_over) _abuff.clear();
        _handed_over = false;
        _handover_rest.clear();   // the replaced recognition has ended: what it left is stale
        _abuff.reserve(std::min(_chunk_size, kMaxBufferedAudio));
    }

    _loop = true;
    auto r = std::make_shared<Recognition>(this, vals, grmxml, pfnResultCall, pContent);
    if (!work_pool::submit([r] { r->run(); })) {
        LOG_ERROR("=> recognition thread not started: %s", "no worker thread");
        _loop = false;
        return false;
    }
    _current = std::move(r);
    return true;
}

void RecogTask::handover()
{
    std::lock_guard<std::mutex> lock(_asr_locker);
    // What was buffered so far is the running recognition's; its end step sends it.
    _handover_rest.append(_abuff);
    _abuff.clear();
    _handed_over = true;
    // The media thread stops feeding the running session at once.
    _asr.reset();
    _recog_mode.reset();
}

void RecogTask::stop()
{
    if (!_loop.exchange(false)) return;
    VX_AUTO_FUNC_P("stop", this);
    if (_current) _current->finish_and_wait();
}

void RecogTask::apush(const char* audio, size_t len)
{
    if (audio == nullptr || len == 0) return;
    std::lock_guard<std::mutex> lock(_asr_locker);
    _abuff.append(audio, len);
    // Until the session has acknowledged START it refuses audio; the buffer then goes out
    // later in one piece.
    if (_asr && _abuff.size() >= _chunk_size && _asr->apush(_abuff)) _abuff.clear();
    if (_recog_mode) {
        size_t ms = _bytes_per_sec > 0 ? static_cast<size_t>(static_cast<uint64_t>(len) * 1000 /
                                                             static_cast<uint64_t>(_bytes_per_sec))
                                       : 0;
        _recog_mode->duration_add(ms);
    }
    if (_abuff.size() > kMaxBufferedAudio) {
        LOG_WARN("before start drop data %d", static_cast<int>(_abuff.size()));
        _abuff.clear();
    }
}

std::string RecogTask::get_user_info(const ParamBase& vals)
{
    return ScriptCall::get_user_info(vals);
}

std::string RecogTask::get_mode(const std::string& xml, ParamBase& vals)
{
    // A rule store per recognition: nothing of an earlier grammar carries over.
    GrammarRule rule;
    rule.invoke(xml);
    RecogParam::adjust(PluginConfig::Param(), rule, vals);
    // A START-INPUT-TIMERS that came while the merge read and rewrote the values stands.
    if (_timers_started.load()) vals.set("start-input-timers", 1);
    vals.set("_userinfo", get_user_info(vals));
    return vals.get("_asr_recog_mode").to_string();
}

std::shared_ptr<RecogMode> RecogTask::fetch_mode(const std::string& mode, const param_base_t& vals, int& rmode)
{
    if (mode == "speech-to-text") {
        rmode = E_RECOG_MODE_STT;
        return std::make_shared<RecogModeSTT>(vals);
    }
    rmode = E_RECOG_MODE_VG;
    return std::make_shared<RecogModeVG>(vals);
}

void RecogTask::publish(const std::shared_ptr<RecogMode>& mode, const asr_engine_t& asr)
{
    std::lock_guard<std::mutex> lock(_asr_locker);
    // After a hand-over the media thread feeds the next recognition, never this one.
    if (_handed_over) return;
    _recog_mode = mode;
    _asr = asr;
}
