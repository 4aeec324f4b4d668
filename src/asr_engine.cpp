#include "asr_engine.h"

#include <apr_time.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "discovery.h"
#include "logger.h"
#include "readiness.h"
#include "status_http_svc.h"
#include "utf8_gbk.h"
#include "ws_client_normal.h"
#include "ws_client_tls.h"

namespace {

size_t now_seconds()
{
    return static_cast<size_t>(::time(nullptr));
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hexadecimal digits at text[at]; false when there are not four.
bool hex4(const std::string& text, size_t at, unsigned& v)
{
    if (at + 4 > text.size()) return false;
    v = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return true;
}

// A \u escape of a surrogate that is not one half of a pair stands for no character; each
// becomes \uFFFD, which is what an ill-formed UTF-8 sequence turns into. Only escapes inside
// JSON strings are looked at. True when any was mended.
bool mend_lone_surrogates(std::string& text)
{
    bool mended = false;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
            continue;
        }
        if (c != '\\' || i + 1 >= text.size()) continue;
        unsigned v = 0;
        if (text[i + 1] != 'u' || !hex4(text, i + 2, v)) {
            ++i;   // a two-character escape (or a broken one, left to the parser)
            continue;
        }
        unsigned low = 0;
        if (v >= 0xD800 && v <= 0xDBFF && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
            hex4(text, i + 8, low) && low >= 0xDC00 && low <= 0xDFFF) {
            i += 11;   // a pair
            continue;
        }
        if (v >= 0xD800 && v <= 0xDFFF) {
            text.replace(i + 2, 4, "FFFD");
            mended = true;
        }
        i += 5;
    }
    return mended;
}

// The client for the recognizer's address: TLS unless the address says otherwise.
std::shared_ptr<WSClient> make_client(const std::string& url)
{
    if (url.find("wss://") == std::string::npos) {
        auto ws = std::make_shared<WSClientNormal>();
        ws->init();
        return ws;
    }
    auto ws = std::make_shared<WSClientTls>();
    ws->init();
    return ws;
}

}  // namespace

AsrEngine::AsrEngine(std::string prop) : _property(std::move(prop)), _vals(std::make_shared<ParamBase>())
{
    _alive_ts.store(now_seconds());
    _start_time.store(apr_time_now());
    StatusHttpSvc::get_info().asr_current_num_add(1);
}

AsrEngine::~AsrEngine()
{
    // Closes the connection and waits (bounded) until it has let go of this session, so no
    // callback can reach a half-destroyed session.
    destroy();
    StatusHttpSvc::get_info().asr_current_num_sub(1);
}

asr_engine_t AsrEngine::fetch(param_base_t vals, std::function<void()> listener)
{
    std::string prop = vals ? vals->get("property").to_string() : std::string();
    asr_engine_t asr = std::make_shared<AsrEngine>(prop);
    asr->_listener = std::move(listener);
    asr->set_vals(vals);
    asr->create();
    asr->set_busy();
    return asr;
}

void AsrEngine::set_vals(param_base_t vals)
{
    _vals = std::move(vals);
    if (!_vals) _vals = std::make_shared<ParamBase>();
    _cid = _vals->get("_channel_id").to_string();
}

bool AsrEngine::create()
{
    VX_AUTO_FUNC_P("create", this);
    const std::string& url = Discovery::wev_addr();
    _ws = make_client(url);
    ws_conn_vtable_t vtable = {&AsrEngine::on_connect, &AsrEngine::on_disconnect, &AsrEngine::on_message,
                               &AsrEngine::on_error};
    int http_code = 0;
    const bool opened = _ws->connect(url, Discovery::wev_headers(), 5000, this, vtable, http_code);
    Readiness::instance().handshake(opened, http_code);
    return opened;
}

int AsrEngine::probe()
{
    VX_AUTO_FUNC("probe");
    const std::string& url = Discovery::wev_addr();
    std::shared_ptr<WSClient> ws = make_client(url);
    int http_code = 0;
    const bool opened = ws->connect(url, Discovery::wev_headers(), 5000, nullptr, ws_conn_vtable_t{}, http_code);
    ws->close();
    return opened ? 101 : http_code;
}

bool AsrEngine::start(std::string jcmd)
{
    VX_AUTO_FUNC_P("start", this);
    if (!_ws) return false;
    _start_time.store(apr_time_now());
    _total_audio_len.store(0);
    {
        std::lock_guard<std::mutex> lk(_afile_lock);
        _afile.open(_vals);
    }
    _alive_ts.store(now_seconds());
    StatusHttpSvc::get_info().asr_total_num_add(1);
    {
        std::lock_guard<std::mutex> lk(_results_lock);
        _last_endtime = 0;
        _last_begintime = 0;
        _results.clear();
        _need_send_start = true;
    }
    LOG_INFO("<%s> [0x%pp] => %s", _cid.c_str(), static_cast<void*>(this), jcmd.c_str());
    return _ws->send(jcmd.data(), jcmd.size(), FrameType::text);
}

