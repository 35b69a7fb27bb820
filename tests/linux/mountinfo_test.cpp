// Lines of /proc/self/mountinfo as the backend reads them to find where a
// volume is mounted.

#include "platform/linux/mountinfo.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

using linuxbackend::ParseMountinfoLine;
using linuxbackend::UnescapeMountPath;

struct LineCase {
    const char* name;
    std::string line;
    std::optional<std::string> device; // nullopt: the line is refused
    std::string mountPoint;
    std::string source;
};

class MountinfoLine : public testing::TestWithParam<LineCase> {};

TEST_P(MountinfoLine, GivesDeviceMountPointAndSource) {
    const LineCase& c = GetParam();
    const auto entry = ParseMountinfoLine(c.line);
    ASSERT_EQ(entry.has_value(), c.device.has_value());
    if (entry) {
        EXPECT_EQ(entry->deviceNumber, *c.device);
        EXPECT_EQ(entry->mountPoint, c.mountPoint);
        EXPECT_EQ(entry->source, c.source);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MountinfoLine,
    testing::Values(
        LineCase{"Plain",
                 "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue",
                 "98:0", "/mnt2", "/dev/root"},
        LineCase{"NoOptionalFields", "102 30 8:17 / /mnt/x rw - vfat /dev/sdb1 rw", "8:17",
                 "/mnt/x", "/dev/sdb1"},
        LineCase{"EscapedBlankTabAndBackslash",
                 "101 30 7:0 / /media/a\\040b\\011c\\134d rw - fuseblk /dev/loop\\0400 rw", "7:0",
                 "/media/a b\tc\\d", "/dev/loop 0"},
        LineCase{"NoSeparator", "36 35 98:0 /mnt1 /mnt2 rw,noatime ext3 /dev/root rw", std::nullopt,
                 "", ""},
        LineCase{"NothingAfterSeparator", "36 35 98:0 /mnt1 /mnt2 rw - ext3", std::nullopt, "", ""},
        LineCase{"TooShort", "36 35 98:0 -", std::nullopt, "", ""},
        LineCase{"Empty", "", std::nullopt, "", ""}),
    [](const testing::TestParamInfo<LineCase>& param) { return param.param.name; });

// Only a backslash with three octal digits is an escape; "\09x" is not one
// and stays as written instead of turning into some other byte.
TEST(MountinfoUnescape, TakesOnlyThreeOctalDigits) {
    EXPECT_EQ(UnescapeMountPath("/a\\040b"), "/a b");
    EXPECT_EQ(UnescapeMountPath("/a\\09x"), "/a\\09x");
    EXPECT_EQ(UnescapeMountPath("/a\\0a0"), "/a\\0a0");
    EXPECT_EQ(UnescapeMountPath("/a\\400"), "/a\\400");
    EXPECT_EQ(UnescapeMountPath("/a\\04"), "/a\\04");
    EXPECT_EQ(UnescapeMountPath("/a\\"), "/a\\");
}

} // namespace
