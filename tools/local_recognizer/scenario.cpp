/*
 * Builds the replies a scripted recognizer sends and plays them back against incoming audio.
 * Scenario::parse and Scenario::load turn a JSON scenario into settings and ScenarioSteps, and
 * add_misbehaviour inserts canned faulty replies among the steps. ScenarioBackend::start fixes the
 * audio byte rate and fires the steps due at zero bytes. Each audio call adds to the received byte
 * count, fires every step now reached and, when result_every_ms is set, generates results. finish
 * sends the at_end steps.
 */
#include "scenario.h"

#include <time.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace local_recognizer {

Reply Reply::event(const std::string& name)
{
    return json({{"resp_type", "EVENT"}, {"event", name}});
}

nlohmann::json make_segment(const std::string& text, int start_ms, int end_ms, bool is_final, double score)
{
    return {{"start_time", start_ms},
            {"end_time", end_ms},
            {"is_final", is_final},
            {"result", {{"text", text}, {"score", score}}}};
}

Reply Reply::result(const std::string& text, int start_ms, int end_ms, bool is_final, double score)
{
    return json({{"resp_type", "RESULT"},
                 {"segments", nlohmann::json::array({make_segment(text, start_ms, end_ms, is_final, score)})}});
}

Reply Reply::stamped_result(const std::string& text, int start_ms, int end_ms, bool is_final, double score)
{
    // A run of kStampDigits zeros follows " t" as a placeholder, so the serialized payload already
    // has the stamp's final length and stamp_send_time can overwrite it in place.
    const std::string zeros(kStampDigits, '0');
    Reply r = result(text + " t" + zeros, start_ms, end_ms, is_final, score);
    // The text is the only string that can hold " t000..."; JSON escaping leaves digits alone.
    r.stamp_at = r.payload.find(" t" + zeros);
    // stamp_at points past " t" at the first placeholder digit; npos means stamp_send_time will
    // leave the payload alone.
    if (r.stamp_at != std::string::npos) r.stamp_at += 2;
    return r;
}

void Reply::stamp_send_time()
{
    // Does nothing for unstamped replies, or when the placeholder would run past the end of the
    // payload.
    if (stamp_at == std::string::npos || stamp_at + kStampDigits > payload.size()) return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    unsigned long long ns = static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull +
                            static_cast<unsigned long long>(ts.tv_nsec);
    char digits[kStampDigits + 1];
    // The "%0*llu" format left-pads the nanosecond count with zeros to kStampDigits digits. The
    // replace below copies exactly kStampDigits characters, so the payload length does not change.
    snprintf(digits, sizeof digits, "%0*llu", static_cast<int>(kStampDigits), ns);
    payload.replace(stamp_at, kStampDigits, digits, kStampDigits);
}

// Example: "pcm16k16bit" has 'k' at 5 and "bit" at 8, so rate_khz is 16 and bits is 16, giving 16
// * 16 / 8 = 32 bytes per ms. A format without 'k' or "bit", including an empty one, gives 8 * 8 /
// 8 = 8.
size_t bytes_per_ms(const std::string& audio_format)
{
    // "<codec><rate>k<bits>bit", e.g. pcm16k16bit; a bare codec name means 8 kHz, 8 bit.
    size_t rate_khz = 8, bits = 8;
    size_t k = audio_format.find('k');
    size_t b = audio_format.rfind("bit");
    if (k != std::string::npos && b != std::string::npos && b > k + 1) {
        size_t digits = k;
        while (digits > 0 && isdigit(static_cast<unsigned char>(audio_format[digits - 1]))) --digits;
        if (digits < k) rate_khz = std::stoul(audio_format.substr(digits, k - digits));
        std::string bit_text = audio_format.substr(k + 1, b - k - 1);
        if (!bit_text.empty() && bit_text.find_first_not_of("0123456789") == std::string::npos)
            bits = std::stoul(bit_text);
    }
    size_t v = rate_khz * bits / 8;
    // A zero product, such as from "0k16bit", falls back to 8.
    return v ? v : 8;
}

