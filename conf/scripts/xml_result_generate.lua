-- The NLSML result document of a recognition (xml_result_generate_script): get_xml_result()
-- returns it, built from the recognition's values (_asr_result, _confidence, _time_begin, ...).
-- This is the built-in script; copy it, edit the copy and name it in unimrcpserver.toml.

str_format = [==[
<?xml version="1.0" encoding="%s" ?>
<result>
    <interpretation grammar="%s" confidence="%s">
        <instance>
            <r0>%s</r0>
            <start>%s</start>
            <nlresult>type=%s time=%s %s result=%s score=%s</nlresult>
        </instance>
        <input mode="speech">%s</input>
    </interpretation>
</result>
]==]

function get_xml_result()
    if (_recog_mode~="speech-to-text") then
       _recog_mode = "voice-guide"
    end
    return string.format(str_format,symbol_cvt(_charset),symbol_cvt(_grammar_url),_confidence,symbol_cvt(_channel_id),_time_begin,_recog_mode,_time_begin,_time_end,symbol_cvt(_asr_result), _confidence,symbol_cvt(_asr_result))
end
