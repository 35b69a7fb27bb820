// Device-node queries and the storage key, on a hand-built device tree.
#include "fake_platform.h"
#include "usb/device_nodes.h"
#include "usb/enum.h"

#include <gtest/gtest.h>

namespace {

using platform::DevProperty;
using platform::ValueType;

// An interface path is the node's instance ID in lower case with '#' for each backslash, between a
// four-character prefix and the class GUID. Index 4 is therefore the 'u' of usbstor, which the
// exact-match test changes.
const std::string kUsbDiskPath = "\\\\?\\usbstor#disk&ven_acme&prod_disk&rev_0100#a1b2c3&0#"
                                 "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
const std::string kSataDiskPath = "\\\\?\\scsi#disk&ven_ata&prod_st1000#4&1a2b3c&0&000000#"
                                  "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// root → PCI xHCI → root hub → USB device (USBSTOR) → disk, and
// root → PCI SATA controller (iaStor) → disk.
class DeviceNodes : public ::testing::Test {
protected:
    // Parents are added before their children, because a child is linked through the number that
    // Add returned for its parent.
    void SetUp() override {
        auto& t = tree();
        root = t.Add(platform::kNoDevNode, "HTREE\\ROOT\\0");
        xhci = t.Add(root, "PCI\\VEN_8086&DEV_1E31\\3&11583659&0&A0");
        t.SetText(xhci, DevProperty::Service, "usbxhci");
        t.SetText(xhci, DevProperty::HardwareId, "PCI\\VEN_8086&DEV_1E31&SUBSYS_00000000&REV_04",
                  ValueType::MultiString);
        rootHub = t.Add(xhci, "USB\\ROOT_HUB30\\4&1a2b&0");
        t.SetText(rootHub, DevProperty::Service, "USBHUB3");
        t.SetText(rootHub, DevProperty::HardwareId, "USB\\ROOT_HUB30&VID8086&PID1E31",
                  ValueType::MultiString);
        usbDevice = t.Add(rootHub, "USB\\VID_1234&PID_5678\\A1B2C3");
        t.SetText(usbDevice, DevProperty::Service, "USBSTOR");
        t.SetText(usbDevice, DevProperty::HardwareId, "USB\\VID_1234&PID_5678&REV_0100",
                  ValueType::MultiString);
        // Removal pairs nodes by this text: the name read here is looked for among the USB class
        // devices.
        t.SetText(usbDevice, DevProperty::DeviceObjectName, "\\Device\\USBPDO-3");
        // GetStorageKey starts from this value to find the USB device, ignoring letter case.
        t.SetText(usbDevice, DevProperty::Driver, "{36fc9e60-c465-11cf-8056-444553540000}\\0007");
        usbDisk = t.Add(usbDevice, "USBSTOR\\DISK&VEN_ACME&PROD_DISK&REV_0100\\A1B2C3&0");
        t.SetText(usbDisk, DevProperty::Service, "disk");

        sata = t.Add(root, "PCI\\VEN_8086&DEV_2922\\3&11583659&0&FA");
        t.SetText(sata, DevProperty::Service, "iaStor");
        t.SetText(sata, DevProperty::HardwareId, "PCI\\VEN_8086&DEV_2922&SUBSYS_00000000&REV_02",
                  ValueType::MultiString);
        sataDisk = t.Add(sata, "SCSI\\DISK&VEN_ATA&PROD_ST1000\\4&1a2b3c&0&000000");
        t.SetText(sataDisk, DevProperty::Service, "disk");

        // The order fixes the member indexes used below: 0 is the USB disk, 1 the SATA disk, and 2
        // is one past the end.
        t.disks = std::vector<platform::DiskInterface>{{kUsbDiskPath, usbDisk},
                                                       {kSataDiskPath, sataDisk}};
        // Another USB device first, with the same name as a multi-string (not a match).
        other = t.Add(rootHub, "USB\\VID_0BDA&PID_0129\\20100201396000000");
        t.SetText(other, DevProperty::DeviceObjectName, "\\Device\\USBPDO-3",
                  ValueType::MultiString);
        // The root hub has no object name at all, so a search through this list must also step
        // over devices that lack the property.
        t.usbClass = {rootHub, other, usbDevice};
    }

    usbtest::FakeDeviceTree& tree() { return fake.tree_; }