namespace {

// "7b22d6" -> the bytes 0x7b 0x22 0xd6; false when hex is not pairs of hexadecimal digits.
bool unhex(const std::string& hex, std::string& out)
{
    // Rejecting odd lengths first keeps hex[i + 1] in range inside the loop.
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (!isxdigit(static_cast<unsigned char>(hex[i])) || !isxdigit(static_cast<unsigned char>(hex[i + 1])))
            return false;
        // Two hexadecimal digits in base 16 give 0 to 255, stored as one raw byte.
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return true;
}

nlohmann::json segment_from(const nlohmann::json& s)
{
    // Fields missing from s get these defaults: empty text, times 0, final, and score 0.9.
    return make_segment(s.value("text", std::string()), s.value("start_time", 0), s.value("end_time", 0),
                        s.value("is_final", true), s.value("score", 0.9));
}

// One step may carry several reply kinds. They are appended in this fixed order (event, text,
// segments, message, raw, raw_hex, binary, action) whatever the key order in the JSON. A step
// producing none is an error.
bool parse_step(const nlohmann::json& js, ScenarioStep& step, std::string& err)
{
    if (!js.is_object()) {
        err = "a step is not an object";
        return false;
    }
    step.at_bytes = js.value("at_bytes", static_cast<size_t>(0));
    step.at_end = js.value("at_end", false);
    if (js.contains("event")) step.replies.push_back(Reply::event(js.at("event").get<std::string>()));
    if (js.contains("text")) {
        step.replies.push_back(Reply::json(
            {{"resp_type", "RESULT"}, {"segments", nlohmann::json::array({segment_from(js)})}}));
    }
    if (js.contains("segments")) {
        nlohmann::json segs = nlohmann::json::array();
        for (const auto& s : js.at("segments")) segs.push_back(segment_from(s));
        step.replies.push_back(Reply::json({{"resp_type", "RESULT"}, {"segments", segs}}));
    }
    if (js.contains("message")) step.replies.push_back(Reply::json(js.at("message")));
    if (js.contains("raw")) step.replies.push_back(Reply::text(js.at("raw").get<std::string>()));
    if (js.contains("raw_hex")) {
        std::string bytes;
        if (!unhex(js.at("raw_hex").get<std::string>(), bytes)) {
            err = "raw_hex is not pairs of hexadecimal digits";
            return false;
        }
        step.replies.push_back(Reply::raw_text(bytes));
    }
    if (js.contains("binary")) step.replies.push_back(Reply::binary(js.at("binary").get<std::string>()));
    if (js.contains("action")) {
        std::string a = js.at("action").get<std::string>();
        if (a == "drop") {
            step.replies.push_back(Reply::drop());
        } else if (a == "close") {
            step.replies.push_back(Reply::close());
        } else if (a == "stall") {
            step.replies.push_back(Reply::stall());
        } else {
            err = "unknown action: " + a;
            return false;
        }
    }
    if (step.replies.empty()) {
        err = "a step sends nothing";
        return false;
    }
    return true;
}

}  // namespace

bool Scenario::stalls_on(const nlohmann::json& config) const
{
    // A null, non-object or empty stall_when never stalls.
    if (!stall_when.is_object() || stall_when.empty() || !config.is_object()) return false;
    // Every stall_when key must be present in config with an equal value; extra config keys are
    // ignored. Example: {"vocabulary_id":"x"} matches
    // {"vocabulary_id":"x","audio_format":"pcm16k16bit"}.
    for (const auto& kv : stall_when.items()) {
        auto it = config.find(kv.key());
        if (it == config.end() || *it != kv.value()) return false;
    }
    return true;
}

bool Scenario::parse(const std::string& text, Scenario& out, std::string& err)
{
    // Syntax errors and type mismatches thrown by the JSON library land in the catch below and
    // become err.
    try {
        nlohmann::json j = nlohmann::json::parse(text);
        if (!j.is_object()) {
            err = "the scenario is not a JSON object";
            return false;
        }
        Scenario s;
        s.refuse_handshake = j.value("refuse_handshake", 0);
        s.answer_start = j.value("answer_start", true);
        s.start_delay_ms = j.value("start_delay_ms", 0);
        s.reply_delay_ms = j.value("reply_delay_ms", 0);
        s.answer_end = j.value("answer_end", true);
        s.result_every_ms = j.value("result_every_ms", 0);
        s.bytes_per_ms = j.value("bytes_per_ms", static_cast<size_t>(0));
        s.stamp_results = j.value("stamp_results", false);
        if (j.contains("stall_when")) {
            if (!j["stall_when"].is_object()) {
                err = "stall_when is not an object";
                return false;
            }
            s.stall_when = j["stall_when"];
        }
        if (j.contains("steps")) {
            for (const auto& js : j.at("steps")) {
                ScenarioStep step;
                if (!parse_step(js, step, err)) return false;
                s.steps.push_back(std::move(step));
            }
        }
        // out is assigned only after every step has parsed, so a failed parse leaves the caller's
        // scenario untouched.
        out = std::move(s);
        return true;
    } catch (const std::exception& e) {
        err = e.what();
    }
    return false;
}

