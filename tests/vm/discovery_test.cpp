// Discovery on the real kernel's USB stack: the disks the window's refresh
// lists, the topology walk with its port numbering across the merged root
// hub and an external hub, strings fetched through usbfs in two languages,
// USB serials matched to disk paths, IDENTIFY through each bridge class with
// the window's class fallback, and sense data through both transports.
// Bench: tests/vm/benches/discovery.json (and QEMU's own usb-storage).

#include "app/identify_attempts.h"
#include "drive/drive_context.h"
#include "drive/identify.h"
#include "drive/usb_drive.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "tests/vm/guest_support.h"
#include "usb/enum.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <set>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vmtest {
namespace {

constexpr std::size_t kDisks = 6; // five emulated, QEMU's own

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_OUTSIDE_GUEST();
        ASSERT_TRUE(WaitForDisks(kDisks)) << Disks().size() << " disks";
        platform::Install(linuxbackend::CreateLinuxPlatform());
    }
};

struct Listed {
    std::string serial;
    std::string vendor;
    int driveNumber = 0;
    std::string path;
};

std::vector<Listed> Enumerate(CUsbDrive& usb) {
    std::vector<Listed> out;
    const int n = usb.Enumerate(0);
    for (int i = 0; i < n && i < CUsbDrive::kMaxDrives; ++i) {
        out.push_back({usb.m_records[i].serial, usb.m_records[i].vendor, usb.m_driveNumbers[i],
                       usb.m_records[i].path});
    }
    return out;
}

TEST_F(Discovery, EveryUsbDiskIsListedInDriveNumberOrderWithItsUsbSerial) {
    CUsbDrive usb;
    const auto listed = Enumerate(usb);
    std::set<std::string> serials;
    for (const Listed& l : listed) {
        serials.insert(l.serial);
    }
    EXPECT_EQ(serials, (std::set<std::string>{"HVC000", "HVC001", "HVC002", "HVC003", "ACME0001",
                                              "FOREIGN01"}));
    for (std::size_t i = 1; i < listed.size(); ++i) {
        EXPECT_LT(listed[i - 1].driveNumber, listed[i].driveNumber) << "listed in drive order";
    }
    // Each record's drive number is the disk of that USB serial.
    for (const Listed& l : listed) {
        SCOPED_TRACE(l.serial);
        const auto disk = DiskOfUsbSerial(l.serial);
        ASSERT_TRUE(disk);
        auto* storage = &platform::Current().storage();
        platform::OpenOptions readOnly;
        readOnly.write = false;
        // The interface path names the disk with that USB serial and the
        // drive number the record carries.
        const auto byPath = storage->Open(l.path, readOnly);
        ASSERT_NE(byPath, platform::kNullHandle) << l.path;
        const auto pathNumber = storage->GetDeviceNumber(byPath);
        storage->Close(byPath);
        ASSERT_TRUE(pathNumber);
        EXPECT_EQ(*pathNumber, l.driveNumber);
        const auto byNumber =
            storage->Open("\\\\.\\PHYSICALDRIVE" + std::to_string(l.driveNumber), readOnly);
        ASSERT_NE(byNumber, platform::kNullHandle);
        storage->Close(byNumber);
        // A mark written to the disk of that serial is what the backend reads
        // through the record's path.
        std::vector<std::uint8_t> mark(512, 0);
        std::copy(l.serial.begin(), l.serial.end(), mark.begin());
        {
            const int fd = ::open(("/dev/" + *disk).c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::pwrite(fd, mark.data(), mark.size(), 100 * 512), 512);
            ::fsync(fd);
            ::ioctl(fd, BLKFLSBUF, 0);
            ::close(fd);
        }
        const auto again = storage->Open(l.path, readOnly);
        std::vector<std::uint8_t> read(512, 0xFF);
        EXPECT_EQ(storage->ReadAt(again, 100 * 512, read), 512u);
        storage->Close(again);
        EXPECT_EQ(read, mark);
    }
}

// Port nodes by the serial of their device, with their port index and hub.
struct PortSeen {
    std::uint32_t port = 0;
    std::string hub;
    std::uint8_t speed = 0;
    const UsbTreeNode* node = nullptr;
};

