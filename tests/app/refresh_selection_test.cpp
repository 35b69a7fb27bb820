// The refresh and the two selection handlers on benches: which drives are
// listed, the entries' order and what each selects, the drive list with its
// capacities, and device arrival and removal while idle.
#include "app/device_entry.h"
#include "app/tarvo_dlg.h"
#include "job_fixture.h"

#include <QTest>
#include <cinttypes>

namespace apptest {
namespace {

class RefreshAndSelection : public JobTest {};

std::string IdentifyFault(const std::string& usbDevice, int count) {
    return R"({"target":"drive:)" + usbDevice +
           R"(","operation":"identify","kind":"fail","count":)" + std::to_string(count) + "}";
}

TEST_F(RefreshAndSelection, ListsOnlyVendorDrivesThatAnswerWithinFiveAttempts) {
    BenchDisk good = VendorDisk("good");
    BenchDisk foreign = VendorDisk("foreign");
    foreign.model = "ACME USB DISK";
    foreign.product = "USB Disk";
    BenchDisk failing = VendorDisk("failing");
    failing.product = "Failing Drive";
    // Speaks only class 3: the detected class 2 and the retries with 0, 1
    // and 2 fail, the fifth attempt (class 3) answers. It comes after a drive
    // that failed all five of its attempts.
    BenchDisk fifth = VendorDisk("fifth");
    fifth.product = "Desk Drive";
    fifth.dialects = "[3]";
    // Fails five times: a sixth attempt would answer, but there is none.
    BenchDisk sixth = VendorDisk("sixth");
    sixth.product = "Sixth Drive";
    BenchDisk lowercase = VendorDisk("lower");
    lowercase.model = "Halvern HDD"; // the vendor test is case-sensitive
    lowercase.product = "Lower Drive";
    Open({good, foreign, failing, fifth, sixth, lowercase},
         R"("faults":[)" + IdentifyFault("failing_usb", -1) + "," + IdentifyFault("sixth_usb", 5) +
             "],");
    EXPECT_EQ(Devices(), QStringList({"0: Portable Drive", "3: Desk Drive"}));
    EXPECT_EQ(dialog->StatusText(), QString("Enumerate Device Success!"));
    EXPECT_EQ(dialog->m_cbDevice->currentIndex(), 0);
    EXPECT_EQ(Drives(), QStringList({"Whole Hard Disk", "C:"}));
    const std::vector<QWidget*> controls = {dialog->m_cbDevice, dialog->m_cbDrive,
                                            dialog->m_cbFileSystem, dialog->m_edLabel,
                                            dialog->m_chkQuick};
    for (QWidget* control : controls) {
        EXPECT_TRUE(control->isEnabled());
    }
}

TEST_F(RefreshAndSelection, OnlyForeignDrivesGiveTheNoDeviceState) {
    BenchDisk foreign = VendorDisk("foreign");
    foreign.model = "ACME USB DISK";
    Open({foreign});
    EXPECT_EQ(Devices(), QStringList({"---- No Device Attached ----"}));
    EXPECT_EQ(dialog->StatusText(), QString("No Device"));
    EXPECT_EQ(dialog->m_stCapacity->text(), QString("Capacity : -- GB"));
    EXPECT_FALSE(dialog->m_cbDevice->isEnabled());
    EXPECT_FALSE(dialog->m_chkQuick->isEnabled());
    EXPECT_EQ(dialog->m_cbDrive->count(), 0);
}

TEST_F(RefreshAndSelection, EntriesAreInTextOrderAndEachSelectsItsOwnDrive) {
    // Vendor disks on physical drives 2 and 10; the others are not on USB.
    std::vector<BenchDisk> disks;
    for (int n = 0; n <= 10; ++n) {
        BenchDisk disk;
        disk.id = "disk" + std::to_string(n);
        disk.sectors = 65536;
        disk.usb = false;
        disks.push_back(disk);
    }
    disks[2] = VendorDisk("two", 2048, "0x07");
    disks[2].partitions[0].letter = "G";
    disks[10] = VendorDisk("ten", 2048, "0x07");
    disks[10].product = "Desk Drive";
    disks[10].partitions[0].letter = "K";
    Open(disks);
    EXPECT_EQ(Devices(), QStringList({"10: Desk Drive", "2: Portable Drive"}));
    // The first entry, drive 10, is selected by the refresh.
    EXPECT_EQ(Drives(), QStringList({"Whole Hard Disk", "K:"}));
    ChooseDevice("2: Portable Drive");
    EXPECT_EQ(Drives(), QStringList({"Whole Hard Disk", "G:"}));
    ChooseDevice("10: Desk Drive");
    EXPECT_EQ(Drives(), QStringList({"Whole Hard Disk", "K:"}));
}

TEST_F(RefreshAndSelection, ADiskWithTwelveVolumesListsTheFirstTen) {
    BenchDisk disk = VendorDisk("many");
    disk.style = "gpt";
    disk.partitions.clear();
    for (std::uint64_t i = 0; i < 12; ++i) {
        disk.partitions.push_back({2048 + i * 65536, 60000, "0x07", ""});
    }
    Open({disk});
    EXPECT_EQ(Drives(), QStringList({"Whole Hard Disk",
                                     "C:", "D:", "E:", "F:", "G:", "H:", "I:", "J:", "K:", "L:"}));
    EXPECT_EQ(dialog->m_pCapacityMiB.size(), 11u);
    // GPT volumes are recorded as such.
    EXPECT_EQ(dialog->m_partitionStyle['C' - 'A'], 1);
    EXPECT_EQ(dialog->m_partitionStyle['L' - 'A'], 1);
}

TEST_F(RefreshAndSelection, AVolumeThatCannotBeOpenedLeavesTheCapacitiesAligned) {
    BenchDisk disk = VendorDisk("three");
    disk.partitions = {{2048, 204800, "0x07", "E"},    // 100 MiB
                       {206848, 409600, "0x07", "F"},  // 200 MiB
                       {616448, 614400, "0x07", "G"}}; // 300 MiB
    Open({disk});
    EXPECT_EQ(Drives(), QStringList({"Whole Hard Disk", "E:", "F:", "G:"}));
    // The letters are found (first open of F:), the volume itself does not open.
    machine().AddFault({"volume:F", "open", "fail", std::nullopt, 1, 2, 1, 1});
    ChooseDevice("0: Portable Drive");
    EXPECT_EQ(Drives(), QStringList({"Whole Hard Disk", "E:", "G:"}));
    ChooseDrive("G:");
    EXPECT_EQ(dialog->m_stCapacity->text(), QString("Capacity : 0.29 GB")); // 300 MiB
    ChooseDrive("E:");
    EXPECT_EQ(dialog->m_stCapacity->text(), QString("Capacity : 0.10 GB")); // 100 MiB
    EXPECT_EQ(dialog->m_pCapacityMiB[1], 100);
    EXPECT_EQ(dialog->m_pCapacityMiB[2], 300);
}

struct CapacityCase {
    const char* name;
    std::uint64_t sectors;
    std::uint32_t sectorBytes;
    std::uint32_t heads;
    std::uint32_t sectorsPerTrack;
    std::uint64_t partitionStart; // 0: no partition
    const char* wholeDisk;        // capacity text of "Whole Hard Disk"
    const char* volume;           // capacity text of the volume, if any
};

const CapacityCase kCapacities[] = {
    // The worked example: 234 441 648 sectors, one partition from byte 1 048 576.
    {"WorkedExample", 234441648, 512, 16, 63, 2048, "Capacity : 111.79 GB", "Capacity : 111.79 GB"},
    // 3 TiB: cylinders × heads × sectors is past 32 bits; wrapped it would
    // show "Capacity : 1024.00 GB".
    {"ThreeTebibytes", 6442450944, 512, 255, 63, 0, "Capacity : 3072.00 GB", nullptr},
    // 4096-byte sectors, the partition at sector 63.
    {"FourKiBSectors", 262144, 4096, 255, 63, 63, "Capacity : 0.98 GB", "Capacity : 1.00 GB"},
};

class Capacities : public JobTest, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(Capacities, FollowTheGeometryAndThePartition) {
    const CapacityCase& c = GetParam();
    BenchDisk disk;
    disk.id = "disk";
    disk.sectors = c.sectors;
    disk.sectorBytes = c.sectorBytes;
    disk.heads = c.heads;
    disk.sectorsPerTrack = c.sectorsPerTrack;
    if (c.partitionStart != 0) {
        disk.partitions.push_back({c.partitionStart, c.sectors - c.partitionStart, "0x07", "E"});
    }
    Open({disk});
    EXPECT_EQ(dialog->m_stCapacity->text(), QString(c.wholeDisk));
    if (c.volume != nullptr) {
        ChooseDrive("E:");
        EXPECT_EQ(dialog->m_stCapacity->text(), QString(c.volume));
        ChooseDrive("Whole Hard Disk");
        EXPECT_EQ(dialog->m_stCapacity->text(), QString(c.wholeDisk));
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, Capacities, ::testing::ValuesIn(kCapacities),
                         [](const auto& row) { return std::string(row.param.name); });

// A disk past the partition table's reach: the capacity line keeps its text,
// and while "Whole Hard Disk" is selected its tooltip (and accessible
// description) says how much a whole-disk format uses and how much stays
// unused; a volume of the disk, and a disk within reach, have none.
struct UnusedNoteCase {
    const char* name;
    std::uint64_t sectors;
    std::uint32_t sectorBytes;
    const char* capacity;
    const char* note; // "" : no tooltip
};

const UnusedNoteCase kUnusedNotes[] = {
    // 5,860,533,168 − 2048 − 4,294,967,294 = 1,565,563,826 sectors unused.
    {"ThreeTerabytes", 5860533168, 512, "Capacity : 2794.52 GB",
     "A whole-disk format uses 2048.00 GB of this disk; 746.52 GB past what the partition "
     "table can address stay unused."},
    {"TwoTerabytes", 3907029168, 512, "Capacity : 1863.01 GB", ""},
    // 4096-byte sectors: the same 3 TB lie far within the partition table's reach.
    {"ThreeTerabytesOfFourKiBSectors", 732566646, 4096, "Capacity : 2794.50 GB", ""},
};

class WholeDiskUnused : public JobTest, public ::testing::WithParamInterface<UnusedNoteCase> {};

TEST_P(WholeDiskUnused, IsTheCapacityLinesTooltipOfTheWholeDiskEntry) {
    const UnusedNoteCase& c = GetParam();
    BenchDisk disk = VendorDisk("disk");
    disk.sectors = c.sectors;
    disk.sectorBytes = c.sectorBytes;
    disk.partitions = {{2048, 1000000, "0x07", "E"}};
    Open({disk});
    // The whole disk less the space in front of its first partition.
    EXPECT_EQ(dialog->m_stCapacity->text(), QString(c.capacity));
    EXPECT_EQ(dialog->m_cbDrive->currentText(), QString("Whole Hard Disk"));
    EXPECT_EQ(dialog->m_stCapacity->toolTip(), QString(c.note));
    EXPECT_EQ(dialog->m_stCapacity->accessibleDescription(), QString(c.note));

    ChooseDrive("E:");
    EXPECT_EQ(dialog->m_stCapacity->toolTip(), QString());
    EXPECT_EQ(dialog->m_stCapacity->accessibleDescription(), QString());
    ChooseDrive("Whole Hard Disk");
    EXPECT_EQ(dialog->m_stCapacity->toolTip(), QString(c.note));
    EXPECT_EQ(dialog->m_stCapacity->text(), QString(c.capacity));
}

INSTANTIATE_TEST_SUITE_P(Disks, WholeDiskUnused, ::testing::ValuesIn(kUnusedNotes),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(RefreshAndSelection, TheUnusedNoteGoesWithTheDeviceItBelongsTo) {
    BenchDisk large = VendorDisk("large");
    large.sectors = 5860533168;
    large.partitions.clear();
    BenchDisk small = VendorDisk("small");
    small.product = "Desk Drive";
    Open({large, small});
    ASSERT_EQ(Devices(), QStringList({"0: Portable Drive", "1: Desk Drive"}));
    EXPECT_FALSE(dialog->m_stCapacity->toolTip().isEmpty());
    ChooseDevice("1: Desk Drive");
    EXPECT_EQ(dialog->m_stCapacity->toolTip(), QString());
    ChooseDevice("0: Portable Drive");
    EXPECT_FALSE(dialog->m_stCapacity->toolTip().isEmpty());
    // Gone with the device: the no-device state has no note either.
    ASSERT_TRUE(machine().Unplug("large_usb"));
    ASSERT_TRUE(machine().Unplug("small_usb"));
    ASSERT_TRUE(ProcessUntil(
        [this] { return Devices() == QStringList({"---- No Device Attached ----"}); }));
    EXPECT_EQ(dialog->m_stCapacity->toolTip(), QString());
    EXPECT_EQ(dialog->m_stCapacity->accessibleDescription(), QString());
}

// The note from the geometry alone, at the edges of the partition table's reach.
TEST(WholeDiskUnusedNote, FollowsTheLayoutsLimit) {
    constexpr std::uint64_t kReach = 2048 + 4294967294ULL; // sectors the layout can cover
    struct Case {
        const char* what;
        std::uint64_t sectors;
        std::uint32_t sectorBytes;
        bool driverSize; // the driver reports the size; otherwise whole cylinders count
        const char* note;
    } cases[] = {
        {"exactly the reach", kReach, 512, true, ""},
        {"one GiB past the reach", kReach + 2097152, 512, true,
         "A whole-disk format uses 2048.00 GB of this disk; 1.00 GB past what the partition "
         "table can address stay unused."},
        {"whole cylinders when the driver gives no size", kReach + 2097152, 512, false,
         "A whole-disk format uses 2048.00 GB of this disk; 1.00 GB past what the partition "
         "table can address stay unused."},
        {"16 TiB of 4096-byte sectors", 4294967296ULL, 4096, true, ""},
        {"20 TiB of 4096-byte sectors", 5368709120ULL, 4096, true,
         "A whole-disk format uses 16384.00 GB of this disk; 4095.99 GB past what the partition "
         "table can address stay unused."},
    };
    for (const auto& c : cases) {
        platform::DiskGeometry geometry;
        geometry.mediaType = platform::MediaType::Fixed;
        // Two sectors a cylinder: every count here is even, and the cylinder
        // count stays within the 32 bits a layout reads of it.
        geometry.cylinders = static_cast<std::int64_t>(c.sectors / 2);
        geometry.tracksPerCylinder = 2;
        geometry.sectorsPerTrack = 1;
        geometry.bytesPerSector = c.sectorBytes;
        geometry.diskSizeBytes =
            c.driverSize ? static_cast<std::int64_t>(c.sectors * c.sectorBytes) : 0;
        EXPECT_EQ(WholeDiskUnusedNote(geometry), QString(c.note)) << c.what;
    }
    // No layout at all (a disk of 2048 sectors or fewer): no note.
    platform::DiskGeometry tiny;
    tiny.mediaType = platform::MediaType::Fixed;
    tiny.cylinders = 2048;
    tiny.tracksPerCylinder = 1;
    tiny.sectorsPerTrack = 1;
    tiny.bytesPerSector = 512;
    tiny.diskSizeBytes = 2048 * 512;
    EXPECT_EQ(WholeDiskUnusedNote(tiny), QString());
}

TEST_F(RefreshAndSelection, EveryRefreshAndSelectionPutsBackTheLabel) {
    Open({VendorDisk("disk")});
    const std::vector<std::pair<const char*, std::function<void()>>> handlers = {
        {"refresh", [this] { dialog->OnRefresh(); }},
        {"device", [this] { dialog->OnSelectDevice(); }},
        {"drive", [this] { dialog->OnSelectDrive(); }},
    };
    for (const auto& [name, handler] : handlers) {
        dialog->m_edLabel->setText("TYPED");
        handler();
        EXPECT_EQ(dialog->m_edLabel->text(), QString("HALVERN")) << name;
    }
}

TEST_F(RefreshAndSelection, DevicesComingAndGoingRefreshTheIdleWindow) {
    BenchDisk desk = VendorDisk("desk");
    desk.product = "Desk Drive";
    Open({VendorDisk("portable"), desk});
    ASSERT_EQ(Devices(), QStringList({"0: Portable Drive", "1: Desk Drive"}));
    ASSERT_TRUE(machine().Unplug("desk_usb"));
    EXPECT_TRUE(ProcessUntil([this] { return Devices() == QStringList({"0: Portable Drive"}); }));
    ASSERT_TRUE(machine().Unplug("portable"));
    EXPECT_TRUE(ProcessUntil(
        [this] { return Devices() == QStringList({"---- No Device Attached ----"}); }));
    EXPECT_EQ(dialog->StatusText(), QString("No Device"));
    ASSERT_TRUE(machine().Plug("desk_usb"));
    EXPECT_TRUE(ProcessUntil([this] { return Devices() == QStringList({"1: Desk Drive"}); }));
    EXPECT_EQ(Drives(), QStringList({"Whole Hard Disk", "D:"}));
    EXPECT_EQ(dialog->StatusText(), QString("Enumerate Device Success!"));
}

} // namespace
} // namespace apptest
