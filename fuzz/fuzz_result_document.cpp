// The result document the built-in result script makes from recognizer and request text:
// whatever the bytes, a strict XML parser (expat) takes it, in UTF-8 and in GBK (read after
// transcoding to UTF-8), and its <input> holds the recognized text as far as XML can hold it.
//
// Input: one byte choosing the result charset (odd: GBK), one byte n, n bytes of request
// text (the grammar URI), one byte m, m bytes of channel id, then the recognizer's text.
#include <cstdint>
#include <string>

#include "asr_result.h"
#include "fuzz_support.h"
#include "kv_param_base.h"
#include "kv_param_local_conf.h"
#include "script_call.h"
#include "utf8_gbk.h"
#include "xml_check.h"

namespace {

// Takes a length byte and that many bytes (as many as there are) off the front of in.
std::string take(const uint8_t*& data, size_t& size)
{
    if (size == 0) return "";
    size_t n = data[0];
    ++data;
    --size;
    if (n > size) n = size;
    std::string s(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return s;
}

// XML hands line ends over as line feeds.
std::string xml_line_ends(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zz_fuzz::quiet();
    if (size == 0) return 0;
    const bool gbk_wanted = data[0] & 1;
    ++data;
    --size;
    const std::string grammar_url = take(data, size);
    const std::string channel_id = take(data, size);
    const std::string text(reinterpret_cast<const char*>(data), size);

    ParamBase vals;
    vals.set("_grammar_url", grammar_url);
    vals.set("_channel_id", channel_id);
    vals.set("_asr_recog_mode", gbk_wanted ? "speech-to-text" : "");
    SentenceResult result(true, 100, 900, true, 0.5f, 0, 0, "");
    std::string encoding;
    result._asr_text = encode_result_text(text, gbk_wanted ? "GBK" : "UTF-8", 0, encoding);
    const std::string doc = ScriptCall::get_mrcp_xml_result(ParamConf::DEFAULT_XML_RESULT_SCRIPT, "get_xml_result",
                                                            vals, result, encoding.c_str());
    ZZ_FUZZ_CHECK(!doc.empty());
    const bool gbk = encoding == RESULT_ENCODING_GBK;
    const zz_test::XmlCheck x = zz_test::expat_check(doc, gbk);
    if (!x.well_formed) fprintf(stderr, "expat: %s\n%s\n", x.error.c_str(), doc.c_str());
    ZZ_FUZZ_CHECK(x.well_formed);
    ZZ_FUZZ_CHECK(x.has_input);
    // All of the text that XML can hold, and nothing else, in either encoding.
    std::string clean(xml_text_bound(text.size()), '\0');
    clean.resize(xml_text_utf8(text.data(), text.size(), &clean[0], false));
    ZZ_FUZZ_CHECK(x.input == xml_line_ends(clean));
    return 0;
}
