// Result text cut to a byte limit, as UTF-8 and after conversion to GBK, and made ready for a
// result document in the charset a deployment names. The first byte of the input is the limit
// (0: none); the rest is the text.
#include <iconv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "utf8_gbk.h"

namespace {

// Lead bytes with the right number of continuation bytes after each, by the lengths the cut
// itself uses: text of that shape must never be cut inside a sequence.
bool well_formed_utf8(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c >= 0x80 && c <= 0xBF) || c >= 0xFE) return false;
        size_t len = utf8_look_for_table[c];
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if (d < 0x80 || d > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

bool ascii(const std::string& s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

void check_cut(const std::string& text, const std::string& cut, size_t max_byte)
{
    ZZ_FUZZ_CHECK(text.compare(0, cut.size(), cut) == 0);
    if (max_byte == 0 || text.size() <= max_byte)
        ZZ_FUZZ_CHECK(cut == text);
    else
        ZZ_FUZZ_CHECK(cut.size() <= max_byte);
}

// text converted from one encoding to another; false when iconv refuses any of it.
bool iconv_whole(const char* to, const char* from, const std::string& text, std::string& out)
{
    iconv_t cd = iconv_open(to, from);
    ZZ_FUZZ_CHECK(cd != reinterpret_cast<iconv_t>(-1));
    std::vector<char> buf(text.size() * 4 + 4);
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char* outp = buf.data();
    size_t out_left = buf.size();
    const bool ok = iconv(cd, &in, &in_left, &outp, &out_left) != static_cast<size_t>(-1) &&
                    iconv(cd, nullptr, nullptr, &outp, &out_left) != static_cast<size_t>(-1);
    iconv_close(cd);
    out.assign(buf.data(), buf.size() - out_left);
    return ok;
}

// The text a result document carries: it never holds half a character of the encoding its
// declaration names, nor a character XML cannot hold, and it is the start of the whole text
// (made XML text: ill-formed sequences as U+FFFD, what XML cannot hold left out) in that
// encoding.
void check_result_text(const std::string& text, size_t max_byte)
{
    std::string clean(xml_text_bound(text.size()), '\0');
    clean.resize(xml_text_utf8(text.data(), text.size(), &clean[0], false));
    std::string utf8;
    ZZ_FUZZ_CHECK(iconv_whole("UTF-8", "UTF-8", clean, utf8));
    for (const char* charset : {"", "UTF-8", "gbk", "GB2312"}) {
        std::string encoding;
        const std::string out = encode_result_text(text, charset, max_byte, encoding);
        ZZ_FUZZ_CHECK(encoding == RESULT_ENCODING_UTF8 || encoding == RESULT_ENCODING_GBK);
        if (std::string(charset) == "UTF-8") ZZ_FUZZ_CHECK(encoding == RESULT_ENCODING_UTF8);
        if (max_byte > 0) ZZ_FUZZ_CHECK(out.size() <= max_byte);
        if (encoding == RESULT_ENCODING_UTF8) {
            check_cut(clean, out, max_byte);
            ZZ_FUZZ_CHECK(iconv_whole("UTF-8", "UTF-8", out, utf8));
            std::string again(xml_text_bound(out.size()), '\0');
            again.resize(xml_text_utf8(out.data(), out.size(), &again[0], false));
            ZZ_FUZZ_CHECK(again == out);
        } else {
            std::string gbk;
            ZZ_FUZZ_CHECK(iconv_whole("GBK", "UTF-8", clean, gbk));
            ZZ_FUZZ_CHECK(gbk.compare(0, out.size(), out) == 0);
            ZZ_FUZZ_CHECK(iconv_whole("UTF-8", "GBK", out, utf8));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zz_fuzz::quiet();
    if (size == 0) return 0;
    const size_t max_byte = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string cut = CUTF8(text).str_trim(max_byte);
    check_cut(text, cut, max_byte);
    if (well_formed_utf8(text)) {
        // Cut at a sequence boundary, and as long as the limit allows.
        ZZ_FUZZ_CHECK(well_formed_utf8(cut));
        if (cut.size() < text.size()) {
            size_t next = utf8_look_for_table[static_cast<unsigned char>(text[cut.size()])];
            ZZ_FUZZ_CHECK(cut.size() + next > max_byte);
        }
    }

    const std::string gbk = CUTF8(text).to_gbk("gbk");
    if (ascii(text)) ZZ_FUZZ_CHECK(gbk == text);
    ZZ_FUZZ_CHECK(gbk.size() <= 2 * text.size());
    check_cut(gbk, CGBK(gbk).str_trim(max_byte), max_byte);
    check_cut(text, CGBK(text).str_trim(max_byte), max_byte);
    check_result_text(text, max_byte);
    return 0;
}
