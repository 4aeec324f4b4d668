// Hostile request values through the real server: request headers, vendor parameters and the
// grammar URI's "$$$$" pairs land among the result script's globals. Whatever names and values
// they carry, the recognition completes with a well-formed NLSML document that says what was
// recognized. unimrcpserver loads the plugin, the plugin streams to the local recognizer
// (scripted answers), and our MRCP client calls over SIP, MRCPv2 and RTP on loopback.
#include <gtest/gtest.h>

#include <apr_general.h>
#include <apr_pools.h>
#include <apr_xml.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"
#include "unimrcp_server.h"

namespace {

using ms = std::chrono::milliseconds;
using zz_test::ClientMessage;
using zz_test::LocalRecognizerProcess;
using zz_test::UnimrcpServer;

const std::string kClient = ZZ_MRCP_CLIENT_PATH;
const std::string kVoiceGuide = std::string(ZZ_SOURCE_DIR) + "/conf/grammars/voice-guide.xml";
using zz_test::kHelloThere;

// The grammar attribute of <interpretation> and the text of <input>; false, with the parser's
// reason in err, when the document is not well-formed.
bool read_nlsml(const std::string& xml, std::string& grammar, std::string& input, std::string& err)
{
    static const bool apr_ready = apr_initialize() == APR_SUCCESS;
    apr_pool_t* pool = nullptr;
    if (!apr_ready || apr_pool_create(&pool, nullptr) != APR_SUCCESS) {
        err = "no APR pool";
        return false;
    }
    apr_xml_parser* parser = apr_xml_parser_create(pool);
    apr_xml_doc* doc = nullptr;
    bool ok = apr_xml_parser_feed(parser, xml.data(), xml.size()) == APR_SUCCESS &&
              apr_xml_parser_done(parser, &doc) == APR_SUCCESS;
    if (!ok) {
        char text[512] = {0};
        err = apr_xml_parser_geterror(parser, text, sizeof(text));
    } else {
        const apr_xml_elem* interp = doc->root->first_child;
        for (const apr_xml_attr* a = interp ? interp->attr : nullptr; a != nullptr; a = a->next) {
            if (std::string(a->name) == "grammar") grammar = a->value;
        }
        const apr_xml_elem* e = interp ? interp->first_child : nullptr;
        while (e != nullptr && std::string(e->name) != "input") e = e->next;
        for (const apr_text* t = e ? e->first_cdata.first : nullptr; t != nullptr; t = t->next) input += t->text;
        ok = e != nullptr;
        if (!ok) err = "no <input>";
    }
    apr_pool_destroy(pool);
    return ok;
}

struct HostileCase {
    const char* name;
    std::vector<std::string> args;   // the client's RECOGNIZE
    std::string grammar;             // what the document must name as the grammar
};

void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string kUriWithPairs = "file://" + kVoiceGuide + "$$$$symbol-cvt=x;string=x;math=</x>";

class HostileRequestValues : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override
    {
        std::string err;
        _recognizer = std::make_unique<LocalRecognizerProcess>(
            _work.path(), "scenario", std::vector<std::string>{"--scenario", _work.write("scenario.json", kHelloThere)});
        ASSERT_TRUE(_recognizer->start(err)) << err;
        UnimrcpServer::Options opt;
        opt.prefix = zz_test::unimrcp_prefix("patched");
        ASSERT_TRUE(zz_test::unimrcp_installed(opt.prefix)) << "no UniMRCP in " << opt.prefix << " (run scripts/build-unimrcp)";
        opt.plugin = ZZ_PLUGIN_PATH;
        std::vector<std::string> missing;
        opt.toml = zz_test::plugin_toml("127.0.0.1:" + std::to_string(_recognizer->port()),
                                        _work.write("plugin.keys", LocalRecognizerProcess::kCredentials),
                                        _recognizer->ca_file(), {{"audio_format", "PCMU"}}, missing);
        ASSERT_TRUE(missing.empty()) << "not in the shipped configuration: " << missing.front();
        _server = std::make_unique<UnimrcpServer>(opt);
        ASSERT_EQ(_server->error(), "");
        ASSERT_TRUE(_server->start(err)) << err;
    }

    void TearDown() override
    {
        if (!_server) return;
        _server->stop();
        EXPECT_EQ(_server->sanitizer_reports(), "");
        if (HasFailure()) ADD_FAILURE() << zz_test::failure_report(*_server, _run, _recognizer.get());
    }

    zz_test::TempDir _work;
    std::unique_ptr<LocalRecognizerProcess> _recognizer;
    std::unique_ptr<UnimrcpServer> _server;
    UnimrcpServer::ClientRun _run;
};

TEST_P(HostileRequestValues, ResultDocumentStaysWellFormedAndCorrect)
{
    const HostileCase& c = GetParam();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--tail-silence", "3000", "--timeout", "20000"});
    _run = _server->run_client(kClient, args);
    EXPECT_FALSE(_run.timed_out);
    EXPECT_EQ(_run.exit_code, 0);

    std::vector<ClientMessage> done;
    for (const auto& m : zz_test::client_messages(_run.out))
        if (m.name == "RECOGNITION-COMPLETE") done.push_back(m);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].header("Completion-Cause"), "000 success");
    std::string grammar, input, err;
    ASSERT_TRUE(read_nlsml(done[0].body(), grammar, input, err)) << err << "\n" << done[0].body();
    EXPECT_EQ(input, "hello there");
    EXPECT_EQ(grammar, c.grammar);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HostileRequestValues,
    ::testing::Values(
        // Headers are stored under their lower-cased names, vendor parameters under "VSP_" names.
        HostileCase{"HeadersAndVendorParameters",
                    {"--grammar", kVoiceGuide, "--header", "Content-ID: g</x>\"'&", "--header", "symbol_cvt: x",
                     "--header", "String: x", "--vsp", "tag=</x>;tostring=x"},
                    "g</x>\"'&"},
        // The pairs after "$$$$" are stored lower-cased, "-" made "_"; the whole list names the grammar.
        HostileCase{"GrammarUriPairs", {"--grammar-uri", kUriWithPairs}, kUriWithPairs}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace
