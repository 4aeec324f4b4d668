/*
 * Tests the Lua scripting layer. LuaHelper loads a script from text or from a file, sets string
 * globals, calls one named function, and returns its string result or an error text. The
 * myHttp.post binding runs against a local HTTP test server, with and without TLS. ScriptCall
 * reads scripts from PluginConfig parameters to adjust request values and user ids, to fetch user
 * info, and to build the result XML. PluginConfig settings are process-wide, so the ScriptCall
 * fixture clears its two adjust-script keys after each test and the TLS test resets tls_ca_file
 * itself. The user-info cases run in death-test child processes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <apr_general.h>
#include <apr_xml.h>

#include "host_log.h"
#include "http_test_server.h"
#include "kv_param_grammar_rule.h"
#include "lua_helper.h"
#include "plugin_config.h"
#include "script_call.h"
#include "test_support.h"

using zz_test::HttpRequest;
using zz_test::HttpResponse;
using zz_test::HttpTestServer;

namespace {

// --- LuaHelper ---------------------------------------------------------------------------

TEST(LuaHelper, OpensThePluginLibrariesOnly)
{
    // probe returns two booleans as text: whether string, os, io, table, math, myHttp (also
    // through require), base as _G and symbol_cvt are all present, and whether coroutine, utf8 and
    // debug are all absent.
    const char* script = R"(
function probe()
  local open = type(string.format) == "function" and type(os.time) == "function"
    and type(io.open) == "function" and type(table.concat) == "function"
    and type(math.floor) == "function" and require("myHttp") == myHttp
    and type(myHttp.post) == "function" and base == _G and type(symbol_cvt) == "function"
  local closed = coroutine == nil and utf8 == nil and debug == nil
  return tostring(open) .. "," .. tostring(closed)
end)";
    LuaHelper lua;
    // With false the first argument is script text rather than a file path, as the from_file case
    // further down shows with true.
    EXPECT_EQ(lua.call_function(script, "probe", false, {}), "true,true") << lua.last_error();
}

TEST(LuaHelper, ArgumentsGlobalsAndResults)
{
    LuaHelper lua;
    // A second set of the same key replaces the first, so values given through set are not
    // protected the way the state's own globals are.
    lua.set("g", "first");
    lua.set("g", "global");
    // Every value is set as a Lua string, which is why type(n) reports string although the text is
    // numeric.
    lua.set("n", "7");
    const char* script = "function f(a, b) return a .. '|' .. b .. '|' .. g .. '|' .. type(n) end";
    EXPECT_EQ(lua.call_function(script, "f", false, {"x", "y"}), "x|y|global|string");

    // The chunk runs after the globals exist and may replace them.
    LuaHelper over;
    over.set("g", "plugin");
    EXPECT_EQ(over.call_function("g = 'script'\nfunction f() return g end", "f", false, {}), "script");

    LuaHelper num;
    // A numeric return is turned into its text, while nil, tables and booleans fail, as the next
    // test shows.
    EXPECT_EQ(num.call_function("function f() return 15 end", "f", false, {}), "15");

    LuaHelper by_values;
    // call takes the globals as key/value pairs and passes no arguments to f, so select('#', ...)
    // counts 0 and the result is v0.
    EXPECT_EQ(by_values.call("function f(...) return k .. select('#', ...) end", "f", {{"k", "v"}}), "v0");

    zz_test::TempDir tmp;
    // write returns the path of the new file, which is then passed with true so it is loaded as a
    // file.
    std::string file = tmp.write("s.lua", "function f(a) return 'file:' .. a end");
    LuaHelper from_file;
    EXPECT_EQ(from_file.call_function(file, "f", true, {"1"}), "file:1");
}

TEST(LuaHelper, FailuresGiveEmptyResultAndError)
{
    struct Case {
        const char* script;
        const char* error_part;
    };
    // Each script fails at a different stage: parsing, a missing function, a non-string result, a
    // runtime error in the function or in the chunk, a global that is not callable, or use of an
    // absent library. Each is paired with a fragment of its error text.
    const Case cases[] = {
        {"function f( return 1 end", "expected near 'return'"},
        {"", "f() function is not in lua script"},
        {"function g() return 'x' end", "f() function is not in lua script"},
        {"function f() return nil end", "f return type is not string"},
        {"function f() return {} end", "f return type is not string"},
        {"function f() return true end", "f return type is not string"},
        {"function f() end", "f return type is not string"},
        {"function f() error('boom') end", "boom"},
        {"error('in chunk')", "in chunk"},
        {"f = 3", "attempt to call a number value"},
        {"function f() return coroutine.create(f) end", "attempt to index a nil value"},
    };
    for (const auto& c : cases) {
        LuaHelper lua;
        // Every failure yields an empty result; the cause is reported only through last_error.
        EXPECT_EQ(lua.call_function(c.script, "f", false, {}), "") << c.script;
        EXPECT_NE(std::string(lua.last_error()).find(c.error_part), std::string::npos)
            << c.script << " -> " << lua.last_error();
    }
    LuaHelper missing;
    // With true the first argument is a path; a file that cannot be opened fails like a script
    // error, carrying the loader's message.
    EXPECT_EQ(missing.call_function("/nonexistent/dir/s.lua", "f", true, {}), "");
    EXPECT_NE(std::string(missing.last_error()).find("cannot open"), std::string::npos) << missing.last_error();
}

TEST(LuaHelper, SymbolCvtEscapesForXml)
{
    struct Case {
        const char* arg;       // Lua expression
        const char* charset;   // the global _charset; nullptr: none
        const char* expected;
    };
    // No argument and nil both give empty text, and numbers become text. The five XML special
    // characters become entity references, and an existing reference is escaped again. Control
    // characters other than tab, CR and LF are dropped. Byte sequences that are invalid in the
    // active charset are replaced or dropped.
    const Case cases[] = {
        {"nil", nullptr, ""},
        {"", nullptr, ""},
        {"42", nullptr, "42"},
        {"1.5", nullptr, "1.5"},
        {"'plain text'", nullptr, "plain text"},
        {"'a&b<c>d\"e\\'f'", nullptr, "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
        {"'&amp;'", nullptr, "&amp;amp;"},
        // XML holds no other control characters, not even as references.
        {"'a\\1b\\tc\\r\\n\\31'", nullptr, "ab\tc\r\n"},
        // Nor U+FFFE and U+FFFF; what is not UTF-8 at all becomes U+FFFD.
        {"'a\\u{FFFE}b\\u{FFFF}c\\u{FFFD}'", "UTF-8", "abc\xEF\xBF\xBD"},
        {"'\\xE4\\xBD\\xA0 \\xFF<\\xE4\\xBD'", nullptr, "\xE4\xBD\xA0 \xEF\xBF\xBD&lt;\xEF\xBF\xBD"},
        {"'\\xED\\xA0\\x80'", nullptr, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // a surrogate
        // A GBK document: GBK characters stay, bytes that start none are dropped.
        {"'\\xC4\\xE3\\xBA\\xC3<\\1'", "GBK", "\xC4\xE3\xBA\xC3&lt;"},
        {"'a\\x81\\x30b\\xFF\\x80c\\xC4'", "gbk", "a0b\x80" "c"},
    };
    for (const auto& c : cases) {
        LuaHelper lua;
        // Without _charset the text is handled as UTF-8, as the nullptr cases show; the last case
        // shows that the charset name is matched without regard to case.
        if (c.charset) lua.set("_charset", c.charset);
        std::string script = std::string("function f() return symbol_cvt(") + c.arg + ") end";
        EXPECT_EQ(lua.call_function(script, "f", false, {}), c.expected) << c.arg;
    }
    LuaHelper nul;
    // The embedded NUL is dropped and escaping goes on past it, so the Lua string is not cut short
    // at the NUL.
    EXPECT_EQ(nul.call_function("function f() return symbol_cvt('a\\0<') end", "f", false, {}), "a&lt;");
}

// Request headers, vendor parameters and grammar pairs become globals too: none of them may
// replace a library, the plugin's functions or another global the state holds before they are set.
TEST(LuaHelper, GlobalsNeverReplaceWhatTheStateHolds)
{
    struct Case { std::string key; const char* global; };
    // Each key names something the state already holds; the last key is symbol_cvt followed by a
    // NUL and more text, fifteen bytes in all.
    const Case cases[] = {
        {"symbol_cvt", "symbol_cvt"}, {"string", "string"}, {"myHttp", "myHttp"}, {"base", "base"},
        {"tostring", "tostring"},     {"require", "require"}, {"_G", "_G"},       {"_VERSION", "_VERSION"},
        {std::string("symbol_cvt\0tail", 15), "symbol_cvt"},
    };
    for (const auto& c : cases) {
        // The script reports whether the global still differs from the text x and appends fresh,
        // which shows that an ordinary new key is still set in the same pass.
        const std::string script = std::string("function f() return tostring(") + c.global + " ~= 'x') .. fresh end";
        mrcp_host::LogCapture log;
        LuaHelper lua;
        lua.set(c.key, "x");
        lua.set("fresh", "|set");
        EXPECT_EQ(lua.call_function(script, "f", false, {}), "true|set") << c.global << " " << lua.last_error();
        // A key holding a NUL is a key of its own, not the name before the NUL.
        if (c.key == c.global) {
            EXPECT_TRUE(log.contains("=> lua global [" + c.key + "] exists, value not set", APT_PRIO_WARNING)) << c.global;
        }
        // Passing the pairs to call gives the same protection as set.
        LuaHelper by_values;
        EXPECT_EQ(by_values.call(script, "f", {{c.key, "x"}, {"fresh", "|set"}}), "true|set") << c.global;
    }
}

// --- myHttp --------------------------------------------------------------------------------

HttpResponse http_route(const HttpRequest& req)
{
    // The /json route wraps the request body in a JSON echo object, /missing answers 404 with no
    // body, and any other path echoes the body back.
    HttpResponse rsp;
    if (req.target == "/json") {
        rsp.headers = {{"Content-Type", "application/json"}};
        rsp.body = "{\"echo\":" + req.body + "}";
    } else if (req.target == "/missing") {
        rsp.status = 404;
        rsp.reason = "Not Found";
    } else {
        rsp.body = req.body;
    }
    return rsp;
}

class MyHttpTest : public ::testing::Test {
protected:
    // ASSERT in SetUp stops the test when the server cannot start.
    void SetUp() override { ASSERT_TRUE(_server.start()); }
    void TearDown() override { _server.stop(); }

    // Runs myHttp.post with the given Lua argument list; returns "<response>|<status>".
    std::string post(const std::string& args)
    {
        LuaHelper lua;
        // url holds the /json address as a Lua global, so argument lists can name it instead of
        // quoting it.
        lua.set("url", _server.url("/json"));
        std::string script = "function f() local r, s = myHttp.post(" + args + ") return r .. '|' .. s end";
        std::string out = lua.call_function(script, "f", false, {});
        // myHttp.post must never raise a Lua error; even the failing cases are required to leave
        // last_error empty.
        EXPECT_STREQ(lua.last_error(), "");
        return out;
    }

    HttpTestServer _server{http_route};
};

TEST_F(MyHttpTest, PostsAndReturnsBodyAndStatus)
{
    EXPECT_EQ(post("url, '{\"q\":1}'"), "{\"echo\":{\"q\":1}}|200");
    auto reqs = _server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    // The content type is fixed by the binding and does not depend on the body.
    EXPECT_EQ(reqs[0].header("content-type"), "application/json;charset=UTF-8");

    // A number given as the body is sent as its text.
    EXPECT_EQ(post("url, 42"), "{\"echo\":42}|200");
    EXPECT_EQ(_server.requests().back().body, "42");
    // A non-2xx answer gives an empty body text together with the real status code.
    EXPECT_EQ(post("'" + _server.url("/missing") + "', '{}'"), "|404");
    // Only the last two arguments count.
    EXPECT_EQ(post("'ignored', url, '1'"), "{\"echo\":1}|200");
}

TEST_F(MyHttpTest, FailuresAreValuesNotErrors)
{
    int closed = zz_test::free_port();
    // free_port gives a port with nothing listening, so the connection fails and post returns an
    // empty text with status 0.
    EXPECT_EQ(post("'http://127.0.0.1:" + std::to_string(closed) + "/x', '{}'"), "|0");
    // Odd arguments must not crash the state; the missing texts read as empty.
    EXPECT_EQ(post("url"), "|0");
    EXPECT_EQ(post(""), "|0");
    // A table and a boolean are not texts; they also end in an empty body with status 0.
    EXPECT_EQ(post("{}, true"), "|0");
}

TEST(MyHttpTls, PeerIsVerified)
{
    zz_test::TempDir tmp;
    zz_test::TlsIdentity id;
    // Creates a certificate, a key and a CA certificate under tmp for the address 127.0.0.1.
    ASSERT_TRUE(zz_test::make_test_tls_identity(tmp.path(), "lua", "IP:127.0.0.1", id));
    HttpTestServer server(http_route);
    ASSERT_TRUE(server.start_tls(id.cert, id.key));
    const std::string script = "function f() local r, s = myHttp.post('" + server.url("/json") +
                               "', '5') return r .. '|' .. s end";
    {
        LuaHelper lua;
        // Without a configured CA file the server certificate is not accepted, and the failure
        // comes back as status 0 rather than as an error.
        EXPECT_EQ(lua.call_function(script, "f", false, {}), "|0");
    }
    // With the test CA configured, the same request passes verification and succeeds.
    PluginConfig::Param().set("tls_ca_file", id.ca_cert);
    {
        LuaHelper lua;
        EXPECT_EQ(lua.call_function(script, "f", false, {}), "{\"echo\":5}|200");
    }
    // The setting is process-wide, so it is cleared before the server stops to keep later tests
    // free of the test CA.
    PluginConfig::Param().set("tls_ca_file", "");
    server.stop();
}

// --- ScriptCall ------------------------------------------------------------------------------

class ScriptCallTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Both keys live in the process-wide config; clearing them keeps one test's script from
        // changing another test's result.
        for (const char* key : {"param_adjust_script_string", "userid_adjust_script_string"}) {
            PluginConfig::Param().set(key, "");
        }
    }
};

TEST_F(ScriptCallTest, DefaultAdjustScriptPrefersRuleThenMrcpThenLocal)
{
    // With the built-in adjust script the rule value wins over the mrcp value, the mrcp value wins
    // over the local value, and empty values are skipped: 3000 with an empty rule and 5000 gives
    // 5000.
    PluginConfig::Param().set("param_adjust_script_string", ParamConf::DEFAULT_PARAM_ADJUST_SCRIPT);
    struct Case { const char* local; const char* rule; const char* mrcp; const char* expected; };
    const Case cases[] = {
        {"3000", "8000", "5000", "8000"},
        {"3000", "", "5000", "5000"},
        {"3000", "", "", "3000"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScriptCall::get_param_adjust_value("no-input-timeout", c.local, c.rule, c.mrcp), c.expected)
            << c.local << "/" << c.rule << "/" << c.mrcp;
    }
}

TEST_F(ScriptCallTest, AdjustFallsBackToLocalValue)
{
    mrcp_host::LogCapture log;
    // The fixture has cleared the adjust script, so the local value comes back unchanged and the
    // whole mapping is logged at debug level.
    EXPECT_EQ(ScriptCall::get_param_adjust_value("no-input-timeout", "3000", "8000", "5000"), "3000");
    EXPECT_TRUE(log.contains("=> after adujst value:no-input-timeout,(local:3000,rule:8000,mrcp:5000)->(3000)",
                             APT_PRIO_DEBUG));

    struct Case { const char* script; const char* expected; };
    // The function receives the name, local, rule and mrcp values in that order. A number result
    // becomes its text, while nil, an empty string or a script that does not parse all fall back
    // to the local value.
    const Case cases[] = {
        {"function get_adjust_value(n, l, r, m) return 15 end", "15"},
        {"function get_adjust_value(n, l, r, m) return nil end", "3000"},
        {"function get_adjust_value(n, l, r, m) return '' end", "3000"},
        {"function get_adjust_value(n, l, r, m) return n .. l .. r .. m end", "no-input-timeout300080005000"},
        {"function get_adjust_value(", "3000"},
    };
    for (const auto& c : cases) {
        PluginConfig::Param().set("param_adjust_script_string", c.script);
        EXPECT_EQ(ScriptCall::get_param_adjust_value("no-input-timeout", "3000", "8000", "5000"), c.expected)
            << c.script;
    }
}

TEST_F(ScriptCallTest, AdjustUserid)
{
    mrcp_host::LogCapture log;
    // With no userid script the result is empty and no adjusted value is logged.
    EXPECT_EQ(ScriptCall::get_adjust_userid("uri", "qa", {{"uid", "100"}}), "");
    EXPECT_EQ(log.count("=>uid after adujst value"), 0u);

    // The script receives the C++ arguments in swapped order, so first is qa and second is uri,
    // and each pair such as uid becomes a global.
    PluginConfig::Param().set("userid_adjust_script_string",
                              "function get_adjust_userid(first, second) return first .. '/' .. second .. '/' .. uid end");
    EXPECT_EQ(ScriptCall::get_adjust_userid("uri", "qa", {{"uid", "100"}}), "qa/uri/100");
    EXPECT_TRUE(log.contains("=>uid after adujst value:qa/uri/100", APT_PRIO_DEBUG));

    PluginConfig::Param().set("userid_adjust_script_string", "function get_adjust_userid() return nil end");
    // A nil result gives an empty id.
    EXPECT_EQ(ScriptCall::get_adjust_userid("uri", "qa", {}), "");
}

// Joins every global the result call exposes, in a fixed order, so a single string shows them all
// at once.
const char* const kGlobalsScript = R"(
function get_xml_result()
  return table.concat({_asr_result, _time_begin, _time_end, _confidence, _recog_mode, _charset,
                       _callback_url, _callback_url_tag, _channel_id}, "|")
end)";

TEST_F(ScriptCallTest, ResultGlobals)
{
    // Some channel keys appear under other global names: _asr_recog_mode becomes _recog_mode and
    // xml_result_charset becomes _charset. _callback_url_tag is never set here and comes out
    // empty.
    ParamBase vals;
    vals.set("_asr_recog_mode", "speech-to-text");
    vals.set("xml_result_charset", "UTF-8");
    vals.set("_callback_url", "http://cb");
    vals.set("_channel_id", "ch1");
    vals.set("_asr_result", "channel value replaced by the sentence");
    // The output shows 120 and 980 as the times, 0.9 as the confidence and hello as the result;
    // the sentence text replaces the channel's own _asr_result.
    SentenceResult r(false, 120, 980, true, 0.9f, 0, 0, "hello");
    EXPECT_EQ(ScriptCall::get_mrcp_xml_result(kGlobalsScript, "get_xml_result", vals, r),
              "hello|120|980|0.90|speech-to-text|UTF-8|http://cb||ch1");

    struct Case { float score; const char* confidence; };
    // The confidence text is at most four characters and is not rounded: 0.87654 gives 0.87, 1.0
    // gives 1.00, 12.5 gives 12.5 and -0.25 gives -0.2.
    const Case cases[] = {{0.87654f, "0.87"}, {1.0f, "1.00"}, {12.5f, "12.5"}, {-0.25f, "-0.2"}, {0.0f, "0.00"}};
    for (const auto& c : cases) {
        SentenceResult s(false, 0, 0, true, c.score, 0, 0, "x");
        EXPECT_EQ(ScriptCall::get_mrcp_xml_result("function f() return _confidence end", "f", vals, s), c.confidence);
    }
    SentenceResult s(false, 0, 0, true, 0, 0, 0, "from plugin");
    // The chunk's top-level assignment runs after the globals are set, so the script can override
    // the sentence text.
    EXPECT_EQ(ScriptCall::get_mrcp_xml_result("_asr_result = 'from chunk'\nfunction f() return _asr_result end", "f",
                                              vals, s),
              "from chunk");
}

TEST_F(ScriptCallTest, EmptyResultIsLogged)
{
    ParamBase vals;
    SentenceResult r(false, 0, 0, true, 0.5f, 0, 0, "x");
    mrcp_host::LogCapture log;
    // An empty result counts as a failure and is logged at error level with the Lua error text
    // first; that text is empty here, so the log line begins with the comma.
    EXPECT_EQ(ScriptCall::get_mrcp_xml_result("function get_xml_result() return '' end", "get_xml_result", vals, r), "");
    EXPECT_TRUE(log.contains(",lua call get_xml_result failed", APT_PRIO_ERROR));
    bool empty_first_field = false;
    for (const auto& l : log.lines()) empty_first_field |= l.text == ",lua call get_xml_result failed";
    EXPECT_TRUE(empty_first_field);

    log.clear();
    // A missing function puts the loader's message in front of the same suffix.
    EXPECT_EQ(ScriptCall::get_mrcp_xml_result("function g() end", "get_xml_result", vals, r), "");
    EXPECT_TRUE(log.contains("get_xml_result() function is not in lua script,lua call get_xml_result failed",
                             APT_PRIO_ERROR));
}

// The built-in result script must give a well-formed NLSML document whatever the sentence holds.
std::string parse_text(apr_pool_t* pool, const std::string& xml, const char* elem_name, std::string& attr_grammar)
{
    // On a parse failure the parser's message is recorded as a gtest failure and a marker text is
    // returned. Otherwise the root's first child is treated as the interpretation element and its
    // grammar attribute is copied out. The joined character data of the first element named
    // elem_name, found depth-first from there, is returned.
    apr_xml_parser* parser = apr_xml_parser_create(pool);
    apr_xml_doc* doc = nullptr;
    if (apr_xml_parser_feed(parser, xml.data(), xml.size()) != APR_SUCCESS ||
        apr_xml_parser_done(parser, &doc) != APR_SUCCESS) {
        char err[512] = {0};
        ADD_FAILURE() << apr_xml_parser_geterror(parser, err, sizeof(err)) << "\n" << xml;
        return "<not parsed>";
    }
    const apr_xml_elem* interp = doc->root->first_child;
    for (const apr_xml_attr* a = interp->attr; a != nullptr; a = a->next) {
        if (std::string(a->name) == "grammar") attr_grammar = a->value;
    }
    // Text of <elem_name> anywhere below <interpretation>: all its pieces joined.
    std::function<const apr_xml_elem*(const apr_xml_elem*)> find = [&](const apr_xml_elem* e) -> const apr_xml_elem* {
        for (; e != nullptr; e = e->next) {
            if (std::string(e->name) == elem_name) return e;
            // The search is depth-first: an element's children are searched before its next
            // sibling.
            if (const apr_xml_elem* f = find(e->first_child)) return f;
        }
        return nullptr;
    };
    const apr_xml_elem* e = find(interp);
    if (e == nullptr) return "<missing>";
    std::string text;
    // An element's character data can arrive in several pieces, so all the pieces are joined.
    for (const apr_text* t = e->first_cdata.first; t != nullptr; t = t->next) text += t->text;
    return text;
}

TEST_F(ScriptCallTest, DefaultResultScriptGivesWellFormedNlsml)
{
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(apr_pool_create(&pool, parent_pool()), APR_SUCCESS);
    // The texts hold markup characters, entity-like text, CDATA and comment terminators, and an
    // empty text; each must come back unchanged as the input element's text.
    const char* texts[] = {
        "plain", "fish & chips", "a < b > c", "say \"hi\"", "it's", "&amp; <r0></r0>", "]]> --> <!--", "",
    };
    for (const char* text : texts) {
        ParamBase vals;
        // The grammar URL holds an ampersand and quotes, so it only comes back intact if the
        // attribute value is escaped.
        vals.set("_grammar_url", "http://g/x?a=1&b=\"2\"");
        vals.set("_channel_id", "ch1@speechrecog");
        vals.set("xml_result_charset", "UTF-8");
        vals.set("_asr_recog_mode", "speech-to-text");
        SentenceResult r(false, 10, 20, true, 0.75f, 0, 0, text);
        std::string xml =
            ScriptCall::get_mrcp_xml_result(ParamConf::DEFAULT_XML_RESULT_SCRIPT, "get_xml_result", vals, r);
        ASSERT_FALSE(xml.empty()) << text;
        std::string grammar;
        EXPECT_EQ(parse_text(pool, xml, "input", grammar), text);
        EXPECT_EQ(grammar, "http://g/x?a=1&b=\"2\"");
        std::string ignored;
        // The channel id is expected as the text of an r0 element.
        EXPECT_EQ(parse_text(pool, xml, "r0", ignored), "ch1@speechrecog");
    }
    apr_pool_destroy(pool);
}

// Values a request brings sit in the channel store beside the plugin's own: whatever they hold,
// the built-in script still builds its document, with every text escaped.
TEST_F(ScriptCallTest, RequestValuesCannotBreakTheDefaultResultDocument)
{
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(apr_pool_create(&pool, parent_pool()), APR_SUCCESS);
    ParamBase vals;
    // Channel keys named like Lua libraries and functions must not displace them; if they did, the
    // script's own escaping calls would fail.
    for (const char* key : {"symbol_cvt", "string", "tostring", "type"}) vals.set(key, "x");
    vals.set("_grammar_url", "g</x>\"'&");
    vals.set("_channel_id", "</r0><x>");
    vals.set("VSP_tag", "</x>");
    // Escaping drops the control byte \x01, so the input text comes back as a < b.
    SentenceResult r(false, 10, 20, true, 0.75f, 0, 0, "a\x01 < b");
    const std::string xml =
        ScriptCall::get_mrcp_xml_result(ParamConf::DEFAULT_XML_RESULT_SCRIPT, "get_xml_result", vals, r, "UTF-8");
    ASSERT_FALSE(xml.empty());
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>", 0), 0u) << xml;
    std::string grammar, ignored;
    EXPECT_EQ(parse_text(pool, xml, "input", grammar), "a < b");
    EXPECT_EQ(grammar, "g</x>\"'&");
    EXPECT_EQ(parse_text(pool, xml, "r0", ignored), "</r0><x>");
    apr_pool_destroy(pool);
}

// The user-info script is fixed by the first call in a process, so each case runs in a fresh
// process of its own.
TEST(ScriptCallUserInfo, ScriptIsReadOncePerProcess)
{
    // Threadsafe death tests re-run the test binary for each child, so every child starts with no
    // script cached.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the first child, the script read on the first call stays in use after the config key is
    // cleared.
    EXPECT_EXIT(
        {
            PluginConfig::Param().set("user_info_script_string",
                                      "function get_user_info() return 'u:' .. _channel_id end");
            ParamBase vals;
            vals.set("_channel_id", "ch9");
            bool first = ScriptCall::get_user_info(vals) == "u:ch9";
            PluginConfig::Param().set("user_info_script_string", "");
            bool kept = ScriptCall::get_user_info(vals) == "u:ch9";
            std::exit(first && kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // In the second child, the first call finds no script, and setting one afterwards does not
    // change the empty result.
    EXPECT_EXIT(
        {
            ParamBase vals;
            vals.set("_channel_id", "ch9");
            bool empty = ScriptCall::get_user_info(vals).empty();
            PluginConfig::Param().set("user_info_script_string", "function get_user_info() return 'x' end");
            std::exit(empty && ScriptCall::get_user_info(vals).empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
