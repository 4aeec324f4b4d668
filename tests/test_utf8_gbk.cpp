// Result text encoding: UTF-8 cuts, the UTF-8 to GBK conversion and GBK cuts, and the
// configuration-driven choice between them. The configuration is read once per process,
// so every case that sets it is a test of its own (each test runs in its own process).
#include <gtest/gtest.h>

#include <iconv.h>

#include <cctype>
#include <string>
#include <vector>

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

// True when bytes are whole, valid characters of encoding: a strict conversion takes them all.
bool valid_in(const std::string& bytes, const std::string& encoding)
{
    iconv_t cd = iconv_open("UTF-8", encoding.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::vector<char> out(bytes.size() * 4 + 4);
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char* outp = out.data();
    size_t out_left = out.size();
    size_t rc = iconv(cd, &in, &in_left, &outp, &out_left);
    iconv_close(cd);
    return rc != static_cast<size_t>(-1) && in_left == 0;
}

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

// What reaches an XML document: the characters XML 1.0 allows, whole; an ill-formed UTF-8
// sequence (its longest well-formed start, or a single byte) as one U+FFFD.
TEST(XmlText, Utf8KeepsWhatXmlCanHold)
{
    const std::string r = "\xEF\xBF\xBD";   // U+FFFD
    struct Case { std::string in; std::string out; std::string escaped; };
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"a&b<c>d\"e'f", "a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
        {"\t\n\r \x01\x08\x0B\x0C\x1F\x7F", "\t\n\r \x7F", "\t\n\r \x7F"},
        {std::string("a\0b", 3), "ab", "ab"},
        // U+FFFE and U+FFFF are no characters; U+FFFD, U+E000 and U+10FFFF are.
        {"\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD\xEE\x80\x80\xF4\x8F\xBF\xBF", r + "\xEE\x80\x80\xF4\x8F\xBF\xBF",
         r + "\xEE\x80\x80\xF4\x8F\xBF\xBF"},
        {kNi + kEmoji, kNi + kEmoji, kNi + kEmoji},
        // Surrogates, overlong forms, past U+10FFFF, cut short, stray continuation bytes, GBK.
        {"\xED\xA0\x80", r + r + r, r + r + r},
        {"\xC0\xAF\xE0\x80\xAF", r + r + r + r + r, r + r + r + r + r},
        {"\xF4\x90\x80\x80", r + r + r + r, r + r + r + r},
        {"x" + kNi.substr(0, 2) + "<", "x" + r + "<", "x" + r + "&lt;"},
        {"\x80\xBF", r + r, r + r},
        {kNiGbk + "a" + kHaoGbk, r + r + "a" + r + r, r + r + "a" + r + r},
    };
    for (const auto& c : cases) {
        std::string out(xml_text_bound(c.in.size()), '\0');
        out.resize(xml_text_utf8(c.in.data(), c.in.size(), &out[0], false));
        EXPECT_EQ(out, c.out) << c.in;
        out.assign(xml_text_bound(c.in.size()), '\0');
        out.resize(xml_text_utf8(c.in.data(), c.in.size(), &out[0], true));
        EXPECT_EQ(out, c.escaped) << c.in;
    }
}

// GBK has no replacement character: a byte that starts no GBK character is left out.
TEST(XmlText, GbkKeepsWholeGbkCharacters)
{
    struct Case { std::string in; std::string escaped; };
    const Case cases[] = {
        {kNiGbk + "a<" + kHaoGbk, kNiGbk + "a&lt;" + kHaoGbk},
        {"\t\x01\x1F\x7F&", "\t\x7F&amp;"},
        {"\x81\x30" "b\xFF\x80" "c\xC4", "0b\x80" "c"},   // 0x80 alone is the euro sign
        // A trail byte in the ASCII range belongs to its character, even when it looks like "@".
        {"\x81\x40", "\x81\x40"},
    };
    for (const auto& c : cases) {
        std::string out(xml_text_bound(c.in.size()), '\0');
        out.resize(xml_text_gbk(c.in.data(), c.in.size(), &out[0], true));
        EXPECT_EQ(out, c.escaped) << c.in;
        EXPECT_TRUE(valid_in(out, "GBK")) << c.in;
    }
}

TEST(Utf8Repair, ReplacesEachIllFormedSequenceOnce)
{
    const std::string r = "\xEF\xBF\xBD";
    struct Case { std::string in; std::string out; bool repaired; };
    const Case cases[] = {
        {"", "", false},
        {"plain \x01 " + kNi + kEmoji + "\xEF\xBF\xBE", "plain \x01 " + kNi + kEmoji + "\xEF\xBF\xBE", false},
        {"\xD6\xD0\xCE\xC4", r + r + r + r, true},   // raw GBK
        {"a" + kNi.substr(0, 2) + "b", "a" + r + "b", true},
        {"\xED\xB3\x96" "x", r + r + r + "x", true},
        {"end\xF0\x9F\x98", "end" + r, true},
    };
    for (const auto& c : cases) {
        bool repaired = !c.repaired;
        EXPECT_EQ(utf8_repair(c.in, &repaired), c.out) << c.in;
        EXPECT_EQ(repaired, c.repaired) << c.in;
    }
}

