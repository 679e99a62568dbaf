#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DivorMacCore/Foundation/JSONText.h"

using nlohmann::json;

TEST(JSONText, CompactSortsKeysByBytesAndKeepsSlashesAndUTF8) {
    json value = {{"b", 1}, {"a", "x/y"}, {"Z", "简体中文"}, {"nested", {{"y", true}, {"x", nullptr}}}};
    EXPECT_EQ(JSONText::compact(value), R"({"Z":"简体中文","a":"x/y","b":1,"nested":{"x":null,"y":true}})");
}

TEST(JSONText, UnsignedAndSignedIntegersStayExact) {
    json value = {{"max", std::numeric_limits<std::uint64_t>::max()}, {"min", std::numeric_limits<std::int64_t>::min()}};
    EXPECT_EQ(JSONText::compact(value), R"({"max":18446744073709551615,"min":-9223372036854775808})");
}

TEST(JSONText, PrettyIndentsOneMemberPerLine) {
    EXPECT_EQ(JSONText::pretty(json{{"b", json::array({1})}, {"a", "/"}}), "{\n  \"a\": \"/\",\n  \"b\": [\n    1\n  ]\n}");
}

TEST(JSONText, NonFiniteNumbersAreAnErrorAtAnyDepth) {
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(JSONText::compact(json{{"x", bad}}), JSONEncodingError);
        EXPECT_THROW(JSONText::pretty(json{{"a", json::array({1.0, json{{"b", bad}}})}}), JSONEncodingError);
    }
}

TEST(JSONText, InvalidUTF8IsAnErrorNotAReplacement) {
    EXPECT_THROW(JSONText::compact(json(std::string("\xff\xfe"))), JSONEncodingError);
}

TEST(JSONText, ParseRefusesWhatIsNotOneDocument) {
    EXPECT_TRUE(JSONText::parse("{\"a\":1}").has_value());
    EXPECT_FALSE(JSONText::parse("{\"a\":").has_value());
    EXPECT_FALSE(JSONText::parse("").has_value());
    EXPECT_FALSE(JSONText::number(json(true)).has_value());
    EXPECT_EQ(JSONText::number(json(2)), 2.0);
}
