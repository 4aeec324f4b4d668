// What one RECOGNIZE says to the cloud recognizer and how its sentence results become
// MRCP statuses. The two concrete modes are speech-to-text (RecogModeSTT) and voice guide
// (RecogModeVG).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include <apr_time.h>
#include <nlohmann/json.hpp>

#include "asr_result.h"
#include "kv_param_base.h"

class RecogMode {
public:
    explicit RecogMode(param_base_t vals);
    virtual ~RecogMode() = default;
    RecogMode(const RecogMode&) = delete;
    RecogMode& operator=(const RecogMode&) = delete;

    // The START command; resets the per-recognition state.
    virtual std::string cmd_start() = 0;
    // The END command; writes the pacing line and resets the durations.
    virtual std::string cmd_stop() = 0;
    // Status bits (RECOG_STATUS_*) for one polled result; rxml receives the document when
    // there is something to report.
    virtual int get_xml_by_result(SentenceResult& rasr, std::string& rxml) = 0;
    virtual std::string get_recog_status();
    // Media thread: counts dur milliseconds of received audio.
    virtual void duration_add(size_t dur) = 0;

    param_base_t channel_vals() const { return _vals; }
    // The NLSML document of rasr, built by the result script; rasr's text is converted to
    // the result character set first. "" when the script fails.
    std::string get_mrcp_xml(SentenceResult& rasr);
    // The recognizer settings of the START command; null when "asr_default_config" is unusable.
    nlohmann::json asr_config();
    std::string get_audio_format();
    void debug_timed_diff();
    // src in the configured result character set, cut to the configured byte limit.
    static std::string convert_encoding(const std::string& src);
    // The same; encoding receives the name of the encoding of the returned bytes, which is
    // what the result document must declare ("UTF-8" when the text cannot be converted).
    static std::string convert_encoding(const std::string& src, std::string& encoding);

protected:
    // The START command around config (null config: only "interim_results").
    static std::string make_start_cmd(nlohmann::json config);
    // The no-input check shared by both modes; adds RECOG_STATUS_NO_INPUT to status.
    void check_no_input(int& status);
    static apr_time_t now() { return apr_time_now(); }

    param_base_t _vals;                                // set at construction, never replaced
    std::atomic<size_t> _recog_time_duration{0};       // media thread adds, recognition thread reads/resets
    size_t _noinput_time_duration = 0;                 // kept at 0
    std::atomic<size_t> _voice_begin_duration{0};      // media thread adds, recognition thread reads/resets
    std::atomic<bool> _voice_begin{false};             // recognition thread writes, media thread reads
    apr_time_t _start_timed = 0;                       // recognition thread only
    std::string _recog_status;                         // recognition thread only
};
