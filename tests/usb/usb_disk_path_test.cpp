// The USB disk interface path grammar and USB hardware identifiers.
#include "drive/usb_disk_path.h"

#include <gtest/gtest.h>

namespace {

// The leading "#" does double duty: it starts the suffix and is also the mark that ends the
// instance part before it. NoHashAfterInstance leaves the suffix off for that reason and expects
// no result.
const std::string kGuid = "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// The name becomes part of the generated test's name, so it must be unique in the list and hold
// only letters, digits and underscores, or the suite cannot be registered.
struct PathCase {
    const char* name;
    std::string path;
    std::optional<UsbDiskPathParts> parts; // nullopt: not listed
};

class UsbDiskPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(UsbDiskPath, CutsThePathIntoItsParts) {
    const auto& c = GetParam();
    const auto parts = ParseUsbDiskPath(c.path);
    // This has to be a fatal check. After it both sides hold parts or neither does, so testing
    // only the parsed result below is enough to make reading the expected parts valid.
    ASSERT_EQ(parts.has_value(), c.parts.has_value());
    if (parts) {
        EXPECT_EQ(parts->vendor, c.parts->vendor);
        EXPECT_EQ(parts->product, c.parts->product);
        EXPECT_EQ(parts->revision, c.parts->revision);
        EXPECT_EQ(parts->serial, c.parts->serial);
    }
}

// The argument starts right at the vendor text, so an empty one gives the bare prefix. A case
// about the prefix itself, such as another letter case or another bus, must spell out its whole
// path.
std::string P(const std::string& afterPrefix) {
    return "\\\\?\\usbstor#disk&ven_" + afterPrefix;
}

// The serial is normally the instance up to its first ampersand: "a1b2c3&0" gives "a1b2c3". In the
// "7&2a3b4c5d&0&12&9" form it is the text after the third ampersand up to the next, here "12";
// with fewer than three ampersands the path is rejected. A missing revision gives an empty string
// and still parses, while an empty serial rejects the whole path.
INSTANTIATE_TEST_SUITE_P(
    Paths, UsbDiskPath,
    ::testing::Values(
        PathCase{"WithRevision", P("acme&prod_disk&rev_0100#a1b2c3&0" + kGuid),
                 UsbDiskPathParts{"acme", "disk", "0100", "a1b2c3"}},
        PathCase{"WithoutRevision", P("acme&prod_disk#a1b2c3&0" + kGuid),
                 UsbDiskPathParts{"acme", "disk", "", "a1b2c3"}},
        PathCase{"SystemGeneratedInstance", P("acme&prod_disk&rev_0100#7&2a3b4c5d&0&0" + kGuid),
                 UsbDiskPathParts{"acme", "disk", "0100", "0"}},
        PathCase{"SystemGeneratedWithMoreParts",
                 P("acme&prod_disk&rev_0100#7&2a3b4c5d&0&12&9" + kGuid),
                 UsbDiskPathParts{"acme", "disk", "0100", "12"}},
        PathCase{"SystemGeneratedWithTwoAmpersands",
                 P("acme&prod_disk&rev_0100#7&2a3b4c5d&0" + kGuid), std::nullopt},
        PathCase{"SystemGeneratedWithOneAmpersand", P("acme&prod_disk&rev_0100#7&2a3b" + kGuid),
                 std::nullopt},
        PathCase{"InstanceWithoutAmpersand", P("acme&prod_disk&rev_0100#a1b2c3" + kGuid),
                 UsbDiskPathParts{"acme", "disk", "0100", "a1b2c3"}},
        PathCase{"SerialWithUnderscores", P("halvern&prod_portable_drive&rev_1.00#ab_12&0" + kGuid),
                 UsbDiskPathParts{"halvern", "portable_drive", "1.00", "ab_12"}},
        PathCase{"EmptyVendorAndRevision", P("&prod_x&rev_#s1&0" + kGuid),
                 UsbDiskPathParts{"", "x", "", "s1"}},
        PathCase{"PrefixInAnotherLetterCase",
                 "\\\\?\\USBSTOR#Disk&Ven_acme&prod_disk&rev_0100#a1b2c3&0" + kGuid,
                 UsbDiskPathParts{"acme", "disk", "0100", "a1b2c3"}},
        // A serial that contains "rev_" does not cut a product without revision.
        PathCase{"RevMarkOnlyInTheSerial", P("acme&prod_disk#rev_77&0" + kGuid),
                 UsbDiskPathParts{"acme", "disk", "", "rev_77"}},
        PathCase{"ProductContainingRevMarkWithoutAmpersand", P("acme&prod_prev_drive#s9&0" + kGuid),
                 UsbDiskPathParts{"acme", "prev_drive", "", "s9"}},
        // Upper-case "REV_" is not a revision mark (comparisons are case-sensitive).
        PathCase{"UpperCaseRevMark", P("acme&prod_disk&REV_0100#a1&0" + kGuid),
                 UsbDiskPathParts{"acme", "disk&REV_0100", "", "a1"}},
        // Malformed paths: skipped, never read past the end.
        PathCase{"OtherPrefix", "\\\\?\\scsi#disk&ven_ata&prod_x#4&1a&0&0" + kGuid, std::nullopt},
        PathCase{"PrefixOnly", P(""), std::nullopt},
        PathCase{"NoAmpersandAfterVendor", P("acme"), std::nullopt},
        PathCase{"EndsInsideProdMark", P("acme&pro"), std::nullopt},
        PathCase{"EndsRightAfterProdMark", P("acme&prod_"), std::nullopt},
        PathCase{"NoHashAfterProduct", P("acme&prod_disk"), std::nullopt},
        PathCase{"NoHashAfterRevision", P("acme&prod_disk&rev_0100"), std::nullopt},
        PathCase{"NoHashAfterInstance", P("acme&prod_disk&rev_0100#a1b2c3&0"), std::nullopt},
        PathCase{"EmptySerial", P("acme&prod_disk&rev_0100#&0" + kGuid), std::nullopt},
        PathCase{"EmptyInstance", P("acme&prod_disk&rev_0100##"), std::nullopt},
        PathCase{"Empty", "", std::nullopt}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// There is no failure result: a number that is missing or unreadable comes back as 0, so callers
// cannot tell a bad identifier from a real zero.
TEST(UsbHardwareId, ReadsVendorAndProductNumbers) {
    struct Case {
        std::string id;
        std::uint16_t vendor, product;
    };
    // Digits are read from fixed places, 8 for the vendor and 17 for the product, and run to the
    // first non-hex character rather than stopping after four. So "12345" reads as 0x12345 and
    // keeps 0x2345, and its extra digit pushes the product's "_" onto place 17, which gives 0.
    const std::vector<Case> cases{
        {"USB\\VID_1234&PID_5678&REV_0100", 0x1234, 0x5678},
        {"USB\\Vid_abCD&Pid_eF01", 0xABCD, 0xEF01},
        {"USB\\VID_1234&PID_56789", 0x1234, 0x6789}, // kept to 16 bits
        {"USB\\VID_12345&PID_6", 0x2345, 0},         // fixed places: 17 is "_"
        {"USB\\VID_12G4&PID_XYZ", 0x0012, 0},        // up to the first non-hex
        {"USB\\VID_1234", 0x1234, 0},                // too short for the product
        {"USB\\VID", 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        // The checks below print only numbers, so the trace is what tells which identifier failed.
        // They are not fatal, and the remaining cases still run.
        SCOPED_TRACE(c.id);
        const UsbIds ids = ParseUsbHardwareId(c.id);
        EXPECT_EQ(ids.vendorId, c.vendor);
        EXPECT_EQ(ids.productId, c.product);
    }
}

} // namespace
