// Recognition modes: the START and END commands, the audio format name, the statuses of
// polled results and the two timers. Settings read once per process ("audio_format",
// "asr_default_config", the result script) are set at the start of each test, which runs
// in its own process.
#include <gtest/gtest.h>

#include <apr_time.h>
#include <apr_xml.h>
#include <iconv.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_log.h"
#include "kv_param_grammar_rule.h"
#include "plugin_config.h"
#include "recog_mode_stt.h"
#include "recog_mode_vg.h"
#include "recog_task.h"
#include "script_call.h"
#include "status_http_svc.h"
#include "test_support.h"
#include "utf8_gbk.h"

namespace {

// The document is the sentence text between markers, so a test sees what reached the script.
const char* kResultScript = "function get_xml_result() return '<r>' .. _asr_result .. '</r>' end";

// Every value set starts with _channel_id "ch1", which the pacing line shows as "<ch1>". A pair
// given by the caller with the same key is set afterwards and so replaces it.
param_base_t make_vals(std::initializer_list<std::pair<const char*, const char*>> kv)
{
    auto vals = std::make_shared<ParamBase>();
    vals->set("_channel_id", "ch1");
    for (const auto& p : kv) vals->set(p.first, p.second);
    return vals;
}

// Must run before the first mode is built, since these settings are read once per process. The
// script makes each document "<r>text</r>", and the UTF-8 charset passes the text to it unchanged.
// Tests that need something else set it after this call.
void configure(const char* audio_format, const char* asr_default_config)
{
    ParamConf& conf = PluginConfig::Param();
    conf.set("audio_format", audio_format);
    conf.set("asr_default_config", asr_default_config);
    conf.set("xml_result_generate_script_string", kResultScript);
    conf.set("xml_result_charset", "UTF-8");
}

// Only _is_begin is set: a marker that speech began, with no text and not finished.
SentenceResult begin_marker()
{
    SentenceResult r;
    r._is_begin = true;
    return r;
}

SentenceResult sentence(bool finished, const std::string& text)
{
    // Only finished and text vary between tests; the other constructor arguments are the same
    // everywhere.
    return SentenceResult(false, 100, 900, finished, 0.9f, 0, 0, text);
}

// Polls mode until status carries bit, or the deadline passes; returns the last status.
int poll_until_bit(RecogMode& mode, int bit)
{
    int status = 0;
    // Each poll passes an empty result, so only timers can change the status. The return of
    // wait_until is ignored; after 5 s the caller gets the last status and fails on the comparison
    // instead of hanging.
    zz_test::wait_until([&] {
        SentenceResult none;
        std::string xml;
        status = mode.get_xml_by_result(none, xml);
        return (status & bit) != 0;
    }, std::chrono::seconds(5));
    return status;
}

// Polls mode with empty results until at least ms milliseconds of wall time have passed,
// collecting every status bit seen.
int poll_for(RecogMode& mode, int ms)
{
    int seen = 0;
    // apr_time_t counts microseconds, so 15 ms becomes 15000.
    apr_time_t until = apr_time_now() + ms * 1000;
    zz_test::wait_until([&] {
        SentenceResult none;
        std::string xml;
        // The statuses are OR-ed, so a bit seen on any poll in the window is reported, even if a
        // later poll drops it.
        seen |= mode.get_xml_by_result(none, xml);
        return apr_time_now() > until;
    }, std::chrono::seconds(5));
    return seen;
}

const std::string kNi = "\xE4\xBD\xA0";          // U+4F60 in UTF-8
const std::string kHao = "\xE5\xA5\xBD";         // U+597D in UTF-8
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, not in GBK

// A result document read as an XML parser reads it. APR's parser (expat) reads UTF-8 itself; a
// document in another encoding is decoded first by the name its declaration gives, as a parser
// that knows that encoding would. Gives the declared name and the text of <input> (UTF-8);
// false, with the reason in err, when the document is not well-formed.
bool read_result_document(const std::string& xml, std::string& declared, std::string& input, std::string& err)
{
    const std::string mark = "encoding=\"";
    const size_t at = xml.find(mark);
    // If the mark is missing, end is set to npos along with at, so the one check below covers both
    // a missing mark and a missing closing quote.
    const size_t end = at == std::string::npos ? at : xml.find('"', at + mark.size());
    // The document must also start with "<?xml ", so a declaration further down does not count.
    if (end == std::string::npos || xml.rfind("<?xml ", 0) != 0) {
        err = "no encoding declared";
        return false;
    }
    declared = xml.substr(at + mark.size(), end - at - mark.size());
    std::string doc = xml;
    // A declaration naming UTF-8 (in any case) or an empty name is parsed as it is. Any other name
    // is decoded first.
    if (!declared.empty() && strcasecmp(declared.c_str(), "UTF-8") != 0) {
        iconv_t cd = iconv_open("UTF-8", declared.c_str());
        // iconv_open returns (iconv_t)-1 for an encoding it does not know.
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            err = "unknown encoding " + declared;
            return false;
        }
        // Four output bytes per input byte is enough, since each decoded character needs at least
        // one input byte and at most four UTF-8 bytes.
        std::vector<char> out(xml.size() * 4);
        char* in = const_cast<char*>(xml.data());
        size_t in_left = xml.size();
        char* outp = out.data();
        size_t out_left = out.size();
        const size_t rc = iconv(cd, &in, &in_left, &outp, &out_left);
        iconv_close(cd);
        // The conversion fails either by returning -1 (invalid or incomplete bytes) or by leaving
        // input unconsumed.
        if (rc == static_cast<size_t>(-1) || in_left != 0) {
            err = "bytes that are not " + declared;
            return false;
        }
        // The declaration is rewritten to UTF-8 so expat is not told the old name. The offsets
        // found in the original still fit because the ASCII bytes before the name convert one to
        // one.
        doc.assign(out.data(), out.size() - out_left);
        doc.replace(at + mark.size(), declared.size(), "UTF-8");
    }
    apr_pool_t* pool = nullptr;
    if (apr_pool_create(&pool, parent_pool()) != APR_SUCCESS) return false;
    apr_xml_parser* parser = apr_xml_parser_create(pool);
    apr_xml_doc* parsed = nullptr;
    bool ok = apr_xml_parser_feed(parser, doc.data(), doc.size()) == APR_SUCCESS &&
              apr_xml_parser_done(parser, &parsed) == APR_SUCCESS;
    if (!ok) {
        char text[512] = {0};
        err = apr_xml_parser_geterror(parser, text, sizeof(text));
    } else {
        // <input> is searched for only among the children of the root's first child. Only its
        // direct text pieces are joined, so text inside nested elements is left out.
        const apr_xml_elem* e = parsed->root->first_child ? parsed->root->first_child->first_child : nullptr;
        while (e != nullptr && std::string(e->name) != "input") e = e->next;
        input.clear();
        for (const apr_text* t = e ? e->first_cdata.first : nullptr; t != nullptr; t = t->next) input += t->text;
        // A well-formed document without <input> still fails, with its own reason.
        if (e == nullptr) {
            err = "no <input>";
            ok = false;
        }
    }
    // Destroyed on every path after parsing; err and input were already copied into strings.
    apr_pool_destroy(pool);
    return ok;
}

}  // namespace