bool AsrEngine::apush(const std::string& abuff)
{
    _alive_ts.store(now_seconds());
    if (_rstatus.load() != eReady || !_alived.load() || !_ws) return false;
    {
        std::lock_guard<std::mutex> lk(_afile_lock);
        _afile.write(abuff.data(), abuff.size());
    }
    // Counted before the send so a result about these bytes never sees a smaller total.
    _total_audio_len.fetch_add(abuff.size());
    _ws->send(abuff.data(), abuff.size(), FrameType::binary);
    LOG_DEBUG("<%s> => SEND Audio Size: %ld Byte", _cid.c_str(), static_cast<long>(abuff.size()));
    return true;
}

bool AsrEngine::get_result(SentenceResult& rasr, bool* taken)
{
    rasr.clear();
    bool got = false;
    {
        std::lock_guard<std::mutex> lk(_results_lock);
        if (!_results.empty()) {
            rasr = std::move(_results.front());
            _results.pop_front();
            got = true;
        }
    }
    if (taken) *taken = got;
    return _alived.load();
}

void AsrEngine::tell_listener()
{
    if (!_listener) return;
    try {
        _listener();
    } catch (...) {
        // The listener only schedules work; nothing of it may end the I/O loop.
    }
}

void AsrEngine::stop(const std::string& jcmd)
{
    VX_AUTO_FUNC_P("stop", this);
    {
        std::lock_guard<std::mutex> lk(_afile_lock);
        _afile.close();
    }
    if (!_alived.load() || !_ws) {
        StatusHttpSvc::get_info().asr_failed_num_add(1);
        return;
    }
    StatusHttpSvc::get_info().asr_success_num_add(1);
    _alive_ts.store(now_seconds());
    _ws->send(jcmd.data(), jcmd.size(), FrameType::text);
    LOG_INFO("<%s> [0x%pp] => %s", _cid.c_str(), static_cast<void*>(this), jcmd.c_str());
    // The close request follows the end command at once: later results are not waited for.
    destroy();
}

void AsrEngine::destroy()
{
    if (_ws) _ws->close();
}

void AsrEngine::on_connect(void* user)
{
    auto* self = static_cast<AsrEngine*>(user);
    self->_alived.store(true);
    self->_conn_time.store(now_seconds());
}

void AsrEngine::on_disconnect(void* user)
{
    auto* self = static_cast<AsrEngine*>(user);
    self->_alived.store(false);
    // A recognition that loses its session ends with 006: the log says why.
    const std::string cause = self->_ws ? self->_ws->close_cause() : std::string();
    if (!cause.empty()) {
        LOG_ERROR("<%s> [0x%pp] <= connection to the recognizer ended: %s", self->_cid.c_str(), user, cause.c_str());
    }
    LOG_DEBUG("=> ws connection reuse %lds", static_cast<long>(now_seconds() - self->_conn_time.load()));
    self->tell_listener();
}

void AsrEngine::on_error(void* user)
{
    auto* self = static_cast<AsrEngine*>(user);
    self->_alived.store(false);
    self->tell_listener();
}

void AsrEngine::on_message(void* user, const char* msg, uint64_t, FrameType type)
{
    auto* self = static_cast<AsrEngine*>(user);
    self->_alive_ts.store(now_seconds());
    if (type != FrameType::text) {
        LOG_ERROR("recv error binary data!!!");
        self->destroy();
    } else if (!self->handle_message(msg)) {
        LOG_ERROR("<%s> [0x%pp] <= %s", self->_cid.c_str(), user, msg);
        self->destroy();
    }
    self->tell_listener();
}

std::string AsrEngine::mend_text(const char* msg)
{
    bool ill_formed = false;
    std::string text = utf8_repair(msg, &ill_formed);
    const bool lone_surrogate = mend_lone_surrogates(text);
    if ((ill_formed || lone_surrogate) && !_mend_told) {
        // One undecodable character costs the caller one character, not the recognition.
        _mend_told = true;
        LOG_WARN("<%s> [0x%pp] <= %s in a message of the recognizer, read as U+FFFD (said once per session)",
                 _cid.c_str(), static_cast<void*>(this),
                 ill_formed ? "text that is not UTF-8" : "a lone surrogate escape");
    }
    return text;
}