std::map<std::string, PortSeen> Walk(const UsbTree& tree, std::vector<std::uint32_t>* hubPorts) {
    std::map<std::string, PortSeen> out;
    for (auto* c = tree.FirstController(); c != nullptr; c = c->next.get()) {
        std::string hub;
        for (auto* n = c->nodes.get(); n != nullptr; n = n->next.get()) {
            if (n->info.kind == UsbNodeInfo::kRootHub ||
                n->info.kind == UsbNodeInfo::kExternalHub) {
                hub = n->info.hubName;
                if (n->info.nodeInformation && hubPorts != nullptr) {
                    hubPorts->push_back(n->info.nodeInformation->numberOfPorts);
                }
                continue;
            }
            if (n->connected == 0 || !n->info.connection) {
                continue;
            }
            const auto serial = tree.StringOf(n, UsbTree::kSerialNumber);
            out[serial.value_or("?")] = {n->info.connection->connectionIndex, hub,
                                         n->info.connection->speed, n};
        }
    }
    return out;
}

TEST_F(Discovery, PortsAreNumberedAcrossTheMergedRootHubAndTheExternalHub) {
    UsbTree tree;
    tree.Rebuild();
    std::vector<std::uint32_t> hubPorts;
    const auto seen = Walk(tree, &hubPorts);
    // The merged root hub: 5 USB 2 ports, then 5 USB 3 ports; the external hub: 2.
    ASSERT_GE(hubPorts.size(), 2u);
    EXPECT_EQ(hubPorts[0], 10u);
    EXPECT_EQ(hubPorts[1], 2u);
    ASSERT_EQ(seen.count("HVC000"), 1u);
    EXPECT_EQ(seen.at("HVC000").port, 1u);
    EXPECT_EQ(seen.at("HVC000").speed, 2) << "high speed";
    EXPECT_EQ(seen.at("HVC001").port, 2u);
    EXPECT_EQ(seen.at("HVC002").port, 5u + 3u) << "SuperSpeed: after the USB 2 ports";
    EXPECT_EQ(seen.at("HVC002").speed, 3);
    EXPECT_EQ(seen.at("FOREIGN01").port, 5u + 5u);
    EXPECT_EQ(seen.at("HVC003").port, 1u) << "behind the external hub";
    EXPECT_EQ(seen.at("ACME0001").port, 2u);
    EXPECT_EQ(seen.at("HVC003").hub, seen.at("ACME0001").hub);
    EXPECT_NE(seen.at("HVC003").hub, seen.at("HVC000").hub);
    // Every emulated mass-storage device leads to its disk.
    for (const char* serial : {"HVC000", "HVC001", "HVC002", "HVC003", "ACME0001"}) {
        EXPECT_TRUE(seen.at(serial).node->storageKey) << serial;
    }
}

TEST_F(Discovery, StringsComeInEachLanguageTheDeviceLists) {
    UsbTree tree;
    tree.Rebuild();
    const auto seen = Walk(tree, nullptr);
    ASSERT_EQ(seen.count("HVC001"), 1u);
    const UsbTreeNode* node = seen.at("HVC001").node;
    ASSERT_TRUE(node->info.strings);
    // The language list, then the texts in English and in German.
    std::map<std::pair<int, int>, std::u16string> texts;
    for (const UsbStringEntry& e : *node->info.strings) {
        std::u16string text;
        const auto b = e.bString();
        for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
            text.push_back(static_cast<char16_t>(b[i] | b[i + 1] << 8));
        }
        texts[{e.index, e.languageId}] = text;
    }
    EXPECT_EQ(texts[std::make_pair(0, 0)], (std::u16string{0x0409, 0x0407}));
    EXPECT_EQ(texts[std::make_pair(2, 0x0409)], u"Desk Drive");
    EXPECT_EQ(texts[std::make_pair(2, 0x0407)], u"Schreibtischlaufwerk");
    EXPECT_EQ(texts[std::make_pair(1, 0x0407)], u"Halvern GmbH");
    EXPECT_EQ(tree.StringOf(node, UsbTree::kProduct), "Desk Drive") << "first listed language";
}

std::string Model(const std::array<std::uint8_t, 512>& block) {
    CIdentify id;
    id.SetData(block, 1);
    std::string model = id.GetModel();
    while (!model.empty() && model.back() == ' ') {
        model.pop_back();
    }
    return model;
}

