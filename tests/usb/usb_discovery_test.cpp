// USB drive discovery (CUsbDrive's list, opens and close) on a simulated machine.
#include "drive/usb_drive.h"
#include "tests/support/sim_fixture.h"

#include <gtest/gtest.h>

namespace {

// Physical drives: 0 system (SATA), 1 vendor, 2 no serial, 3 foreign with a
// blank in its serial, 4 vendor with padded strings.
const char* kDiscoveryBench = R"json({
  "disks": [
    { "id": "system", "sectors": 4096, "systemDisk": true,
      "sata": { "service": "iaStor", "drive": { "model": "ACME SSD 256" } } },
    { "id": "v1", "sectors": 4096 },
    { "id": "n1", "sectors": 4096 },
    { "id": "f1", "sectors": 4096 },
    { "id": "t1", "sectors": 4096 }
  ],
  "controllers": [
    { "id": "xhci0", "fixedNumber": 0,
      "driverKey": "{36fc9e60-c465-11cf-8056-444553540000}\\0000",
      "rootHub": { "name": "USB#ROOT_HUB30#4&aa&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
        "ports": [
          { "status": "empty" },
          { "device": { "id": "uv1", "vendorId": "0x3F1A", "productId": "0x0539",
              "manufacturer": "Halvern", "product": "Portable Drive", "serial": "HV0001",
              "bridge": { "vendor": "Halvern", "product": "Portable Drive", "revision": "0100" },
              "disk": "v1" } },
          { "device": { "id": "un1", "vendorId": "0x3F1A", "productId": "0x0540",
              "iSerialNumber": 0, "manufacturer": "Halvern", "product": "No Serial",
              "bridge": { "vendor": "Halvern", "product": "NoSerial", "revision": "0100" },
              "disk": "n1" } },
          { "hub": { "name": "USB#VID_2C7D&PID_0610#5&bb&0&4#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
              "device": { "id": "hub1", "vendorId": "0x2C7D", "productId": "0x0610" },
              "ports": [
                { "device": { "id": "uf1", "vendorId": "0x2E5B", "productId": "0x1001",
                    "manufacturer": "ACME", "product": "USB Disk", "serial": "AB 12",
                    "bridge": { "vendor": "ACME", "product": "USB DISK" },
                    "disk": "f1" } },
                { "device": { "id": "ut1", "vendorId": "0x3F1A", "productId": "0x0536",
                    "manufacturer": "Halvern \n", "product": "Portable Drive  \n",
                    "serial": "HV0004 ",
                    "bridge": { "vendor": "Halvern", "product": "Desk Drive", "revision": "0200" },
                    "disk": "t1" } }
              ] } }
        ] } }
  ]
})json";

class UsbDiscovery : public tarvo_test::SimFixture {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(UseBench(kDiscoveryBench)); }
};

