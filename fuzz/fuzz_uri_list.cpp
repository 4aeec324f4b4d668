// The text/uri-list body and its "$$$$" extension (user id and extra parameters), and the
// choice of body form, without loading anything.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "grammar_file_load.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zz_fuzz::quiet();
    const std::string body(reinterpret_cast<const char*>(data), size);

    GrammarFile file;
    std::string userid = "unchanged";
    const std::string uri = file.get_url_remove_uid(body, userid);
    const size_t marker = body.find("$$$$");
    if (marker == std::string::npos) {
        // No extension: the body without trailing blanks, the user id untouched.
        ZZ_FUZZ_CHECK(userid == "unchanged");
        ZZ_FUZZ_CHECK(body.compare(0, uri.size(), uri) == 0);
        ZZ_FUZZ_CHECK(uri.empty() || !is_blank(uri.back()));
        ZZ_FUZZ_CHECK(body.find_first_not_of(" \t\r\n", uri.size()) == std::string::npos);
        ZZ_FUZZ_CHECK(file.get_param_ex().empty());
    } else {
        // The URI is everything before the marker, as it is; the user id is the rest without
        // the marker and the blanks around it, and every pair comes from one of its items.
        ZZ_FUZZ_CHECK(uri == body.substr(0, marker));
        ZZ_FUZZ_CHECK(userid.find_first_of("$ \t\r\n") != 0);
        ZZ_FUZZ_CHECK(userid.empty() || !is_blank(userid.back()));
        ZZ_FUZZ_CHECK(body.find(userid, marker) != std::string::npos);
        for (const auto& kv : file.get_param_ex()) {
            ZZ_FUZZ_CHECK(kv.first.find_first_of(";=") == std::string::npos);
            ZZ_FUZZ_CHECK(kv.second.find(';') == std::string::npos);
            ZZ_FUZZ_CHECK(userid.find(kv.first + "=" + kv.second) != std::string::npos);
        }
    }

    // The same text as extra parameters on their own: pairs accumulate until unload.
    file.spilt_param_ex(body);
    for (const auto& kv : file.get_param_ex()) ZZ_FUZZ_CHECK(kv.first.find(';') == std::string::npos);
    file.unload();
    ZZ_FUZZ_CHECK(file.get_param_ex().empty() && file.get_userid_ex().empty() && file.get_grm_uri().empty());

    // The body form under both content types, with and without a Content-ID.
    auto vals = std::make_shared<ParamBase>();
    for (const char* ctype : {"text/uri-list", "application/srgs+xml"}) {
        for (const char* cid : {"", "g1"}) {
            vals->set("content-type", ctype);
            vals->set("content-id", cid);
            std::string content_id;
            GRM_FILE_TYPE_E type = file.get_grm_file_type(vals, body, content_id);
            if (body.compare(0, 8, "session:") == 0) {
                ZZ_FUZZ_CHECK(type == SESSION);
            } else if (std::string(ctype) == "text/uri-list") {
                ZZ_FUZZ_CHECK(type == URILIST);
                ZZ_FUZZ_CHECK(*cid ? content_id == cid : body.find(content_id) != std::string::npos);
            } else {
                ZZ_FUZZ_CHECK(type == (*cid ? CONTENT : UNKNOW));
            }
            if (type != UNKNOW) ZZ_FUZZ_CHECK(file.get_grm_uri() == content_id);
        }
    }
    return 0;
}