TEST_F(Discovery, IdentifyThroughEachBridgeClassWithTheWindowsFallback) {
    DriveContext context;
    context.current = context.usb.get();
    context.usbCurrent = 1;
    CUsbDrive& usb = *context.usb;
    const int count = usb.Enumerate(0);
    struct Expect {
        const char* model;
        std::uint8_t detectedClass;       // from the chip tag
        std::vector<std::string> opcodes; // the identify blocks in order
    };
    const std::map<std::string, Expect> expected = {
        // An unknown chip tag is taken for class 2; then classes 0, 1, 2, 3.
        {"HVC000", {"HALVERN HDD CLASS0", 2, {"85", "fe"}}},
        {"HVC001", {"HALVERN HDD CLASS1", 1, {"85"}}},
        {"HVC002", {"HALVERN HDD CLASS2", 2, {"85"}}},
        {"HVC003", {"HALVERN HDD CLASS3", 2, {"85", "fe", "85", "85", "df"}}},
        {"ACME0001", {"ACME DISK 64MB", 2, {"85"}}},
    };
    const std::map<std::string, std::string> deviceIds = {{"HVC000", "class0"},
                                                          {"HVC001", "class1"},
                                                          {"HVC002", "class2uas"},
                                                          {"HVC003", "class3"},
                                                          {"ACME0001", "acme"}};
    int halvern = 0;
    for (int j = 0; j < count; ++j) {
        const std::string serial = usb.m_records[j].serial;
        SCOPED_TRACE(serial);
        ASSERT_EQ(usb.OpenByIndex(j), 1);
        if (serial == "FOREIGN01") {
            std::array<std::uint8_t, 512> block{};
            EXPECT_FALSE(IdentifyWithRetries(context, block))
                << "QEMU's usb-storage refuses ATA pass-through";
            usb.Close(0);
            continue;
        }
        const Expect& e = expected.at(serial);
        EXPECT_EQ(usb.m_nBridgeClass, e.detectedClass);
        const std::string mark = "identify " + serial;
        ASSERT_EQ(Emu("mark " + mark), "ok");
        std::array<std::uint8_t, 512> block{};
        ASSERT_TRUE(IdentifyWithRetries(context, block));
        usb.Close(0);
        EXPECT_EQ(Model(block), e.model);
        halvern += Model(block).find("HALVERN") != std::string::npos ? 1 : 0;
        // The identify commands the bridge received, in order.
        std::vector<std::string> opcodes;
        for (const std::string& line : EmuLogSince(mark, deviceIds.at(serial))) {
            const auto at = line.find("cdb=");
            if (at == std::string::npos) {
                continue;
            }
            const std::string op = line.substr(at + 4, 2);
            const bool identify = (op == "85" && line.substr(at + 4 + 28, 2) == "ec") ||
                                  (op == "fe" && line.substr(at + 4 + 26, 2) == "ec") ||
                                  (op == "df" && line.substr(at + 4 + 22, 2) == "ec");
            if (identify) {
                opcodes.push_back(op);
            }
        }
        EXPECT_EQ(opcodes, e.opcodes);
    }
    EXPECT_EQ(halvern, 4);
}

// An unknown command block through SG_IO: CHECK CONDITION with ILLEGAL
// REQUEST / INVALID COMMAND OPERATION CODE, sense data through bulk-only
// (the kernel's REQUEST SENSE) and through UAS (the sense IU).
TEST_F(Discovery, SenseDataComesBackThroughBothTransports) {
    CUsbDrive usb;
    const int count = usb.Enumerate(0);
    int checked = 0;
    for (int j = 0; j < count; ++j) {
        const std::string serial = usb.m_records[j].serial;
        if (serial != "HVC000" && serial != "HVC002") {
            continue;
        }
        SCOPED_TRACE(serial);
        auto& storage = platform::Current().storage();
        const auto handle = storage.Open(usb.m_records[j].path, {});
        ASSERT_NE(handle, platform::kNullHandle);
        const std::uint8_t cdb[6] = {0xC7, 0, 0, 0, 0, 0};
        platform::ScsiRequest request;
        request.cdb = cdb;
        request.senseLength = 32;
        const auto result = platform::Current().passThrough().Scsi(handle, request);
        storage.Close(handle);
        ASSERT_TRUE(result.completed);
        EXPECT_EQ(result.scsiStatus, 2);
        ASSERT_GE(result.sense.size(), 14u);
        EXPECT_EQ(result.sense[0] & 0x7F, 0x70);
        EXPECT_EQ(result.sense[2] & 0x0F, 0x05);
        EXPECT_EQ(result.sense[12], 0x20);
        ++checked;
    }
    EXPECT_EQ(checked, 2);
}

} // namespace
} // namespace vmtest
