// Result text encoding: UTF-8 cuts, the UTF-8 to GBK conversion and GBK cuts, and the
// configuration-driven choice between them. The configuration is read once per process,
// so every case that sets it is a test of its own (each test runs in its own process).
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "host_log.h"
#include "plugin_config.h"
#include "recog_mode.h"
#include "utf8_gbk.h"

namespace {

const std::string kNi = "\xE4\xBD\xA0";      // U+4F60 in UTF-8
const std::string kHao = "\xE5\xA5\xBD";     // U+597D in UTF-8
const std::string kNiGbk = "\xC4\xE3";
const std::string kHaoGbk = "\xBA\xC3";
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, not in GBK

}  // namespace

TEST(Utf8LookForTable, SequenceLengthByLeadByte)
{
    struct Range { int first, last, len; };
    const Range ranges[] = {{0x00, 0x7F, 1}, {0x80, 0xBF, 1}, {0xC0, 0xDF, 2}, {0xE0, 0xEF, 3},
                            {0xF0, 0xF7, 4}, {0xF8, 0xFB, 5}, {0xFC, 0xFD, 6}, {0xFE, 0xFF, 1}};
    for (const auto& r : ranges)
        for (int b = r.first; b <= r.last; ++b) EXPECT_EQ(utf8_look_for_table[b], r.len) << std::hex << b;
}

TEST(CUTF8, TrimKeepsWholeCharacters)
{
    struct Case { std::string text; size_t max; std::string expected; };
    const Case cases[] = {
        {kNi + kHao, 4, kNi},                  // the second character would pass the limit
        {kNi + kHao, 2, ""},                   // the first character alone is too long
        {kNi + kHao, 6, kNi + kHao},           // exactly the limit
        {kNi + kHao, 0, kNi + kHao},           // 0: no limit
        {"ab" + kNi + "c", 4, "ab"},
        {"ab" + kNi + "c", 5, "ab" + kNi},
        {"abc" + kEmoji, 6, "abc"},
        {std::string(5000, 'x') + kNi, 0, std::string(5000, 'x') + kNi},
        {"", 3, ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(CUTF8(text).str_trim(c.max), c.expected) << c.text << " / " << c.max;
    }
}

TEST(CUTF8, TrimOfBrokenTextStillEnds)
{
    // Continuation bytes without a lead byte and a truncated sequence count byte by byte.
    std::string text = "\x80\x80" + kNi.substr(0, 2);
    EXPECT_EQ(CUTF8(text).str_trim(3), "\x80\x80");
    EXPECT_EQ(CUTF8(text).str_trim(1), "\x80");
    std::string lead_only = "\xFC";
    EXPECT_EQ(CUTF8(lead_only).str_trim(0), lead_only);
}

TEST(CUTF8, ToGbkConvertsChineseToTwoBytesEach)
{
    mrcp_host::LogCapture cap;
    std::string ascii = "Hello, world 0123 !?";
    EXPECT_EQ(CUTF8(ascii).to_gbk("gbk"), ascii);

    std::string text;
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        text += kNi + kHao;
        expected += kNiGbk + kHaoGbk;
    }
    std::string gbk = CUTF8(text).to_gbk("gbk");
    EXPECT_EQ(gbk.size(), 200u);
    EXPECT_EQ(gbk, expected);
    EXPECT_EQ(CUTF8(std::string("a") + kNi + "b").to_gbk("gbk"), "a" + kNiGbk + "b");
    EXPECT_FALSE(cap.contains("iconv failed"));
    EXPECT_FALSE(cap.contains("return src utf8 text"));
}

TEST(CUTF8, ToGbkKeepsUtf8WhenAnyCharacterCannotBeConverted)
{
    const std::string cases[] = {kNi + kEmoji + kHao, "abc\xFF", kNi + kHao.substr(0, 2)};
    for (const auto& text : cases) {
        mrcp_host::LogCapture cap;
        EXPECT_EQ(CUTF8(text).to_gbk("gbk"), text);
        EXPECT_EQ(cap.count("iconv failed", APT_PRIO_ERROR), 1u);
        EXPECT_EQ(cap.count("return src utf8 text", APT_PRIO_WARNING), 1u);
    }
}

