// The Lua hooks a deployment can use to steer the plugin: parameter choice, user id
// adjustment, the result document and per-channel user information. Each call builds
// a fresh Lua state; nothing survives between calls.
#pragma once

#include <map>
#include <string>

#include "asr_result.h"
#include "kv_param_base.h"

class ScriptCall {
public:
    ScriptCall() {}
    ~ScriptCall() {}

    // "param_adjust_script_string" get_adjust_value(name, local, rule, mrcp); local_value on failure.
    static std::string get_param_adjust_value(const std::string& name, const std::string& local_value,
                                              const std::string& rule_value, const std::string& mrcp_value);
    // "userid_adjust_script_string" get_adjust_userid(qa_uid, uri_uid) with param_ex as globals; "" on failure.
    static std::string get_adjust_userid(const std::string& uri_uid, const std::string& qa_uid,
                                         const std::map<std::string, std::string>& param_ex);
    // script's func() with vals and the result globals (_asr_result, _time_begin, ...); "" on failure.
    // _charset is charset when given (the encoding result's text is in), else the channel's
    // "xml_result_charset".
    static std::string get_mrcp_xml_result(const char* script, const char* func, const ParamBase& vals,
                                           const SentenceResult& result, const char* charset = nullptr);
    // "user_info_script_string" (read once per process) get_user_info() with vals as globals.
    static std::string get_user_info(const ParamBase& vals);
};
