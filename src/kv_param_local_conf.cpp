/*
 * Loads the TOML configuration into the ParamConf store. Each catalogue entry is looked up as
 * section.key, falls back to its default when absent, is optionally $NAME-expanded, and is stored
 * under a flat name. After the catalogue, the status service's allow list is copied. Each script
 * path key then gets a companion key + "_string" holding the file's text, and built-in Lua scripts
 * fill the five companions they cover when those are still null. Any exception from the TOML
 * reader ends the load with false, and keys stored before it stay in the store.
 */
#include "kv_param_local_conf.h"

// The reader's option type copies an unset value around; GCC cannot see that it is never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <cpptoml.h>
#pragma GCC diagnostic pop

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>

#include "logger.h"
#include "utils.h"

// Every text that is not a number or a fixed word goes through symbol_cvt: the recognized
// text, and values a request can shape (the grammar URL), must still give a well-formed
// document; the charset and channel id cost nothing to escape too.
const char* const ParamConf::DEFAULT_XML_RESULT_SCRIPT =
    "str_format = [==[\n"
    "<?xml version=\"1.0\" encoding=\"%s\" ?>\n"
    "<result>\n"
    "    <interpretation grammar=\"%s\" confidence=\"%s\">\n"
    "        <instance>\n"
    "            <r0>%s</r0>\n"
    "            <start>%s</start>\n"
    "            <nlresult>type=%s time=%s %s result=%s score=%s</nlresult>\n"
    "        </instance>\n"
    "        <input mode=\"speech\">%s</input>\n"
    "    </interpretation>\n"
    "</result>\n"
    "]==]\n"
    "\n"
    "function get_xml_result()\n"
    "    if (_recog_mode~=\"speech-to-text\") then\n"
    "       _recog_mode = \"voice-guide\"\n"
    "    end\n"
    "    return string.format(str_format,symbol_cvt(_charset),symbol_cvt(_grammar_url),_confidence,"
    "symbol_cvt(_channel_id),_time_begin,_recog_mode,_time_begin,_time_end,symbol_cvt(_asr_result), _confidence,"
    "symbol_cvt(_asr_result))\n"
    "end\n"
    "\n"
    "      ";

// Names the audio file after the channel id alone, with no extension added.
const char* const ParamConf::DEFAULT_AUDIO_FILE_NAME_SCRIPT =
    "\n"
    "function get_file_name()\n"
    "  return _channel_id\n"
    "end\n"
    "      ";

// Appends ".srt" to the channel id, so channel "c1" gives "c1.srt".
const char* const ParamConf::DEFAULT_RESULT_FILE_NAME_SCRIPT =
    "\n"
    "function get_file_name()\n"
    "  return _channel_id..\".srt\"\n"
    "end\n"
    "      ";

const char* const ParamConf::DEFAULT_REDIS_FMT_SCRIPT =
    "\n"
    "function get_redis_value()\n"
    "  return string.format(\"%s;%s %s@%s\",_asr_result,_time_begin,_time_end,_pcm_file_name)\n"
    "end\n"
    "      ";

// Takes the grammar rule's value first, then the MRCP value, then the local one, and an empty
// string counts as unset: local "10000", rule "" and mrcp "5000" yield "5000".
const char* const ParamConf::DEFAULT_PARAM_ADJUST_SCRIPT =
    "\n"
    "function get_adjust_value(name,local_value,rule_value,mrcp_value)\n"
    "  local real_value=local_value\n"
    "  if( rule_value~= \"\") then\n"
    "    real_value=rule_value\n"
    "  elseif( mrcp_value~= \"\") then\n"
    "    real_value=mrcp_value\n"
    "  else\n"
    "    real_value=local_value\n"
    "  end\n"
    "  return real_value \n"
    "end\n";

