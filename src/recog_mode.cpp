#include "recog_mode.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "logger.h"
#include "plugin_config.h"
#include "recog_task.h"
#include "script_call.h"
#include "utf8_gbk.h"

using nlohmann::json;

RecogMode::RecogMode(param_base_t vals) : _vals(std::move(vals)), _start_timed(now()) {}

std::string RecogMode::get_recog_status()
{
    return _recog_status;
}

// The level in hundredths, truncated: 0.999 gives 99. The text is read in double precision and
// nudged by a relative 1e-12 so that levels such as 0.53 or 0.57, which binary floating point
// holds just below their value, keep their own hundredth instead of the one below.
static int vad_threshold(const std::string& level)
{
    const char* begin = level.c_str();
    char* end = nullptr;
    double v = strtod(begin, &end);
    if (end == begin || !std::isfinite(v)) return 0;
    double t = std::trunc(v * 100.0 * (1.0 + 1e-12));
    if (t > INT_MAX || t < INT_MIN) return 0;
    return static_cast<int>(t);
}

json RecogMode::asr_config()
{
    // Parsed once; a failed parse is tried again by the next recognition. A plain lock rather
    // than call_once: some C++ runtimes cannot rerun call_once after the callable threw.
    static std::mutex parse_lock;
    static bool parsed = false;          // guarded by parse_lock
    static json _asr_config;             // guarded by parse_lock
    try {
        json config;
        {
            std::lock_guard<std::mutex> lock(parse_lock);
            if (!parsed) {
                json j = json::parse(PluginConfig::Param().get("asr_default_config").to_string());
                if (!j.is_object()) throw std::invalid_argument("asr_default_config is not a JSON object");
                _asr_config = std::move(j);
                parsed = true;
            }
            config = _asr_config;
        }
        config["property"] = _vals->get("property").to_string();
        config["vad_head"] = 0;
        config["vad_tail"] = _vals->get("speech-complete-timeout").to_int();
        config["audio_format"] = get_audio_format();
        config["vad_threshold"] = vad_threshold(_vals->get("sensitivity-level").to_string());
        std::string word_id = _vals->get("userwordid").to_string();
        if (!word_id.empty()) config["vocabulary_id"] = word_id;
        return config;
    } catch (const std::exception& e) {
        LOG_ERROR("=> asr default param err pls check it [%s]", e.what());
    }
    static const json jnull;
    return jnull;
}

std::string RecogMode::make_start_cmd(json config)
{
    if (!config.is_object()) config = json::object();
    config["interim_results"] = "yes";
    json cmd = {{"command", "START"}, {"config", std::move(config)}};
    // Settings come from configuration and grammars; text that is not UTF-8 must not
    // throw out of the recognition thread.
    return cmd.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string RecogMode::get_audio_format()
{
    static const std::string playLoad = PluginConfig::Param().get("audio_format").to_string();
    std::string rate = _vals->get("sample_rate").to_int() == 16000 ? "16k" : "8k";
    if (playLoad == "PCMU") return "ulaw" + rate + "8bit";
    if (playLoad == "PCMA") return "alaw" + rate + "8bit";
    if (playLoad == "LPCM") return "pcm" + rate + "16bit";
    return "ulaw";
}

void RecogMode::debug_timed_diff()
{
    long elapsed = static_cast<long>((now() - _start_timed) / 1000);
    long recv = static_cast<long>(_recog_time_duration.load());
    LOG_INFO("PACEAGE=> <TIMEDIFF:%ld> <RECV:%ld> <PACKDIFF:%ld> <%s>", elapsed, recv, elapsed - recv,
             _vals->get("_channel_id").to_c_str());
}

std::string RecogMode::get_mrcp_xml(SentenceResult& rasr)
{
    VX_AUTO_FUNC_P("get_mrcp_xml", this);
    static const std::string script = PluginConfig::Param().get("xml_result_generate_script_string").to_string();
    std::string encoding;
    rasr._asr_text = convert_encoding(rasr._asr_text, encoding);
    return ScriptCall::get_mrcp_xml_result(script.c_str(), "get_xml_result", *_vals, rasr, encoding.c_str());
}

std::string RecogMode::convert_encoding(const std::string& src)
{
    std::string encoding;
    return convert_encoding(src, encoding);
}

std::string RecogMode::convert_encoding(const std::string& src, std::string& encoding)
{
    struct limits_t {
        size_t max_byte;
        std::string charset;
    };
    static const limits_t limits = [] {
        ParamConf& conf = PluginConfig::Param();
        // Sign-extended on purpose: a negative limit becomes enormous and so means no limit.
        size_t max_byte = static_cast<size_t>(static_cast<long long>(conf.get("asr_result_max_byte_limit").to_int()));
        return limits_t{max_byte, conf.get("xml_result_charset").to_string()};
    }();
    return encode_result_text(src, limits.charset, limits.max_byte, encoding);
}

void RecogMode::check_no_input(int& status)
{
    if (!_vals->get("start-input-timers").is_true() || _voice_begin) return;
    size_t elapsed = static_cast<size_t>((now() - _start_timed) / 1000);
    size_t timeout = _vals->get("no-input-timeout").to_size_t();
    if (elapsed > timeout) {
        status |= RECOG_STATUS_NO_INPUT;
        _recog_status = "002 no-input-timeout";
        LOG_INFO("=> noinput_time_duration:%lu > NO_INPUT_TIMEOUT:%lu", static_cast<unsigned long>(elapsed),
                 static_cast<unsigned long>(timeout));
    }
}
