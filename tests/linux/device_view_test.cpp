// The machine as the engines see it through the Linux backend, read from a
// hand-built sysfs tree: an xHCI controller with its USB 2 and USB 3 root
// hubs, an external USB 2 hub carrying a usb-storage disk, a UAS disk on a
// USB 3 port, a usb-storage stick without a serial number, and a SATA disk on
// an AHCI controller (plus a loop device that is no physical drive).

#include "platform/linux/linux_platform.h"
#include "platform/linux/text_util.h"
#include "tests/linux/sample_machine.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <set>

namespace {

using platform::DevNode;
using platform::DevProperty;

// Ends each disk interface path. The expected rows leave it out, and the path test appends it to
// their suffixes.
constexpr const char* kDiskGuid = "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

class DeviceView : public ::testing::Test {
protected:
    // The backend reads the sample tree instead of the real /sys. A failed assertion here also
    // keeps the test body from running, so the tests can use backend without checking it.
    void SetUp() override {
        backend = linuxbackend::CreateLinuxPlatform(machine.tree.Root());
        ASSERT_TRUE(backend);
    }
    platform::DeviceTree& tree() { return backend->deviceTree(); }

    // An absent property gives an empty string, so a comparison with a service name fails cleanly
    // instead of reading an empty optional.
    std::string Service(DevNode node) {
        auto value = tree().Property(node, DevProperty::Service);
        return value ? value->text : "";
    }
    std::string FirstHardwareId(DevNode node) {
        auto value = tree().Property(node, DevProperty::HardwareId);
        return value ? value->text : "";
    }
    // Nearest ancestor (never the node itself) whose property passes.
    template <typename Test> std::string Ancestor(DevNode node, DevProperty property, Test test) {
        // Starting at the parent matters for disks, whose own service is "disk". The loop ends
        // above the root, where Parent gives kNoDevNode, and an empty result means that no
        // ancestor passed.
        for (DevNode parent = tree().Parent(node); parent != platform::kNoDevNode;
             parent = tree().Parent(parent)) {
            auto value = tree().Property(parent, property);
            if (value && test(value->text)) {
                return value->text;
            }
        }
        return "";
    }
    // Lists the whole tree depth first, each node before its children, with an explicit stack
    // instead of recursion.
    std::vector<DevNode> WalkAll() {
        std::vector<DevNode> out;
        std::vector<DevNode> stack{tree().Root()};
        while (!stack.empty()) {
            const DevNode node = stack.back();
            stack.pop_back();
            out.push_back(node);
            std::vector<DevNode> children;
            for (DevNode child = tree().FirstChild(node); child != platform::kNoDevNode;
                 child = tree().NextSibling(child)) {
                children.push_back(child);
            }
            // The children go on the stack in reverse, so the first child is popped first. For
            // children A, B, C the stack receives C, B, A and the walk visits A with all its
            // descendants before B.
            stack.insert(stack.end(), children.rbegin(), children.rend());
        }
        return out;
    }
    // The storage key of a USB device found by its driver key, the way the
    // topology walk finds it: instance ID, then "ParentIdPrefix" or the
    // instance ID's last part, then the USB storage node that contains it.
    std::string StorageKey(const std::string& driverKey) {
        std::optional<std::string> instance;
        for (DevNode node : WalkAll()) {
            auto driver = tree().Property(node, DevProperty::Driver);
            // Driver keys are compared without regard to case, as registry key names are.
            if (driver && linuxbackend::EqualsNoCase(driver->text, driverKey)) {
                instance = tree().InstanceId(node);
                break;
            }
        }
        if (!instance) {
            return "";
        }
        std::string search;
        // A device without a serial number has a ParentIdPrefix, and the instance ID of its disk
        // starts with that. For other devices the value is missing and the device's own last part
        // is used.
        if (auto prefix = backend->registry().ReadValue(
                "SYSTEM\\CurrentControlSet\\Enum\\" + *instance, "ParentIdPrefix")) {
            search = prefix->text;
        } else {
            // USB\VID_1058&PID_25E2\57584431_4535 gives 57584431_4535. If there were no backslash,
            // npos + 1 would wrap to 0 and the whole ID would be searched for.
            search = instance->substr(instance->rfind('\\') + 1);
        }
        search = linuxbackend::ToLower(search);
        for (DevNode node : WalkAll()) {
            auto id = tree().InstanceId(node);
            // The USBSTOR test keeps the USB device itself from matching, since its instance ID
            // contains the same serial number.
            if (id && linuxbackend::StartsWithNoCase(*id, "USBSTOR") &&
                linuxbackend::ToLower(*id).find(search) != std::string::npos) {
                std::string key = linuxbackend::ToLower(*id);
                // Interface paths are in lower case and use # where instance IDs have a backslash.
                // USBSTOR\DISK&VEN_WD...\57584431_4535&0 becomes
                // usbstor#disk&ven_wd...#57584431_4535&0, which can be searched for in a path as
                // it is.
                std::replace(key.begin(), key.end(), '\\', '#');
                return key;
            }
        }
        return "";
    }

