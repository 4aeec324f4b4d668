#include "recog_task.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "adjust_recog_param.h"
#include "asr_engine.h"
#include "kv_param_grammar_rule.h"
#include "logger.h"
#include "plugin_config.h"
#include "recog_mode_stt.h"
#include "recog_mode_vg.h"
#include "script_call.h"
#include "status_http_svc.h"

namespace {
// Audio held back while the cloud session is not ready; past this the buffer is dropped.
constexpr size_t kMaxBufferedAudio = 512000;
constexpr std::chrono::milliseconds kPollInterval(20);
}  // namespace

RecogTask::RecogTask() : _vals(std::make_shared<ParamBase>())
{
    StatusHttpSvc::get_info().session_current_num_add(1);
}

RecogTask::~RecogTask()
{
    stop();
    if (_thread.joinable()) _thread.join();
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
}

bool RecogTask::start(const std::string& grmxml, onRecogCallback pfnResultCall, void* pContent)
{
    if (_loop) stop();
    if (_thread.joinable()) _thread.join();

    int chunk_ms = PluginConfig::Param().get("recog_chunk_ms").to_int();
    if (chunk_ms <= 0) chunk_ms = 100;
    // The thread works on this store and this grammar only: a RECOGNIZE that follows before
    // the thread has parsed its grammar gets a store of its own and cannot be touched by it.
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
        // Audio received since the hand-over already belongs to this recognition.
        if (!_handed_over) _abuff.clear();
        _handed_over = false;
        _handover_rest.clear();   // the replaced recognition has ended: what it left is stale
        _abuff.reserve(std::min(_chunk_size, kMaxBufferedAudio));
    }

    _loop = true;
    try {
        _thread = std::thread(&RecogTask::task_run, this, vals, grmxml, pfnResultCall, pContent);
    } catch (const std::system_error& e) {
        LOG_ERROR("=> recognition thread not started: %s", e.what());
        _loop = false;
        return false;
    }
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
    // Taking the lock once orders the clear of _loop before the waiter's next predicate check,
    // so the thread wakes now instead of after its 20 ms wait.
    { std::lock_guard<std::mutex> lock(_locker); }
    _cv_work.notify_all();
    if (_thread.joinable()) _thread.join();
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
        int64_t bytes_per_sec = (static_cast<int64_t>(_vals->get("sample_rate").to_int()) *
                                 _vals->get("bits_per_sample").to_int()) / 8;
        size_t ms = bytes_per_sec > 0 ? static_cast<size_t>(static_cast<uint64_t>(len) * 1000 /
                                                            static_cast<uint64_t>(bytes_per_sec))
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
    vals.set("_userinfo", get_user_info(vals));
    return vals.get("_asr_recog_mode").to_string();
}

std::shared_ptr<RecogMode> RecogTask::fetch_mode(const std::string& mode, const param_base_t& vals)
{
    if (mode == "speech-to-text") {
        _rmode = E_RECOG_MODE_STT;
        return std::make_shared<RecogModeSTT>(vals);
    }
    _rmode = E_RECOG_MODE_VG;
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

void RecogTask::task_run(param_base_t vals, std::string grmxml, onRecogCallback onRecog, void* puser)
{
    VX_AUTO_FUNC_P("task_run", this);
    std::shared_ptr<RecogMode> mode = fetch_mode(get_mode(grmxml, *vals), vals);

    asr_engine_t asr = AsrEngine::fetch(mode->channel_vals());
    if (asr) asr->start(mode->cmd_start());
    publish(mode, asr);

    SentenceResult result;
    while (_loop) {
        {
            std::unique_lock<std::mutex> lock(_locker);
            _cv_work.wait_for(lock, kPollInterval, [this] { return !_loop; });
        }
        if (!_loop) break;
        bool alive = asr && asr->get_result(result);
        // A begin marker has no text but announces the sentences queued behind it; taking
        // it for the end of a closed session would lose them.
        if (alive || !result._asr_text.empty() || result._is_begin) {
            std::string document;
            int status = mode->get_xml_by_result(result, document);
            if (!onRecog(puser, document, status)) break;
        } else {
            onRecog(puser, "", RECOG_STATUS_ERROR);
            if (_rmode == E_RECOG_MODE_STT)
                StatusHttpSvc::get_info().recog_mode_speech_to_text_failed_add(1);
            else
                StatusHttpSvc::get_info().recog_mode_voice_guide_failed_add(1);
            break;
        }
    }

    // Unpublish first, then talk to the network: the media thread must never wait on the
    // end command or on the close of the connection.
    std::string rest;
    {
        std::lock_guard<std::mutex> lock(_asr_locker);
        if (_handed_over) {
            // A new RECOGNIZE owns the buffer now; only what came before it is ours.
            rest.swap(_handover_rest);
        } else {
            rest.swap(_abuff);
            _asr.reset();
            _recog_mode.reset();
        }
    }
    if (asr) {
        if (!rest.empty()) asr->apush(rest);
        asr->stop(mode->cmd_stop());
    }
    asr.reset();
    mode.reset();
    LOG_INFO("<%s> [%pp] done!", vals->get("_channel_id").to_c_str(), static_cast<void*>(this));
}
