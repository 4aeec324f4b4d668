#include "utf8_gbk.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <vector>

#include "logger.h"

#define R16(v) v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v
const unsigned char utf8_look_for_table[256] = {
    R16(1), R16(1), R16(1), R16(1), R16(1), R16(1), R16(1), R16(1),  // 0x00-0x7F
    R16(1), R16(1), R16(1), R16(1),                                  // 0x80-0xBF continuation
    R16(2), R16(2),                                                  // 0xC0-0xDF
    R16(3),                                                          // 0xE0-0xEF
    4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 1, 1,                  // 0xF0-0xFF
};
#undef R16

namespace {

// The well-formed UTF-8 sequence at s (n > 0 bytes left): its length, with its code point in
// cp; 0 when ill-formed, with bad set to the length of the ill-formed part (at least 1), the
// longest start of a well-formed sequence as Unicode's conformance chapter counts it.
size_t utf8_next(const unsigned char* s, size_t n, uint32_t& cp, size_t& bad)
{
    const unsigned c = s[0];
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t need;
    unsigned lo = 0x80, hi = 0xBF;   // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;        // no overlong forms
        else if (c == 0xED) hi = 0x9F;   // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;        // no overlong forms
        else if (c == 0xF4) hi = 0x8F;   // nothing past U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (size_t i = 1; i <= need; ++i) {
        const unsigned d = i < n ? s[i] : 0;
        if (i >= n || d < (i == 1 ? lo : 0x80u) || d > (i == 1 ? hi : 0xBFu)) {
            bad = i;
            return 0;
        }
        cp = (cp << 6) | (d & 0x3F);
    }
    return need + 1;
}

// Copies the ASCII character c (an XML character) to out, as a reference when escaped.
size_t put_ascii(char c, char* out, bool escape)
{
    const char* ref = nullptr;
    if (escape) {
        switch (c) {
        case '&': ref = "&amp;"; break;
        case '<': ref = "&lt;"; break;
        case '>': ref = "&gt;"; break;
        case '"': ref = "&quot;"; break;
        case '\'': ref = "&apos;"; break;
        default: break;
        }
    }
    if (!ref) {
        *out = c;
        return 1;
    }
    const size_t n = strlen(ref);
    memcpy(out, ref, n);
    return n;
}

const char kReplacement[] = "\xEF\xBF\xBD";   // U+FFFD

}  // namespace

bool xml_char(uint32_t cp)
{
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

size_t xml_text_utf8(const char* in, size_t len, char* out, bool escape)
{
    const auto* s = reinterpret_cast<const unsigned char*>(in);
    size_t w = 0;
    for (size_t i = 0; i < len;) {
        uint32_t cp = 0;
        size_t bad = 0;
        const size_t n = utf8_next(s + i, len - i, cp, bad);
        if (n == 0) {
            memcpy(out + w, kReplacement, 3);
            w += 3;
            i += bad;
            continue;
        }
        if (xml_char(cp)) {
            if (n == 1) {
                w += put_ascii(in[i], out + w, escape);
            } else {
                memcpy(out + w, in + i, n);
                w += n;
            }
        }
        i += n;
    }
    return w;
}

size_t xml_text_gbk(const char* in, size_t len, char* out, bool escape)
{
    // Which bytes make a GBK character is GBK's table's business (0x80 alone is the euro
    // sign): each character is decoded.
    iconv_t cd = iconv_open("UTF-8", "GBK");
    const bool can_decode = cd != reinterpret_cast<iconv_t>(-1);
    // n bytes at p are exactly one character, and one XML allows.
    auto one_char = [&](const char* p, size_t n) {
        if (!can_decode) return false;
        char src[2] = {p[0], n > 1 ? p[1] : '\0'};
        unsigned char dst[8];
        char* ip = src;
        size_t il = n;
        char* op = reinterpret_cast<char*>(dst);
        size_t ol = sizeof(dst);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return false;
        uint32_t cp = 0;
        size_t bad = 0;
        const size_t produced = sizeof(dst) - ol;
        return produced > 0 && utf8_next(dst, produced, cp, bad) == produced && xml_char(cp);
    };
    const auto* s = reinterpret_cast<const unsigned char*>(in);
    size_t w = 0;
    for (size_t i = 0; i < len;) {
        const unsigned c = s[i];
        if (c < 0x80) {
            if (xml_char(c)) w += put_ascii(in[i], out + w, escape);
            ++i;
            continue;
        }
        const unsigned d = i + 1 < len ? s[i + 1] : 0;
        const bool pair = c >= 0x81 && c <= 0xFE && ((d >= 0x40 && d <= 0x7E) || (d >= 0x80 && d <= 0xFE));
        const size_t n = pair ? 2 : 1;
        if (one_char(in + i, n)) {
            memcpy(out + w, in + i, n);
            w += n;
        }
        i += n;   // a pair GBK does not have goes whole, a byte that starts no character alone
    }
    if (can_decode) iconv_close(cd);
    return w;
}

std::string utf8_repair(const std::string& text, bool* repaired)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    size_t copied = 0;   // text before this is in out
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t bad = 0;
        const size_t n = utf8_next(s + i, text.size() - i, cp, bad);
        if (n > 0) {
            i += n;
            continue;
        }
        out.append(text, copied, i - copied);
        out.append(kReplacement, 3);
        i += bad;
        copied = i;
    }
    if (repaired) *repaired = copied > 0;
    if (copied == 0) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