    // GoogleTest builds a new fixture for each test, so this initializer installs a fresh platform
    // before SetUp runs and edits to the tree do not leak between tests.
    usbtest::FakePlatform& fake = usbtest::InstallFakePlatform();
    platform::DevNode root{}, xhci{}, rootHub{}, usbDevice{}, usbDisk{}, sata{}, sataDisk{},
        other{};
};

TEST_F(DeviceNodes, TheSetCountsItsMembers) {
    int count = -1;
    // Starting from -1 tells a count that was written from one left untouched, which the refused
    // case below depends on.
    auto set = OpenDiskInterfaceSet(&count);
    ASSERT_TRUE(set);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(CloseDiskInterfaceSet(std::move(set)), 1);

    // An empty optional means refusal, unlike an empty list, which would be a valid set with no
    // members.
    tree().disks.reset(); // the system refuses the set
    count = -1;
    EXPECT_FALSE(OpenDiskInterfaceSet(&count));
    EXPECT_EQ(count, -1);
    // No set is passed, so the query has to open its own and meets the same refusal.
    EXPECT_FALSE(QueryDiskMember(0, kQueryInterfacePath).text);
}

struct MemberCase {
    int member;
    int kind;
    // An empty optional stands for "no answer", so one comparison covers both found and missing
    // text.
    std::optional<std::string> text;
};

// The walk starts at the disk's parent and goes up until a node fits. For member 0 the PCI query
// passes the USB device and the root hub, whose identifiers start with USB, and stops at the xHCI
// controller.
TEST_F(DeviceNodes, KindsAnswerFromTheNearestAncestor) {
    const std::vector<MemberCase> cases{
        {0, kQueryInterfacePath, kUsbDiskPath},
        {0, kQueryStorageService, "USBSTOR"}, // the USB device's, not the disk's own "disk"
        {0, kQueryPciId, "PCI\\VEN_8086&DEV_1E31&SUBSYS_00000000&REV_04"},
        {0, kQueryUsbId, "USB\\VID_1234&PID_5678&REV_0100"},
        {1, kQueryInterfacePath, kSataDiskPath},
        {1, kQueryStorageService, "iaStor"},
        {1, kQueryPciId, "PCI\\VEN_8086&DEV_2922&SUBSYS_00000000&REV_02"},
        {1, kQueryUsbId, std::nullopt},
        {2, kQueryInterfacePath, std::nullopt}, // member index equal to the count
        {2, kQueryStorageService, std::nullopt},
        {2, kQueryUsbId, std::nullopt},
        {-1, kQueryInterfacePath, std::nullopt},
        {0, 5, std::nullopt},
    };
    // The count pointer is optional. The set is shared by the whole loop, so a query must leave it
    // usable for the next one.
    auto set = OpenDiskInterfaceSet(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "member " << c.member << " kind " << c.kind);
        EXPECT_EQ(QueryDiskMember(c.member, c.kind, set.get()).text, c.text);
        EXPECT_EQ(QueryDiskMember(c.member, c.kind).text, c.text); // private set
    }
    // An index past the end must not reach the removal step: the result is 0 and the removal log
    // stays empty.
    EXPECT_EQ(QueryDiskMember(2, kQueryRemoveUsbDevice).result, 0);
    EXPECT_TRUE(tree().removed.empty());
}

TEST_F(DeviceNodes, TheMembersOwnNodeIsNeverExamined) {
    // The disk node itself carries a storage service and a USB identifier;
    // only its ancestors count.
    tree().SetText(sataDisk, DevProperty::Service, "USBSTOR");
    tree().SetText(sataDisk, DevProperty::HardwareId, "USB\\VID_1111&PID_2222",
                   ValueType::MultiString);
    EXPECT_EQ(QueryDiskMember(1, kQueryStorageService).text, "iaStor");
    EXPECT_FALSE(QueryDiskMember(1, kQueryUsbId).text);
}

TEST_F(DeviceNodes, ServicesAndPrefixesIgnoreLetterCaseAndKeepTheSystemsSpelling) {
    tree().SetText(usbDevice, DevProperty::Service, "usbStor");
    tree().SetText(usbDevice, DevProperty::HardwareId, "usb\\vid_1234&pid_5678",
                   ValueType::MultiString);
    EXPECT_EQ(QueryDiskMember(0, kQueryStorageService).text, "usbStor");
    EXPECT_EQ(QueryDiskMember(0, kQueryUsbId).text, "usb\\vid_1234&pid_5678");

    // Only the first identifier of the list counts, on its first 8 characters.
    platform::PropertyValue ids;
    // The value is built by hand because SetText would derive the second identifier from the
    // first, and here only the second one may start with USB\VID_.
    ids.type = ValueType::MultiString;
    ids.texts = {"USBSTOR\\DiskACME", "USB\\VID_1234&PID_5678"};
    ids.text = ids.texts[0];
    tree().nodes[usbDevice].properties[DevProperty::HardwareId] = ids;
    // "USB\VIDX" differs from "USB\VID_" in the eighth character alone, so a comparison of seven
    // would wrongly accept the hub.
    tree().SetText(rootHub, DevProperty::HardwareId, "USB\\VIDX_8086", ValueType::MultiString);
    EXPECT_FALSE(QueryDiskMember(0, kQueryUsbId).text);

    // "pci" is a storage-stack service too, and the nearest one wins.
    tree().SetText(usbDevice, DevProperty::Service, "usbccgp");
    tree().SetText(xhci, DevProperty::Service, "PCI");
    EXPECT_EQ(QueryDiskMember(0, kQueryStorageService).text, "PCI");
}

