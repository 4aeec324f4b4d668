/*
 * Tests RecogParam::adjust, which fills the request's parameter set (_mrcp) from the grammar rule,
 * the request itself and the local configuration (_conf). Every test starts from the same local
 * values and the default adjust script. TearDown clears that script again because
 * PluginConfig::Param() outlives each test. The expectations fix which source wins for each key
 * and which keys are copied over whatever the request held.
 */
#include <gtest/gtest.h>

#include "adjust_recog_param.h"
#include "host_log.h"
#include "kv_param_grammar_rule.h"
#include "plugin_config.h"

namespace {

class RecogParamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The adjust script is read from the plugin configuration, not from _conf. Setting it per
        // test lets a test replace it, as the empty script further down does.
        PluginConfig::Param().set("param_adjust_script_string", ParamConf::DEFAULT_PARAM_ADJUST_SCRIPT);
        _conf.set("no-input-timeout", "3000");
        _conf.set("speech-complete-timeout", "500");
        _conf.set("property", "local_model");
        _conf.set("xml_result_charset", "GBK");
        _conf.set("audio_file_save_dir", "rec");
        // The channel id ends up as _userid in every test here; a _userid the request already had
        // moves to _extra_info instead.
        _mrcp.set("_channel_id", "ch7@speechrecog");
    }
    void TearDown() override { PluginConfig::Param().set("param_adjust_script_string", ""); }

    ParamBase _conf;
    GrammarRule _rule;
    ParamBase _mrcp;
};

TEST_F(RecogParamTest, ScriptKeysPreferRuleThenRequestThenLocal)
{
    // The root rule only refers to #speech-to-text. The test expects that rule's id as
    // _asr_recog_mode and its asr-params as the values that win over request and local ones.
    ASSERT_TRUE(_rule.invoke(R"(<grammar root="s"><rule id="s"><ruleref uri="#speech-to-text"/></rule>
<rule id="speech-to-text"><asr-params>no-input-timeout=8000;sensitivity-level=0.3</asr-params></rule></grammar>)"));
    _mrcp.set("no-input-timeout", "5000");
    _mrcp.set("speech-complete-timeout", "900");
    _mrcp.set("recognition-timeout", "20000");
    _mrcp.set("property", "requested_model");

    RecogParam::adjust(_conf, _rule, _mrcp);

    EXPECT_EQ(_mrcp.get("no-input-timeout").to_string(), "8000");          // rule beats request and local
    EXPECT_EQ(_mrcp.get("speech-complete-timeout").to_string(), "900");    // request beats local
    EXPECT_EQ(_mrcp.get("recognition-timeout").to_string(), "20000");
    EXPECT_EQ(_mrcp.get("sensitivity-level").to_string(), "0.3");
    EXPECT_EQ(_mrcp.get("start-input-timers").to_string(), "");            // nowhere set
    EXPECT_EQ(_mrcp.get("property").to_string(), "local_model");           // never from the request
    EXPECT_EQ(_mrcp.get("_asr_recog_mode").to_string(), "speech-to-text");
}

TEST_F(RecogParamTest, CopiedKeysReplaceRequestValues)
{
    _mrcp.set("_asr_recog_mode", "speech-to-text");
    _mrcp.set("need-qa", "true");
    _mrcp.set("xml_result_charset", "UTF-8");
    _mrcp.set("_userid", "uid-from-uri");
    // Captures host log lines from here on, so the count below covers only this adjust call.
    mrcp_host::LogCapture log;

    RecogParam::adjust(_conf, _rule, _mrcp);

    // A grammar without a mode empties it, so the recognition runs as voice guide.
    EXPECT_EQ(_mrcp.get("_asr_recog_mode").to_string(), "");
    EXPECT_EQ(_mrcp.get("need-qa").to_string(), "");
    EXPECT_EQ(_mrcp.get("xml_result_charset").to_string(), "GBK");
    EXPECT_EQ(_mrcp.get("audio_file_save_dir").to_string(), "rec");
    EXPECT_EQ(_mrcp.get("_extra_info").to_string(), "uid-from-uri");
    EXPECT_EQ(_mrcp.get("_userid").to_string(), "ch7@speechrecog");
    EXPECT_EQ(log.count("=> after adujst value:", APT_PRIO_DEBUG), 6u);

    // get cannot tell an absent key from an empty one (an unset key reads as ""), so the
    // snapshot's count checks that these keys exist even though nothing set them.
    kv_map_t all = _mrcp.snapshot();
    for (const char* key : {"_callback_url", "_callback_url_tag", "semantic-interrupt", "userwordlist", "userwordid",
                            "sa-check-emotion", "sa-check-gender", "sa-output-speed", "sa-output-volume",
                            "result_file_save_dir"}) {
        EXPECT_EQ(all.count(key), 1u) << key;
    }
}

TEST_F(RecogParamTest, WithoutUseridTheExtraInfoIsEmpty)
{
    PluginConfig::Param().set("param_adjust_script_string", "");   // a failing script keeps local values
    RecogParam::adjust(_conf, _rule, _mrcp);
    EXPECT_EQ(_mrcp.get("_extra_info").to_string(), "");
    EXPECT_EQ(_mrcp.get("_userid").to_string(), "ch7@speechrecog");
    EXPECT_EQ(_mrcp.get("no-input-timeout").to_string(), "3000");
    EXPECT_EQ(RecogParam::get_real_userid(_rule, _mrcp), "ch7@speechrecog");
}

}  // namespace