// ---- the result document ----

// Whatever the configured character set, whatever the text and wherever the byte limit cuts it,
// the built-in script's document declares the encoding its bytes are in and parses; its text is
// the start of the sentence. The document is made as get_mrcp_xml makes it, without the settings
// it fixes once per process.
TEST(ResultDocument, ParsesForEveryCharsetTextAndCut)
{
    ParamBase vals;
    vals.set("_grammar_url", "builtin:grammar/voice-guide");
    vals.set("_channel_id", "ch1@speechrecog");
    // The texts cover markup characters that need escaping, multibyte characters, and an emoji
    // (not in GBK) placed between them.
    const std::string texts[] = {"a<b & \"c\"", kNi + kHao + "x" + kNi, "&" + kNi + kEmoji + kHao};
    // The charsets are: none, GBK, UTF-8, and a name no converter knows.
    for (const char* charset : {"", "GBK", "UTF-8", "no-such-charset"}) {
        for (const auto& text : texts) {
            // Every cut from 0 to the full byte length is tried, including cuts in the middle of a
            // character. As the check below shows, max 0 means no limit.
            for (size_t max = 0; max <= text.size(); ++max) {
                std::string encoding;
                // encode_result_text reports the encoding it used. That name is what the script
                // must declare.
                SentenceResult r(false, 10, 20, true, 0.5f, 0, 0, encode_result_text(text, charset, max, encoding));
                const std::string xml = ScriptCall::get_mrcp_xml_result(ParamConf::DEFAULT_XML_RESULT_SCRIPT,
                                                                        "get_xml_result", vals, r, encoding.c_str());
                std::string declared, input, err;
                ASSERT_TRUE(read_result_document(xml, declared, input, err)) << charset << " / " << max << ": " << err;
                EXPECT_EQ(declared, encoding);
                // The parsed text must be a prefix of the original: a cut may shorten it but must
                // never change it.
                EXPECT_EQ(text.compare(0, input.size(), input), 0) << charset << " / " << max;
                if (max == 0) {
                    EXPECT_EQ(input, text) << charset;
                }
            }
        }
    }
}