TEST_F(DeviceNodes, ByPathMatchesExactly) {
    EXPECT_EQ(QueryDiskByPath(kSataDiskPath, kQueryStorageService).text, "iaStor");
    EXPECT_EQ(QueryDiskByPath(kUsbDiskPath, kQueryUsbId).text, "USB\\VID_1234&PID_5678&REV_0100");
    std::string upper = kUsbDiskPath;
    upper[4] = 'U'; // "\\?\Usbstor#…"
    EXPECT_FALSE(QueryDiskByPath(upper, kQueryStorageService).text);
    // The path query by path has no answer, even for a path that is in the set; the caller already
    // holds that text.
    EXPECT_FALSE(QueryDiskByPath(kUsbDiskPath, kQueryInterfacePath).text);
    EXPECT_FALSE(QueryDiskByPath(kUsbDiskPath + "x", kQueryUsbId).text);
}

TEST_F(DeviceNodes, RemovalTakesTheUsbDeviceWithTheSameObjectName) {
    EXPECT_EQ(QueryDiskByPath(kUsbDiskPath, kQueryRemoveUsbDevice).result, 1);
    EXPECT_EQ(tree().removed, std::vector<platform::DevNode>{usbDevice});

    // Clearing the log lets the final check cover the three refused removals together.
    tree().removed.clear();
    EXPECT_EQ(QueryDiskByPath(kSataDiskPath, kQueryRemoveUsbDevice).result, 0); // no USBSTOR above
    // The remaining candidate has the same name text but as a multi-string, so the value type has
    // to agree as well.
    tree().usbClass = {rootHub, other};
    EXPECT_EQ(QueryDiskByPath(kUsbDiskPath, kQueryRemoveUsbDevice).result, 0); // no match
    tree().nodes[usbDevice].properties.erase(DevProperty::DeviceObjectName);
    tree().usbClass = {usbDevice};
    EXPECT_EQ(QueryDiskByPath(kUsbDiskPath, kQueryRemoveUsbDevice).result, 0); // no name
    EXPECT_TRUE(tree().removed.empty());
}

// ---------------------------------------------------------------------------
// Storage key

class StorageKey : public DeviceNodes {};

const std::string kDriverKey = "{36fc9e60-c465-11cf-8056-444553540000}\\0007";
// The registry key is the Enum branch followed by the USB device's instance ID, so it must change
// whenever a test changes that ID.
const std::string kDeviceKey = "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_5678\\A1B2C3";

// The last part, A1B2C3, occurs in the disk's instance ID. The key returned is that ID in lower
// case with '#' for each backslash.
TEST_F(StorageKey, FoundByTheLastPartOfTheInstanceId) {
    EXPECT_EQ(GetStorageKey("{36FC9E60-C465-11CF-8056-444553540000}\\0007"),
              "usbstor#disk&ven_acme&prod_disk&rev_0100#a1b2c3&0");
}

TEST_F(StorageKey, FoundByTheParentIdPrefix) {
    // A device without serial: the system made the disk's ID from the prefix.
    tree().nodes[usbDevice].instanceId = "USB\\VID_1234&PID_5678\\5&2A3B4C5D&0&2";
    // The new last part, 5&2A3B4C5D&0&2, does not occur in this ID, which leaves the registry
    // prefix as the way to match.
    tree().nodes[usbDisk].instanceId = "USBSTOR\\DISK&VEN_ACME&PROD_DISK&REV_0100\\6&1F2E3D&0";
    fake.registry_.SetText(
        "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_5678\\5&2A3B4C5D&0&2", "ParentIdPrefix",
        "6&1F2E3D&0");
    EXPECT_EQ(GetStorageKey(kDriverKey), "usbstor#disk&ven_acme&prod_disk&rev_0100#6&1f2e3d&0");
}

TEST_F(StorageKey, AnEmptyPrefixDoesNotMatchEveryStorageNode) {
    // Another mass-storage node comes first in the walk.
    const auto early = tree().Add(xhci, "USBSTOR\\DISK&VEN_OTHER&PROD_X\\ZZZ&0");
    auto& children = tree().nodes[xhci].children;
    // Add appended the new node after the root hub; the rotation moves the last child to the
    // front, so a walk by first child meets it before the real disk.
    std::rotate(children.begin(), children.end() - 1, children.end());
    ASSERT_EQ(children.front(), early);
    fake.registry_.SetText(kDeviceKey, "ParentIdPrefix", "");
    EXPECT_EQ(GetStorageKey(kDriverKey), "usbstor#disk&ven_acme&prod_disk&rev_0100#a1b2c3&0");
}

TEST_F(StorageKey, NoneWithoutDeviceInstanceOrStorageNode) {
    // No node carries this driver key, so the search ends before any instance ID is read.
    EXPECT_FALSE(GetStorageKey("{36fc9e60-c465-11cf-8056-444553540000}\\0099"));

    tree().nodes[usbDisk].instanceId = "SCSI\\DISK&VEN_ACME\\A1B2C3&0"; // not USBSTOR
    EXPECT_FALSE(GetStorageKey(kDriverKey));

    tree().nodes[usbDevice].instanceId = "NOBACKSLASH"; // no last part, no prefix
    EXPECT_FALSE(GetStorageKey(kDriverKey));

    // Now the device is still found by its driver key but has no instance ID to take a last part
    // or registry key from.
    tree().nodes[usbDevice].instanceId.reset();
    EXPECT_FALSE(GetStorageKey(kDriverKey));
}

} // namespace
