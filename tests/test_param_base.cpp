/*
 * Tests for the key-value store and its value wrapper. ParamBase keeps every value as text: set
 * prints bools, doubles, integers and strings, and get wraps the stored text, or nothing, in a
 * CValue. CValue parses that text only when asked, and these cases fix its truth rule and its
 * number parsing for absent keys, leading garbage and out-of-range input.
 */
#include <gtest/gtest.h>

#include "kv_param_base.h"

TEST(ParamBase, AbsentKeyReadsAsZeroFalseEmpty)
{
    ParamBase p;
    // A key that was never set gives a null CValue, and every conversion of it reads as zero,
    // false or empty without failing.
    CValue v = p.get("missing");
    EXPECT_TRUE(v.is_null());
    EXPECT_EQ(v.to_int(), 0);
    EXPECT_EQ(v.to_size_t(), 0u);
    EXPECT_EQ(v.to_float(), 0.0f);
    EXPECT_FALSE(v.is_true());
    EXPECT_EQ(v.to_string(), "");
}

TEST(ParamBase, ValuesAreStoredAsText)
{
    ParamBase p;
    p.set("b", true);
    // Doubles print with six decimals, so 0.15 is stored as "0.150000" and the original spelling
    // is not kept.
    p.set("d", 0.15);
    p.set("u", static_cast<size_t>(10000));
    p.set("i", -7);
    p.set("s", std::string("text"));
    p.set("c", "literal");
    p.set("us", static_cast<unsigned short>(8000));
    EXPECT_EQ(p.get("b").to_string(), "1");
    EXPECT_EQ(p.get("d").to_string(), "0.150000");
    EXPECT_EQ(p.get("u").to_string(), "10000");
    EXPECT_EQ(p.get("i").to_string(), "-7");
    EXPECT_EQ(p.get("s").to_string(), "text");
    EXPECT_EQ(p.get("c").to_string(), "literal");
    EXPECT_EQ(p.get("us").to_string(), "8000");
    // Setting an existing key overwrites it, and false is stored as "0".
    p.set("b", false);
    EXPECT_EQ(p.get("b").to_string(), "0");
}

TEST(CValue, TruthTable)
{
    struct Case { const char* text; bool expected; };
    // Only the exact texts "", "0", "false" and "FALSE" are false. Anything else is true,
    // including "False", "no", "off" and " 0" with its leading blank.
    const Case cases[] = {
        {"", false}, {"0", false}, {"false", false}, {"FALSE", false},
        {"1", true}, {"true", true}, {"yes", true}, {"no", true}, {"off", true}, {"False", true}, {" 0", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CValue(c.text).is_true(), c.expected) << "text: [" << c.text << "]";
        EXPECT_EQ(CValue(c.text).to_bool(), c.expected) << "text: [" << c.text << "]";
    }
}

TEST(CValue, NumberConversions)
{
    // Parsing takes the leading number and ignores what follows it. Text with no leading digits
    // gives 0, and a leading blank is skipped.
    EXPECT_EQ(CValue("12abc").to_int(), 12);
    EXPECT_EQ(CValue("abc").to_int(), 0);
    EXPECT_EQ(CValue(" 7").to_int(), 7);
    EXPECT_EQ(CValue("-42").to_int(), -42);
    EXPECT_EQ(CValue("2147483647").to_int(), 2147483647);
    // A value outside the int range gives 0 and is not clamped: 2147483648 is one above the
    // largest int.
    EXPECT_EQ(CValue("2147483648").to_int(), 0);
    EXPECT_EQ(CValue("-2147483649").to_int(), 0);
    EXPECT_EQ(CValue("18446744073709551615").to_size_t(), 18446744073709551615ull);
    EXPECT_EQ(CValue("18446744073709551616").to_size_t(), 0u);
    // A minus sign wraps for size_t, so "-1" becomes the largest 64-bit value, while 2^64 itself
    // overflows to 0.
    EXPECT_EQ(CValue("-1").to_size_t(), 18446744073709551615ull);
    EXPECT_EQ(CValue("x1").to_size_t(), 0u);
    EXPECT_FLOAT_EQ(CValue("0.55").to_float(), 0.55f);
    // A float that overflows, such as 1e99, also reads as 0.
    EXPECT_EQ(CValue("1e99").to_float(), 0.0f);
    EXPECT_EQ(CValue("nope").to_float(), 0.0f);
}

TEST(ParamBase, MergeKeepsOtherKeysAndKeysAreCaseSensitive)
{
    ParamBase p;
    p.set("a", "0");
    p.set("b", "2");
    // Setting from a map merges into the store: the listed keys are replaced and the others, such
    // as "b", stay.
    p.set(kv_map_t{{"a", "1"}});
    EXPECT_EQ(p.snapshot(), (kv_map_t{{"a", "1"}, {"b", "2"}}));
    p.set("A", "upper");
    EXPECT_EQ(p.get("a").to_string(), "1");
    EXPECT_EQ(p.get("A").to_string(), "upper");
    p.clear();
    EXPECT_TRUE(p.kv_map().empty());
}
