// Result text in the deployment's character set: cutting UTF-8 at character boundaries,
// converting UTF-8 to GBK with iconv, and cutting GBK text.
#pragma once

#include <cstddef>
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

// The names a result document's declaration gives the two encodings its text can be in.
extern const char* const RESULT_ENCODING_UTF8;   // "UTF-8"
extern const char* const RESULT_ENCODING_GBK;    // "GBK"

// src (UTF-8) made ready for a result document: kept as UTF-8 when charset contains "utf-8"
// in any letter case, else converted to GBK; cut to max_byte bytes (0: no limit) without
// splitting a character of the encoding it ends up in. Text GBK cannot express stays UTF-8.
// encoding receives the name of the encoding of the returned bytes.
std::string encode_result_text(const std::string& src, const std::string& charset, size_t max_byte,
                               std::string& encoding);