// One text message of the recognizer; false when it is a protocol error (the caller logs it
// and closes). Parsing stops at the first NUL byte.
bool AsrEngine::handle_message(const char* msg)
{
    try {
        const std::string text = mend_text(msg);
        nlohmann::json j = nlohmann::json::parse(text);
        SentenceResult record;
        apt_log_priority_e level = APT_PRIO_INFO;
        auto rt_it = j.is_object() ? j.find("resp_type") : j.end();
        std::string resp_type = rt_it == j.end() ? std::string() : rt_it->get<std::string>();
        if (resp_type == "START") {
            _rstatus.store(eReady);
            _start_answered.store(true);
        } else if (resp_type == "EVENT") {
            auto ev_it = j.find("event");
            std::string event = ev_it == j.end() ? std::string() : ev_it->get<std::string>();
            if (event != "VOICE_START" && event != "VOICE_END") return false;
        } else if (resp_type == "RESULT") {
            std::lock_guard<std::mutex> lk(_results_lock);
            bool first = _need_send_start;
            if (first) {
                SentenceResult marker;
                marker._is_begin = true;
                _results.push_back(marker);
                _need_send_start = false;
            }
            auto seg_it = j.find("segments");
            size_t count = (seg_it == j.end() || seg_it->is_null()) ? 0 : seg_it->size();
            for (size_t i = 0; i < count; ++i) {
                if (fill_result(seg_it->at(i), record)) _results.push_back(record);
                if (!first && !record._is_finished) level = APT_PRIO_DEBUG;
            }
        } else if (resp_type == "END") {
            _rstatus.store(eIdle);
            destroy();
        } else {
            return false;
        }
        VX_LOG(level, "<%s> [0x%pp] <= %s", _cid.c_str(), static_cast<void*>(this), text.c_str());
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR("<%s> [0x%pp] <= %s", _cid.c_str(), static_cast<void*>(this), e.what());
        destroy();
    }
    return false;
}

// Times on the recognizer's time line are 32-bit signed integers; a number outside that range
// (or not a number) is a malformed segment, never a silent wrap-around.
static int32_t time_of(const nlohmann::json& j)
{
    if (j.is_number_unsigned()) {
        uint64_t v = j.get<uint64_t>();
        if (v <= static_cast<uint64_t>(INT32_MAX)) return static_cast<int32_t>(v);
    } else if (j.is_number_integer()) {
        int64_t v = j.get<int64_t>();
        if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
    } else if (j.is_number_float()) {
        double v = j.get<double>();
        if (std::isfinite(v) && v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
    } else {
        return j.get<int32_t>();   // throws the library's type error for what is not a number
    }
    throw std::out_of_range("time out of range: " + j.dump());
}

static float score_of(const nlohmann::json& j)
{
    double v = j.get<double>();
    if (!std::isfinite(v) || std::fabs(v) > FLT_MAX) throw std::out_of_range("score out of range: " + j.dump());
    return static_cast<float>(v);
}

// Runs under _results_lock. A segment lacking any of the six fields throws like a wrongly
// typed one, which ends the connection with an error line.
bool AsrEngine::fill_result(const nlohmann::json& sentenceJson, SentenceResult& result)
{
    const nlohmann::json& res = sentenceJson.at("result");
    result._asr_text = res.at("text").get<std::string>();
    result._is_finished = sentenceJson.at("is_final").get<bool>();
    result._score = score_of(res.at("score"));
    int32_t end_time = time_of(sentenceJson.at("end_time"));
    int32_t start_time = time_of(sentenceJson.at("start_time"));
    result._time_end = static_cast<size_t>(static_cast<int64_t>(end_time));
    result._time_start = static_cast<size_t>(static_cast<int64_t>(start_time));
    if (result._is_finished) calc_asr_dps(result._time_start, result._time_end);

    size_t base;
    {
        std::lock_guard<std::mutex> lk(_afile_lock);
        base = _afile.get_audio_duration_base(_vals);
    }
    result._time_end += base;
    result._time_start += base;

    size_t index = _vals->get("_sentence_index").to_size_t();
    result._sentence_index = index;
    if (result._is_finished) {
        _vals->set("_sentence_index", index + 1);
        result._silence_duration = result._time_start - _last_endtime;
        _last_endtime = result._time_end;
        _last_begintime = result._time_start;
    }
    return true;
}

void AsrEngine::calc_asr_dps(size_t startd, size_t stopd)
{
    int64_t rate = _vals->get("sample_rate").to_int();
    int64_t bits = _vals->get("bits_per_sample").to_int();
    int32_t bytes_per_sec = static_cast<int32_t>(rate * bits / 8);
    uint64_t send = bytes_per_sec > 0 ? _total_audio_len.load() * 1000 / static_cast<uint64_t>(bytes_per_sec) : 0;
    int64_t elapsed = (apr_time_now() - _start_time.load()) / 1000;
    uint64_t diff = send - static_cast<uint64_t>(stopd);
    VX_LOG(diff > 2000 ? APT_PRIO_WARNING : APT_PRIO_INFO,
           "RESULT=> <TIMEDIFF:%ld> <%ld,%ld> <send:%ld> <asrdiff:%ld> <%s>", static_cast<long>(elapsed),
           static_cast<long>(startd), static_cast<long>(stopd), static_cast<long>(send), static_cast<long>(diff),
           _cid.c_str());
}