TEST_F(UsbDiscovery, ListsEveryUsbDiskLinkedToItsDevice) {
    CUsbDrive drive;
    ASSERT_EQ(drive.Enumerate(0), 3);
    EXPECT_EQ(drive.m_nDriveCount, 3);

    const UsbDiskRecord& vendor = drive.m_records[0];
    EXPECT_FALSE(vendor.empty);
    EXPECT_EQ(vendor.path, "\\\\?\\usbstor#disk&ven_halvern&prod_portable_drive&rev_0100#hv0001&0#"
                           "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
    EXPECT_EQ(vendor.vendorId, 0x3F1A);
    EXPECT_EQ(vendor.productId, 0x0539);
    EXPECT_EQ(vendor.vendor, "halvern");
    EXPECT_EQ(vendor.product, "portable_drive");
    EXPECT_EQ(vendor.revision, "0100");
    EXPECT_EQ(vendor.manufacturer, "Halvern");
    EXPECT_EQ(vendor.usbProduct, "Portable Drive");
    EXPECT_EQ(vendor.serial, "HV0001");
    EXPECT_EQ(vendor.deviceNumber, 1); // root port 2 (port 1 is empty)
    EXPECT_EQ(drive.m_driveNumbers[0], 1);

    // The foreign disk: its path has no revision; the serial string with a
    // blank matched the path's "_" and is kept as the device sent it.
    const UsbDiskRecord& foreign = drive.m_records[1];
    EXPECT_EQ(foreign.vendor, "acme");
    EXPECT_EQ(foreign.product, "usb_disk");
    EXPECT_EQ(foreign.revision, "");
    EXPECT_EQ(foreign.serial, "AB 12");
    EXPECT_EQ(foreign.usbProduct, "USB Disk");
    EXPECT_EQ(foreign.deviceNumber, 3);
    EXPECT_EQ(drive.m_driveNumbers[1], 3);

    // Trailing blanks and line feeds are trimmed from the USB strings.
    const UsbDiskRecord& padded = drive.m_records[2];
    EXPECT_EQ(padded.manufacturer, "Halvern");
    EXPECT_EQ(padded.usbProduct, "Portable Drive");
    EXPECT_EQ(padded.serial, "HV0004");
    EXPECT_EQ(padded.product, "desk_drive");
    EXPECT_EQ(drive.m_driveNumbers[2], 4);

    for (int i = 3; i < CUsbDrive::kMaxDrives; ++i) {
        EXPECT_TRUE(drive.m_records[i].empty);
        EXPECT_TRUE(drive.m_records[i].path.empty());
    }
}

TEST_F(UsbDiscovery, DrivesAreRenumberedAfterOneDisappears) {
    CUsbDrive drive;
    ASSERT_EQ(drive.Enumerate(0), 3);
    ASSERT_TRUE(machine().Unplug("uv1"));
    ASSERT_EQ(drive.Enumerate(0), 2);
    EXPECT_EQ(drive.m_records[0].vendor, "acme");
    EXPECT_EQ(drive.m_driveNumbers[0], 3);
    EXPECT_EQ(drive.m_records[1].serial, "HV0004");
    EXPECT_TRUE(drive.m_records[2].empty);

    // Unplugging the hub takes both disks behind it.
    ASSERT_TRUE(machine().Unplug("hub1"));
    EXPECT_EQ(drive.Enumerate(0), 0);
    EXPECT_TRUE(drive.m_records[0].empty);
}

TEST_F(UsbDiscovery, OpensByIndexAndByName) {
    CUsbDrive drive;
    ASSERT_EQ(drive.Enumerate(0), 3);
    EXPECT_EQ(drive.OpenByIndex(1), 1);
    EXPECT_EQ(drive.m_nCurrentIndex, 1);
    ASSERT_NE(drive.m_hDevice, platform::kNullHandle);
    EXPECT_EQ(platform::Current().storage().GetDeviceNumber(drive.m_hDevice), 3);

    EXPECT_EQ(drive.OpenByName(drive.m_records[0].path), 1);
    EXPECT_EQ(drive.m_nCurrentIndex, -1); // even for a listed drive's path

    // A listed drive whose device vanished: the open fails, the index stays.
    ASSERT_EQ(drive.OpenByIndex(2), 1);
    ASSERT_TRUE(machine().Unplug("ut1"));
    EXPECT_EQ(drive.OpenByIndex(0), 1);
    ASSERT_TRUE(machine().Unplug("uv1"));
    EXPECT_EQ(drive.OpenByIndex(0), 0);
    EXPECT_EQ(drive.m_nCurrentIndex, 0);
    EXPECT_EQ(drive.m_hDevice, platform::kNullHandle);

    EXPECT_EQ(drive.Close(0), 1);
    EXPECT_EQ(drive.m_nCurrentIndex, -1);
}

TEST_F(UsbDiscovery, CloseWithRemovalEjectsTheCurrentDrivesDevice) {
    CUsbDrive drive;
    ASSERT_EQ(drive.Enumerate(0), 3);
    ASSERT_EQ(drive.OpenByIndex(1), 1);
    EXPECT_EQ(drive.Close(1), 1);
    EXPECT_EQ(drive.m_hDevice, platform::kNullHandle);
    EXPECT_EQ(drive.m_nCurrentIndex, -1);
    EXPECT_FALSE(machine().IsPresent("uf1"));
    EXPECT_TRUE(machine().IsPresent("uv1"));

    // Without a current drive nothing is removed.
    EXPECT_EQ(drive.Close(1), 1);
    ASSERT_EQ(drive.Enumerate(0), 2);
    ASSERT_EQ(drive.OpenByName(drive.m_records[0].path), 1);
    EXPECT_EQ(drive.Close(1), 1);
    EXPECT_TRUE(machine().IsPresent("uv1"));
}

TEST_F(UsbDiscovery, NothingAttachedListsNothing) {
    ASSERT_TRUE(machine().Unplug("uv1"));
    ASSERT_TRUE(machine().Unplug("un1"));
    ASSERT_TRUE(machine().Unplug("hub1"));
    CUsbDrive drive;
    EXPECT_EQ(drive.Enumerate(0), 0);
    for (const auto& record : drive.m_records) {
        EXPECT_TRUE(record.empty);
    }
}

// More USB disks than the table holds: the first 20 are listed.
TEST(UsbDiscoveryTable, ListsTheFirstTwentyOfMore) {
    std::string disks;
    std::string ports;
    for (int i = 0; i < 22; ++i) {
        const std::string n = std::to_string(i);
        disks += std::string(i ? "," : "") + R"({ "id": "d)" + n + R"(", "sectors": 2048 })";
        ports += std::string(i ? "," : "") + R"({ "device": { "id": "u)" + n +
                 R"(", "vendorId": "0x3F1A", "productId": "0x0539", "serial": "S)" + n +
                 R"(", "bridge": { "vendor": "Halvern", "product": "Drive", "revision": "0100" },
                    "disk": "d)" +
                 n + R"(" } })";
    }
    const std::string json = R"({ "disks": [)" + disks + R"(], "controllers": [ { "id": "x",
        "fixedNumber": 0, "rootHub": { "name": "ROOT", "ports": [)" +
                             ports + "] } } ] }";
    std::string error;
    auto sim = tarvo_test::SimMachine::FromText(json, 0.001, &error);
    ASSERT_TRUE(sim) << error;
    sim->Install();
    CUsbDrive drive;
    ASSERT_EQ(drive.Enumerate(0), CUsbDrive::kMaxDrives);
    for (int i = 0; i < CUsbDrive::kMaxDrives; ++i) {
        // Not "S" + std::to_string(i): GCC 12 at -O3 takes it for an
        // overlapping copy (a false -Wrestrict).
        EXPECT_EQ(drive.m_records[i].serial, std::string("S").append(std::to_string(i)));
        EXPECT_EQ(drive.m_driveNumbers[i], i);
    }
    EXPECT_EQ(drive.m_driveNumbers[CUsbDrive::kMaxDrives], 0);
}

