/*
 * Tests for the TOML loader ParamConf, the PluginConfig startup call and the path helpers. invoke
 * reads a file and stores each catalogue key as text, keeping the default when a value has the
 * wrong type. It also expands environment variables in chosen keys and reads script files into
 * companion "_string" keys, using a built-in script when there is no file. The status allow list
 * is kept apart from the store. dup logs the store with secrets masked and scripts left out, and
 * init finds the file from the plugin directory and executable name, loads it and changes the
 * working directory. Log lines are checked through a LogCapture that exists while the call runs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "host_log.h"
#include "kv_param_local_conf.h"
#include "plugin_config.h"
#include "test_support.h"
#include "utils.h"

using mrcp_host::LogCapture;
using zz_test::TempDir;

namespace {

// Loads toml text into a fresh store; returns the result of invoke.
bool load(ParamConf& conf, const TempDir& dir, const std::string& toml)
{
    // Each call writes c.toml into the same directory, overwriting the earlier text, and passes
    // its path to invoke.
    return conf.invoke(dir.write("c.toml", toml));
}

std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // scanned again and the loop ends.
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

}  // namespace

TEST(PluginConfig, EmptyFileGivesCatalogueDefaultsAndBuiltInScripts)
{
    TempDir dir;
    ParamConf conf;
    ASSERT_TRUE(load(conf, dir, ""));

    struct Case { const char* key; const char* text; };
    // Every catalogue key is stored even when the file does not name it: text keys default to
    // empty and numeric keys to their printed defaults.
    const Case cases[] = {
        {"pidfile", ""}, {"api.endpoint", ""}, {"api.project_id", ""}, {"secret", ""}, {"audio_format", ""},
        {"start-input-timers", "0"}, {"no-input-timeout", "10000"}, {"recognition-timeout", "20000"},
        {"speech-complete-timeout", "500"}, {"sensitivity-level", "0.150000"}, {"recog_chunk_ms", "200"},
        {"start_response_timeout_ms", "10000"},
        {"save_record_max_size", "0"}, {"redis_db", "0"}, {"asr_result_max_byte_limit", "0"},
        {"audio_file_save_enable", "0"}, {"save_record_enable", "0"}, {"tls_ca_file", ""},
        {"tls_insecure_skip_verify", "0"}, {"api.credentials_file", "/bpz/.bfmlte0944hce21ug"},
        {"userid_adjust_script_string", ""}, {"user_info_script_string", ""},
        {"default_grammar_file_string", ""}, {"intermediate_result_post_process_string", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(conf.get(std::string(c.key)).to_string(), c.text) << c.key;
    // A stored key that is empty, not a missing one: the catalogue stores every key.
    EXPECT_EQ(conf.kv_map().count("pidfile"), 1u);
    // The allow list is never a stored key and is reached only through getAllowIps.
    EXPECT_EQ(conf.kv_map().count("status_http_allow_list"), 0u);
    EXPECT_TRUE(conf.getAllowIps().empty());

    struct Script { const char* key; const char* text; size_t len; };
    // When no script file is configured, each script key holds its built-in text, and the listed
    // lengths catch any edit to that text.
    const Script scripts[] = {
        {"xml_result_generate_script_string", ParamConf::DEFAULT_XML_RESULT_SCRIPT, 706},
        {"audio_file_name_script_string", ParamConf::DEFAULT_AUDIO_FILE_NAME_SCRIPT, 57},
        {"result_file_name_script_string", ParamConf::DEFAULT_RESULT_FILE_NAME_SCRIPT, 65},
        {"result_redis_fmt_script_string", ParamConf::DEFAULT_REDIS_FMT_SCRIPT, 125},
        {"param_adjust_script_string", ParamConf::DEFAULT_PARAM_ADJUST_SCRIPT, 275},
    };
    for (const auto& s : scripts) {
        std::string stored = conf.get(std::string(s.key)).to_string();
        EXPECT_EQ(stored, s.text) << s.key;
        EXPECT_EQ(stored.size(), s.len) << s.key;
    }
    // The result script differs from the classic one only in escaping the recognized text, the
    // charset and the channel id.
    const std::string a = conf.get("xml_result_generate_script_string").to_string();
    // The result script wraps _asr_result twice and _charset and _channel_id once each. Each
    // wrapper adds 12 characters ("symbol_cvt(" plus ")"), and 706 minus 4 times 12 gives the 658
    // checked below.
    std::string classic = replace_all(a, "symbol_cvt(_asr_result)", "_asr_result");
    classic = replace_all(classic, "symbol_cvt(_charset)", "_charset");
    classic = replace_all(classic, "symbol_cvt(_channel_id)", "_channel_id");
    EXPECT_EQ(classic.size(), 658u);
    EXPECT_NE(a.find("_time_end,symbol_cvt(_asr_result), _confidence,symbol_cvt(_asr_result))\nend\n\n      "),
              std::string::npos);
    // The built-in result script ends with a newline and six spaces, so trailing whitespace is
    // part of the expected text.
    EXPECT_EQ(a.compare(a.size() - 7, 7, "\n      "), 0);
}

TEST(PluginConfig, ValuesOfTheWrongTypeTakeTheDefault)
{
    TempDir dir;
    ParamConf conf;
    ASSERT_TRUE(load(conf, dir, R"(
[service]
pidfile = 12
status_http_bind_addr = "127.0.0.1:8080"
[api]
endpoint = "asr.example.test:443"
project_id = "p1"
[asr.account]
appkey = "ak"
[local.params]
no-input-timeout = "10000x"
recognition-timeout = 7
sensitivity-level = 1
start-input-timers = true
[record.audio]
audio_file_save_enable = "true"
audio_file_save_dir = "rec/audio"
[local]
recog_chunk_ms = 0
[result.redis]
redis_db = 3.5
[tls]
tls_insecure_skip_verify = true
)"));
    struct Case { const char* key; const char* text; };
    // A value of the wrong type is ignored and the default kept. An integer pidfile gives "", the
    // string "10000x" for an integer key leaves 10000, the string "true" for a bool keeps 0, and
    // 3.5 for redis_db gives 0. The integer 1 for a float key is accepted and printed as 1.000000,
    // and 0 for recog_chunk_ms stays 0 instead of the default 200.
    const Case cases[] = {
        {"pidfile", ""}, {"status_http_bind_addr", "127.0.0.1:8080"}, {"api.endpoint", "asr.example.test:443"},
        {"api.project_id", "p1"}, {"appkey", "ak"}, {"no-input-timeout", "10000"}, {"recognition-timeout", "7"},
        {"sensitivity-level", "1.000000"}, {"start-input-timers", "1"}, {"audio_file_save_enable", "0"},
        {"audio_file_save_dir", "rec/audio"}, {"recog_chunk_ms", "0"}, {"redis_db", "0"},
        {"tls_insecure_skip_verify", "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(conf.get(std::string(c.key)).to_string(), c.text) << c.key;

    ParamConf quoted;
    ASSERT_TRUE(load(quoted, dir, "[local.params]\nsensitivity-level = \"0.3\"\n"));
    // A quoted number is a string, so the float key keeps its default 0.15.
    EXPECT_EQ(quoted.get("sensitivity-level").to_string(), "0.150000");
}

TEST(PluginConfig, NegativeIntegersFailTheLoad)
{
    // A negative integer for these keys does not fall back to the default; it raises an error that
    // fails the whole load.
    const char* cases[] = {
        "[local.params]\nno-input-timeout = -1\n",
        "[save.record]\nsave_record_max_size = -5\n",
        "[result.redis]\nredis_db = -1\n",
        "[local]\nrecog_chunk_ms = -200\n",
    };
    for (const char* toml : cases) {
        TempDir dir;
        ParamConf conf;
        LogCapture cap;
        // pidfile comes first so the test can show that keys read before the failing one remain
        // stored.
        EXPECT_FALSE(load(conf, dir, std::string("[service]\npidfile = \"/run/p\"\n") + toml)) << toml;
        EXPECT_TRUE(cap.contains("=> load toml config err:T cannot store negative value in get", APT_PRIO_ERROR))
            << toml;
        // What was stored before the failure stays; scripts and defaults never come.
        EXPECT_EQ(conf.get("pidfile").to_string(), "/run/p");
        EXPECT_TRUE(conf.get("xml_result_generate_script_string").is_null());
    }
}

TEST(PluginConfig, MissingOrMalformedFileFailsWithTheReadersMessage)
{
    TempDir dir;
    {
        ParamConf conf;
        LogCapture cap;
        // A missing file fails the load after its path is logged at debug level, and nothing is
        // stored, not even the defaults.
        EXPECT_FALSE(conf.invoke(dir.file("none.toml")));
        EXPECT_TRUE(cap.contains("=> config:[" + dir.file("none.toml") + "]", APT_PRIO_DEBUG));
        EXPECT_TRUE(cap.contains("=> load toml config err:" + dir.file("none.toml") + " could not be opened for parsing",
                                 APT_PRIO_ERROR));
        EXPECT_TRUE(conf.kv_map().empty());
    }
    {
        ParamConf conf;
        LogCapture cap;
        EXPECT_FALSE(load(conf, dir, "[service]\npidfile = \"unterminated\n"));
        // A parse error is logged with the reader's own message after the common prefix.
        EXPECT_TRUE(cap.contains("=> load toml config err:Unterminated string literal", APT_PRIO_ERROR));
    }
}

TEST(PluginConfig, EnvironmentExpansion)
{
    setenv("ZZ_T_ROOT", "/home/u", 1);
    // ZZ_T_LOOP holds a reference to another variable, which shows that expansion makes a single
    // pass.
    setenv("ZZ_T_LOOP", "$ZZ_T_ROOT", 1);
    // The dot is part of a variable name, so "$ZZ_T_ROOT.d" matches this variable and not
    // ZZ_T_ROOT followed by ".d".
    setenv("ZZ_T_ROOT.d", "/dotted", 1);
    unsetenv("ZZ_T_UNSET");
    struct Case { const char* in; const char* out; };
    // An unset variable is left as written while the rest of the string is still expanded, and a
    // backslash ends a name.
    const Case cases[] = {
        {"$ZZ_T_ROOT/p.lua", "/home/u/p.lua"},
        {"a/$ZZ_T_ROOT\\b", "a//home/u\\b"},
        {"$ZZ_T_UNSET/p.lua", "$ZZ_T_UNSET/p.lua"},
        {"$ZZ_T_UNSET/$ZZ_T_ROOT", "$ZZ_T_UNSET//home/u"},
        {"$ZZ_T_ROOT.d/x", "/dotted/x"},
        {"$ZZ_T_LOOP/x", "$ZZ_T_ROOT/x"},   // an inserted value is not expanded again
        {"plain/path", "plain/path"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseEnvPath(c.in), c.out) << c.in;

    // Through the loader: only the keys marked for expansion are expanded, nothing is resolved.
    TempDir dir;
    setenv("ZZ_T_DIR", dir.path().c_str(), 1);
    setenv("ZZ_T_INST", "2", 1);
    dir.write("p.lua", "function get_adjust_value() return 1 end\n");
    ParamConf conf;
    // audio_file_save_fmt is not marked for expansion, so its value stays literal, while the path
    // keys and status_shm_name are expanded.
    ASSERT_TRUE(load(conf, dir, R"(
[local.params]
param_adjust_script = "$ZZ_T_DIR/p.lua"
[record.audio]
audio_file_save_dir = "$ZZ_T_ROOT/rec"
audio_file_save_fmt = "$ZZ_T_ROOT"
[tls]
tls_ca_file = "$ZZ_T_DIR/ca.pem"
[api]
credentials_file = "$ZZ_T_DIR/cred"
[service]
status_shm_name = "mrcp-$ZZ_T_INST"
)"));
    EXPECT_EQ(conf.get("param_adjust_script").to_string(), dir.path() + "/p.lua");
    // The script path is expanded first and the file it names is then read into the companion key.
    EXPECT_EQ(conf.get("param_adjust_script_string").to_string(), "function get_adjust_value() return 1 end\n");
    EXPECT_EQ(conf.get("audio_file_save_dir").to_string(), "/home/u/rec");
    EXPECT_EQ(conf.get("audio_file_save_fmt").to_string(), "$ZZ_T_ROOT");
    EXPECT_EQ(conf.get("tls_ca_file").to_string(), dir.path() + "/ca.pem");
    EXPECT_EQ(conf.get("api.credentials_file").to_string(), dir.path() + "/cred");
    EXPECT_EQ(conf.get("status_shm_name").to_string(), "mrcp-2");
}

TEST(PluginConfig, ScriptCompanions)
{
    TempDir dir;
    // CRLF line endings and an embedded NUL prove that the content is copied byte for byte and not
    // as a C string.
    std::string xml_script = "function get_xml_result()\r\n return 'x' end";
    xml_script.push_back('\0');
    xml_script += "tail";
    dir.write("x.lua", xml_script);
    dir.write("empty.lua", "");
    dir.write("user.lua", "function get_user_info() return 'u' end");
    ParamConf conf;
    LogCapture cap;
    // userid_adjust_script names a relative path to a file that does not exist.
    ASSERT_TRUE(load(conf, dir, "[result.format]\nxml_result_generate_script = \"" + dir.file("x.lua") +
                                    "\"\n[record.audio]\naudio_file_name_script = \"" + dir.file("empty.lua") +
                                    "\"\n[local.params]\nuser_info_script = \"" + dir.file("user.lua") +
                                    "\"\nuserid_adjust_script = \"zz-no-such-dir/u.lua\"\n"));
    // Content byte for byte, even with a NUL inside.
    EXPECT_EQ(conf.get("xml_result_generate_script_string").to_string(), xml_script);
    // An empty file counts as none: the built-in script takes its place.
    EXPECT_EQ(conf.get("audio_file_name_script_string").to_string(), ParamConf::DEFAULT_AUDIO_FILE_NAME_SCRIPT);
    EXPECT_EQ(conf.get("user_info_script_string").to_string(), "function get_user_info() return 'u' end");
    // A relative path is looked up beside the plugin's directory; missing is not an error.
    EXPECT_EQ(conf.get("userid_adjust_script_string").to_string(), "");
    EXPECT_TRUE(cap.contains("=> script:[zz-no-such-dir/u.lua] read failed", APT_PRIO_DEBUG));
    // A script key with no configured path also logs a failed read with an empty name, and the
    // load still succeeds.
    EXPECT_TRUE(cap.contains("=> script:[] read failed", APT_PRIO_DEBUG));
}

TEST(PluginConfig, DumpLeavesOutScriptsAndMasksSecrets)
{
    TempDir dir;
    ParamConf conf;
    ASSERT_TRUE(load(conf, dir, R"(
[asr.account]
appkey = "AK-visible"
secret = "SK-hidden"
[result.redis]
redis_auth = "redis-hidden"
)"));
    // A key added after loading is still masked by its name in the dump.
    conf.set("db_password", "pw-hidden");
    LogCapture cap;
    conf.dup();
    EXPECT_TRUE(cap.contains("appkey => \t AK-visible", APT_PRIO_INFO));
    EXPECT_TRUE(cap.contains("secret => \t ******", APT_PRIO_INFO));
    EXPECT_TRUE(cap.contains("redis_auth => \t ******", APT_PRIO_INFO));
    EXPECT_TRUE(cap.contains("db_password => \t ******", APT_PRIO_INFO));
    // Unset secrets show as unset.
    EXPECT_EQ(cap.count("redis_sentinel_auth => \t "), 1u);
    EXPECT_FALSE(cap.contains("redis_sentinel_auth => \t *"));
    EXPECT_TRUE(cap.contains("no-input-timeout => \t 10000", APT_PRIO_INFO));
    // None of the secret values appear, and no script key is printed anywhere in the log.
    for (const char* hidden : {"SK-hidden", "redis-hidden", "pw-hidden", "_string", "str_format"}) {
        EXPECT_FALSE(cap.contains(hidden)) << hidden;
    }
    // One line per key outside the script texts.
    size_t shown = 0;
    // Counts the keys without "_string" in the name, and the dump must print exactly that many key
    // lines.
    for (const auto& kv : conf.kv_map()) shown += kv.first.find("_string") == std::string::npos;
    EXPECT_EQ(cap.count(" => \t "), shown);
}

TEST(PluginConfig, AllowList)
{
    TempDir dir;
    {
        ParamConf conf;
        LogCapture cap;
        ASSERT_TRUE(load(conf, dir, "[service]\nstatus_http_allow_list = [\"10.0.0.0/8\", \"127.0.0.1\"]\n"));
        EXPECT_EQ(conf.getAllowIps(), (std::vector<std::string>{"10.0.0.0/8", "127.0.0.1"}));
        // The entry count and each allowed address are logged at debug level.
        EXPECT_TRUE(cap.contains("service.status_http_allow_list:2", APT_PRIO_DEBUG));
        EXPECT_TRUE(cap.contains("allow ip:127.0.0.1", APT_PRIO_DEBUG));
        EXPECT_EQ(conf.kv_map().count("status_http_allow_list"), 0u);
    }
    // A nested array, a plain string and an empty array all load successfully but give an empty
    // list, logged with count 0.
    for (const char* bad : {"[[\"10.0.0.1\"]]", "\"10.0.0.1\"", "[]"}) {
        ParamConf conf;
        LogCapture cap;
        ASSERT_TRUE(load(conf, dir, std::string("[service]\nstatus_http_allow_list = ") + bad + "\n")) << bad;
        EXPECT_TRUE(conf.getAllowIps().empty()) << bad;
        EXPECT_TRUE(cap.contains("service.status_http_allow_list:0")) << bad;
    }
}

TEST(PluginConfig, InitFindsTheFileNamedAfterTheExecutable)
{
    TempDir root;
    // Builds an install layout: a plugin directory with sibling bin and conf directories, and a
    // TOML file in conf named after the executable.
    const std::string dll_dir = root.path() + "/plugin/";
    root.write("plugin/.keep", "");
    root.write("bin/.keep", "");
    root.write("conf/host_s.toml", "[api]\nendpoint = \"e.test\"\nproject_id = \"p\"\ncredentials_file = \"" +
                                       root.file("cred") + "\"\n");
    root.write("cred", "AK####SK");
    LogCapture cap;
    ASSERT_TRUE(PluginConfig::init(dll_dir, "host_s"));
    EXPECT_TRUE(cap.contains("=> config:[" + dll_dir + "../conf/host_s.toml]"));
    EXPECT_EQ(PluginConfig::Param().get("api.endpoint").to_string(), "e.test");
    // The server XML path is built from the same directory and executable name, and it is set
    // after the dump, so it never reaches the log.
    EXPECT_EQ(PluginConfig::Param().get("unimrcp_config_file").to_string(), dll_dir + "../conf/host_s.xml");
    EXPECT_FALSE(cap.contains("unimrcp_config_file"));   // set after the dump
    char cwd[4096] = {0};
    ASSERT_NE(getcwd(cwd, sizeof(cwd) - 1), nullptr);
    // init changes the working directory to the bin directory beside the plugin directory.
    EXPECT_EQ(std::string(cwd), root.path() + "/bin");
    EXPECT_FALSE(zz_test::file_exists(root.file("cred")));   // the credentials are read once
}

TEST(PluginConfig, InitFailsWithoutFileOrExecutableName)
{
    TempDir root;
    const std::string dll_dir = root.path() + "/plugin/";
    LogCapture cap;
    EXPECT_FALSE(PluginConfig::init(dll_dir, "no_such_host"));
    EXPECT_TRUE(cap.contains("=> can not read config:[" + dll_dir + "../conf/no_such_host.toml]", APT_PRIO_ERROR));

    cap.clear();
    // An empty executable name fails before any path is built, so exactly one error line is logged
    // and no config path appears.
    EXPECT_FALSE(PluginConfig::init(dll_dir, ""));
    EXPECT_EQ(cap.count("", APT_PRIO_ERROR), 1u);
    EXPECT_FALSE(cap.contains("=> config:["));
}

TEST(Utils, PathsRelativeToThePluginDirectory)
{
    const std::string dll = get_dll_path();
    ASSERT_FALSE(dll.empty());
    // get_dll_path ends in a slash, so relative paths are appended to it directly.
    EXPECT_EQ(dll.back(), '/');
    EXPECT_EQ(get_abs_path(""), "");
    EXPECT_EQ(get_abs_path("/abs/x"), "/abs/x");
    // Relative paths resolve one level above the plugin directory, an empty path stays empty, and
    // an absolute path is returned unchanged.
    EXPECT_EQ(get_abs_path("conf/a.toml"), dll + "../conf/a.toml");
    EXPECT_EQ(get_exe_name(), "test_plugin_config");
}

// The sample scripts shipped for operators to start from are the built-in ones, comments and
// trailing blanks aside.
TEST(PluginConfig, SampleScriptsAreTheBuiltInOnes)
{
    // Splits the text into lines, trims trailing blanks and CR, drops lines that start with "--",
    // and removes blank lines at both ends, so sample and built-in scripts compare by code only.
    auto code_lines = [](const std::string& text) {
        std::vector<std::string> out;
        size_t at = 0;
        // Looping while at <= size also takes the last segment after the final newline, even when
        // that segment is empty.
        while (at <= text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            // For an all-blank line find_last_not_of returns npos, and npos + 1 wraps to 0, which
            // clears the whole line.
            line.erase(line.find_last_not_of(" \t\r") + 1);
            if (line.compare(0, 2, "--") != 0) out.push_back(line);
            at = end + 1;
        }
        while (!out.empty() && out.front().empty()) out.erase(out.begin());
        while (!out.empty() && out.back().empty()) out.pop_back();
        return out;
    };
    const std::pair<const char*, const char*> samples[] = {
        {"xml_result_generate.lua", ParamConf::DEFAULT_XML_RESULT_SCRIPT},
        {"audio_file_name.lua", ParamConf::DEFAULT_AUDIO_FILE_NAME_SCRIPT},
        {"param_adjust.lua", ParamConf::DEFAULT_PARAM_ADJUST_SCRIPT},
    };
    for (const auto& s : samples) {
        const std::string text = zz_test::read_file(std::string(ZZ_SOURCE_DIR) + "/conf/scripts/" + s.first);
        ASSERT_FALSE(text.empty()) << s.first;
        EXPECT_EQ(code_lines(text), code_lines(s.second)) << s.first;
    }
}

TEST(PluginConfig, DefaultDeploymentFileNamesEveryKey)
{
    const std::string path = std::string(ZZ_SOURCE_DIR) + "/conf/unimrcpserver.toml";
    ParamConf conf;
    // The shipped deployment file must load without error.
    ASSERT_TRUE(conf.invoke(path));
    const std::string text = zz_test::read_file(path);
    // Every stored key except the script texts must start a line as "key = ". Keys stored with the
    // "api." prefix appear without it inside their table.
    for (const auto& kv : conf.kv_map()) {
        if (kv.first.find("_string") != std::string::npos) continue;
        std::string key = kv.first.compare(0, 4, "api.") == 0 ? kv.first.substr(4) : kv.first;
        EXPECT_NE(text.find("\n" + key + " = "), std::string::npos) << key;
    }
    EXPECT_NE(text.find("\nstatus_http_allow_list = "), std::string::npos);
    // The shipped file allows only 127.0.0.1.
    EXPECT_EQ(conf.getAllowIps(), std::vector<std::string>{"127.0.0.1"});
}