bool Scenario::load(const std::string& path, Scenario& out, std::string& err)
{
    // Binary mode reads the bytes unchanged.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = "cannot read " + path;
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return parse(ss.str(), out, err);
}

bool Scenario::add_misbehaviour(const std::string& name, size_t at_bytes, std::string& err)
{
    ScenarioStep step;
    step.at_bytes = at_bytes;
    if (name == "invalid_json") {
        step.replies.push_back(Reply::text("{\"resp_type\": \"RESULT\", "));
    } else if (name == "binary") {
        step.replies.push_back(Reply::binary(std::string("\x01\x02\x03", 3)));
    } else if (name == "unknown_type") {
        step.replies.push_back(Reply::json({{"resp_type", "PAUSE"}}));
    } else if (name == "bad_event") {
        step.replies.push_back(Reply::event("VOICE_MAYBE"));
    } else if (name == "drop") {
        step.replies.push_back(Reply::drop());
    } else if (name == "close") {
        step.replies.push_back(Reply::close());
    } else {
        err = "unknown misbehaviour: " + name;
        return false;
    }
    // Keep the steps in the order they fire.
    auto it = steps.begin();
    while (it != steps.end() && (it->at_end || it->at_bytes <= at_bytes)) ++it;
    steps.insert(it, std::move(step));
    return true;
}

bool ScenarioBackend::start(const nlohmann::json& config, std::vector<Reply>& out)
{
    // A scenario's own bytes_per_ms wins over the START config.
    _bytes_per_ms = _scenario.bytes_per_ms;
    if (!_bytes_per_ms) {
        auto it = config.is_object() ? config.find("audio_format") : config.end();
        // A non-object config, or a missing or non-string audio_format, passes an empty string and
        // so gets 8.
        _bytes_per_ms = bytes_per_ms(it != config.end() && it->is_string() ? it->get<std::string>() : "");
    }
    // With nothing received yet, this sends every leading step whose at_bytes is 0.
    fire_due(out);
    return true;
}

void ScenarioBackend::audio(const std::string& data, std::vector<Reply>& out)
{
    _received += data.size();
    fire_due(out);
    if (_scenario.result_every_ms > 0) {
        size_t every = static_cast<size_t>(_scenario.result_every_ms);
        // Example: at 32 bytes per ms with result_every_ms 100, 6400 bytes make heard_ms 200. The
        // loop then emits "segment 1" (0 to 100 ms) and "segment 2" (100 to 200 ms). A remainder
        // shorter than one interval waits for more audio.
        size_t heard_ms = _received / _bytes_per_ms;
        while (heard_ms >= _generated_ms + every) {
            ++_generated;
            // Both factories are static, so a plain function pointer picks between stamped and
            // plain results.
            auto make = _scenario.stamp_results ? &Reply::stamped_result : &Reply::result;
            out.push_back(make("segment " + std::to_string(_generated), static_cast<int>(_generated_ms),
                               static_cast<int>(_generated_ms + every), true, 0.9));
            _generated_ms += every;
        }
    }
}

// The cancel flag is ignored. Every at_end step is sent in its scenario order, since fire_due
// passes over at_end steps without sending them.
void ScenarioBackend::finish(bool, std::vector<Reply>& out)
{
    for (const auto& step : _scenario.steps) {
        if (step.at_end) out.insert(out.end(), step.replies.begin(), step.replies.end());
    }
}

void ScenarioBackend::fire_due(std::vector<Reply>& out)
{
    // _next_step only moves forward, so each step fires at most once.
    while (_next_step < _scenario.steps.size()) {
        const ScenarioStep& step = _scenario.steps[_next_step];
        if (!step.at_end) {
            // Stops at the first step not yet reached; any later step waits behind it even if its
            // own threshold is lower.
            if (step.at_bytes > _received) break;
            out.insert(out.end(), step.replies.begin(), step.replies.end());
        }
        ++_next_step;
    }
}

}  // namespace local_recognizer
