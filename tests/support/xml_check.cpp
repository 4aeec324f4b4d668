/*
 * Parses a document with expat, after transcoding it from GBK to UTF-8 when asked, and records
 * whether it is well-formed, expat's error with line and column if not, and the character data of
 * its first <input> element. A Reader passed to expat as user data carries the XmlCheck being
 * filled and the nesting depth inside that element. The start, end and text callbacks update both
 * during one XML_Parse over the whole buffer.
 */
#include "xml_check.h"

#include <expat.h>
#include <iconv.h>

#include <cstring>
#include <vector>

namespace zz_test {

namespace {

// Depth counts the elements open from the first <input> inward. For <input>a<b>c</b>d</input> it
// runs 1, 2, 1, 0 and input becomes "acd". input_done then keeps any later <input> from counting.
struct Reader {
    XmlCheck* out;
    int depth_in_input = 0;   // > 0 inside the first <input>
    bool input_done = false;
};

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char**)
{
    auto* r = static_cast<Reader*>(user);
    if (r->depth_in_input > 0) {
        ++r->depth_in_input;
    } else if (!r->input_done && std::strcmp(name, "input") == 0) {
        r->depth_in_input = 1;
        r->out->has_input = true;
    }
}

void XMLCALL on_end(void* user, const XML_Char*)
{
    auto* r = static_cast<Reader*>(user);
    if (r->depth_in_input > 0 && --r->depth_in_input == 0) r->input_done = true;
}

void XMLCALL on_text(void* user, const XML_Char* s, int len)
{
    auto* r = static_cast<Reader*>(user);
    if (r->depth_in_input > 0) r->out->input.append(s, static_cast<size_t>(len));
}

bool gbk_to_utf8(const std::string& in, std::string& out)
{
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // Four output bytes per input byte leave room for any GBK character in UTF-8, so one iconv
    // call can convert the whole text. il == 0 then confirms that nothing was left unconverted,
    // and ol is the unused room, so buf.size() - ol is the converted length.
    std::vector<char> buf(in.size() * 4 + 4);
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = buf.data();
    size_t ol = buf.size();
    const bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0;
    iconv_close(cd);
    out.assign(buf.data(), buf.size() - ol);
    return ok;
}

}  // namespace

XmlCheck expat_check(const std::string& doc, bool gbk)
{
    XmlCheck res;
    std::string utf8 = doc;
    if (gbk && !gbk_to_utf8(doc, utf8)) {
        res.error = "not GBK";
        return res;
    }
    // The encoding given here overrides the declaration, which may name GBK.
    XML_Parser p = XML_ParserCreate("UTF-8");
    if (p == nullptr) {
        res.error = "no parser";
        return res;
    }
    Reader reader{&res};
    XML_SetUserData(p, &reader);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_text);
    res.well_formed = XML_Parse(p, utf8.data(), static_cast<int>(utf8.size()), XML_TRUE) == XML_STATUS_OK;
    if (!res.well_formed) {
        res.error = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
                    std::to_string(XML_GetCurrentLineNumber(p)) + ", column " +
                    std::to_string(XML_GetCurrentColumnNumber(p));
    }
    XML_ParserFree(p);
    return res;
}

}  // namespace zz_test