// A string descriptor is text up to its first NUL: a serial number followed
// by a NUL still matches its disk's path, and a product ending in NUL shows
// without it.
TEST(UsbDiscoveryStrings, TextEndsAtTheFirstNul) {
    const char* json = R"json({
      "disks": [ { "id": "d1", "sectors": 4096 } ],
      "controllers": [ { "id": "hc", "fixedNumber": 0, "rootHub": { "name": "ROOT", "ports": [
        { "device": { "id": "u1", "vendorId": "0x3F1A", "productId": "0x0539",
            "manufacturer": "Halvern\u0000junk", "product": "Portable Drive\u0000",
            "serial": "HV0002\u0000",
            "bridge": { "vendor": "Halvern", "product": "Portable Drive", "revision": "0100" },
            "disk": "d1" } } ] } } ]
    })json";
    std::string error;
    auto sim = tarvo_test::SimMachine::FromText(json, 0.001, &error);
    ASSERT_TRUE(sim) << error;
    sim->Install();
    CUsbDrive drive;
    ASSERT_EQ(drive.Enumerate(0), 1);
    const UsbDiskRecord& record = drive.m_records[0];
    EXPECT_EQ(record.serial, "HV0002");
    EXPECT_EQ(record.usbProduct, "Portable Drive");
    EXPECT_EQ(record.manufacturer, "Halvern");
    EXPECT_EQ(record.path.find('\0'), std::string::npos);
    EXPECT_NE(record.path.find("#hv0002&0#"), std::string::npos) << record.path;
}

