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
