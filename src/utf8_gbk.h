// Result text in the deployment's character set: cutting UTF-8 at character boundaries,
// converting UTF-8 to GBK with iconv, and cutting GBK text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Sequence length of a UTF-8 sequence by its lead byte; continuation and invalid bytes
// count as 1, so a walk over any byte string always moves forward.
extern const unsigned char utf8_look_for_table[256];

class CUTF8 {
public:
    // Works on utf8 in place; the text must outlive the object.
    explicit CUTF8(const std::string& utf8) : _utf8(utf8) {}

    // The longest prefix of whole sequences that fits in max_byte bytes (0: no limit).
    std::string str_trim(size_t max_byte) const;
    // The text converted to dst_coding; on any failure the text unchanged (after logging).
    std::string to_gbk(const char* dst_coding) const;
    // The text converted to dst_coding into out; false (after an error line) when the
    // conversion cannot be opened or a character cannot be converted.
    bool convert(const char* dst_coding, std::string& out) const;

private:
    const std::string& _utf8;
};

class CGBK {
public:
    explicit CGBK(const std::string& gbk) : _gbk(gbk) {}

    // The longest prefix of whole characters that fits in max_byte bytes (0: no limit).
    std::string str_trim(size_t max_byte) const;

private:
    const std::string& _gbk;
};

// Text for an XML document. XML 1.0 allows tab, line feed, carriage return and the code
// points from U+0020 on, except the surrogates, U+FFFE and U+FFFF; anything else makes a
// strict parser reject the whole document, so it never reaches one.
bool xml_char(uint32_t cp);
// Most bytes xml_text_utf8 and xml_text_gbk write for len bytes of input.
constexpr size_t xml_text_bound(size_t len)
{
    return 6 * len;
}
// UTF-8 text as XML character data: an ill-formed sequence (its longest well-formed start, or
// one byte) becomes U+FFFD, characters XML does not allow are dropped, and with escape
// & < > " ' become references, so the text may stand in content and attribute values.
// Writes into out (room for xml_text_bound(len) bytes) and returns the bytes written.
// Plain C work: safe inside a Lua C function.
size_t xml_text_utf8(const char* in, size_t len, char* out, bool escape);
// The same for GBK text: ASCII as above, two-byte characters GBK has are kept, every other
// byte is dropped (GBK has no replacement character).
size_t xml_text_gbk(const char* in, size_t len, char* out, bool escape);
// text with each ill-formed UTF-8 sequence replaced by U+FFFD; repaired tells whether any was.
std::string utf8_repair(const std::string& text, bool* repaired = nullptr);

// The names a result document's declaration gives the two encodings its text can be in.
extern const char* const RESULT_ENCODING_UTF8;   // "UTF-8"
extern const char* const RESULT_ENCODING_GBK;    // "GBK"

// src (UTF-8) made ready for a result document: ill-formed sequences become U+FFFD and
// characters XML cannot hold are dropped; kept as UTF-8 when charset contains "utf-8"
// in any letter case, else converted to GBK; cut to max_byte bytes (0: no limit) without
// splitting a character of the encoding it ends up in. Text GBK cannot express stays UTF-8.
// encoding receives the name of the encoding of the returned bytes.
std::string encode_result_text(const std::string& src, const std::string& charset, size_t max_byte,
                               std::string& encoding);
