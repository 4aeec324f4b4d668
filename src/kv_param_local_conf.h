// The configuration store: the TOML file read into flat keys, with defaults, script
// companions and the allow list of the status service.
#pragma once

#include <string>
#include <vector>

#include "kv_param_base.h"

class ParamConf : public ParamBase {
public:
    ParamConf() = default;
    ~ParamConf() override = default;

    // Reads the TOML file at path into the store; false when it cannot be read or parsed.
    bool invoke(const std::string& path) override;
    // Writes every setting to the log (script texts left out, secrets masked).
    void dup();
    const std::vector<std::string>& getAllowIps() const { return _allow_ips; }

    // The built-in scripts stored when no script file is configured.
    static const char* const DEFAULT_XML_RESULT_SCRIPT;       // "xml_result_generate_script_string"
    static const char* const DEFAULT_AUDIO_FILE_NAME_SCRIPT;  // "audio_file_name_script_string"
    static const char* const DEFAULT_RESULT_FILE_NAME_SCRIPT; // "result_file_name_script_string"
    static const char* const DEFAULT_REDIS_FMT_SCRIPT;        // "result_redis_fmt_script_string"
    static const char* const DEFAULT_PARAM_ADJUST_SCRIPT;     // "param_adjust_script_string"

private:
    std::vector<std::string> _allow_ips;   // written only while loading at start-up
};

// Expands $NAME (NAME ends at "/", "\" or the end) with the environment; unset names stay.
std::string ParseEnvPath(const std::string& value);