namespace {

// Chooses which typed reader store_key uses, and so which overload of set receives the value.
enum class KeyType { String, Bool, UInt, Float };

// One configuration key: where it sits in the file, how it is read, its default, and the name it
// is stored under.
struct ConfKey {
    const char* section;
    const char* key;
    KeyType type;
    const char* def;      // default as text (strings, integers); "0"/"1" for booleans
    // Read only for KeyType::Float entries, which leave def empty.
    double fdef;          // default of the float keys
    bool expand;          // $NAME expansion of the value
    // When this is null the key is stored under its bare name, so "service.pidfile" is stored as
    // "pidfile"; the api entries keep their section, as in "api.endpoint".
    const char* flat;     // store key when it is not the bare key name
};

// The catalogue, in load order. Integers are unsigned: a negative value fails the load.
const ConfKey CATALOGUE[] = {
    {"service", "pidfile", KeyType::String, "", 0, false, nullptr},
    {"service", "status_http_bind_addr", KeyType::String, "", 0, false, nullptr},
    // The shared-memory counter file's name; empty: the executable's.
    {"service", "status_shm_name", KeyType::String, "", 0, true, nullptr},
    // The keys of encrypted password texts; empty keeps the built-in ones.
    {"service", "pwd_key_file", KeyType::String, "", 0, true, nullptr},
    {"api", "endpoint", KeyType::String, "", 0, false, "api.endpoint"},
    {"api", "project_id", KeyType::String, "", 0, false, "api.project_id"},
    {"consul", "consul_addr", KeyType::String, "", 0, false, nullptr},
    {"consul", "sys_tag", KeyType::String, "", 0, false, nullptr},
    {"consul", "api_tag", KeyType::String, "", 0, false, nullptr},
    {"asr.account", "appkey", KeyType::String, "", 0, false, nullptr},
    {"asr.account", "secret", KeyType::String, "", 0, false, nullptr},
    {"local.params", "start-input-timers", KeyType::Bool, "0", 0, false, nullptr},
    {"local.params", "no-input-timeout", KeyType::UInt, "10000", 0, false, nullptr},
    {"local.params", "recognition-timeout", KeyType::UInt, "20000", 0, false, nullptr},
    {"local.params", "speech-complete-timeout", KeyType::UInt, "500", 0, false, nullptr},
    {"local.params", "sensitivity-level", KeyType::Float, "", 0.15, false, nullptr},
    {"local.params", "param_adjust_script", KeyType::String, "", 0, true, nullptr},
    {"local.params", "userid_adjust_script", KeyType::String, "", 0, true, nullptr},
    {"local.params", "user_info_script", KeyType::String, "", 0, true, nullptr},
    {"local.params", "default_grammar_file", KeyType::String, "", 0, true, nullptr},
    {"asr.params", "audio_format", KeyType::String, "", 0, false, nullptr},
    {"asr.params", "property", KeyType::String, "", 0, false, nullptr},
    {"asr.params", "asr_default_config", KeyType::String, "", 0, false, nullptr},
    {"record.audio", "audio_file_save_dir", KeyType::String, "", 0, true, nullptr},
    {"record.audio", "audio_file_save_fmt", KeyType::String, "", 0, false, nullptr},
    {"record.audio", "audio_file_save_enable", KeyType::Bool, "0", 0, false, nullptr},
    {"record.audio", "audio_file_name_script", KeyType::String, "", 0, true, nullptr},
    {"record.result", "result_file_save_dir", KeyType::String, "", 0, true, nullptr},
    {"record.result", "result_file_save_enable", KeyType::Bool, "0", 0, false, nullptr},
    {"record.result", "result_file_name_script", KeyType::String, "", 0, true, nullptr},
    {"save.record", "save_record_enable", KeyType::Bool, "0", 0, false, nullptr},
    {"save.record", "save_record_base_dir", KeyType::String, "", 0, true, nullptr},
    {"save.record", "save_record_subdir_type", KeyType::String, "", 0, true, nullptr},
    {"save.record", "save_record_max_size", KeyType::UInt, "0", 0, false, nullptr},
    {"local", "recog_chunk_ms", KeyType::UInt, "200", 0, false, nullptr},
    // How long a recognizer may leave START unanswered before its session is taken for lost.
    {"local", "start_response_timeout_ms", KeyType::UInt, "10000", 0, false, nullptr},
    // Limits on what a peer or a request can make the URL client do.
    {"url", "url_body_limit", KeyType::UInt, "8388608", 0, false, nullptr},
    {"url", "fetch_timeout_limit", KeyType::UInt, "60000", 0, false, nullptr},
    {"result.redis", "redis_save_enable", KeyType::Bool, "0", 0, false, nullptr},
    {"result.redis", "redis_server_ipp", KeyType::String, "", 0, false, nullptr},
    {"result.redis", "redis_server_mode", KeyType::String, "", 0, false, nullptr},
    {"result.redis", "redis_master_name", KeyType::String, "", 0, false, nullptr},
    {"result.redis", "redis_auth", KeyType::String, "", 0, false, nullptr},
    {"result.redis", "redis_db", KeyType::UInt, "0", 0, false, nullptr},
    {"result.redis", "redis_sentinel_auth", KeyType::String, "", 0, false, nullptr},
    {"result.redis", "result_redis_fmt_script", KeyType::String, "", 0, false, nullptr},
    {"result.limit", "asr_result_max_byte_limit", KeyType::UInt, "0", 0, false, nullptr},
    {"result.format", "xml_result_charset", KeyType::String, "", 0, false, nullptr},
    {"result.format", "xml_result_generate_script", KeyType::String, "", 0, true, nullptr},
    {"result.post", "intermediate_result_post_process", KeyType::String, "", 0, true, nullptr},
    // Transport security and the credentials file.
    {"tls", "tls_ca_file", KeyType::String, "", 0, true, nullptr},
    {"tls", "tls_insecure_skip_verify", KeyType::Bool, "0", 0, false, nullptr},
    {"api", "credentials_file", KeyType::String, "/bpz/.bfmlte0944hce21ug", 0, true, "api.credentials_file"},
};

// Path keys whose file content is stored under key + "_string", in load order.
const char* const SCRIPT_KEYS[] = {
    "xml_result_generate_script", "audio_file_name_script", "result_file_name_script",
    "result_redis_fmt_script",    "param_adjust_script",    "userid_adjust_script",
    "user_info_script",           "default_grammar_file",   "intermediate_result_post_process",
};

// Pairs a script companion key with the built-in text written there when that key is still null
// after the files are read.
struct DefaultScript {
    const char* key;
    const char* text;
};

// Looks up one catalogue entry and stores either the file's typed value or the entry's default
// under the flat name.
void store_key(ParamConf& conf, const cpptoml::table& root, const ConfKey& k)
{
    // Dotted path into the nested tables, e.g. "local.params" + "recognition-timeout" reads
    // recognition-timeout inside [local.params].
    const std::string qualified = std::string(k.section) + "." + k.key;
    const std::string flat = k.flat ? k.flat : k.key;
    switch (k.type) {
    case KeyType::String: {
        // Expansion runs on the value whether it came from the file or from the default.
        std::string v = root.get_qualified_as<std::string>(qualified).value_or(k.def);
        conf.set(flat, k.expand ? ParseEnvPath(v) : v);
        break;
    }
    case KeyType::Bool:
        // The text default becomes a bool by comparison: "1" gives true, anything else false.
        conf.set(flat, root.get_qualified_as<bool>(qualified).value_or(std::string(k.def) == "1"));
        break;
    case KeyType::UInt: {
        // Unsigned on purpose: the reader refuses a negative number with an exception.
        uint64_t def = std::strtoull(k.def, nullptr, 10);
        // Takes the file's value or the parsed text default (e.g. "10000" becomes 10000), narrowed
        // to size_t before it is stored.
        conf.set(flat, static_cast<size_t>(root.get_qualified_as<uint64_t>(qualified).value_or(def)));
        break;
    }
    case KeyType::Float:
        // Floats fall back to fdef, so sensitivity-level defaults to 0.15.
        conf.set(flat, root.get_qualified_as<double>(qualified).value_or(k.fdef));
        break;
    }
}

// Returns a script file's text, or "" when the path is empty or the read fails, so a missing file
// looks the same as no file configured.
std::string read_script(const std::string& path)
{
    LOG_DEBUG("=> script:[%s]", path.c_str());
    if (!path.empty()) {
        std::string content;
        if (read_regular_file(get_abs_path(path), content)) return content;
    }
    LOG_DEBUG("=> script:[%s] read failed", path.c_str());
    return "";
}

// Substring match, so redis_auth, redis_sentinel_auth and secret are all masked, as is any other
// key containing these words.
bool is_secret_key(const std::string& key)
{
    return key.find("secret") != std::string::npos || key.find("password") != std::string::npos ||
           key.find("auth") != std::string::npos;
}

}  // namespace