// The name handed back is the one the result document declares: it must be the encoding of
// the bytes, whatever the setting asked for.
TEST(EncodeResultText, NamesTheEncodingOfItsBytes)
{
    struct Case { const char* charset; size_t max; std::string text; std::string expected; const char* encoding; };
    const Case cases[] = {
        {"", 0, kNi + kHao, kNiGbk + kHaoGbk, "GBK"},
        {"GBK", 0, kNi + kHao, kNiGbk + kHaoGbk, "GBK"},
        {"gb2312", 3, kNi + kHao, kNiGbk, "GBK"},
        {"no-such-charset", 0, kNi, kNiGbk, "GBK"},
        {"UTF-8", 4, kNi + kHao, kNi, "UTF-8"},
        {"x-Utf-8-y", 0, kNi, kNi, "UTF-8"},
        {"GBK", 0, "a<b&c", "a<b&c", "GBK"},
        // Text GBK cannot express stays UTF-8, says so, and is cut as UTF-8.
        {"", 5, kNi + kEmoji, kNi, "UTF-8"},
        {"GBK", 4, "ab" + kEmoji, "ab", "UTF-8"},
        {"", 0, "", "", "GBK"},
        {"utf-8", 0, "", "", "UTF-8"},
        // What XML cannot hold is left out before the cut, so it never turns GBK into UTF-8;
        // what is not UTF-8 at all becomes U+FFFD, which GBK does not have.
        {"UTF-8", 0, "a\xEF\xBF\xBE" "b\x01" "c\xEF\xBF\xBF", "abc", "UTF-8"},
        {"GBK", 0, kNi + "\xEF\xBF\xBF\x1F" + kHao, kNiGbk + kHaoGbk, "GBK"},
        {"UTF-8", 4, "\x02" "ab\x7F" "cd", "ab\x7F" "c", "UTF-8"},
        {"UTF-8", 0, "a\xFF" "b", "a\xEF\xBF\xBD" "b", "UTF-8"},
        {"GBK", 0, "a\xC4\xE3", "a\xEF\xBF\xBD\xEF\xBF\xBD", "UTF-8"},
        {"UTF-8", 0, "\x01\xEF\xBF\xBE", "", "UTF-8"},
    };
    for (const auto& c : cases) {
        std::string encoding = "stale";
        EXPECT_EQ(encode_result_text(c.text, c.charset, c.max, encoding), c.expected) << c.charset << " / " << c.max;
        EXPECT_EQ(encoding, c.encoding) << c.charset << " / " << c.max;
    }
    mrcp_host::LogCapture cap;
    std::string encoding;
    encode_result_text(kEmoji, "", 0, encoding);
    EXPECT_EQ(cap.count("iconv failed", APT_PRIO_ERROR), 1u);
    EXPECT_EQ(cap.count("return src utf8 text", APT_PRIO_WARNING), 1u);
}

// At every byte limit the text is whole characters of the encoding it names, as long as the
// limit allows, and a prefix of the uncut text.
TEST(EncodeResultText, NoCutSplitsACharacter)
{
    const std::string texts[] = {"a" + kNi + "bc" + kHao + "d" + kNi, kNi + "a" + kEmoji + kHao + "\xC2\xA9"};
    for (const char* charset : {"", "GBK", "UTF-8", "no-such-charset"}) {
        for (const auto& text : texts) {
            std::string full_encoding;
            const std::string full = encode_result_text(text, charset, 0, full_encoding);
            ASSERT_TRUE(valid_in(full, full_encoding)) << charset;
            const size_t widest = full_encoding == "GBK" ? 2 : 4;
            for (size_t max = 1; max <= full.size() + 1; ++max) {
                std::string encoding;
                const std::string cut = encode_result_text(text, charset, max, encoding);
                EXPECT_EQ(encoding, full_encoding) << charset << " / " << max;
                EXPECT_TRUE(valid_in(cut, encoding)) << charset << " / " << max;
                EXPECT_EQ(full.compare(0, cut.size(), cut), 0) << charset << " / " << max;
                EXPECT_LE(cut.size(), max);
                EXPECT_TRUE(cut == full || cut.size() + widest > max) << charset << " / " << max;
            }
        }
    }
}

// convert_encoding reads "xml_result_charset" and "asr_result_max_byte_limit" once per process.
struct CharsetCase {
    const char* charset;           // nullptr: not configured
    const char* limit;             // nullptr: not configured
    std::string text;
    std::string expected;
    const char* encoding;          // what the result document declares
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
    std::string encoding;
    EXPECT_EQ(RecogMode::convert_encoding(c.text, encoding), c.expected);
    EXPECT_EQ(encoding, c.encoding);
    EXPECT_EQ(RecogMode::convert_encoding(""), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertEncoding,
    ::testing::Values(CharsetCase{"UTF-8", nullptr, kNi + kHao, kNi + kHao, "UTF-8"},
                      CharsetCase{"utf-8", "", kNi + kHao, kNi + kHao, "UTF-8"},
                      CharsetCase{"x-Utf-8-y", nullptr, kNi + kHao, kNi + kHao, "UTF-8"},
                      CharsetCase{"GB2312", nullptr, kNi + kHao, kNiGbk + kHaoGbk, "GBK"},
                      CharsetCase{"gbk", "0", kNi + kHao, kNiGbk + kHaoGbk, "GBK"},
                      CharsetCase{"", nullptr, kNi + kHao, kNiGbk + kHaoGbk, "GBK"},
                      CharsetCase{nullptr, nullptr, "plain ascii", "plain ascii", "GBK"},
                      CharsetCase{"utf-8", "4", kNi + kHao, kNi, "UTF-8"},
                      CharsetCase{"utf-8", "2", kNi + kHao, "", "UTF-8"},
                      CharsetCase{"gbk", "3", kNi + kHao, kNiGbk, "GBK"},
                      CharsetCase{"gbk", "2", "a" + kNi + kHao, "a", "GBK"},
                      CharsetCase{"gbk", "-1", kNi + kHao, kNiGbk + kHaoGbk, "GBK"},
                      CharsetCase{"utf-8", "abc", kNi + kHao, kNi + kHao, "UTF-8"},
                      // Not convertible: the text stays UTF-8 and is cut between its characters.
                      CharsetCase{"gbk", "5", kNi + kEmoji, kNi, "UTF-8"}));
