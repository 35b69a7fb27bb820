// The engines themselves (USB discovery, the topology walk, volume letters)
// running on the Linux backend over the hand-built sample machine: what they
// list is what a person with those disks plugged in would see.

#include "drive/usb_drive.h"
#include "format/volume_prep.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "tests/linux/sample_machine.h"
#include "usb/enum.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Each test gets its own fixture object, so each starts with a fresh machine tree and a backend
// built on it. The backend member is declared after the machine and is therefore destroyed first,
// so the fixture lets go of it while the tree still exists.
class EnginesOnSampleMachine : public ::testing::Test {
protected:
    void SetUp() override {
        backend = linuxbackend::CreateLinuxPlatform(machine.tree.Root());
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // null backend.
        ASSERT_TRUE(backend);
        platform::Install(backend);
    }

    fakesys::SampleMachine machine;
    std::shared_ptr<platform::Platform> backend;
};

TEST_F(EnginesOnSampleMachine, UsbDiscoveryListsTheUsbDisksThatHaveSerialNumbers) {
    CUsbDrive drive;
    // The count is asserted, not just expected, because the loop below reads records 0 and 1
    // directly.
    ASSERT_EQ(drive.Enumerate(0), 2)
        << "the stick without a serial number and the SATA disk stay out";
    struct Row {
        int driveNumber;
        std::uint16_t vendorId;
        std::uint16_t productId;
        const char* vendor;
        const char* product;
        const char* revision;
        const char* manufacturer;
        const char* usbProduct;
        const char* serial;
    };
    // Rows stand in listing order. Serials are expected with their space and capitals, whereas the
    // storage keys in the topology test carry them in lower case with underscores.
    const Row rows[] = {
        {1, 0x1058, 0x25e2, "wd", "my_passport_25e2", "4004", "Western Digital", "My Passport 25E2",
         "57584431 4535"},
        {2, 0x2d01, 0x0311, "halvern", "portable_drive", "0100", "Halvern", "Portable Drive",
         "A1B2C3"},
    };
    for (int i = 0; i < 2; ++i) {
        const Row& row = rows[i];
        const UsbDiskRecord& record = drive.m_records[i];
        SCOPED_TRACE(record.path);
        EXPECT_EQ(drive.m_driveNumbers[i], row.driveNumber);
        EXPECT_EQ(record.vendorId, row.vendorId);
        EXPECT_EQ(record.productId, row.productId);
        EXPECT_EQ(record.vendor, row.vendor);
        EXPECT_EQ(record.product, row.product);
        EXPECT_EQ(record.revision, row.revision);
        EXPECT_EQ(record.manufacturer, row.manufacturer);
        EXPECT_EQ(record.usbProduct, row.usbProduct);
        EXPECT_EQ(record.serial, row.serial);
        EXPECT_EQ(drive.OpenByIndex(i), 1) << "the listed path opens";
        drive.Close(0);
    }
}

TEST_F(EnginesOnSampleMachine, TopologyWalkNumbersPortsAcrossTheMergedRootHub) {
    UsbTree tree;
    tree.Rebuild();
    const UsbTreeController* controller = tree.FirstController();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->next, nullptr) << "one controller, reached by number and by interface";
    // Root hub, ports 1-2 (2 leads to the external hub with 4 ports), root
    // ports 3-6 (4: the stick, 5: the UAS disk).
    std::vector<std::pair<int, int>> seen; // deviceNumber, connected
    std::vector<std::string> keys;
    for (const UsbTreeNode* node = controller->nodes.get(); node != nullptr;
         node = node->next.get()) {
        seen.emplace_back(node->deviceNumber, node->connected);
        // A node without a key adds an empty string, so keys and seen keep the same indexes.
        keys.push_back(node->storageKey.value_or(""));
    }
    // Hubs show as -1 and use up no number, and the port that leads to the external hub has no
    // entry of its own. Root port 1 is 0, the external hub's ports are 1 to 4, and root ports 3 to
    // 6 go on with 5 to 8.
    const std::vector<std::pair<int, int>> expected = {
        {-1, 0}, {0, 0}, {-1, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 0}, {5, 0}, {6, 1}, {7, 1}, {8, 0}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(keys[5], "usbstor#disk&ven_wd&prod_my_passport_25e2&rev_4004#57584431_4535&0");
    EXPECT_EQ(keys[9], "usbstor#disk&ven_halvern&prod_portable_drive&rev_0100#a1b2c3__&0");
    // Only the beginning is compared, since rfind from position 0 can match nowhere else. Index 8
    // is the stick on root port 4.
    EXPECT_EQ(keys[8].rfind("usbstor#disk&ven_generic&prod_flash_disk&rev_8.07#7&", 0), 0u)
        << keys[8];
}

TEST_F(EnginesOnSampleMachine, VolumeLettersOfEachDisk) {
    char letters[kMaxVolumeLetters] = {};
    EXPECT_EQ(find_disk_volume_letters(0, letters), 0) << "the SATA disk's volumes have no letters";
    ASSERT_EQ(find_disk_volume_letters(1, letters), 1);
    EXPECT_EQ(letters[0], 'C');
    // The count has to hold before the letter is read: the buffer is reused, so letters[0] could
    // still be the 'C' of disk 1.
    ASSERT_EQ(find_disk_volume_letters(3, letters), 1);
    EXPECT_EQ(letters[0], 'E');
}

} // namespace