// The same through a mode, with the settings as a deployment leaves them: no character set, a
// byte limit. GBK text is declared GBK; text GBK cannot hold goes out as UTF-8, declared so.
TEST(RecogModeSTT, ResultDocumentDeclaresTheEncodingOfItsText)
{
    configure("PCMU", "{}");
    ParamConf& conf = PluginConfig::Param();
    conf.set("xml_result_generate_script_string", ParamConf::DEFAULT_XML_RESULT_SCRIPT);
    conf.set("xml_result_charset", "");
    // The limit counts bytes in the output encoding. In GBK the two characters are four bytes, so
    // both fit under 5. In UTF-8, kNi (3 bytes) plus kEmoji (4 bytes) would be 7, so only kNi is
    // kept.
    conf.set("asr_result_max_byte_limit", "5");
    struct Case { std::string text; const char* encoding; std::string input; };
    const Case cases[] = {{kNi + kHao, "GBK", kNi + kHao}, {kNi + kEmoji, "UTF-8", kNi}};
    for (const auto& c : cases) {
        RecogModeSTT stt(make_vals({{"_grammar_url", "g1"}}));
        SentenceResult done = sentence(true, c.text);
        std::string xml, declared, input, err;
        EXPECT_EQ(stt.get_xml_by_result(done, xml), 0x21);
        ASSERT_TRUE(read_result_document(xml, declared, input, err)) << err << "\n" << xml;
        EXPECT_EQ(declared, c.encoding);
        EXPECT_EQ(input, c.input);
    }
}

// ---- audio format names ("audio_format" is read once per process) ----

struct FormatCase {
    const char* audio_format;
    int sample_rate;
    const char* expected;
};

// Labels each instance by its audio_format instead of dumping the whole vector of cases.
void PrintTo(const std::vector<FormatCase>& cases, std::ostream* os)
{
    *os << "audio_format=" << cases.front().audio_format;
}

class AudioFormat : public ::testing::TestWithParam<std::vector<FormatCase>> {};