    fakesys::SampleMachine machine;
    std::shared_ptr<platform::Platform> backend;
};

TEST_F(DeviceView, DiskInterfacesInPhysicalDriveOrderWithTheUsbStorageGrammar) {
    auto disks = tree().DiskInterfaces();
    ASSERT_TRUE(disks);
    // The rows below are read by index up to 3, so a wrong count has to stop the test here.
    ASSERT_EQ(disks->size(), 4u) << "the loop device is not a physical drive";
    struct Row {
        const char* prefix;
        const char* suffix;
    };
    // Where the instance is generated, only its fixed start and end are given and the middle is
    // left open. Disks with a serial number show it in the path, with a blank turned into an
    // underscore: "57584431 4535" becomes 57584431_4535. The UAS disk is listed under usbstor like
    // the others.
    const Row rows[] = {
        {"\\\\?\\scsi#disk&ven_ata&prod_samsung_ssd_860#4&", "&0&000000"},
        {"\\\\?\\usbstor#disk&ven_wd&prod_my_passport_25e2&rev_4004#57584431_4535&0", ""},
        {"\\\\?\\usbstor#disk&ven_halvern&prod_portable_drive&rev_0100#a1b2c3__&0", ""},
        {"\\\\?\\usbstor#disk&ven_generic&prod_flash_disk&rev_8.07#7&", "&0&0"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string& path = (*disks)[i].path;
        const std::string expectedEnd = std::string(rows[i].suffix) + kDiskGuid;
        EXPECT_EQ(path.rfind(rows[i].prefix, 0), 0u) << path;
        // The size is compared first because the subtraction is unsigned: for a path shorter than
        // the expected end it would wrap, and compare would throw instead of failing the
        // expectation.
        EXPECT_TRUE(
            path.size() > expectedEnd.size() &&
            path.compare(path.size() - expectedEnd.size(), expectedEnd.size(), expectedEnd) == 0)
            << path;
        // The path opens the disk, whose device number is its position.
        auto handle = backend->storage().Open(path, {});
        ASSERT_NE(handle, platform::kNullHandle) << path;
        // This ties the order of DiskInterfaces to the drive numbers, on which the other tests
        // rely when they use an index as a disk number.
        EXPECT_EQ(backend->storage().GetDeviceNumber(handle), static_cast<int>(i));
        backend->storage().Close(handle);
    }
}

TEST_F(DeviceView, AncestorQueriesFindServicesAndHardwareIds) {
    auto disks = tree().DiskInterfaces();
    ASSERT_TRUE(disks);
    // The nearest ancestor with one of these services tells how a disk is attached. A USB disk
    // meets USBSTOR long before the PCI bus, while the SATA disk meets none of them below the bus
    // and ends at "pci".
    const std::set<std::string> storageStack = {"atapi", "pciide", "iaStor", "USBSTOR", "pci"};
    auto inStack = [&](const std::string& text) {
        return std::any_of(storageStack.begin(), storageStack.end(), [&](const std::string& s) {
            return linuxbackend::EqualsNoCase(s, text);
        });
    };
    auto pciId = [](const std::string& text) {
        return linuxbackend::StartsWithNoCase(text, "PCI\\VEN_");
    };
    // The prefix is written with "Vid_" while the tree reports "VID_", so the comparison has to
    // ignore case. A root hub's ID starts with USB\ROOT_HUB and does not match.
    auto usbId = [](const std::string& text) {
        return linuxbackend::StartsWithNoCase(text, "USB\\Vid_");
    };
    struct Row {
        const char* service;
        const char* usbHardwareId;
        const char* pciHardwareId;
    };
    // The SATA disk has no USB ancestor, hence the empty string. The three USB disks share one PCI
    // device, their common controller, which differs from the SATA one.
    const Row rows[] = {
        {"pci", "", "PCI\\VEN_8086&DEV_A352&SUBSYS_86941043&REV_10"},
        {"USBSTOR", "USB\\VID_1058&PID_25E2&REV_4004",
         "PCI\\VEN_8086&DEV_A36D&SUBSYS_86941043&REV_10"},
        {"USBSTOR", "USB\\VID_2D01&PID_0311&REV_0100",
         "PCI\\VEN_8086&DEV_A36D&SUBSYS_86941043&REV_10"},
        {"USBSTOR", "USB\\VID_058F&PID_6387&REV_0100",
         "PCI\\VEN_8086&DEV_A36D&SUBSYS_86941043&REV_10"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const DevNode disk = (*disks)[i].node;
        SCOPED_TRACE((*disks)[i].path);
        EXPECT_EQ(Service(disk), "disk");
        // For disk 1 the external hub is an ancestor as well, so the USB hardware ID is right only
        // if the search stops at the nearest match.
        EXPECT_EQ(Ancestor(disk, DevProperty::Service, inStack), rows[i].service);
        EXPECT_EQ(Ancestor(disk, DevProperty::HardwareId, usbId), rows[i].usbHardwareId);
        EXPECT_EQ(Ancestor(disk, DevProperty::HardwareId, pciId), rows[i].pciHardwareId);
    }
    // Above a USB disk: its USB device, then the hubs, the controller, the bus.
    const DevNode usbDevice = tree().Parent((*disks)[1].node);
    // Disk 1 is plugged into the external hub, so its path to the root has one hub more than that
    // of disk 2, whose grandparent is already the root hub.
    const DevNode externalHub = tree().Parent(usbDevice);
    const DevNode rootHub = tree().Parent(externalHub);
    const DevNode controller = tree().Parent(rootHub);
    const DevNode bus = tree().Parent(controller);
    EXPECT_EQ(tree().InstanceId(usbDevice), "USB\\VID_1058&PID_25E2\\57584431_4535");
    EXPECT_EQ(Service(externalHub), "usbhub");
    EXPECT_EQ(Service(rootHub), "USBHUB3");
    EXPECT_EQ(FirstHardwareId(rootHub), "USB\\ROOT_HUB30&VID8086&PIDA36D&REV0010");
    EXPECT_EQ(Service(controller), "USBXHCI");
    EXPECT_EQ(Service(bus), "pci");
    EXPECT_EQ(tree().Parent(bus), tree().Root());
    // Walks up the tree end on this value; without it the loop in Ancestor would not stop.
    EXPECT_EQ(tree().Parent(tree().Root()), platform::kNoDevNode);
    // The UAS disk's device sits under the same (merged) root hub.
    EXPECT_EQ(tree().Parent(tree().Parent((*disks)[2].node)), rootHub);
}

TEST_F(DeviceView, RegistryListsDisksByDriveNumberAndPrefixesOnlyForDevicesWithoutSerial) {
    auto& registry = backend->registry();
    const char* key = "SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum";
    auto count = registry.ReadValue(key, "Count");
    // Count is a number, while the entries are strings named "0" to "3" after the drive numbers.
    // The name "4" is one past the end and "x" is no number, so neither has a value.
    ASSERT_TRUE(count);
    EXPECT_EQ(count->type, platform::ValueType::Dword);
    EXPECT_EQ(count->dword, 4u);
    auto first = registry.ReadValue(key, "0");
    ASSERT_TRUE(first);
    // Only the start is compared, because the rest of this instance is generated.
    EXPECT_EQ(first->text.rfind("SCSI\\DISK&VEN_ATA&PROD_SAMSUNG_SSD_860\\4&", 0), 0u)
        << first->text;
    auto second = registry.ReadValue(key, "1");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text, "USBSTOR\\DISK&VEN_WD&PROD_MY_PASSPORT_25E2&REV_4004\\57584431_4535&0");
    EXPECT_FALSE(registry.ReadValue(key, "4"));
    EXPECT_FALSE(registry.ReadValue(key, "x"));

    // A device with a serial number has no prefix. That absence is what sends StorageKey to the
    // last part of the instance ID.
    EXPECT_FALSE(
        registry.ReadValue("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1058&PID_25E2\\57584431_4535",
                           "ParentIdPrefix"));
    // The stick without a serial number: a prefix that its disk's instance carries.
    std::string stickInstance;
    // The stick's instance ID is generated, so it is looked up by vendor and product instead of
    // being written out.
    for (DevNode node : WalkAll()) {
        auto id = tree().InstanceId(node);
        if (id && id->rfind("USB\\VID_058F&PID_6387\\", 0) == 0) {
            stickInstance = *id;
        }
    }
    ASSERT_FALSE(stickInstance.empty());
    auto prefix =
        registry.ReadValue("SYSTEM\\CurrentControlSet\\Enum\\" + stickInstance, "ParentIdPrefix");
    ASSERT_TRUE(prefix);
    auto fourth = registry.ReadValue(key, "3");
    ASSERT_TRUE(fourth);
    // The leading backslash ties the prefix to the start of the disk's own instance, and "&0" is
    // what the disk adds to it. This link lets StorageKey get from the stick to its disk.
    EXPECT_NE(fourth->text.find("\\" + prefix->text + "&0"), std::string::npos) << fourth->text;
}

TEST_F(DeviceView, UsbTopologyPortsStatusesAndStorageKeys) {
    auto& host = backend->usbHost();
    auto& storage = backend->storage();
    const auto controllers = host.HostControllerPaths();
    ASSERT_EQ(controllers.size(), 1u);
    EXPECT_EQ(controllers[0].rfind("\\\\?\\pci#ven_8086&dev_a36d&subsys_86941043&rev_10#3&", 0),
              0u);
    // The part between the two checks is generated and is not compared.
    EXPECT_NE(controllers[0].find("&0&a0#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}"),
              std::string::npos);

    // "\\.\HCD0" and the interface path reach the same controller.
    const auto byNumber = storage.Open("\\\\.\\HCD0", {});
    const auto byPath = storage.Open(controllers[0], {});
    ASSERT_NE(byNumber, platform::kNullHandle);
    ASSERT_NE(byPath, platform::kNullHandle);
    EXPECT_EQ(storage.Open("\\\\.\\HCD1", {}), platform::kNullHandle);
    const auto driverKey = host.ControllerDriverKey(byNumber);
    ASSERT_TRUE(driverKey);
    // Both handles must give the same key, since a caller may reach the controller by number or by
    // path.
    EXPECT_EQ(driverKey, host.ControllerDriverKey(byPath));
    EXPECT_EQ(driverKey->rfind("{36fc9e60-c465-11cf-8056-444553540000}\\", 0), 0u);
    const auto rootHubName = host.RootHubName(byNumber);
    ASSERT_TRUE(rootHubName);
    EXPECT_EQ(rootHubName->rfind("USB#ROOT_HUB30#4&", 0), 0u);
    storage.Close(byNumber);
    storage.Close(byPath);

    const auto rootHub = storage.Open("\\\\.\\" + *rootHubName, {});
    ASSERT_NE(rootHub, platform::kNullHandle);
    const auto info = host.HubInformation(rootHub);
    ASSERT_TRUE(info);
    // The kernel shows one root hub for each USB speed, but here they appear as one hub: USB 2
    // ports 1 to 4 keep their numbers, and USB 3 ports 1 and 2 become 5 and 6.
    EXPECT_EQ(info->numberOfPorts, 6) << "four USB 2 ports, then two USB 3 ports";
    // Byte 2 of a USB hub descriptor is its port count, so it has to agree with numberOfPorts.
    EXPECT_EQ(info->hubDescriptor.at(2), 6);

    using Status = platform::UsbConnectionStatus;
    struct Row {
        std::uint32_t port;
        Status status;
        bool hub;
        std::uint16_t vendor;
        std::uint8_t speed;
    };
    // An empty port still answers, with zeros and NoDeviceConnected, so a walk over the ports can
    // tell it from a port that does not exist. Speed is 2 for the devices on USB 2 ports and 3 for
    // the disk on port 5.
    const Row rows[] = {
        {1, Status::NoDeviceConnected, false, 0, 0},
        {2, Status::DeviceConnected, true, 0x05e3, 2},
        {3, Status::NoDeviceConnected, false, 0, 0},
        {4, Status::DeviceConnected, false, 0x058f, 2},
        {5, Status::DeviceConnected, false, 0x2d01, 3},
        {6, Status::NoDeviceConnected, false, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.port);
        const auto connection = host.ConnectionInfoEx(rootHub, row.port);
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->connectionIndex, row.port);
        EXPECT_EQ(connection->connectionStatus, row.status);
        EXPECT_EQ(connection->deviceIsHub, row.hub);
        EXPECT_EQ(connection->deviceDescriptor.idVendor, row.vendor);
        EXPECT_EQ(connection->speed, row.speed);
        // A hub name exists only where a hub is plugged in, but a driver key exists for each
        // connected device, hubs included. A topology walk uses the first to decide whether to go
        // deeper.
        EXPECT_EQ(host.ConnectionHubName(rootHub, row.port).has_value(), row.hub);
        EXPECT_EQ(host.ConnectionDriverKey(rootHub, row.port).has_value(),
                  row.status == Status::DeviceConnected);
    }
    // Ports count from 1 to 6, so 7 is the first one refused.
    EXPECT_FALSE(host.ConnectionInfoEx(rootHub, 7));
    // The UAS disk's interface is on alternate setting 1: four pipes.
    EXPECT_EQ(host.ConnectionInfoEx(rootHub, 5)->pipes.size(), 4u);

    // The external hub and the disk behind it: its storage key is part of
    // the disk's interface path.
    const auto hubName = host.ConnectionHubName(rootHub, 2);
    const auto externalHub = storage.Open("\\\\.\\" + *hubName, {});
    ASSERT_NE(externalHub, platform::kNullHandle);
    EXPECT_EQ(host.HubInformation(externalHub)->numberOfPorts, 4);
    const auto disks = *tree().DiskInterfaces();
    struct KeyRow {
        platform::Handle hub;
        std::uint32_t port;
        std::size_t disk;
    };
    // The rows cover a disk behind the external hub and two directly on the root hub. The stick on
    // port 4 is the one found through its ParentIdPrefix.
    for (const KeyRow& row :
         {KeyRow{externalHub, 3, 1}, KeyRow{rootHub, 5, 2}, KeyRow{rootHub, 4, 3}}) {
        const auto key = host.ConnectionDriverKey(row.hub, row.port);
        ASSERT_TRUE(key);
        const std::string storageKey = StorageKey(*key);
        ASSERT_FALSE(storageKey.empty()) << *key;
        EXPECT_NE(disks[row.disk].path.find(storageKey), std::string::npos)
            << storageKey << " in " << disks[row.disk].path;
    }
    storage.Close(externalHub);
    storage.Close(rootHub);
}

TEST_F(DeviceView, DescriptorRequestsAnswerConfigurationAndStrings) {
    auto& host = backend->usbHost();
    auto& storage = backend->storage();
    const auto controller = storage.Open("\\\\.\\HCD0", {});
    const auto rootHub = storage.Open("\\\\.\\" + *host.RootHubName(controller), {});
    storage.Close(controller);
    const auto hub = storage.Open("\\\\.\\" + *host.ConnectionHubName(rootHub, 2), {});
    ASSERT_NE(hub, platform::kNullHandle);

    // Builds a request block of 12 header bytes followed by room for the reply, with the 16-bit
    // fields stored low byte first. The high byte of value is the descriptor type and the low byte
    // its index, so 0x0303 asks for string 3.
    auto request = [&](std::uint16_t value, std::uint16_t index, std::uint16_t length) {
        std::vector<std::uint8_t> block(12 + length, 0);
        block[0] = 3; // port 3 of the external hub
        block[6] = static_cast<std::uint8_t>(value & 0xFF);
        block[7] = static_cast<std::uint8_t>(value >> 8);
        block[8] = static_cast<std::uint8_t>(index & 0xFF);
        block[9] = static_cast<std::uint8_t>(index >> 8);
        block[10] = static_cast<std::uint8_t>(length & 0xFF);
        block[11] = static_cast<std::uint8_t>(length >> 8);
        auto got = host.DescriptorRequest(hub, block);
        // The returned count includes the header, so 9 descriptor bytes give a block of 21. A
        // refused request gives an empty block, which the checks below use as the sign of failure.
        block.resize(got ? *got : 0);
        return block;
    };
    // Configuration: the first 9 bytes, then wTotalLength bytes.
    auto head = request(0x0200, 0, 9);
    ASSERT_EQ(head.size(), 21u);
    // The total length is in bytes 2 and 3 of the configuration descriptor, which starts after the
    // 12 header bytes.
    const std::uint16_t total = static_cast<std::uint16_t>(head[12 + 2] | (head[12 + 3] << 8));
    EXPECT_EQ(total, 32);
    auto whole = request(0x0200, 0, total);
    ASSERT_EQ(whole.size(), 12u + total);
    // The configuration descriptor takes 9 bytes, so the next one starts at 12 + 9, and its second
    // byte is the descriptor type; 4 means interface.
    EXPECT_EQ(whole[12 + 9 + 1], 4) << "an interface descriptor follows";
    EXPECT_TRUE(request(0x0201, 0, 9).empty()) << "there is one configuration only";

    // Strings: the language list, then the serial number with its blank.
    auto languages = request(0x0300, 0, 255);
    // 12 header bytes and a 4-byte descriptor: its length, the type 3 for strings and one 2-byte
    // language ID. The reply is shorter than the 255 bytes asked for.
    ASSERT_EQ(languages.size(), 16u);
    EXPECT_EQ(languages[12], 4);
    EXPECT_EQ(languages[13], 3);
    auto serial = request(0x0303, 0x0409, 255);
    // The serial number has 13 characters of two bytes each, after a length and a type byte, which
    // makes 40 bytes with the header.
    ASSERT_EQ(serial.size(), 12u + 2 + 2 * 13);
    std::string text;
    // Text starts at 14, behind the request header and the two descriptor bytes. The low byte of
    // each UTF-16 unit is enough because the serial number is plain ASCII.
    for (std::size_t i = 14; i + 1 < serial.size(); i += 2) {
        text += static_cast<char>(serial[i]);
    }
    EXPECT_EQ(text, "57584431 4535");
    EXPECT_TRUE(request(0x0307, 0x0409, 255).empty()) << "no string 7";

    // An empty port answers nothing.
    std::vector<std::uint8_t> empty(12 + 9, 0);
    // This block is filled by hand because the helper above is fixed to port 3. It asks port 1 for
    // the first 9 bytes of configuration 0, a request that port 3 answers.
    empty[0] = 1;
    empty[7] = 2;
    empty[10] = 9;
    EXPECT_FALSE(host.DescriptorRequest(hub, empty));
    storage.Close(hub);
    storage.Close(rootHub);
}

TEST_F(DeviceView, LettersOnlyForUsbVolumesStableAcrossPlugging) {
    auto& storage = backend->storage();
    struct Row {
        char letter;
        int disk;
        std::int64_t offset;
        platform::DriveType type;
    };
    // Letters start at C and follow the drive numbers of the USB disks. Disk 2 starts its
    // partition at sector 63, so its offset is 32,256 bytes instead of 1,048,576.
    const Row rows[] = {
        {'C', 1, 2048LL * 512, platform::DriveType::Fixed},
        {'D', 2, 63LL * 512, platform::DriveType::Fixed},
        {'E', 3, 2048LL * 512, platform::DriveType::Removable},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.letter);
        const std::string volume = std::string("\\\\.\\") + row.letter + ":";
        auto handle = storage.Open(volume, {});
        ASSERT_NE(handle, platform::kNullHandle);
        auto extents = storage.GetVolumeDiskExtents(handle);
        ASSERT_TRUE(extents);
        ASSERT_EQ(extents->size(), 1u);
        EXPECT_EQ((*extents)[0].diskNumber, row.disk);
        EXPECT_EQ((*extents)[0].startingOffset, row.offset);
        storage.Close(handle);
        EXPECT_EQ(storage.GetDriveType(std::string(1, row.letter) + ":\\"), row.type);
    }
    EXPECT_EQ(storage.Open("\\\\.\\F:", {}), platform::kNullHandle)
        << "the SATA disk's volumes get no letter";
    EXPECT_EQ(storage.GetDriveType("F:\\"), platform::DriveType::NoRootDir);

