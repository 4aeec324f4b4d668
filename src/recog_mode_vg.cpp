/*
 * Voice-guide mode: the first finished segment completes the recognition with its document. The
 * no-input timer starts at the first check that sees START-INPUT-TIMERS without speech. Speech
 * lasting longer than recognition-timeout ends the recognition as no-match, and END asks the
 * recognizer to cancel.
 */
#include "recog_mode_vg.h"

#include "recog_task.h"
#include "status_http_svc.h"

RecogModeVG::RecogModeVG(param_base_t vals) : RecogMode(std::move(vals))
{
    StatusHttpSvc::get_info().recog_mode_voice_guide_total_add(1);
    StatusHttpSvc::get_info().recog_mode_voice_guide_active_add(1);
}

RecogModeVG::~RecogModeVG()
{
    StatusHttpSvc::get_info().recog_mode_voice_guide_active_sub(1);
}

std::string RecogModeVG::cmd_start()
{
    std::string cmd = make_start_cmd(asr_config());
    _voice_begin = false;
    // The no-input timer of voice guide starts at the first check after START-INPUT-TIMERS.
    _start_timed = 0;
    return cmd;
}

std::string RecogModeVG::cmd_stop()
{
    debug_timed_diff();
    _voice_begin = false;
    _recog_time_duration = 0;
    _voice_begin_duration = 0;
    _start_timed = 0;
    return "{\"command\":\"END\",\"cancel\":true}";
}

int RecogModeVG::do_deal_result(const SentenceResult& rasr)
{
    int status = RECOG_STATUS_CONTINUE;
    if (rasr._is_finished) status |= RECOG_STATUS_COMPLETE;
    if (rasr._is_begin && !_voice_begin) {
        _voice_begin = true;
        status |= RECOG_STATUS_ACTIVITY;
    }
    return status;
}

int RecogModeVG::get_xml_by_result(SentenceResult& rasr, std::string& rxml)
{
    rxml.clear();
    int status = do_deal_result(rasr);
    if (status & RECOG_STATUS_COMPLETE) rxml = get_mrcp_xml(rasr);
    // Example: START-INPUT-TIMERS arriving 4 s after START with no speech yet sets _start_timed at
    // that check, so no-input-timeout is measured from there, not from START.
    if (_vals->get("start-input-timers").is_true() && !_voice_begin && _start_timed == 0) _start_timed = now();
    check_no_input(status);
    size_t limit = _vals->get("recognition-timeout").to_size_t();
    // _voice_begin_duration grows only once speech has begun, so this limit counts milliseconds of
    // audio received since speech began, not the silence before it.
    if (_voice_begin_duration > limit) {
        status |= RECOG_STATUS_NO_MATCH;
        _recog_status = "001 no-match";
    }
    return status;
}

void RecogModeVG::duration_add(size_t dur)
{
    StatusHttpSvc::get_info().recog_mode_voice_guide_duration_add(dur);
    _recog_time_duration += dur;
    if (_voice_begin) _voice_begin_duration += dur;
}