TEST_P(AudioFormat, NameForTheCloud)
{
    // All cases in one vector share a format, because the format is read only once per process.
    const auto& cases = GetParam();
    configure(cases.front().audio_format, "{}");
    for (const auto& c : cases) {
        // The rows show how sample_rate is mapped. For LPCM, 11025 and 8000 both give 8k names.
        // For PCMU, 0 gives an 8k name. G722 and an empty format always give "ulaw".
        RecogModeSTT mode(make_vals({{"sample_rate", std::to_string(c.sample_rate).c_str()}}));
        EXPECT_EQ(mode.get_audio_format(), c.expected) << c.audio_format << " " << c.sample_rate;
    }
    // Read once: a later change is not seen.
    PluginConfig::Param().set("audio_format", "PCMA");
    RecogModeVG mode(make_vals({{"sample_rate", std::to_string(cases.front().sample_rate).c_str()}}));
    EXPECT_EQ(mode.get_audio_format(), cases.front().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AudioFormat,
    ::testing::Values(
        std::vector<FormatCase>{{"LPCM", 16000, "pcm16k16bit"}, {"LPCM", 11025, "pcm8k16bit"}, {"LPCM", 8000, "pcm8k16bit"}},
        std::vector<FormatCase>{{"PCMU", 8000, "ulaw8k8bit"}, {"PCMU", 16000, "ulaw16k8bit"}, {"PCMU", 0, "ulaw8k8bit"}},
        std::vector<FormatCase>{{"PCMA", 16000, "alaw16k8bit"}, {"PCMA", 8000, "alaw8k8bit"}},
        std::vector<FormatCase>{{"G722", 16000, "ulaw"}, {"G722", 8000, "ulaw"}},
        std::vector<FormatCase>{{"", 16000, "ulaw"}}));

// ---- START and END commands ----

TEST(RecogModeCommands, StartCommandByteForByte)
{
    // The default config's own keys are merged with the channel's values. zeta and add_punc are
    // kept. interim_results, vad_head and property are replaced. The keys come out in sorted
    // order.
    configure("PCMA", R"({"zeta":1,"add_punc":"yes","interim_results":"no","vad_head":500,"property":"x"})");
    // speech-complete-timeout 800 becomes vad_tail 800, sensitivity-level 0.5 becomes
    // vad_threshold 50, and userwordid becomes vocabulary_id.
    RecogModeVG vg(make_vals({{"sample_rate", "8000"},
                              {"property", "chinese_8k_common"},
                              {"speech-complete-timeout", "800"},
                              {"sensitivity-level", "0.5"},
                              {"userwordid", "w1"}}));
    EXPECT_EQ(vg.cmd_start(),
              R"({"command":"START","config":{"add_punc":"yes","audio_format":"alaw8k8bit","interim_results":"yes",)"
              R"("property":"chinese_8k_common","vad_head":0,"vad_tail":800,"vad_threshold":50,"vocabulary_id":"w1","zeta":1}})");

    // No userwordid: no vocabulary_id; missing numbers are 0; property always present.
    RecogModeSTT stt(make_vals({{"sample_rate", "16000"}, {"speech-complete-timeout", "soon"}}));
    EXPECT_EQ(stt.cmd_start(),
              R"({"command":"START","config":{"add_punc":"yes","audio_format":"alaw16k8bit","interim_results":"yes",)"
              R"("property":"","vad_head":0,"vad_tail":0,"vad_threshold":0,"zeta":1}})");
}

TEST(RecogModeCommands, VadThresholdIsSensitivityTimesHundredTruncated)
{
    configure("PCMU", "{}");
    struct Case { const char* level; int expected; };
    // The value is truncated, not rounded: 0.999 gives 99 and -0.57 gives -57. Text that does not
    // parse gives 0, and so do 1e30 and nan. "0.5x" gives 50 because only the leading number is
    // read.
    const Case cases[] = {{"0.55", 55},  {"0.999", 99}, {"0.57", 57}, {"0.53", 53}, {"1", 100},
                          {"0", 0},      {"abc", 0},    {"", 0},      {"0.001", 0}, {"-0.57", -57},
                          {"1e30", 0},   {"nan", 0},    {"0.5x", 50}};
    for (const auto& c : cases) {
        RecogModeSTT mode(make_vals({{"sensitivity-level", c.level}}));
        EXPECT_EQ(mode.asr_config()["vad_threshold"], c.expected) << c.level;
    }
    // Every level written with up to three decimals keeps exactly its hundredths.
    for (int i = 0; i <= 1000; ++i) {
        char level[16];
        snprintf(level, sizeof(level), "%d.%03d", i / 1000, i % 1000);
        RecogModeSTT mode(make_vals({{"sensitivity-level", level}}));
        EXPECT_EQ(mode.asr_config()["vad_threshold"], i / 10) << level;
    }
}

TEST(RecogModeCommands, EndCommands)
{
    configure("PCMU", "{}");
    RecogModeSTT stt(make_vals({}));
    RecogModeVG vg(make_vals({}));
    mrcp_host::LogCapture cap;
    // Speech-to-text ends without cancelling and voice guide ends by cancelling. Each stop logs
    // exactly one pacing line.
    EXPECT_EQ(stt.cmd_stop(), "{\"command\":\"END\",\"cancel\":false}");
    EXPECT_EQ(vg.cmd_stop(), "{\"command\":\"END\",\"cancel\":true}");
    EXPECT_EQ(cap.count("PACEAGE=> <TIMEDIFF:", APT_PRIO_INFO), 2u);
}

TEST(RecogModeCommands, PacingLineCountsReceivedAudioAndStopResetsIt)
{
    configure("PCMU", "{}");
    RecogModeSTT stt(make_vals({}));
    stt.cmd_start();
    // The two additions give the 150 shown in RECV.
    stt.duration_add(120);
    stt.duration_add(30);
    mrcp_host::LogCapture cap;
    stt.cmd_stop();
    EXPECT_TRUE(cap.contains("<RECV:150>")) ;
    EXPECT_TRUE(cap.contains("<ch1>"));
    cap.clear();
    // The first stop reset the received audio, so a second stop reports 0.
    stt.cmd_stop();
    EXPECT_TRUE(cap.contains("<RECV:0>"));
}

class InvalidDefaultConfig : public ::testing::TestWithParam<const char*> {};

TEST_P(InvalidDefaultConfig, StartCarriesOnlyInterimResults)
{
    // Each parameter is a value that is not a JSON object.
    configure("PCMU", GetParam());
    RecogModeVG vg(make_vals({{"property", "p"}, {"userwordid", "w"}}));
    mrcp_host::LogCapture cap;
    // With no usable default config, START carries only interim_results; audio format, property
    // and vocabulary id are left out too. The error is logged once and the parsed config stays
    // null.
    EXPECT_EQ(vg.cmd_start(), R"({"command":"START","config":{"interim_results":"yes"}})");
    EXPECT_EQ(cap.count("=> asr default param err pls check it [", APT_PRIO_ERROR), 1u);
    EXPECT_TRUE(vg.asr_config().is_null());

    // A failed parse is tried again: once the setting is fixed, it is used.
    PluginConfig::Param().set("asr_default_config", R"({"k":"v"})");
    // The failure is not remembered: the next cmd_start reads the setting again and merges it with
    // the channel's values.
    EXPECT_EQ(vg.cmd_start(),
              R"({"command":"START","config":{"audio_format":"ulaw8k8bit","interim_results":"yes","k":"v",)"
              R"("property":"p","vad_head":0,"vad_tail":0,"vad_threshold":0,"vocabulary_id":"w"}})");
}

INSTANTIATE_TEST_SUITE_P(Values, InvalidDefaultConfig, ::testing::Values("", "not json", "[1,2]", "\"text\"", "{\"a\":"));

TEST(RecogModeCommands, SettingsThatAreNotUtf8DoNotThrow)
{
    configure("PCMU", "{}");
    // The property holds a byte that is not valid UTF-8. Only the start of the command is checked,
    // to show that cmd_start returns normally.
    RecogModeSTT stt(make_vals({{"property", "bad\xFF"}}));
    std::string cmd = stt.cmd_start();
    EXPECT_EQ(cmd.rfind(R"({"command":"START","config":{)", 0), 0u) << cmd;
}

// ---- statuses ----

TEST(RecogModeVG, FirstResultBeginningAndFinishingGives0x15ThenFinishOnly0x05)
{
    configure("PCMU", "{}");
    // A very long recognition-timeout keeps the no-match timer out of these status checks. The
    // same applies in the other voice-guide tests.
    RecogModeVG vg(make_vals({{"recognition-timeout", "100000"}}));
    vg.cmd_start();
    std::string xml;
    SentenceResult r = sentence(true, "hello");
    r._is_begin = true;
    // A first result that both begins and finishes gives 0x15 along with its document.
    EXPECT_EQ(vg.get_xml_by_result(r, xml), 0x15);
    EXPECT_EQ(xml, "<r>hello</r>");
    SentenceResult r2 = sentence(true, "again");
    // Later finished results give 0x05 with their own document.
    EXPECT_EQ(vg.get_xml_by_result(r2, xml), 0x05);
    EXPECT_EQ(xml, "<r>again</r>");
    // A second begin marker adds nothing.
    SentenceResult m = begin_marker();
    // The xml is cleared even when no document is made.
    EXPECT_EQ(vg.get_xml_by_result(m, xml), RECOG_STATUS_CONTINUE);
    EXPECT_EQ(xml, "");
}

TEST(RecogModeVG, StatusesOfTheUsualSequence)
{
    configure("PCMU", "{}");
    RecogModeVG vg(make_vals({{"recognition-timeout", "100000"}}));
    vg.cmd_start();
    // Starting from "stale" shows that each call overwrites xml, and empties it when there is no
    // document.
    std::string xml = "stale";
    SentenceResult m = begin_marker();
    EXPECT_EQ(vg.get_xml_by_result(m, xml), RECOG_STATUS_CONTINUE | RECOG_STATUS_ACTIVITY);
    EXPECT_EQ(xml, "");
    SentenceResult partial = sentence(false, "hel");
    EXPECT_EQ(vg.get_xml_by_result(partial, xml), RECOG_STATUS_CONTINUE);
    EXPECT_EQ(xml, "");
    // A completion with empty text still builds a document.
    SentenceResult empty_final = sentence(true, "");
    EXPECT_EQ(vg.get_xml_by_result(empty_final, xml), RECOG_STATUS_CONTINUE | RECOG_STATUS_COMPLETE);
    EXPECT_EQ(xml, "<r></r>");
}

TEST(RecogModeVG, FailingResultScriptStillCompletesWithoutDocument)
{
    // A script that returns nil gives no document, but the finished sentence still reports 0x05
    // and the failure is logged as an error.
    configure("PCMU", "{}");
    PluginConfig::Param().set("xml_result_generate_script_string", "function get_xml_result() return nil end");
    RecogModeVG vg(make_vals({{"recognition-timeout", "100000"}}));
    mrcp_host::LogCapture cap;
    SentenceResult r = sentence(true, "hello");
    std::string xml = "stale";
    EXPECT_EQ(vg.get_xml_by_result(r, xml), 0x05);
    EXPECT_EQ(xml, "");
    EXPECT_TRUE(cap.contains("lua call get_xml_result failed", APT_PRIO_ERROR));
}

TEST(RecogModeSTT, StatusesOfTheUsualSequence)
{
    configure("PCMU", "{}");
    RecogModeSTT stt(make_vals({}));
    stt.cmd_start();
    std::string xml = "stale";
    SentenceResult m = begin_marker();
    // The speech-to-text begin marker gives 0x11, and a finished sentence is reported as
    // intermediate, not complete.
    EXPECT_EQ(stt.get_xml_by_result(m, xml), 0x11);
    EXPECT_EQ(xml, "");
    SentenceResult partial = sentence(false, "hel");
    EXPECT_EQ(stt.get_xml_by_result(partial, xml), RECOG_STATUS_CONTINUE);
    SentenceResult done = sentence(true, "hello");
    EXPECT_EQ(stt.get_xml_by_result(done, xml), RECOG_STATUS_CONTINUE | RECOG_STATUS_INTERMEDIATE);
    EXPECT_EQ(xml, "<r>hello</r>");
    // A finished sentence without text is not reported.
    SentenceResult empty_final = sentence(true, "");
    EXPECT_EQ(stt.get_xml_by_result(empty_final, xml), RECOG_STATUS_CONTINUE);
    EXPECT_EQ(xml, "");
    // Never completes.
    SentenceResult both = sentence(true, "x");
    both._is_begin = true;
    // Even a result that begins and finishes at once leaves the complete bit clear, so
    // speech-to-text only ends by other means.
    EXPECT_EQ(stt.get_xml_by_result(both, xml) & RECOG_STATUS_COMPLETE, 0);
}

TEST(RecogModeSTT, ResultTextReachesTheScriptInTheResultCharset)
{
    configure("PCMU", "{}");
    // The lower-case name is accepted as well.
    PluginConfig::Param().set("xml_result_charset", "gbk");
    RecogModeSTT stt(make_vals({}));
    SentenceResult done = sentence(true, "\xE4\xBD\xA0\xE5\xA5\xBD");
    std::string xml;
    EXPECT_EQ(stt.get_xml_by_result(done, xml), 0x21);
    // The script gets the text already converted to the configured charset, so the document holds
    // the converted bytes, not the UTF-8 input.
    EXPECT_EQ(xml, "<r>\xC4\xE3\xBA\xC3</r>");
}

// ---- no-input timer ----

struct NoInputCase {
    bool vg;
    // A null pointer here means the header is left out of the values entirely.
    const char* start_input_timers;   // nullptr: absent
};

void PrintTo(const NoInputCase& c, std::ostream* os)
{
    *os << (c.vg ? "voice-guide" : "speech-to-text") << ",start-input-timers="
        << (c.start_input_timers ? c.start_input_timers : "none");
}

class NoInputNever : public ::testing::TestWithParam<NoInputCase> {};

TEST_P(NoInputNever, WithoutStartInputTimers)
{
    configure("PCMU", "{}");
    const NoInputCase& c = GetParam();
    // A no-input-timeout of 0 would fire on the first check if the timers ran. A quiet 15 ms
    // therefore shows that they did not start.
    auto vals = make_vals({{"no-input-timeout", "0"}, {"recognition-timeout", "100000"}});
    if (c.start_input_timers) vals->set("start-input-timers", c.start_input_timers);
    std::unique_ptr<RecogMode> mode;
    if (c.vg) mode = std::make_unique<RecogModeVG>(vals);
    else mode = std::make_unique<RecogModeSTT>(vals);
    mode->cmd_start();
    EXPECT_EQ(poll_for(*mode, 15) & RECOG_STATUS_NO_INPUT, 0);
    // No timer fired, so there is no completion cause text.
    EXPECT_EQ(mode->get_recog_status(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, NoInputNever,
                         ::testing::Values(NoInputCase{false, "false"}, NoInputCase{false, nullptr},
                                           NoInputCase{false, "0"}, NoInputCase{true, "FALSE"},
                                           NoInputCase{true, nullptr}));

TEST(RecogModeSTT, NoInputAfterTimeoutUnlessSpeechBegan)
{
    configure("PCMU", "{}");
    // A 5 ms timeout with timers started from the beginning.
    auto vals = make_vals({{"no-input-timeout", "5"}, {"start-input-timers", "true"}});
    RecogModeSTT stt(vals);
    stt.cmd_start();
    mrcp_host::LogCapture cap;
    int status = poll_until_bit(stt, RECOG_STATUS_NO_INPUT);
    // The no-input result is CONTINUE with the no-input bit, cause "002 no-input-timeout", and an
    // INFO line naming the timeout.
    EXPECT_EQ(status, RECOG_STATUS_CONTINUE | RECOG_STATUS_NO_INPUT);
    EXPECT_EQ(stt.get_recog_status(), "002 no-input-timeout");
    EXPECT_TRUE(cap.contains("> NO_INPUT_TIMEOUT:5", APT_PRIO_INFO));

    // Once speech has begun the timer no longer counts.
    RecogModeSTT spoken(vals);
    spoken.cmd_start();
    SentenceResult m = begin_marker();
    std::string xml;
    spoken.get_xml_by_result(m, xml);
    // After a begin marker, 15 ms (three times the timeout) passes without no-input.
    EXPECT_EQ(poll_for(spoken, 15) & RECOG_STATUS_NO_INPUT, 0);
}

TEST(RecogModeVG, NoInputTimerStartsAtTheFirstCheckAfterStartInputTimers)
{
    configure("PCMU", "{}");
    auto vals = make_vals({{"no-input-timeout", "30"}, {"recognition-timeout", "100000"}});
    RecogModeVG vg(vals);
    vg.cmd_start();
    // Timers not started yet: time passes without effect.
    EXPECT_EQ(poll_for(vg, 40) & RECOG_STATUS_NO_INPUT, 0);
    // The mode shares this value set, so setting the header after cmd_start is seen on the next
    // poll. The timer then starts at that poll.
    vals->set("start-input-timers", "1");
    apr_time_t started = apr_time_now();
    int status = poll_until_bit(vg, RECOG_STATUS_NO_INPUT);
    EXPECT_EQ(status, RECOG_STATUS_CONTINUE | RECOG_STATUS_NO_INPUT);
    // The 40 ms before START-INPUT-TIMERS were not counted.
    EXPECT_GE(apr_time_now() - started, 30 * 1000);
    EXPECT_EQ(vg.get_recog_status(), "002 no-input-timeout");
}

// ---- recognition timeout (voice guide) ----

TEST(RecogModeVG, RecognitionTimeoutCountsAudioSinceSpeechBegan)
{
    configure("PCMU", "{}");
    RecogModeVG vg(make_vals({{"recognition-timeout", "100"}}));
    vg.cmd_start();
    std::string xml;
    SentenceResult none;
    // Audio is counted toward recognition-timeout only after speech began.
    vg.duration_add(500);   // before speech: not counted
    EXPECT_EQ(vg.get_xml_by_result(none, xml), RECOG_STATUS_CONTINUE);
    SentenceResult m = begin_marker();
    EXPECT_EQ(vg.get_xml_by_result(m, xml), 0x11);
    vg.duration_add(60);
    vg.duration_add(40);
    // 60 + 40 = 100 is not past 100, so recognition continues. Another 20 makes 120, which ends it
    // as no-match.
    EXPECT_EQ(vg.get_xml_by_result(none, xml), RECOG_STATUS_CONTINUE);   // 100 is not past 100
    vg.duration_add(20);
    EXPECT_EQ(vg.get_xml_by_result(none, xml), RECOG_STATUS_CONTINUE | RECOG_STATUS_NO_MATCH);
    EXPECT_EQ(vg.get_recog_status(), "001 no-match");
    // cmd_stop resets the durations.
    vg.cmd_stop();
    vg.cmd_start();
    EXPECT_EQ(vg.get_xml_by_result(none, xml), RECOG_STATUS_CONTINUE);
}

TEST(RecogModeVG, WithoutRecognitionTimeoutTheFirstCountedAudioIsNoMatch)
{
    configure("PCMU", "{}");
    // Without recognition-timeout the limit acts as 0, so a single counted unit after the begin
    // marker is already past it.
    RecogModeVG vg(make_vals({}));
    vg.cmd_start();
    std::string xml;
    SentenceResult m = begin_marker();
    EXPECT_EQ(vg.get_xml_by_result(m, xml), 0x11);
    vg.duration_add(1);
    SentenceResult none;
    EXPECT_EQ(vg.get_xml_by_result(none, xml), RECOG_STATUS_CONTINUE | RECOG_STATUS_NO_MATCH);
}

// ---- counters and threads ----

TEST(RecogModeCounters, TotalsActiveAndDuration)
{
    configure("PCMU", "{}");
    StatusInfo& info = StatusHttpSvc::get_info();
    uint64_t vg_total = info.recog_mode_voice_guide_total_get();
    uint64_t stt_total = info.recog_mode_speech_to_text_total_get();
    {
        // While the two modes are alive each kind counts one active. Destroying them adds one to
        // each total and the added audio to each duration.
        RecogModeVG vg(make_vals({}));
        RecogModeSTT stt(make_vals({}));
        EXPECT_EQ(info.recog_mode_voice_guide_active_get(), 1u);
        EXPECT_EQ(info.recog_mode_speech_to_text_active_get(), 1u);
        vg.duration_add(7);
        stt.duration_add(9);
    }
    EXPECT_EQ(info.recog_mode_voice_guide_total_get(), vg_total + 1);
    EXPECT_EQ(info.recog_mode_speech_to_text_total_get(), stt_total + 1);
    EXPECT_EQ(info.recog_mode_voice_guide_active_get(), 0u);
    EXPECT_EQ(info.recog_mode_speech_to_text_active_get(), 0u);
    // The durations are compared exactly; the test runs in its own process, so no earlier mode has
    // added to them.
    EXPECT_EQ(info.recog_mode_voice_guide_duration_get(), 7u);
    EXPECT_EQ(info.recog_mode_speech_to_text_duration_get(), 9u);
}

TEST(RecogModeThreads, DurationFromTheMediaThreadWhileThePollRuns)
{
    configure("PCMU", "{}");
    // A very large recognition-timeout keeps no-match from ending recognition during the loop.
    RecogModeVG vg(make_vals({{"recognition-timeout", "100000000"}}));
    vg.cmd_start();
    std::atomic<bool> done{false};
    // 20000 additions from a second thread race the polling loop below. The final RECV count of
    // 20000 shows that none was lost.
    std::thread media([&] {
        for (int i = 0; i < 20000; ++i) vg.duration_add(1);
        done = true;
    });
    std::string xml;
    SentenceResult m = begin_marker();
    vg.get_xml_by_result(m, xml);
    while (!done) {
        SentenceResult none;
        vg.get_xml_by_result(none, xml);
    }
    media.join();
    mrcp_host::LogCapture cap;
    vg.cmd_stop();
    EXPECT_TRUE(cap.contains("<RECV:20000>"));
}
