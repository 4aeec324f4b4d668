/*
 * Speech-to-text mode: each finished sentence with text becomes an intermediate result, speech
 * onset is reported once per recognition, and the no-input timer runs from START. The status
 * service counts instances, active ones and received audio.
 */
#include "recog_mode_stt.h"

#include "recog_task.h"
#include "status_http_svc.h"

RecogModeSTT::RecogModeSTT(param_base_t vals) : RecogMode(std::move(vals))
{
    StatusHttpSvc::get_info().recog_mode_speech_to_text_total_add(1);
    StatusHttpSvc::get_info().recog_mode_speech_to_text_active_add(1);
}

RecogModeSTT::~RecogModeSTT()
{
    StatusHttpSvc::get_info().recog_mode_speech_to_text_active_sub(1);
}

std::string RecogModeSTT::cmd_start()
{
    std::string cmd = make_start_cmd(asr_config());
    _voice_begin = false;
    _start_timed = now();
    return cmd;
}

std::string RecogModeSTT::cmd_stop()
{
    debug_timed_diff();
    _voice_begin = false;
    _recog_time_duration = 0;
    _voice_begin_duration = 0;
    return "{\"command\":\"END\",\"cancel\":false}";
}

int RecogModeSTT::get_xml_by_result(SentenceResult& rasr, std::string& rxml)
{
    rxml.clear();
    int status = RECOG_STATUS_CONTINUE;
    if (rasr._is_begin && !_voice_begin) {
        _voice_begin = true;
        // ACTIVITY is reported once: _voice_begin stays set until the next START or END.
        status = RECOG_STATUS_CONTINUE | RECOG_STATUS_ACTIVITY;
    }
    // A finished sentence with empty text gives no document and no INTERMEDIATE bit.
    if (rasr._is_finished && !rasr._asr_text.empty()) {
        status |= RECOG_STATUS_INTERMEDIATE;
        rxml = get_mrcp_xml(rasr);
    }
    check_no_input(status);
    return status;
}

void RecogModeSTT::duration_add(size_t dur)
{
    StatusHttpSvc::get_info().recog_mode_speech_to_text_duration_add(dur);
    _recog_time_duration += dur;
}
