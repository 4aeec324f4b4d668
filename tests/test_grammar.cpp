/*
 * Tests grammar loading by GrammarFile and grammar parsing by GrammarRule. GrammarFile cases pass
 * headers built by the helpers below, and the fetch cases serve grammars from a local HTTP server
 * whose answers depend on the request path. Settings such as "url_body_limit" and
 * "fetch_timeout_limit" live in the process-wide PluginConfig::Param(), so the fetch fixture
 * clears them after each test. GrammarRule cases build documents with grammar() and compare the
 * whole key store through snapshot(). The default-grammar case runs in a child process because the
 * default is fixed by the first parse in a process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "grammar_file_load.h"
#include "host_log.h"
#include "http_test_server.h"
#include "kv_param_grammar_rule.h"
#include "plugin_config.h"
#include "test_support.h"

using zz_test::HttpRequest;
using zz_test::HttpResponse;
using zz_test::HttpTestServer;

namespace {

// The root rule "service" refers to "speech-to-text", whose asr-params carry no-input-timeout=8000
// and a hotword value that itself contains '='. It is the inline grammar, the body served over
// HTTP and the input of the parallel parse test, which checks for the 8000.
const char* const kGrammar = R"(<?xml version="1.0" encoding="UTF-8"?>
<grammar xmlns="http://www.w3.org/2001/06/grammar" version="1.0" root="service">
  <rule id="service"><ruleref uri="#speech-to-text"/></rule>
  <rule id="speech-to-text"><asr-params>no-input-timeout=8000;hotword=a=b</asr-params></rule>
</grammar>)";

// --- GrammarFile -----------------------------------------------------------------------------

param_base_t headers(const kv_map_t& values)
{
    auto p = std::make_shared<ParamBase>();
    p->set(values);
    return p;
}

// Only the presence of Content-Length matters to these tests: "100" is sent with bodies of other
// lengths and they still load.
param_base_t srgs_headers(const std::string& content_id)
{
    kv_map_t h = {{"content-length", "100"}, {"content-type", "application/srgs+xml"}};
    // An empty id leaves Content-ID out, so an inline body is refused and only "session:"
    // references can find a grammar.
    if (!content_id.empty()) h["content-id"] = content_id;
    return headers(h);
}

// Leaving the timeout empty omits the header, which makes the loader use its default bound.
param_base_t uri_headers(const std::string& fetch_timeout = "")
{
    kv_map_t h = {{"content-length", "100"}, {"content-type", "text/uri-list"}};
    if (!fetch_timeout.empty()) h["fetch-timeout"] = fetch_timeout;
    return headers(h);
}

// "/big/N" answers with N bytes of 'g' for the body limit test, "/slow.xml" answers kGrammar after
// 200 ms, "/missing.xml" answers 404, and any other path answers kGrammar at once.
HttpResponse grammar_route(const HttpRequest& req)
{
    HttpResponse rsp;
    if (req.target.rfind("/big/", 0) == 0) {
        // "/big/101" gives substr(5) == "101", so the body is 101 bytes, one more than the limit
        // the test sets.
        rsp.body.assign(std::stoul(req.target.substr(5)), 'g');
        return rsp;
    }
    if (req.target == "/slow.xml") rsp.delay = std::chrono::milliseconds(200);
    if (req.target == "/missing.xml") {
        rsp.status = 404;
        rsp.reason = "Not Found";
        return rsp;
    }
    rsp.body = kGrammar;
    return rsp;
}

// The first load stores kGrammar under Content-ID "grm1". The cases show that later "session:"
// references resolve against that id: the prefix is case-sensitive and must start the body, while
// whitespace after the colon and a trailing CRLF are ignored.
TEST(GrammarFile, InlineAndSessionReferences)
{
    GrammarFile gf;
    std::string xml;
    EXPECT_TRUE(gf.load(srgs_headers("grm1"), kGrammar, xml));
    EXPECT_EQ(xml, kGrammar);
    EXPECT_EQ(gf.get_grm_uri(), "grm1");

    struct Case { const char* body; bool found; };
    const Case cases[] = {
        {"session:grm1", true},
        {"session: grm1 \r\n", true},
        {"session:\tgrm1", true},
        {" session:grm1", false},   // falls through to the Content-ID rules: none, so unusable
        {"Session:grm1", false},
        {"session:grm2", false},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(gf.load(srgs_headers(""), c.body, out), c.found) << c.body;
        EXPECT_EQ(out, c.found ? kGrammar : "") << c.body;
    }

    // An inline grammar without Content-ID is not used.
    std::string out;
    EXPECT_FALSE(gf.load(srgs_headers(""), kGrammar, out));

    // After unload nothing of the channel's grammars is left.
    gf.unload();
    EXPECT_EQ(gf.get_grm_uri(), "");
    EXPECT_FALSE(gf.load(srgs_headers(""), "session:grm1", out));
}

// Each call lacks one requirement: Content-Length, Content-Type, or the headers as a whole. Each
// logs one warning, which makes the count 3, and none of them writes the output string.
TEST(GrammarFile, HeadersAreRequired)
{
    mrcp_host::LogCapture log;
    GrammarFile gf;
    std::string xml = "untouched";
    EXPECT_FALSE(gf.load(headers({{"content-type", "application/srgs+xml"}, {"content-id", "g"}}), kGrammar, xml));
    EXPECT_FALSE(gf.load(headers({{"content-length", "5"}, {"content-id", "g"}}), kGrammar, xml));
    EXPECT_FALSE(gf.load(nullptr, kGrammar, xml));
    EXPECT_EQ(xml, "untouched");
    EXPECT_EQ(log.count("not find Content-Length or Content-Type in headers", APT_PRIO_WARNING), 3u);
}

// The server starts once per test. TearDown clears both limits so that a cap left by one test
// cannot fail grammars in a later one.
class GrammarFetchTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(_server.start()); }
    void TearDown() override
    {
        _server.stop();
        PluginConfig::Param().set("url_body_limit", "");
        PluginConfig::Param().set("fetch_timeout_limit", "");
    }

    HttpTestServer _server{grammar_route};
    zz_test::TempDir _tmp;
};

// The body is a URL, then the "$$$$" separator, then extension pairs. Only the path reaches the
// server, the pairs are split into a map, and the grammar id keeps URL and extension without the
// CRLF.
TEST_F(GrammarFetchTest, UriListWithExtension)
{
    GrammarFile gf;
    std::string body = _server.url("/g.xml") + "$$$$uid=100;need-qa=true\r\n";
    std::string xml;
    EXPECT_TRUE(gf.load(uri_headers(), body, xml));
    EXPECT_EQ(xml, kGrammar);
    auto reqs = _server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/g.xml");
    EXPECT_EQ(gf.get_userid_ex(), "uid=100;need-qa=true");
    EXPECT_EQ(gf.get_param_ex(), (std::map<std::string, std::string>{{"uid", "100"}, {"need-qa", "true"}}));
    EXPECT_EQ(gf.get_grm_uri(), _server.url("/g.xml") + "$$$$uid=100;need-qa=true");

    // The fetched grammar can be referenced by its id later on.
    std::string again;
    // A fetched grammar is stored under its id, so a session reference that uses get_grm_uri()
    // finds it without another request.
    EXPECT_TRUE(gf.load(srgs_headers(""), "session:" + gf.get_grm_uri(), again));
    EXPECT_EQ(again, kGrammar);

    std::string missing;
    EXPECT_FALSE(gf.load(uri_headers(), _server.url("/missing.xml"), missing));
}

// Only the 20 ms bound is shorter than the 200 ms delay of "/slow.xml". The empty, non-numeric and
// negative values all fall back to the default bound and load.
TEST_F(GrammarFetchTest, FetchTimeout)
{
    struct Case { const char* fetch_timeout; bool loaded; };
    const Case cases[] = {
        {"20", false},    // shorter than the peer's delay
        {"", true},       // unset: the 60 s default
        {"abc", true},
        {"-5", true},     // negative counts as unset instead of switching the bound off
    };
    for (const auto& c : cases) {
        GrammarFile gf;
        std::string xml;
        EXPECT_EQ(gf.load(uri_headers(c.fetch_timeout), _server.url("/slow.xml"), xml), c.loaded) << c.fetch_timeout;
    }
}

TEST_F(GrammarFetchTest, FileUris)
{
    // The file holds a NUL at byte 4 followed by "tail". The expected output of all 9 bytes shows
    // that the file read keeps content past the NUL, and that spaces and the newline around the
    // URI are trimmed.
    std::string path = _tmp.write("g.xml", std::string("<g/>\0tail", 9));
    GrammarFile gf;
    std::string xml;
    EXPECT_TRUE(gf.load(uri_headers(), " file://" + path + " \n", xml));
    EXPECT_EQ(xml, std::string("<g/>\0tail", 9));

    mrcp_host::LogCapture log;
    // A missing file fails the load and logs the path with "read failed" at debug level.
    EXPECT_FALSE(gf.load(uri_headers(), "file://" + _tmp.file("none.xml"), xml));
    EXPECT_TRUE(log.contains("=> grammar:[" + _tmp.file("none.xml") + "] read failed", APT_PRIO_DEBUG));

    // A URI naming a directory is a failed read, not an exception out of the request handler.
    EXPECT_FALSE(gf.load(uri_headers(), "file://" + _tmp.path(), xml));
    EXPECT_TRUE(log.contains("=> grammar:[" + _tmp.path() + "] read failed", APT_PRIO_DEBUG));
}

// The scheme is the file scheme in any case, as libcurl reads it: such a URI is read as a
// file here (regular files only) and never handed to the URL client.
TEST_F(GrammarFetchTest, FileSchemeInAnyCase)
{
    const std::string path = _tmp.write("g.xml", "<g/>");
    struct Case { std::string uri; bool loaded; };
    // /dev/zero is not a regular file, so both spellings that name it are refused. The other three
    // cases read the regular file despite the mixed-case scheme.
    const Case cases[] = {
        {"FILE://" + path, true},
        {"File://" + path, true},
        {"FILE:///dev/zero", false},
        {"file:/dev/zero", false},
        {"fIlE:" + path, true},   // one slash: libcurl reads it as a path too
    };
    for (const auto& c : cases) {
        mrcp_host::LogCapture log;
        GrammarFile gf;
        std::string xml;
        EXPECT_EQ(gf.load(uri_headers("2000"), c.uri, xml), c.loaded) << c.uri;
        EXPECT_EQ(xml, c.loaded ? "<g/>" : "") << c.uri;
        if (!c.loaded) {
            EXPECT_EQ(log.count("] read failed", APT_PRIO_DEBUG), 1u) << c.uri;
        }
    }
}

// A grammar longer than "url_body_limit" is not loaded, from a file or over HTTP.
TEST_F(GrammarFetchTest, GrammarsAreCappedByTheBodyLimit)
{
    // With the limit at 100, a 100-byte grammar still loads and a 101-byte one fails. Each failure
    // logs exactly one "url_body_limit" warning, whether it came from a file or over HTTP.
    PluginConfig::Param().set("url_body_limit", 100);
    const std::string at_limit = _tmp.write("100", std::string(100, 'g'));
    const std::string over = _tmp.write("101", std::string(101, 'g'));
    struct Case { std::string uri; bool loaded; };
    const Case cases[] = {
        {"file://" + at_limit, true},
        {"file://" + over, false},
        {_server.url("/big/100"), true},
        {_server.url("/big/101"), false},
    };
    for (const auto& c : cases) {
        mrcp_host::LogCapture log;
        GrammarFile gf;
        std::string xml;
        EXPECT_EQ(gf.load(uri_headers(), c.uri, xml), c.loaded) << c.uri;
        EXPECT_EQ(log.count("url_body_limit", APT_PRIO_WARNING), c.loaded ? 0u : 1u) << c.uri;
    }
}

// A request's "fetch-timeout" above "fetch_timeout_limit" is lowered to it, with a warning;
// the limit also bounds the default, and 0 means the built-in 60000 ms. The peer answers
// after 200 ms.
TEST_F(GrammarFetchTest, FetchTimeoutIsCapped)
{
    // With limit 100, a timeout of 100000 is lowered to 100 ms and fails against the 200 ms delay.
    // A timeout of 50 fails without a warning, and an unset timeout fails too because the limit
    // also caps the default. Limit "0" and an empty limit both mean 60000. A timeout equal to the
    // limit is not above it, so it loads without a warning.
    struct Case { const char* limit; const char* fetch_timeout; bool loaded; const char* warning; };
    const Case cases[] = {
        {"100", "100000", false, "=> fetch-timeout [100000] ms above fetch_timeout_limit, lowered to [100] ms"},
        {"100", "50", false, nullptr},
        {"100", "", false, nullptr},
        {"0", "100000", true, "=> fetch-timeout [100000] ms above fetch_timeout_limit, lowered to [60000] ms"},
        {"", "60001", true, "lowered to [60000] ms"},
        {"1000", "1000", true, nullptr},
    };
    for (const auto& c : cases) {
        // The limit is set per case before the load; TearDown resets it after the test.
        PluginConfig::Param().set("fetch_timeout_limit", c.limit);
        mrcp_host::LogCapture log;
        GrammarFile gf;
        std::string xml;
        const std::string what = std::string(c.limit) + "/" + c.fetch_timeout;
        EXPECT_EQ(gf.load(uri_headers(c.fetch_timeout), _server.url("/slow.xml"), xml), c.loaded) << what;
        EXPECT_EQ(log.count("above fetch_timeout_limit", APT_PRIO_WARNING), c.warning ? 1u : 0u) << what;
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning)) << what;
        }
    }
}

// spilt_param_ex splits on ';' and then at the first '=' of each part. The empty part and "b",
// which has no '=', are each logged as invalid, which makes the debug count 2, and "c=x=y" keeps
// "x=y" as its value.
TEST(GrammarFile, ExtensionParameters)
{
    mrcp_host::LogCapture log;
    GrammarFile gf;
    gf.spilt_param_ex("a=1;;b;c=x=y");
    EXPECT_EQ(gf.get_param_ex(), (std::map<std::string, std::string>{{"a", "1"}, {"c", "x=y"}}));
    EXPECT_EQ(log.count("=> invalid ex param >", APT_PRIO_DEBUG), 2u);
    EXPECT_TRUE(log.contains("=> invalid ex param ><"));
    EXPECT_TRUE(log.contains("=> invalid ex param >b<"));
    EXPECT_TRUE(log.contains("=> spilt ex param >c=x=y<", APT_PRIO_DEBUG));

    // Pairs accumulate until unload.
    gf.spilt_param_ex("a=2");
    EXPECT_EQ(gf.get_param_ex().at("a"), "2");
    // Setting "a" again overwrites it rather than adding a pair, so only "a" and "c" remain.
    EXPECT_EQ(gf.get_param_ex().size(), 2u);

    // Without "$$$$" the user id keeps its old value and the URL is trimmed. With the separator,
    // the URL keeps the space before it while the user id is trimmed. The third body gives the URL
    // before the first separator and an empty user id.
    struct Case { const char* body; const char* url; const char* userid; };
    const Case cases[] = {
        {"http://h/g.xml \r\n", "http://h/g.xml", "keep"},
        {"http://h/g.xml $$$$ uid=7 \r\n", "http://h/g.xml ", "uid=7"},
        {"http://h/g.xml$$$$$$ \t", "http://h/g.xml", ""},
    };
    for (const auto& c : cases) {
        std::string userid = "keep";
        EXPECT_EQ(gf.get_url_remove_uid(c.body, userid), c.url) << c.body;
        EXPECT_EQ(userid, c.userid) << c.body;
    }
}

// --- GrammarRule ------------------------------------------------------------------------------

std::string grammar(const std::string& root_rule, const std::string& mode_rule, const std::string& more = "")
{
    // The root rule "service" wraps root_rule, and mode_rule and any extra rules follow it as
    // siblings inside <grammar>.
    return "<?xml version=\"1.0\"?>\n<grammar xmlns=\"http://www.w3.org/2001/06/grammar\" root=\"service\">\n"
           "<rule id=\"service\">" + root_rule + "</rule>\n" + mode_rule + "\n" + more + "</grammar>\n";
}

TEST(GrammarRule, ModeAndParameters)
{
    GrammarRule rule;
    std::string xml = grammar("<ruleref uri=\"#speech-to-text\"/>", R"(<rule id="speech-to-text">
  <asr-params>a=1;b=2 ;hotword=a=b;empty=;noequals;;</asr-params>
  <semantic-interrupt>true</semantic-interrupt>
  <need-qa>false</need-qa>
  <property>chinese_8k_common</property>
  <userwordid>42</userwordid>
  <userword><ruleref uri="#words"/></userword>
  <result-callback-url>http://cb/x?a=1&amp;b=2</result-callback-url>
</rule>)", R"(<rule id="words"><one-of><item>alpha</item><item/><item>beta</item></one-of></rule>
)");
    // The expected map shows the parsing rules. Asr-params values are not trimmed ("2 "), empty
    // values are kept, and parts without '=' are dropped. Userword items are each followed by
    // '\n', with the empty item skipped. The callback URL ends before the decoded '&', and the tag
    // is empty when the attribute is absent.
    EXPECT_TRUE(rule.invoke(xml));
    kv_map_t expected = {
        {"root", "service"}, {"_asr_recog_mode", "speech-to-text"},
        {"a", "1"}, {"b", "2 "}, {"hotword", "a=b"}, {"empty", ""},
        {"semantic-interrupt", "true"}, {"need-qa", "false"}, {"property", "chinese_8k_common"},
        {"userwordid", "42"}, {"userwordlist", "alpha\nbeta\n"},
        {"_callback_url", "http://cb/x?a=1"}, {"_callback_url_tag", ""},
    };
    EXPECT_EQ(rule.snapshot(), expected);
}

TEST(GrammarRule, DocumentShapes)
{
    struct Case {
        const char* what;
        std::string xml;
        kv_map_t expected;
    };
    // Element and attribute names match in any case, but the rule id must match exactly and only
    // top-level rules are searched. In those cases only root and mode are stored, as they are when
    // the elements hold no text or the value starts on a new line.
    const Case cases[] = {
        {"mode without #", grammar("<ruleref uri=\"voice-guide\"/>", "<rule id=\"voice-guide\"/>"),
         {{"root", "service"}, {"_asr_recog_mode", "voice-guide"}}},
        {"value on the next line", grammar("<ruleref uri=\"#m\"/>", "<rule id=\"m\"><asr-params>\na=1</asr-params></rule>"),
         {{"root", "service"}, {"_asr_recog_mode", "m"}}},
        {"names in any case",
         grammar("<RuleRef URI=\"#m\"/>",
                 "<RULE ID=\"m\"><ASR-PARAMS>x=1</ASR-PARAMS><Result-Callback-Url tag=\"t1\">u</Result-Callback-Url></RULE>"),
         {{"root", "service"}, {"_asr_recog_mode", "m"}, {"x", "1"}, {"_callback_url", "u"}, {"_callback_url_tag", "t1"}}},
        {"rule id is case-sensitive", grammar("<ruleref uri=\"#m\"/>", "<rule id=\"M\"><asr-params>x=1</asr-params></rule>"),
         {{"root", "service"}, {"_asr_recog_mode", "m"}}},
        {"nested rules are not searched",
         grammar("<ruleref uri=\"#m\"/>", "<group><rule id=\"m\"><asr-params>x=1</asr-params></rule></group>"),
         {{"root", "service"}, {"_asr_recog_mode", "m"}}},
        {"elements without text",
         grammar("<ruleref uri=\"#m\"/>",
                 "<rule id=\"m\"><property><x/></property><result-callback-url><y/></result-callback-url>"
                 "<userword><ruleref uri=\"#\"/></userword></rule>"),
         {{"root", "service"}, {"_asr_recog_mode", "m"}}},
    };
    for (const auto& c : cases) {
        GrammarRule rule;
        EXPECT_TRUE(rule.invoke(c.xml)) << c.what;
        EXPECT_EQ(rule.snapshot(), c.expected) << c.what;
    }
}

TEST(GrammarRule, Failures)
{
    struct Case {
        const char* what;
        std::string xml;
        const char* log;
        kv_map_t expected;
    };
    // After a failure the store keeps whatever was found before it. Root is stored once the root
    // attribute is read, even when the ruleref is missing.
    const Case cases[] = {
        {"not well-formed", "<grammar root=\"service\"><rule>", "XML parser error", {}},
        {"empty", "", "XML parser error", {}},
        {"no root attribute", "<grammar><rule id=\"service\"/></grammar>", "Not Find eg:\"root\"=\"service\" node", {}},
        {"no ruleref", grammar("", "<rule id=\"m\"/>"), "\"Not Find eg:<ruleref uri=\"#voice-guide\" /> node\"",
         {{"root", "service"}}},
        {"root rule missing", "<grammar root=\"service\"><rule id=\"other\"><ruleref uri=\"#m\"/></rule></grammar>",
         "\"Not Find eg:<ruleref uri=\"#voice-guide\" /> node\"", {{"root", "service"}}},
    };
    for (const auto& c : cases) {
        mrcp_host::LogCapture log;
        GrammarRule rule;
        EXPECT_FALSE(rule.invoke(c.xml)) << c.what;
        EXPECT_TRUE(log.contains(c.log, APT_PRIO_ERROR)) << c.what;
        EXPECT_EQ(rule.snapshot(), c.expected) << c.what;
    }
}

// The failed parse in the middle removes nothing. need-qa from the first grammar survives, while
// the mode is overwritten by the last grammar that parsed.
TEST(GrammarRule, StoreAccumulatesAcrossGrammars)
{
    GrammarRule rule;
    EXPECT_TRUE(rule.invoke(grammar("<ruleref uri=\"#a\"/>", "<rule id=\"a\"><need-qa>true</need-qa></rule>")));
    EXPECT_FALSE(rule.invoke("not xml"));
    EXPECT_TRUE(rule.invoke(grammar("<ruleref uri=\"#b\"/>", "<rule id=\"b\"/>")));
    EXPECT_EQ(rule.get("need-qa").to_string(), "true");
    EXPECT_EQ(rule.get("_asr_recog_mode").to_string(), "b");
}

// Each static helper answers a null node with null, an empty string or false instead of
// dereferencing it.
TEST(GrammarRule, HelpersOnMissingPieces)
{
    std::string value;
    EXPECT_EQ(GrammarRule::get_node_by_rule_kv(nullptr, "rule", "id", value, false), nullptr);
    EXPECT_EQ(GrammarRule::get_value_by_attr(nullptr, "id"), "");
    EXPECT_EQ(GrammarRule::get_root_ruleref_uri(nullptr, "service"), "");
    EXPECT_EQ(GrammarRule::get_param_string(nullptr, "m", "asr-params"), "");
    EXPECT_EQ(GrammarRule::get_userword_list(nullptr, "m"), "");
    EXPECT_EQ(GrammarRule::xml_list_to_str(nullptr), "");
    std::string url, tag;
    EXPECT_FALSE(GrammarRule::get_callback_url(nullptr, "m", url, tag));
}

// Each recognition parses on its own thread: the parse pools all hang from one parent.
TEST(GrammarRule, ParallelParses)
{
    // Eight threads each parse 40 times, and every parse must succeed and see no-input-timeout
    // 8000, which gives 320 in total.
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&ok] {
            GrammarRule rule;
            for (int i = 0; i < 40; ++i) {
                if (rule.invoke(kGrammar) && rule.get("no-input-timeout").to_string() == "8000") ++ok;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 8 * 40);
    // Two calls return the same parent pool, which is the single parent the per-parse pools hang
    // from.
    EXPECT_EQ(parent_pool(), parent_pool());
}

// The default grammar is fixed by the first parse in a process: a fresh process of its own.
TEST(GrammarRuleDefault, ReplacesEveryRequestGrammar)
{
    // The threadsafe style starts the test binary again for the child, so the child's first parse
    // is the one that fixes the default grammar.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits 0 only if three things hold. kGrammar is replaced by the default, so it gets
    // mode "voice-guide" and no no-input-timeout. One info line is logged. Clearing the setting
    // afterwards changes nothing, as even an empty document then parses and logs a second time.
    EXPECT_EXIT(
        {
            PluginConfig::Param().set("default_grammar_file_string",
                                      grammar("<ruleref uri=\"#voice-guide\"/>", "<rule id=\"voice-guide\"/>"));
            mrcp_host::LogCapture log;
            GrammarRule rule;
            bool replaced = rule.invoke(kGrammar) && rule.get("_asr_recog_mode").to_string() == "voice-guide" &&
                            rule.get("no-input-timeout").is_null();
            bool logged = log.count("Parser grammar file, use default grammar file", APT_PRIO_INFO) == 1;
            PluginConfig::Param().set("default_grammar_file_string", "");
            bool still = rule.invoke("") && log.count("use default grammar file") == 2;
            std::exit(replaced && logged && still ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