    // The UAS disk goes: its letter and drive number are free again, the
    // others keep theirs; a new disk takes the lowest free ones.
    machine.tree.Remove(machine.halvern);
    // The entries under /sys/class/block are separate from the device directory, so the disk and
    // its partition have to be removed there as well.
    machine.tree.Remove("/sys/class/block/sdc");
    machine.tree.Remove("/sys/class/block/sdc1");
    // The test does not tell the backend about the removal; the next query has to notice it.
    EXPECT_EQ(storage.GetDriveType("D:\\"), platform::DriveType::NoRootDir);
    EXPECT_EQ(storage.GetDriveType("E:\\"), platform::DriveType::Removable);
    // Numbers do not close up: the stick stays drive 3 although only three disks are left, and 2
    // remains a gap until a new disk arrives.
    auto fourth = storage.Open("\\\\.\\PHYSICALDRIVE3", {});
    ASSERT_NE(fourth, platform::kNullHandle);
    EXPECT_EQ(storage.GetDeviceNumber(fourth), 3);
    storage.Close(fourth);
    EXPECT_EQ(storage.Open("\\\\.\\PHYSICALDRIVE2", {}), platform::kNullHandle);

    fakesys::UsbDeviceDesc desc;
    desc.vendorId = 0x2d01;
    desc.productId = 0x0312;
    desc.serial = "NEW1";
    std::string interface;
    // The USB device has to be added first, because this call fills in the interface path under
    // which AddDisk places the disk.
    machine.tree.AddUsbDevice(machine.rootHub3, 2, desc, 3, &interface);
    fakesys::DiskDesc disk;
    disk.name = "sde";
    disk.minor = 64;
    disk.vendor = "HALVERN ";
    disk.model = "Slim";
    disk.revision = "0100";
    disk.size512 = 1000000;
    disk.scsiAddress = "9:0:0:0";
    disk.diskSeq = 12;
    const std::string block = machine.tree.AddDisk(interface, disk);
    // 2048 + 997952 = 1,000,000, so the partition ends with the disk.
    machine.tree.AddPartition(block, 1, 2048, 997952, 65);
    auto added = storage.Open("\\\\.\\D:", {});
    ASSERT_NE(added, platform::kNullHandle);
    // The new disk fills the gap, with both the letter D and drive number 2, although its name sde
    // sorts after the stick's.
    EXPECT_EQ((*storage.GetVolumeDiskExtents(added))[0].diskNumber, 2);
    storage.Close(added);
    auto keep = storage.Open("\\\\.\\C:", {});
    EXPECT_EQ((*storage.GetVolumeDiskExtents(keep))[0].diskNumber, 1);
    storage.Close(keep);
}

