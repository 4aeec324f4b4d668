/*
 * Fills the recognition store mrcp in a fixed order. First, six keys take whatever the
 * parameter-adjust script picks from the configuration, rule and request values. Next, fourteen
 * keys are copied unchanged from the rule or the configuration. Last, the request's own "_userid"
 * is kept in "_extra_info" and "_userid" is replaced by the channel id.
 */
#include "adjust_recog_param.h"

#include "logger.h"
#include "script_call.h"

namespace {

// Chosen by the parameter-adjust script from the local, rule and MRCP values.
const char* const kScriptKeys[] = {
    "property", "speech-complete-timeout", "sensitivity-level",
    "recognition-timeout", "no-input-timeout", "start-input-timers",
};

// Says which of the two read-only stores a copied key is taken from; the request store is never a
// source for these keys.
enum class Source { Rule, Conf };

struct CopiedKey {
    const char* key;
    Source source;
};

// Taken as they are from one source, replacing whatever the request held.
const CopiedKey kCopiedKeys[] = {
    {"_asr_recog_mode", Source::Rule},   {"_callback_url", Source::Rule},
    {"_callback_url_tag", Source::Rule}, {"semantic-interrupt", Source::Rule},
    {"userwordlist", Source::Rule},      {"userwordid", Source::Rule},
    {"sa-check-emotion", Source::Rule},  {"sa-check-gender", Source::Rule},
    {"sa-output-speed", Source::Rule},   {"sa-output-volume", Source::Rule},
    {"xml_result_charset", Source::Conf}, {"audio_file_save_dir", Source::Conf},
    {"result_file_save_dir", Source::Conf}, {"need-qa", Source::Rule},
};

}  // namespace

void RecogParam::adjust(const ParamBase& conf, const ParamBase& rule, ParamBase& mrcp)
{
    for (const char* key : kScriptKeys) {
        const std::string name = key;
        std::string local_value = conf.get(name).to_string();
        std::string rule_value = rule.get(name).to_string();
        // The request may not choose the recognition model.
        std::string mrcp_value = name == "property" ? std::string() : mrcp.get(name).to_string();
        // The script's answer is always written back, so a key the request left unset can still
        // end up set from the configuration or rule.
        mrcp.set(name, ScriptCall::get_param_adjust_value(name, local_value, rule_value, mrcp_value));
    }
    // Runs after the script loop, so a copied key would override a script result of the same name;
    // the two tables share no key.
    for (const auto& c : kCopiedKeys) {
        const ParamBase& from = c.source == Source::Rule ? rule : conf;
        mrcp.set(std::string(c.key), from.get(std::string(c.key)).to_string());
    }
    // Must come before the next line, which overwrites "_userid"; swapping them would store the
    // channel id in both keys.
    mrcp.set("_extra_info", mrcp.get("_userid").to_string());
    mrcp.set("_userid", get_real_userid(rule, mrcp));
}

std::string RecogParam::get_real_userid(const ParamBase&, const ParamBase& mrcp)
{
    return mrcp.get("_channel_id").to_string();
}
