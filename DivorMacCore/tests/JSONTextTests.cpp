/*
 * Checks the JSON reader and writer from both ends. The writer must give exact text for valid
 * values and throw for non-finite numbers and invalid UTF-8. The reader must return an empty
 * optional for text that is malformed or over its limits on depth, value count and number length.
 * The limits are taken from JSONText itself, so the tables build inputs exactly at and one past
 * each edge and move with the constants. Where accepted text is already compact, writing it back
 * must reproduce it, which ties the two ends together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/tests/HostileInput.h"

using nlohmann::json;

TEST(JSONText, CompactSortsKeysByBytesAndKeepsSlashesAndUTF8) {
    json value = {{"b", 1}, {"a", "x/y"}, {"Z", "简体中文"}, {"nested", {{"y", true}, {"x", nullptr}}}};
    EXPECT_EQ(JSONText::compact(value), R"({"Z":"简体中文","a":"x/y","b":1,"nested":{"x":null,"y":true}})");
}

// Both extremes need more than the 53 bits a double holds, so a writer that went through double
// would change their digits.
TEST(JSONText, UnsignedAndSignedIntegersStayExact) {
    json value = {{"max", std::numeric_limits<std::uint64_t>::max()}, {"min", std::numeric_limits<std::int64_t>::min()}};
    EXPECT_EQ(JSONText::compact(value), R"({"max":18446744073709551615,"min":-9223372036854775808})");
}

TEST(JSONText, PrettyIndentsOneMemberPerLine) {
    // json::array is spelled out so that the single 1 becomes a one-element list. The expected
    // text has two spaces a level and no final newline.
    EXPECT_EQ(JSONText::pretty(json{{"b", json::array({1})}, {"a", "/"}}), "{\n  \"a\": \"/\",\n  \"b\": [\n    1\n  ]\n}");
}

TEST(JSONText, NonFiniteNumbersAreAnErrorAtAnyDepth) {
    // The library's own dump writes non-finite numbers as null, so without an explicit check the
    // value would be lost silently.
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(JSONText::compact(json{{"x", bad}}), JSONEncodingError);
        // The bad number sits in an object in an array in an object, after a finite sibling, so a
        // check of the top level or of first elements alone would miss it.
        EXPECT_THROW(JSONText::pretty(json{{"a", json::array({1.0, json{{"b", bad}}})}}), JSONEncodingError);
    }
}

TEST(JSONText, InvalidUTF8IsAnErrorNotAReplacement) {
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8.
    EXPECT_THROW(JSONText::compact(json(std::string("\xff\xfe"))), JSONEncodingError);
}

TEST(JSONText, ParseRefusesWhatIsNotOneDocument) {
    EXPECT_TRUE(JSONText::parse("{\"a\":1}").has_value());
    EXPECT_FALSE(JSONText::parse("{\"a\":").has_value());
    EXPECT_FALSE(JSONText::parse("").has_value());
    // A boolean does not count as a number, while the integer 2 below is handed out as the double
    // 2.0.
    EXPECT_FALSE(JSONText::number(json(true)).has_value());
    EXPECT_EQ(JSONText::number(json(2)), 2.0);
}

// Copying, comparing and writing a value recurse once per level: the reader
// refuses nesting beyond its bound instead of handing on a value that would
// overflow the stack, and does so without recursing itself.
TEST(JSONText, ParseRefusesNestingBeyondItsBound) {
    // The two helpers reach the bound at different counts: nestedArrays(depth) is still read, but
    // nestedObjects(depth) is already one level too deep, so its last accepted argument is depth -
    // 1.
    const auto depth = static_cast<std::size_t>(JSONText::maximumDepth);
    const struct {
        const char* name;
        std::string text;
        bool read;
    } cases[] = {
        {"arrays at the bound", HostileInput::nestedArrays(depth), true},
        {"objects at the bound", HostileInput::nestedObjects(depth - 1), true},
        {"arrays one level deeper", HostileInput::nestedArrays(depth + 1), false},
        {"objects one level deeper", HostileInput::nestedObjects(depth), false},
        {"200 KB of arrays", HostileInput::nestedArrays(), false},
        {"200 KB of objects", HostileInput::nestedObjects(), false},
        {"deep member after good ones", HostileInput::withMember(R"({"a":1})", "extra", HostileInput::nestedArrays()),
         false},
        {"deep and unterminated", std::string(HostileInput::deepNesting, '['), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = JSONText::parse(c.text);
        EXPECT_EQ(parsed.has_value(), c.read);
        if (parsed) {
            // The accepted inputs are written without spaces, so the compact form must equal them
            // byte for byte.
            EXPECT_EQ(JSONText::compact(*parsed), c.text);
        }
    }
}

// The nesting bound counts brackets the parser reads as brackets: those in a
// string or a key are text, and an escaped backslash ends its escape.
TEST(JSONText, ParseCountsNestingOnlyOutsideStrings) {
    // In the mixed cases the outer array adds a level: nestedArrays(depth - 1) inside it comes to
    // exactly depth and is read, nestedArrays(depth) comes to depth + 1 and is refused. The
    // closing brackets in a string must not lower the count either, or that text would slip under
    // the bound.
    const auto depth = static_cast<std::size_t>(JSONText::maximumDepth);
    const std::string brackets(HostileInput::deepNesting, '[');
    const struct {
        const char* name;
        std::string text;
        bool read;
    } cases[] = {
        {"brackets in a string", "[\"" + brackets + "\"]", true},
        {"brackets in a key", "{\"" + brackets + "\":1}", true},
        {"brackets after an escaped quote", "[\"\\\"" + brackets + "\"]", true},
        {"closing brackets in a string", "[\"]]]]\"," + HostileInput::nestedArrays(depth) + "]", false},
        {"brackets beside UTF-8 text", "[\"简体[中文\"," + HostileInput::nestedArrays(depth - 1) + "]", true},
        {"nesting after an escaped backslash", "[\"\\\\\"," + HostileInput::nestedArrays(depth) + "]", false},
        {"nesting after a string of brackets", "[\"" + brackets + "\"," + HostileInput::nestedArrays(depth) + "]",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = JSONText::parse(c.text);
        EXPECT_EQ(parsed.has_value(), c.read);
        if (parsed) {
            EXPECT_EQ(JSONText::compact(*parsed), c.text);
        }
    }
}

// What a document costs to hold follows its count of values, and converting a
// number its length: both are bounded before anything is built. Commas and
// digits inside strings and keys are text and count for nothing.
TEST(JSONText, ParseRefusesMoreValuesOrLongerNumbersThanItsBounds) {
    // zeros(3) gives [0,0,0]. The first zero is written up front, so a count of 0 would still give
    // one number.
    const auto zeros = [](std::size_t count) {
        std::string text = "[0";
        for (std::size_t index = 1; index < count; ++index) text += ",0";
        return text + "]";
    };
    // members(2) gives {"0":[1],"1":[1]}, which is five values: the object, two arrays and two
    // numbers. Since n members make 1 + 2n values, the edge cases in the table need maximumValues
    // to be even.
    const auto members = [](std::size_t count) {
        std::string text = "{";
        for (std::size_t index = 0; index < count; ++index) {
            text += (index == 0 ? "\"" : ",\"") + std::to_string(index) + "\":[1]";
        }
        return text + "}";
    };
    // The count covers the leading "0." too: fraction(5) holds 0.777. It must be at least 2, or
    // the unsigned subtraction wraps.
    const auto fraction = [](std::size_t characters) { return "[0." + std::string(characters - 2, '7') + "]"; };
    const std::size_t values = JSONText::maximumValues;
    const std::size_t longest = JSONText::maximumNumberCharacters;
    const struct {
        const char* name;
        std::string text;
        bool read;
    } cases[] = {
        // The array itself is one of the values.
        {"numbers up to the bound", zeros(values - 1), true},
        {"one number more", zeros(values), false},
        // The object, then two values a member: its array and its number.
        {"as many members as fit", members(values / 2 - 1), true},
        {"one member more", members(values / 2), false},
        {"commas in a string", "[\"" + std::string(values, ',') + "\"]", true},
        {"commas in a key", "{\"" + std::string(values, ',') + "\":1}", true},
        {"a number as long as the bound", fraction(longest), true},
        {"a number one character longer", fraction(longest + 1), false},
        {"digits in a string", "[\"" + std::string(64 * longest, '7') + "\"]", true},
        {"long numbers side by side", "[" + fraction(longest) + "," + fraction(longest) + "]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only acceptance is compared, because a long fraction becomes a double and need not be
        // written back digit for digit.
        EXPECT_EQ(JSONText::parse(c.text).has_value(), c.read);
    }
}

TEST(JSONText, ParseKeepsIntegersExact) {
    // The last number is 2^53 + 1, the first positive integer a double cannot hold; it would come
    // back as 9007199254740992.
    const std::string text = R"([18446744073709551615,-9223372036854775808,9007199254740993])";
    const auto parsed = JSONText::parse(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ((*parsed)[0].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ((*parsed)[1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ((*parsed)[2].get<std::int64_t>(), 9007199254740993);
    EXPECT_EQ(JSONText::compact(*parsed), text);
}

TEST(JSONText, ParseRefusesNumbersOutOfRange) {
    // The largest double is about 1.8e308, so these would overflow to infinity, which the writer
    // could not write back. The 1e308 below still fits.
    for (const char* text : {"1e400", "-1e400", R"({"part_number":1e400})", "[0,1E+999]"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(JSONText::parse(text).has_value());
    }
    EXPECT_EQ(JSONText::parse("1e308"), json(1e308));
}

TEST(JSONText, UTF8IsTheOnlyTextItCarries) {
    // The refused bytes each break a different rule: E7 AE lacks its third byte, C0 AF spells "/"
    // in two bytes instead of one, ED A0 80 would be U+D800, F4 90 80 80 would be U+110000, and a
    // final E9 announces two bytes that never come.
    const struct {
        const char* name;
        std::string text;
        bool utf8;
    } cases[] = {
        {"empty", "", true},
        {"ASCII", "left_15", true},
        {"Chinese", "简体中文", true},
        {"emoji", "\xF0\x9F\x98\x80", true},
        {"a lone continuation byte", "left\x89", false},
        {"a character cut short", "\xE7\xAE", false},
        {"an overlong slash", "\xC0\xAF", false},
        {"a surrogate", "\xED\xA0\x80", false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
        {"Latin-1", "caf\xE9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JSONText::isUTF8(c.text), c.utf8);
        // The same judgement as the writer's.
        bool written = true;
        // The outcome goes into a flag so that one comparison covers both directions: valid text
        // must be written and invalid text must throw.
        try {
            JSONText::compact(json(c.text));
        } catch (const JSONEncodingError&) {
            written = false;
        }
        EXPECT_EQ(written, c.utf8);
    }
}