TEST_F(DeviceView, RemovalGoesToTheKernelsSafeRemovalOfTheUsbDevice) {
    // Find the USB storage device above the first USB disk the way the
    // removal query does: its device object name among the USB class.
    const auto disks = *tree().DiskInterfaces();
    DevNode storageNode = platform::kNoDevNode;
    for (DevNode node = tree().Parent(disks[1].node); node != platform::kNoDevNode;
         node = tree().Parent(node)) {
        // The walk goes up from the disk and stops at the first USBSTOR node, which is the USB
        // device and not a hub above it.
        if (linuxbackend::EqualsNoCase(Service(node), "USBSTOR")) {
            storageNode = node;
            break;
        }
    }
    ASSERT_NE(storageNode, platform::kNoDevNode);
    const auto name = tree().Property(storageNode, DevProperty::DeviceObjectName);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text.rfind("\\Device\\USBPDO-", 0), 0u);
    DevNode match = platform::kNoDevNode;
    for (DevNode node : tree().UsbClassDevices()) {
        auto other = tree().Property(node, DevProperty::DeviceObjectName);
        // The object name is the only link used between the two lists, so it has to be unique
        // among the USB devices; a second node with the same name would replace the match.
        if (other && other->text == name->text) {
            match = node;
        }
    }
    ASSERT_EQ(match, storageNode);
    // In a real sysfs, writing 1 to this file makes the kernel remove the device. Here it is a
    // plain file that starts empty, so the written text can be read back.
    machine.tree.File(machine.passport + "/remove", "");
    EXPECT_TRUE(tree().RemoveDevice(match));
    EXPECT_EQ(machine.tree.Read(machine.passport + "/remove"), "1");
    // Hubs, controllers and disks are not removed.
    EXPECT_FALSE(tree().RemoveDevice(tree().Root()));
    // Disk 0 is the SATA disk, so a mistaken node cannot take an internal drive away.
    EXPECT_FALSE(tree().RemoveDevice(disks[0].node));
}

} // namespace
