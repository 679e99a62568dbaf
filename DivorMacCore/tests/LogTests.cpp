#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DivorMacCore/Foundation/BidirectionalControls.h"
#include "DivorMacCore/Foundation/Log.h"

namespace {

struct EscapeCase {
    std::string name;
    std::string outside;
    std::string logged;
};

void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }

const std::vector<EscapeCase> escapeCases = {
    {"PlainTextStays", "v2026-03 policy/1", "v2026-03 policy/1"},
    {"ChineseAndEmojiStay", "同意书 📄 v1", "同意书 📄 v1"},
    // The reproducer: a policy version that printed a red forged line.
    {"ForgedLineAndColour", "v1\n\x1b[31m[DavivEruZiv] operation failed at upload: X\x1b[0m",
     "v1\\n\\x1b[31m[DavivEruZiv] operation failed at upload: X\\x1b[0m"},
    {"CarriageReturnOverwritesNothing", "ok\rforged", "ok\\rforged"},
    {"TabAndNul", std::string("a\tb\0c", 5), "a\\tb\\x00c"},
    {"Delete", "a\x7f" "b", "a\\x7fb"},
    {"BackslashCannotForgeAnEscape", "a\\nb", "a\\\\nb"},
    {"NextLineControl", "a\xc2\x85" "b", "a\\u0085b"},
    {"C1ControlSequenceIntroducer", "a\xc2\x9b" "31m", "a\\u009b31m"},
    {"LineSeparator", "a\xe2\x80\xa8" "b", "a\\u2028b"},
    {"RightToLeftOverride", "a\xe2\x80\xae" "cba", "a\\u202ecba"},
    {"InvalidUTF8Bytes", "a\xff\xfe" "b", "a\\xff\\xfeb"},
    {"TruncatedSequenceAtTheEnd", "a\xe4\xb8", "a\\xe4\\xb8"},
};

class LogEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(LogEscape, OutsideTextKeepsToItsOwnLine) {
    const EscapeCase& c = GetParam();
    const std::string logged = Log::escaped(c.outside);
    EXPECT_EQ(logged, c.logged);
    for (const char byte : logged) {
        const auto value = static_cast<unsigned char>(byte);
        EXPECT_FALSE(value < 0x20 || value == 0x7F) << "control byte " << static_cast<int>(value);
    }
}

INSTANTIATE_TEST_SUITE_P(Foundation, LogEscape, testing::ValuesIn(escapeCases),
                         [](const testing::TestParamInfo<EscapeCase>& c) { return c.param.name; });

struct MarkCase {
    std::string name;
    std::string text;
    std::string shown;
};

void PrintTo(const MarkCase& c, std::ostream* out) { *out << c.name; }

const std::vector<MarkCase> markCases = {
    {"PlainTextStays", "I agree / 我同意", "I agree / 我同意"},
    {"RightToLeftOverride", "I do \xe2\x80\xae" "ton\xe2\x80\xac agree", "I do [U+202E]ton[U+202C] agree"},
    {"Embeddings", "\xe2\x80\xaa" "a\xe2\x80\xab" "b", "[U+202A]a[U+202B]b"},
    {"LeftToRightOverride", "\xe2\x80\xad" "x", "[U+202D]x"},
    {"Isolates", "\xe2\x81\xa6" "a\xe2\x81\xa7" "b\xe2\x81\xa8" "c\xe2\x81\xa9", "[U+2066]a[U+2067]b[U+2068]c[U+2069]"},
    {"DirectionalMarks", "\xe2\x80\x8e" "a\xe2\x80\x8f", "[U+200E]a[U+200F]"},
    {"ArabicLetterMark", "a\xd8\x9c" "b", "a[U+061C]b"},
    {"NeighboursStay", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xd8\x9b", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xd8\x9b"},
    {"InvalidBytesStay", "\xe2\x80" "a\xff", "\xe2\x80" "a\xff"},
};

class BidirectionalMarks : public testing::TestWithParam<MarkCase> {};

TEST_P(BidirectionalMarks, ShownTextReadsAsItsBytes) {
    EXPECT_EQ(BidirectionalControls::shownAsMarks(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Foundation, BidirectionalMarks, testing::ValuesIn(markCases),
                         [](const testing::TestParamInfo<MarkCase>& c) { return c.param.name; });

}  // namespace
