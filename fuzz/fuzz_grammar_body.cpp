// Request bodies as a channel loads them for DEFINE-GRAMMAR and RECOGNIZE: inline grammars,
// "session:" references to earlier ones, and URI lists with the "$$$$" extension. "@TMP@" in
// the input stands for a scratch directory that holds g.xml, so a URI list can name a file;
// a URI list is loaded only when it names a file there (anything else would go to the URL
// client, that is to the network, or to files outside the scratch directory).
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "grammar_file_load.h"

namespace {

const char* const kGrammar =
    "<grammar root=\"main\"><rule id=\"main\"><ruleref uri=\"#voice-guide\"/></rule>"
    "<rule id=\"voice-guide\"><asr-params>a=1</asr-params></rule></grammar>";

std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

// Judged on the input as it came, before "@TMP@" is replaced: the fuzzer then learns the
// stable placeholder, not this run's directory name.
bool stays_local(const std::string& raw)
{
    GrammarFile split;
    std::string userid;
    std::string uri = split.get_url_remove_uid(raw, userid);
    uri.erase(0, uri.find_first_not_of(" \t\r\n"));
    static const std::string prefix = "file://@TMP@/";
    return uri.compare(0, prefix.size(), prefix) == 0 && uri.find("..") == std::string::npos &&
           uri.find("@TMP@", prefix.size()) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zz_fuzz::quiet();
    static const std::string dir = [] {
        const std::string d = zz_fuzz::scratch_dir();
        std::ofstream(d + "/g.xml") << kGrammar;
        return d;
    }();
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const bool local = stays_local(raw);
    const std::string body = replace_all(raw, "@TMP@", dir);

    // One channel: a grammar defined first (inline), then the body as DEFINE-GRAMMAR and as
    // RECOGNIZE would bring it, under both content types, so "session:" finds something.
    GrammarFile file;
    auto vals = std::make_shared<ParamBase>();
    vals->set("content-length", std::to_string(body.size()));
    vals->set("fetch-timeout", 10);
    std::string xml;
    vals->set("content-type", "application/srgs+xml");
    vals->set("content-id", "g1");
    file.load(vals, kGrammar, xml);
    for (const char* ctype : {"application/srgs+xml", "text/uri-list"}) {
        for (const char* cid : {"g2", ""}) {
            vals->set("content-type", ctype);
            vals->set("content-id", cid);
            std::string type_id;
            GrammarFile probe;
            if (probe.get_grm_file_type(vals, body, type_id) == URILIST && !local) continue;
            xml.clear();
            const bool loaded = file.load(vals, body, xml);
            ZZ_FUZZ_CHECK(loaded == !xml.empty());
        }
    }
    file.unload();
    return 0;
}
