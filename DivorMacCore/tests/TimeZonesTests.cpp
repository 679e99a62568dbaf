/*
 * Checks how the local time zone is chosen from the TZ variable, which ZoneOverride sets for a
 * scope. A table compares usable names with values that must give the system's own zone, and a
 * last test covers changes during the run and the lookup by name.
 */
#include <gtest/gtest.h>

#include <date/tz.h>
#include <ostream>
#include <string>

#include "DivorMacCore/Foundation/TimeZones.h"
#include "DivorMacCore/tests/ZoneOverride.h"

namespace {

struct LocalZoneCase {
    std::string name;
    const char* tz;  // null: unset
    std::string expected;  // empty: the system's own setting
};

void PrintTo(const LocalZoneCase& c, std::ostream* out) { *out << c.name; }

class LocalZone : public testing::TestWithParam<LocalZoneCase> {};

std::string systemZoneName() {
    const ZoneOverride unset(nullptr);
    return TimeZones::local()->name();
}

}  // namespace

// The system's zone is read before the case's override exists, because systemZoneName makes an
// override of its own and the two shouldn't overlap.
TEST_P(LocalZone, Case) {
    const LocalZoneCase& c = GetParam();
    const std::string expected = c.expected.empty() ? systemZoneName() : c.expected;
    const ZoneOverride zone(c.tz);
    EXPECT_EQ(TimeZones::local()->name(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Foundation, LocalZone,
    testing::Values(LocalZoneCase{"NamedZone", "Asia/Shanghai", "Asia/Shanghai"},
                    LocalZoneCase{"NamedZoneBehindAColon", ":America/New_York", "America/New_York"},
                    LocalZoneCase{"Unset", nullptr, ""},
                    LocalZoneCase{"Empty", "", ""},
                    LocalZoneCase{"PosixRuleIsLeftToTheSystem", "CST-8", ""},
                    LocalZoneCase{"UnknownName", "Nowhere/Atlantis", ""}),
    [](const testing::TestParamInfo<LocalZoneCase>& c) { return c.param.name; });

// A second value in the same process shows that the first answer isn't kept. A valid name, Berlin,
// wins over the variable.
TEST(LocalZone, FollowsTheVariableWhenItChanges) {
    {
        const ZoneOverride shanghai("Asia/Shanghai");
        EXPECT_EQ(TimeZones::namedOrLocal("not a zone")->name(), "Asia/Shanghai");
    }
    const ZoneOverride tokyo("Asia/Tokyo");
    EXPECT_EQ(TimeZones::namedOrLocal("not a zone")->name(), "Asia/Tokyo");
    EXPECT_EQ(TimeZones::namedOrLocal("Europe/Berlin")->name(), "Europe/Berlin");
}
