// A FAT32 run that fails after it began to write leaves a volume that blkid
// recognises as nothing: neither the old file system nor a half-written new
// one. A write that fails is cleared up after; a device that vanishes
// mid-run (an unplug, or a process killed where nothing can clear up) stops
// every write at that point, and the boot sector, written last, is then not
// there.

#include "format/fat32_geometry.h"
#include "format/format_runs.h"
#include "format_fixture.h"
#include "tool_checks.h"

#include <gtest/gtest.h>

namespace format_test {
namespace {

namespace fs = std::filesystem;

constexpr VolumeShape kShape{
    .sectors = 200000, .start = 64, .sectorBytes = 512, .tail = 0, .type = 0x07};

struct FailedRunCase {
    std::string name;
    std::string operation;      // the fault's operation on volume E:
    std::uint64_t relative = 0; // its sector, relative to the volume
    std::string kind;           // "fail": this write only; "vanish": the disk goes
    int after = 1;              // the clearing writes each record sector once before
};

void PrintTo(const FailedRunCase& c, std::ostream* os) {
    *os << c.name;
}

const Fat32Geometry kGeometry =
    planFat32Volume(kShape.sectors * 512, kShape.start * 512, 512).geometry;

const FailedRunCase kCases[] = {
    {"FsInfoWriteFails", "write", 1, "fail"},
    {"SecondBootRecordSectorWriteFails", "write", 2, "fail"},
    {"BackupBootSectorWriteFails", "write", 6, "fail"},
    {"BackupFsInfoWriteFails", "write", 7, "fail"},
    {"BootSectorWriteFails", "write", 0, "fail"},
    {"SecondFatWriteFails", "write", kGeometry.reservedSectors + kGeometry.fatSizeSectors, "fail"},
    // Nothing is written after the disk has gone: what the records reached
    // stays, and the boot sector was not among them.
    {"DiskVanishesAtFsInfo", "write", 1, "vanish"},
    {"DiskVanishesAtBackupBootSector", "write", 6, "vanish"},
    {"DiskVanishesAtSecondBootRecordSector", "write", 2, "vanish"},
    // The file system is complete, but the volume cannot be handed back:
    // the run fails, so the file system goes.
    {"DismountFails", "dismount", 0, "fail", 0},
    {"PartitionTypeChangeFails", "setPartitionType", 0, "fail", 0},
};

class Fat32FailedRun : public FormatFixture, public testing::WithParamInterface<FailedRunCase> {};

TEST_P(Fat32FailedRun, LeavesNoFileSystemBlkidRecognises) {
    const FailedRunCase& c = GetParam();
    UseVolume(kShape);
    ASSERT_FALSE(HasFatalFailure());
    // An old FAT32 volume, so that a failed run visibly leaves none.
    ASSERT_EQ(run_fat32_format("E:\\", true), kFat32RunOk);
    const fs::path copy = machine().options().stateDir / "volume-copy.img";
    const fs::path image = disk().imagePath(); // a vanished disk is no longer found
    ASSERT_TRUE(SparseCopy(image, kShape.start * 512, kShape.sectors * 512, copy));
    ASSERT_NE(RunTool({"blkid", "-p", "-o", "export", copy.string()}).output.find("TYPE=vfat"),
              std::string::npos);

    sim::FaultDesc fault;
    fault.target = "volume:E";
    fault.operation = c.operation;
    fault.kind = c.kind;
    if (c.operation == "write") {
        fault.lba = c.relative;
        fault.blocks = 1;
    }
    fault.after = c.after;
    fault.count = c.kind == "vanish" ? -1 : 1;
    machine().AddFault(fault);

    EXPECT_EQ(run_fat32_format("E:\\", true), kFat32RunWriterFailed);

    ASSERT_TRUE(SparseCopy(image, kShape.start * 512, kShape.sectors * 512, copy));
    const ToolOutput blkid = RunTool({"blkid", "-p", "-o", "export", copy.string()});
    EXPECT_EQ(blkid.output.find("TYPE="), std::string::npos) << blkid.output;
}

INSTANTIATE_TEST_SUITE_P(Faults, Fat32FailedRun, testing::ValuesIn(kCases),
                         [](const auto& param) { return param.param.name; });

} // namespace
} // namespace format_test