const char* const RESULT_ENCODING_UTF8 = "UTF-8";
const char* const RESULT_ENCODING_GBK = "GBK";

std::string CUTF8::str_trim(size_t max_byte) const
{
    if (max_byte == 0 || _utf8.size() <= max_byte) return _utf8;
    size_t pos = 0;
    while (pos < _utf8.size()) {
        size_t len = utf8_look_for_table[static_cast<unsigned char>(_utf8[pos])];
        if (pos + len > max_byte) break;
        pos += len;
    }
    return _utf8.substr(0, pos);
}

bool CUTF8::convert(const char* dst_coding, std::string& out) const
{
    iconv_t cd = iconv_open(dst_coding, "utf-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        LOG_ERROR("iconv_open(%s, \"utf-8\"),err:%s", dst_coding, strerror(errno));
        return false;
    }
    // GBK never needs more bytes than UTF-8 for the same text.
    std::vector<char> buf(_utf8.size() * 2);
    char* in = const_cast<char*>(_utf8.data());
    size_t in_left = _utf8.size();
    char* outp = buf.data();
    size_t out_left = buf.size();
    size_t rc = iconv(cd, &in, &in_left, &outp, &out_left);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) {
        LOG_ERROR("iconv failed");
        return false;
    }
    out.assign(buf.data(), buf.size() - out_left);
    return true;
}

std::string CUTF8::to_gbk(const char* dst_coding) const
{
    std::string out;
    if (!_utf8.empty() && convert(dst_coding, out)) return out;
    LOG_WARN("return src utf8 text");
    return _utf8;
}

// A GBK lead byte (0x81-0xFE) always starts a two-byte character; the cut is moved back to
// the start of the character that would be split, so no half character reaches the result.
std::string CGBK::str_trim(size_t max_byte) const
{
    if (max_byte == 0 || _gbk.size() <= max_byte) return _gbk;
    size_t pos = 0;
    while (pos < _gbk.size()) {
        unsigned char c = static_cast<unsigned char>(_gbk[pos]);
        size_t len = (c >= 0x81 && c <= 0xFE) ? 2 : 1;
        if (pos + len > max_byte) break;
        pos += len;
    }
    return _gbk.substr(0, pos);
}

std::string encode_result_text(const std::string& src, const std::string& charset, size_t max_byte,
                               std::string& encoding)
{
    std::string lower = charset;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool gbk_wanted = lower.find("utf-8") == std::string::npos;
    std::string text(xml_text_bound(src.size()), '\0');
    text.resize(xml_text_utf8(src.data(), src.size(), &text[0], false));
    if (text.empty()) {
        encoding = gbk_wanted ? RESULT_ENCODING_GBK : RESULT_ENCODING_UTF8;
        return std::string();
    }
    if (gbk_wanted) {
        std::string gbk;
        if (CUTF8(text).convert("gbk", gbk)) {
            encoding = RESULT_ENCODING_GBK;
            return CGBK(gbk).str_trim(max_byte);
        }
        // The document then says UTF-8, and the cut follows UTF-8's characters.
        LOG_WARN("return src utf8 text");
    }
    encoding = RESULT_ENCODING_UTF8;
    return CUTF8(text).str_trim(max_byte);
}
