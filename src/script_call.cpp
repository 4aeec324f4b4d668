/*
 * Runs the deployment's Lua hooks. Each function gets a script text, either from the plugin
 * configuration or from its caller, builds a new LuaHelper, sets string globals and calls one
 * named function with string arguments, returning that function's string. Parameter adjustment
 * falls back to the local value when the script yields nothing. The other hooks return whatever
 * the script gave, which is an empty string when it gave nothing. The user-info script is read
 * once into a function-local static; the other scripts are read on every call.
 */
#include "script_call.h"

#include <cstdio>
#include <vector>

#include "logger.h"
#include "lua_helper.h"
#include "plugin_config.h"

std::string ScriptCall::get_param_adjust_value(const std::string& name, const std::string& local_value,
                                               const std::string& rule_value, const std::string& mrcp_value)
{
    LuaHelper lua;
    // An empty script still runs: the missing function then names itself in the error.
    std::string script = PluginConfig::Param().get("param_adjust_script_string").to_string();
    // An empty result, a failed call included, counts as no opinion: with local "8000" and an
    // empty return, the value stays "8000".
    std::string value = lua.call_function(script, "get_adjust_value", false,
                                          {name, local_value, rule_value, mrcp_value});
    if (value.empty()) value = local_value;
    LOG_DEBUG("=> after adujst value:%s,(local:%s,rule:%s,mrcp:%s)->(%s)", name.c_str(), local_value.c_str(),
              rule_value.c_str(), mrcp_value.c_str(), value.c_str());
    return value;
}

std::string ScriptCall::get_adjust_userid(const std::string& uri_uid, const std::string& qa_uid,
                                          const std::map<std::string, std::string>& param_ex)
{
    std::string script = PluginConfig::Param().get("userid_adjust_script_string").to_string();
    // Without a configured script, no Lua state is built and the caller gets an empty id.
    if (script.empty()) return "";
    LuaHelper lua;
    // Each param_ex entry becomes a Lua global before the call. The arguments go qa_uid first,
    // then uri_uid, the reverse of this function's parameter order.
    for (const auto& kv : param_ex) lua.set(kv.first, kv.second);
    std::string uid = lua.call_function(script, "get_adjust_userid", false, {qa_uid, uri_uid});
    LOG_DEBUG("=>uid after adujst value:%s", uid.c_str());
    return uid;
}

std::string ScriptCall::get_mrcp_xml_result(const char* script, const char* func, const ParamBase& vals,
                                            const SentenceResult& result, const char* charset)
{
    // The channel's values are copied first, so the result keys set below overwrite any parameter
    // of the same name.
    kv_map_t globals = vals.snapshot();
    char num[64];
    globals["_asr_result"] = result._asr_text;
    snprintf(num, sizeof(num), "%zu", result._time_start);
    globals["_time_begin"] = num;
    snprintf(num, sizeof(num), "%zu", result._time_end);
    globals["_time_end"] = num;
    snprintf(num, sizeof(num), "%f", static_cast<double>(result._score));
    // The score is printed with %f and cut to four characters: 0.87654 gives "0.876540" and then
    // "0.87", while a score of 10 or more keeps only "10.0".
    globals["_confidence"] = std::string(num).substr(0, 4);
    globals["_recog_mode"] = vals.get("_asr_recog_mode").to_string();
    // The document declares _charset: it must name the encoding of the text, not the wish.
    globals["_charset"] = charset != nullptr ? std::string(charset) : vals.get("xml_result_charset").to_string();
    globals["_callback_url"] = vals.get("_callback_url").to_string();
    globals["_callback_url_tag"] = vals.get("_callback_url_tag").to_string();

    const char* fn = func != nullptr ? func : "";
    LuaHelper lua;
    for (const auto& kv : globals) lua.set(kv.first, kv.second);
    // A null script or func is passed as an empty string rather than dereferenced. An empty result
    // is logged with LuaHelper's last error.
    std::string xml = lua.call_function(script != nullptr ? script : "", fn, false, {});
    if (xml.empty()) LOG_ERROR("%s,lua call %s failed", lua.last_error(), fn);
    return xml;
}

std::string ScriptCall::get_user_info(const ParamBase& vals)
{
    // Read once per process: later configuration changes are not seen.
    static const std::string script = PluginConfig::Param().get("user_info_script_string").to_string();
    if (script.empty()) return "";
    LuaHelper lua;
    for (const auto& kv : vals.snapshot()) lua.set(kv.first, kv.second);
    return lua.call_function(script, "get_user_info", false, {});
}
