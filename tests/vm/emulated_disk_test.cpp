// tarvo-bench formats a --device given with --emulator-bench only when it is
// a disk that the device emulator serves in the rig's virtual machine. These
// run on the host, over hand-built sysfs trees: every way a disk can fail to
// be one is refused, and only the emulator's disks are taken.

#include "bench/emulated_disk.h"
#include "tests/linux/fake_sysfs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tarvo_bench::CheckEmulatedDiskIn;
using tarvo_bench::ServedDisk;

// Builds a fake sysfs tree and a bench file, then asks the disk check which block devices it
// takes. EmulatedDiskCheck fills the tree with one controller, hub and disk arrangement per rule,
// and its Check method passes a kernel command line and a device number to CheckEmulatedDiskIn
// together with the list kServed. The refusal test varies one property at a time against disks
// that the acceptance test takes. BenchFile covers the other half on real files: reading the
// served disks out of a bench, and refusing paths by what they are on this machine.
constexpr std::uint64_t kBotSectors = 268435456; // 128 GiB
constexpr std::uint64_t kUasSectors = 131072;    // 64 MiB
// The marker tarvo.vm stands as a word of its own here, next to tarvo.share, which merely starts
// alike.
constexpr const char* kGuestLine = "console=ttyS0 quiet panic=-1 tarvo.vm tarvo.share=/x/share";

// Sizes here are in bytes, while the tree below is given 512-byte sectors: 131072 sectors are
// 67108864 bytes.
const std::vector<ServedDisk> kServed = {
    {"bot", 0x3F1A, 0x0539, "HVB001", kBotSectors * 512},
    {"uas", 0x3F1A, 0x0541, "HVB002", kUasSectors * 512},
};

// A disk of the emulator's make, with the driver its interface is bound to. Only "uas" raises the
// speed and USB version; any other driver keeps the defaults of the description.
fakesys::UsbDeviceDesc Halvern(std::uint16_t product, const std::string& serial,
                               const std::string& driver) {
    fakesys::UsbDeviceDesc d;
    d.vendorId = 0x3F1A;
    d.productId = product;
    d.manufacturer = "Halvern";
    d.product = "Portable Drive";
    d.serial = serial;
    d.interfaceDrivers = {driver};
    if (driver == "uas") {
        d.speed = "5000";
        d.bcdUsb = 0x0320;
    }
    return d;
}

// The guest as the rig makes it (QEMU's xHCI with the emulator's two disks
// and QEMU's own usb-storage disk), plus disks no guest has: one on the
// host's SATA controller, one that looks like the emulator's but sits behind
// a real xHCI, and emulator-like disks of the wrong size or with other than
// one partition.
class EmulatedDiskCheck : public ::testing::Test {
protected:
    // Minor numbers follow the sd driver's scheme: 16 per disk, the whole disk first and partition
    // n at n above it. So sdb is 8:16 with sdb1 at 8:17, and sdh is 8:112 with sdh2 at 8:114.
    void SetUp() override {
        const std::string pci = tree.AddPciRoot("pci0000:00");
        const std::string qemuXhci =
            tree.AddPci(pci, "0000:00:04.0", 0x1b36, 0x000d, 0x0c0330, "xhci_hcd");
        // Same class code and same driver as QEMU's controller, so the check has to tell the two
        // apart by something else, such as the PCI ids.
        const std::string realXhci =
            tree.AddPci(pci, "0000:00:14.0", 0x8086, 0xa36d, 0x0c0330, "xhci_hcd");
        const std::string ahci = tree.AddPci(pci, "0000:00:17.0", 0x8086, 0xa352, 0x010601, "ahci");
        const std::string usb2 = tree.AddRootHub(qemuXhci, 1, 4, false);
        const std::string usb3 = tree.AddRootHub(qemuXhci, 2, 4, true);
        const std::string hostUsb = tree.AddRootHub(realXhci, 3, 2, false);

        Disk(usb2, 1, Halvern(0x0539, "HVB001", "usb-storage"), "sdb", 16, kBotSectors, 1);
        Disk(usb3, 2, Halvern(0x0541, "HVB002", "uas"), "sdc", 32, kUasSectors, 1);
        // Sits on the same QEMU controller and has the size of the emulator's second disk, so the
        // ids and the serial are what give it away.
        fakesys::UsbDeviceDesc foreign;
        foreign.vendorId = 0x46f4;
        foreign.productId = 0x0001;
        foreign.manufacturer = "QEMU";
        foreign.product = "QEMU USB HARDDRIVE";
        foreign.serial = "FOREIGN01";
        Disk(usb2, 4, foreign, "sdd", 48, 131072, 1);
        // The same ids and serial as the emulator's first disk, on the host's controller.
        Disk(hostUsb, 1, Halvern(0x0539, "HVB001", "usb-storage"), "sde", 64, kBotSectors, 1);
        // The emulator's second disk, but with another size, no partition, two partitions.
        Disk(usb2, 2, Halvern(0x0541, "HVB002", "usb-storage"), "sdf", 80, kUasSectors * 2, 1);
        Disk(usb3, 3, Halvern(0x0541, "HVB002", "uas"), "sdg", 96, kUasSectors, 0);
        Disk(usb3, 4, Halvern(0x0541, "HVB002", "uas"), "sdh", 112, kUasSectors, 2);
        // A USB disk whose interface is bound to another driver.
        Disk(hostUsb, 2, Halvern(0x0539, "HVB001", "usbfs"), "sdi", 128, kBotSectors, 1);
        // The host's SATA disk.
        fakesys::DiskDesc sata;
        sata.name = "sda";
        sata.minor = 0;
        sata.size512 = kBotSectors;
        sata.model = "HALVERN HDD";
        const std::string sataBlock = tree.AddDisk(ahci + "/ata1", sata);
        // The kernel lists each block device under /sys/dev/block by major and minor number;
        // without these links a number counts as unknown, as 8:240 does in the refusals.
        tree.Link("/sys/dev/block/8:0", sataBlock);
        tree.Link("/sys/dev/block/8:1", tree.AddPartition(sataBlock, 1, 2048, 4096, 1));
        // A device-mapper volume.
        tree.File("/sys/devices/virtual/block/dm-0/size", "4096\n");
        tree.Link("/sys/dev/block/254:0", "/sys/devices/virtual/block/dm-0");
    }

    // Hangs a USB device on a hub port, a SCSI disk below its interface and the given number of
    // partitions below the disk, and links each by its device number. The sectors are of 512
    // bytes.
    void Disk(const std::string& hub, int port, const fakesys::UsbDeviceDesc& desc,
              const std::string& name, std::uint32_t minor, std::uint64_t sectors, int partitions) {
        std::string interface;
        // Fills in the path of the new interface, under which the disk is placed next; the disk
        // cannot be added before it.
        tree.AddUsbDevice(hub, port, desc, port + 1, &interface);
        fakesys::DiskDesc disk;
        disk.name = name;
        disk.minor = minor;
        disk.size512 = sectors;
        disk.vendor = "Halvern ";
        disk.model = "Portable Drive  ";
        // Gives each disk a SCSI host of its own: minor 16 becomes 1:0:0:0 and minor 112 becomes
        // 7:0:0:0.
        disk.scsiAddress = std::to_string(minor / 16) + ":0:0:0";
        const std::string block = tree.AddDisk(interface, disk);
        tree.Link("/sys/dev/block/8:" + std::to_string(minor), block);
        // Partition n starts at sector 2048 * n and takes a quarter of the disk, so a disk with 0
        // partitions gets no links beyond its own. The acceptance test relies on both numbers.
        for (int n = 1; n <= partitions; ++n) {
            const std::string partition =
                tree.AddPartition(block, n, 2048 * n, sectors / 4, minor + n);
            tree.Link("/sys/dev/block/8:" + std::to_string(minor + n), partition);
        }
    }

    // The path is the same /dev/x for every case: the major and minor number choose the disk in
    // the fake tree.
    std::optional<tarvo_bench::EmulatedDisk> Check(const std::string& cmdline, unsigned major,
                                                   unsigned minor, std::string* why) const {
        return CheckEmulatedDiskIn(tree.Root(), cmdline, kServed, "/dev/x", major, minor, why);
    }

    fakesys::FakeSysfs tree;
};

// Each refusal must carry two things: the reason that belongs to the case, and the sentence common
// to all of them. Checking the reason keeps a case from passing because an earlier rule refused
// the disk.
TEST_F(EmulatedDiskCheck, RefusesEveryDiskTheEmulatorDoesNotServe) {
    struct Case {
        const char* what;
        const char* cmdline;
        unsigned major, minor;
        const char* why; // part of the refusal
    };
    // The first two cases use 8:16, which the next test takes, so the command line alone decides
    // there. The size case is sdf with twice the sectors: 262144 * 512 = 134217728 bytes against
    // the 67108864 of the bench. The minors are those that SetUp gave the disks.
    const Case cases[] = {
        {"the emulator's disk, but not in the rig's guest", "console=ttyS0 quiet tarvo.share=/x", 8,
         16, "not in the rig's virtual machine"},
        {"a marker that only starts like the word", "tarvo.vm=0 tarvo.vmx", 8, 16,
         "not in the rig's virtual machine"},
        {"a device number the kernel does not list", kGuestLine, 8, 240, "does not list"},
        {"a device-mapper volume", kGuestLine, 254, 0, "not a SCSI disk"},
        {"the host's SATA disk", kGuestLine, 8, 0, "not on USB"},
        {"a partition of the host's SATA disk", kGuestLine, 8, 1, "not on USB"},
        {"QEMU's own usb-storage disk", kGuestLine, 8, 48,
         "(46f4:0001, serial \"FOREIGN01\") that the bench file does not give the emulator"},
        {"the emulator's ids and serial behind a real xHCI", kGuestLine, 8, 64,
         "not behind QEMU's xHCI"},
        {"a USB interface bound to another driver", kGuestLine, 8, 128, "bound to \"usbfs\""},
        {"the emulator's ids and serial, another size", kGuestLine, 8, 80,
         "holds 134217728 bytes, not the 67108864"},
        {"the emulator's disk without a partition", kGuestLine, 8, 96, "holds 0 partitions"},
        {"the emulator's disk with two partitions", kGuestLine, 8, 112, "holds 2 partitions"},
    };
    for (const Case& c : cases) {
        std::string why;
        const auto disk = Check(c.cmdline, c.major, c.minor, &why);
        EXPECT_FALSE(disk.has_value()) << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
        EXPECT_NE(why.find("formats only a disk that the device emulator serves"),
                  std::string::npos)
            << c.what << ": " << why;
    }
}

// Naming the whole disk and naming its one partition must lead to the same answer, while a disk
// with two partitions is taken only when the number says which one.
TEST_F(EmulatedDiskCheck, TakesTheEmulatorsDisksOverBothTransports) {
    struct Case {
        unsigned minor;
        const char* disk;
        const char* partition;
        const char* transport;
        const char* id;
        std::uint64_t sectors;
    };
    // Minor 114 is 112 + 2, the second partition of sdh; the same disk as 8:112 is among the
    // refusals for holding two.
    const Case cases[] = {
        {16, "sdb", "sdb1", "usb-storage", "bot", kBotSectors}, // the whole disk: its partition
        {17, "sdb", "sdb1", "usb-storage", "bot", kBotSectors}, // the partition itself
        {32, "sdc", "sdc1", "uas", "uas", kUasSectors},
        {114, "sdh", "sdh2", "uas", "uas", kUasSectors}, // one of two, named
    };
    for (const Case& c : cases) {
        std::string why;
        const auto disk = Check(kGuestLine, 8, c.minor, &why);
        // Stops the test here, since the lines below read through the optional.
        ASSERT_TRUE(disk.has_value()) << c.minor << ": " << why;
        EXPECT_EQ(disk->diskNode, std::string("/dev/") + c.disk);
        EXPECT_EQ(disk->partitionName, c.partition);
        EXPECT_EQ(disk->partitionNode, std::string("/dev/") + c.partition);
        EXPECT_EQ(disk->transport, c.transport);
        EXPECT_EQ(disk->deviceId, c.id);
        EXPECT_EQ(disk->bytes, c.sectors * 512);
        // The quarter of the disk that Disk gave each partition: 32768 sectors on the
        // 131072-sector disks.
        EXPECT_EQ(disk->partitionSize512, c.sectors / 4);
        EXPECT_EQ(disk->blockBytes, 512u);
    }
    std::string why;
    const auto second = Check(kGuestLine, 8, 114, &why);
    ASSERT_TRUE(second) << why;
    // Partition 2 starts at 2048 * 2 = 4096, which shows that the named partition was read and not
    // the first.
    EXPECT_EQ(second->partitionStart512, 4096u);
}

class BenchFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/emulated-disk-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        // With an error code remove_all does not throw, so a failed clean-up does not fail the
        // test.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    std::string Write(const std::string& text) const {
        const std::string path = (folder_ / "bench.json").string();
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete when the path is returned.
        std::ofstream(path) << text;
        return path;
    }
    fs::path folder_;
};

// Of six devices two are to be listed, in the order of the ports. The other four differ from them
// by a space in the id, UAS without speed 3, no serial, and no disk.
TEST_F(BenchFile, ServesWhatTheEmulatorServesAndOnlyDisksWithASerial) {
    const std::string path = Write(R"({
      "disks": [ { "id": "d1", "sectors": 1000 }, { "id": "d2", "sectors": 64, "sectorBytes": 4096 },
                 { "id": "d3", "sectors": 10 }, { "id": "d4", "sectors": 10 },
                 { "id": "d5", "sectors": 10 } ],
      "controllers": [ { "id": "x", "rootHub": { "name": "ROOT", "ports": [
        { "device": { "id": "bot", "vendorId": "0x3F1A", "productId": "0x0539", "serial": "S1",
                      "disk": "d1" } },
        { "device": { "id": "four-k", "vendorId": "0x3F1A", "productId": "0x0541", "serial": "S2",
                      "speed": 3, "transport": "uas", "disk": "d2" } },
        { "device": { "id": "bad id", "vendorId": "0x3F1A", "productId": "0x0539", "serial": "S3",
                      "disk": "d3" } },
        { "device": { "id": "slow", "vendorId": "0x3F1A", "productId": "0x0539", "serial": "S4",
                      "transport": "uas", "disk": "d4" } },
        { "device": { "id": "noserial", "vendorId": "0x3F1A", "productId": "0x0539", "disk": "d5" } },
        { "device": { "id": "nodisk", "vendorId": "0x3F1A", "productId": "0x0539", "serial": "S6" } }
      ] } } ] })");
    std::string why;
    const auto served = tarvo_bench::ServedDisksOf(path, &why);
    ASSERT_TRUE(served) << why;
    ASSERT_EQ(served->size(), 2u);
    EXPECT_EQ((*served)[0].id, "bot");
    EXPECT_EQ((*served)[0].serial, "S1");
    // 1000 sectors without a sectorBytes key count 512 bytes each; the second disk states 4096, so
    // its 64 sectors make 262144 bytes.
    EXPECT_EQ((*served)[0].bytes, 512000u);
    EXPECT_EQ((*served)[1].id, "four-k");
    EXPECT_EQ((*served)[1].productId, 0x0541);
    EXPECT_EQ((*served)[1].bytes, 64u * 4096);

    // A bench that cannot be read gives no list at all, which differs from an empty list, and
    // leaves a reason.
    EXPECT_FALSE(tarvo_bench::ServedDisksOf((folder_ / "missing.json").string(), &why));
    EXPECT_FALSE(why.empty());
}

TEST_F(BenchFile, RefusesWhatIsNotABlockDeviceAndTheHostsDisks) {
    // A bench that loads but serves nothing, so the reasons expected below concern the path and
    // the machine and not the reading of the bench.
    const std::string bench = Write(R"({ "disks": [], "controllers": [] })");
    const std::string file = (folder_ / "disk.img").string();
    std::ofstream(file) << "not a disk";
    struct Case {
        std::string path;
        const char* why;
    };
    std::vector<Case> cases = {
        {(folder_ / "missing").string(), "does not exist"},
        {file, "is not a block device"},
        {"/dev/null", "is not a block device"},
    };
    // A block device of this machine (nothing opens it): refused here, which
    // is never the rig's guest.
    std::ifstream cmdline("/proc/cmdline");
    std::string line;
    std::getline(cmdline, line);
    std::error_code ec;
    // With the error code a machine that has no /sys/class/block gives an empty loop instead of an
    // exception, and the test goes on with the three fixed cases.
    for (const auto& entry : fs::directory_iterator("/sys/class/block", ec)) {
        const std::string node = "/dev/" + entry.path().filename().string();
        struct stat info {};
        // A plain substring search: a command line that holds the marker anywhere leaves this case
        // out, because on such a machine the expected reason might not be the one given.
        if (line.find(tarvo_bench::kGuestMarker) == std::string::npos &&
            ::stat(node.c_str(), &info) == 0 && S_ISBLK(info.st_mode)) {
            // One device is enough, so the loop ends at the first name that has a block device
            // node under /dev.
            cases.push_back({node, "not in the rig's virtual machine"});
            break;
        }
    }
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(tarvo_bench::CheckEmulatedDisk(c.path, bench, &why)) << c.path;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.path << ": " << why;
    }
    std::string why;
    // /dev/null would be refused for itself as well; here the reason must name the option, so that
    // the user learns that the bench file is at fault.
    EXPECT_FALSE(
        tarvo_bench::CheckEmulatedDisk("/dev/null", (folder_ / "none.json").string(), &why));
    EXPECT_NE(why.find("--emulator-bench"), std::string::npos) << why;
}

} // namespace