// A USB device is linked to a disk only when it has a storage key and that
// key occurs in the disk's path. Three devices share the serial number
// HV0001: one without a storage key (its instance ID ends in a backslash,
// so nothing is searched for; met first), and two with disks. The
// storage key is found through the serial number, so both disk devices get
// the key of the first disk: the second disk matches no device and is not
// listed, rather than shown with another device's strings.
TEST(UsbDiscoveryLink, SameSerialElsewhereIsPassedOver) {
    const char* json = R"json({
      "disks": [ { "id": "other", "sectors": 4096 }, { "id": "mine", "sectors": 4096 } ],
      "controllers": [ { "id": "hc", "fixedNumber": 0, "rootHub": { "name": "ROOT", "ports": [
        { "device": { "id": "noKey", "vendorId": "0x3F1A", "productId": "0x0001",
            "instanceId": "USB\\VID_3F1A&PID_0001\\",
            "manufacturer": "Halvern", "product": "No Key", "serial": "HV0001",
            "bridge": { "vendor": "Halvern", "product": "No Key", "revision": "0100" } } },
        { "device": { "id": "otherDisk", "vendorId": "0x3F1A", "productId": "0x0002",
            "manufacturer": "Halvern", "product": "Other Disk", "serial": "HV0001",
            "bridge": { "vendor": "Halvern", "product": "Other Disk", "revision": "0100" },
            "disk": "other" } },
        { "device": { "id": "myDisk", "vendorId": "0x3F1A", "productId": "0x0003",
            "manufacturer": "Halvern", "product": "My Disk", "serial": "HV0001",
            "bridge": { "vendor": "Halvern", "product": "My Disk", "revision": "0100" },
            "disk": "mine" } } ] } } ]
    })json";
    std::string error;
    auto sim = tarvo_test::SimMachine::FromText(json, 0.001, &error);
    ASSERT_TRUE(sim) << error;
    sim->Install();
    CUsbDrive drive;
    EXPECT_EQ(drive.Enumerate(0), 1);
    // Ports 1, 2, 3: device numbers 0, 1, 2.
    EXPECT_EQ(drive.m_records[0].product, "other_disk");
    EXPECT_EQ(drive.m_records[0].usbProduct, "Other Disk");
    EXPECT_EQ(drive.m_records[0].deviceNumber, 1);
    EXPECT_TRUE(drive.m_records[1].empty);
}

} // namespace

namespace {

// The built-in bench: two vendor disks (one behind a hub), a foreign disk
// whose device has no serial number (not listed), an empty port and a
// device that failed enumeration.
class UsbDiscoveryDefaultBench : public tarvo_test::SimFixture {};

TEST_F(UsbDiscoveryDefaultBench, ListsTheDisksWithSerialNumbers) {
    UseDefaultBench();
    CUsbDrive drive;
    ASSERT_EQ(drive.Enumerate(0), 2);
    EXPECT_EQ(drive.m_records[0].usbProduct, "Portable Drive");
    EXPECT_EQ(drive.m_records[0].serial, "HV0001");
    EXPECT_EQ(drive.m_records[1].usbProduct, "Desk Drive");
    EXPECT_EQ(drive.m_records[1].serial, "HV0002");
    EXPECT_EQ(drive.m_driveNumbers[0], 1);
    EXPECT_EQ(drive.m_driveNumbers[1], 3);
}

} // namespace
