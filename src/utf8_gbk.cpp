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
    if (src.empty()) {
        encoding = gbk_wanted ? RESULT_ENCODING_GBK : RESULT_ENCODING_UTF8;
        return std::string();
    }
    if (gbk_wanted) {
        std::string gbk;
        if (CUTF8(src).convert("gbk", gbk)) {
            encoding = RESULT_ENCODING_GBK;
            return CGBK(gbk).str_trim(max_byte);
        }
        // The document then says UTF-8, and the cut follows UTF-8's characters.
        LOG_WARN("return src utf8 text");
    }
    encoding = RESULT_ENCODING_UTF8;
    return CUTF8(src).str_trim(max_byte);
}