// Scans left to right for '$'. The name runs to the next slash or backslash, so "$A$B/x" looks up
// "A$B". With HOME=/home/u, "$HOME/logs" gives "/home/u/logs".
std::string ParseEnvPath(const std::string& value)
{
    std::string out = value;
    size_t pos = 0;
    while ((pos = out.find('$', pos)) != std::string::npos) {
        size_t end = out.find_first_of("/\\", pos + 1);
        if (end == std::string::npos) end = out.size();
        const std::string name = out.substr(pos + 1, end - pos - 1);
        const char* env = std::getenv(name.c_str());
        if (env) {
            // Replaces the '$' and the name together, end - pos characters.
            out.replace(pos, end - pos, env);
            pos += std::char_traits<char>::length(env);   // the inserted value is not scanned again
        } else {
            // An unset name is kept verbatim, and scanning resumes at its terminator.
            pos = end;
        }
    }
    return out;
}

bool ParamConf::invoke(const std::string& path)
{
    LOG_DEBUG("=> config:[%s]", path.c_str());
    try {
        // The TOML reader throws on an unreadable file or a syntax error, and the catch below
        // turns that into false.
        std::shared_ptr<cpptoml::table> root = cpptoml::parse_file(path);
        // Catalogue order is store order, and every entry is written even when its key is absent
        // from the file.
        for (const ConfKey& k : CATALOGUE) store_key(*this, *root, k);

        const std::string allow_key = "service.status_http_allow_list";
        auto allow = root->get_qualified_array_of<std::string>(allow_key);
        // A missing array gives an empty list.
        std::vector<std::string> ips = allow ? *allow : std::vector<std::string>();
        LOG_DEBUG("%s:%d", allow_key.c_str(), static_cast<int>(ips.size()));
        // Cleared first, so loading twice does not append the list a second time.
        _allow_ips.clear();
        for (const auto& ip : ips) {
            _allow_ips.push_back(ip);
            LOG_DEBUG("allow ip:%s", ip.c_str());
        }

        // Needs the catalogue pass first, because the paths read here are the stored and already
        // expanded values. A companion is written even when the read fails, and then holds "".
        for (const char* key : SCRIPT_KEYS) {
            set(std::string(key) + "_string", read_script(get(std::string(key)).to_string()));
        }

        const DefaultScript defaults[] = {
            {"xml_result_generate_script_string", DEFAULT_XML_RESULT_SCRIPT},
            {"audio_file_name_script_string", DEFAULT_AUDIO_FILE_NAME_SCRIPT},
            {"result_file_name_script_string", DEFAULT_RESULT_FILE_NAME_SCRIPT},
            {"result_redis_fmt_script_string", DEFAULT_REDIS_FMT_SCRIPT},
            {"param_adjust_script_string", DEFAULT_PARAM_ADJUST_SCRIPT},
        };
        // Defaults go in only where get reports null, which is why this loop follows the file
        // reads. The four other script keys have no built-in text and keep whatever the read left.
        for (const auto& d : defaults) {
            if (get(std::string(d.key)).is_null()) set(d.key, d.text);
        }
    } catch (const std::exception& e) {
        // Keys stored before the throw remain in the store, and the caller sees only false.
        LOG_ERROR("=> load toml config err:%s", e.what());
        return false;
    }
    return true;
}

void ParamConf::dup()
{
    // Start-up only: no other thread can write yet, so the map is walked without the lock.
    for (const auto& kv : kv_map()) {
        // Skips any key containing "_string", which keeps the script texts out of the log.
        if (kv.first.find("_string") != std::string::npos) continue;
        // Secrets show that they are set, never what they are.
        const char* value = kv.second.c_str();
        // Empty secrets print as empty, which shows they are unset.
        if (is_secret_key(kv.first) && !kv.second.empty()) value = "******";
        LOG_INFO("%s => \t %s", kv.first.c_str(), value);
    }
}