TEST(CUTF8, ToGbkWithUnknownEncodingLogsAndKeepsText)
{
    mrcp_host::LogCapture cap;
    std::string text = kNi;
    EXPECT_EQ(CUTF8(text).to_gbk("no-such-coding"), text);
    EXPECT_TRUE(cap.contains("iconv_open(no-such-coding, \"utf-8\"),err:", APT_PRIO_ERROR));
    EXPECT_EQ(cap.count("return src utf8 text", APT_PRIO_WARNING), 1u);
}

TEST(CGBK, TrimNeverSplitsATwoByteCharacter)
{
    struct Case { std::string text; size_t max; std::string expected; };
    const Case cases[] = {
        {kNiGbk + kHaoGbk, 3, kNiGbk},         // the cut moves back to the start of the second character
        {kNiGbk + kHaoGbk, 1, ""},
        {kNiGbk + kHaoGbk, 4, kNiGbk + kHaoGbk},
        {kNiGbk + kHaoGbk, 0, kNiGbk + kHaoGbk},
        {"a" + kNiGbk + "b", 2, "a"},
        {"a" + kNiGbk + "b", 3, "a" + kNiGbk},
        {"abcdef", 4, "abcd"},
        // A trail byte in the ASCII range (0x40-0x7E) is read as part of its character.
        {"\x81\x40" "A", 2, "\x81\x40"},
        {"\x81\x40" "A", 1, ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(CGBK(text).str_trim(c.max), c.expected) << c.max;
    }
}

// convert_encoding reads "xml_result_charset" and "asr_result_max_byte_limit" once per process.
struct CharsetCase {
    const char* charset;           // nullptr: not configured
    const char* limit;             // nullptr: not configured
    std::string text;
    std::string expected;
};

// Test names carry the case, made of characters every test runner accepts.
void PrintTo(const CharsetCase& c, std::ostream* os)
{
    std::string name = std::string("charset=") + (c.charset ? c.charset : "none") + ",limit=" + (c.limit ? c.limit : "none");
    for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)) && ch != '=' && ch != ',' && ch != '-') ch = '_';
    *os << name;
}

class ConvertEncoding : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(ConvertEncoding, SelectsEncodingAndLimit)
{
    const CharsetCase& c = GetParam();
    if (c.charset) PluginConfig::Param().set("xml_result_charset", c.charset);
    if (c.limit) PluginConfig::Param().set("asr_result_max_byte_limit", c.limit);
    EXPECT_EQ(RecogMode::convert_encoding(c.text), c.expected);
    // The settings are not read again.
    PluginConfig::Param().set("xml_result_charset", "UTF-8");
    PluginConfig::Param().set("asr_result_max_byte_limit", "1");
    EXPECT_EQ(RecogMode::convert_encoding(c.text), c.expected);
    EXPECT_EQ(RecogMode::convert_encoding(""), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertEncoding,
    ::testing::Values(CharsetCase{"UTF-8", nullptr, kNi + kHao, kNi + kHao},
                      CharsetCase{"utf-8", "", kNi + kHao, kNi + kHao},
                      CharsetCase{"x-Utf-8-y", nullptr, kNi + kHao, kNi + kHao},
                      CharsetCase{"GB2312", nullptr, kNi + kHao, kNiGbk + kHaoGbk},
                      CharsetCase{"gbk", "0", kNi + kHao, kNiGbk + kHaoGbk},
                      CharsetCase{"", nullptr, kNi + kHao, kNiGbk + kHaoGbk},
                      CharsetCase{nullptr, nullptr, "plain ascii", "plain ascii"},
                      CharsetCase{"utf-8", "4", kNi + kHao, kNi},
                      CharsetCase{"utf-8", "2", kNi + kHao, ""},
                      CharsetCase{"gbk", "3", kNi + kHao, kNiGbk},
                      CharsetCase{"gbk", "2", "a" + kNi + kHao, "a"},
                      CharsetCase{"gbk", "-1", kNi + kHao, kNiGbk + kHaoGbk},
                      CharsetCase{"utf-8", "abc", kNi + kHao, kNi + kHao},
                      // Not convertible: the UTF-8 text goes on to the GBK cut.
                      CharsetCase{"gbk", "5", kNi + kEmoji, (kNi + kEmoji).substr(0, 4)}));
