/*
 * Checks, on a simulated machine, how volumes are found by disk, released and formatted. Each test
 * describes its disks to UseBench as JSON, may then add lock faults or holders through machine(),
 * and calls the function under test. Results are read from the return value, the simulated volume
 * or the DriveContext. UseBench has to run first, because the volumes and letters that the later
 * calls name come from its description.
 */
#include "drive/drive_context.h"
#include "format/format_runs.h"
#include "format/volume_prep.h"
#include "platform/platform.h"
#include "platform/process_locks.h"
#include "tests/support/sim_fixture.h"

#include <gtest/gtest.h>
#include <mutex>
#include <string>

namespace {

// Makes the given number of lock requests on volume C fail. The count decides how
// format_drive_letter ends: one fault spoils only the first run, two spoil the retry as well.
sim::FaultDesc LockFails(int times) {
    sim::FaultDesc fault;
    fault.target = "volume:C";
    fault.operation = "lock";
    fault.kind = "fail";
    fault.count = times;
    return fault;
}

class VolumePrep : public tarvo_test::SimFixture {};

std::string Letters(int diskNumber) {
    char letters[kMaxVolumeLetters] = {};
    const int count = find_disk_volume_letters(diskNumber, letters);
    // The returned count sets the length, so the array needs no terminator. A disk without volumes
    // and a disk number that does not exist both give an empty string.
    return std::string(letters, static_cast<std::size_t>(count));
}

TEST_F(VolumePrep, FindsTheLettersOfOneDiskInAscendingOrder) {
    // Disk 0 takes C and D, disk 1 E and F, disk 0's third partition G…
    UseBench(R"({"disks":[
        {"id":"a","sectors":1048576,"partitions":[
            {"start":2048,"sectors":100000,"type":"0x07","letter":"C"},
            {"start":200000,"sectors":100000,"type":"0x07","letter":"F"},
            {"start":400000,"sectors":100000,"type":"0x07","letter":"H"}]},
        {"id":"b","sectors":1048576,"partitions":[
            {"start":2048,"sectors":100000,"type":"0x07","letter":"E"}]},
        {"id":"empty","sectors":1048576}]})");
    EXPECT_EQ(Letters(0), "CFH");
    EXPECT_EQ(Letters(1), "E");
    EXPECT_EQ(Letters(2), "");
    EXPECT_EQ(Letters(7), "");
}

TEST_F(VolumePrep, TwelveVolumesGiveTheFirstTen) {
    std::string partitions;
    for (int i = 0; i < 12; ++i) {
        partitions += (i ? "," : "") + std::string(R"({"start":)") +
                      std::to_string(2048 + i * 100000) + R"(,"sectors":90000,"type":"0x07"})";
    }
    // An MBR has room for four primary entries only, so twelve partitions in one table call for
    // GPT. Counting from C, the tenth letter is L, and the last two volumes are left out.
    UseBench(R"({"disks":[{"id":"g","sectors":4194304,"partitionStyle":"gpt","partitions":[)" +
             partitions + "]}]}");
    EXPECT_EQ(Letters(0), "CDEFGHIJKL");
}

TEST_F(VolumePrep, ReleaseDismountsOnlyWhenForcedOrHeld) {
    UseBench(R"({"disks":[{"id":"d","sectors":1048576,"partitions":[
        {"start":2048,"sectors":500000,"type":"0x07"},
        {"start":600000,"sectors":400000,"type":"0x07"}]}]})");
    release_volume('C', false);
    EXPECT_TRUE(machine().VolumeByLetter('C')->mounted) << "nobody holds it: left mounted";
    release_volume('C', true);
    EXPECT_FALSE(machine().VolumeByLetter('C')->mounted) << "forced: dismounted";

    machine().SetHolders('D', 1);
    release_volume('D', false);
    const auto d = machine().VolumeByLetter('D');
    EXPECT_FALSE(d->mounted) << "held by another program: dismounted without force";
    EXPECT_EQ(d->holders, 0);
}

TEST_F(VolumePrep, ReleaseOfAMissingVolumeReturnsWithTheLockFree) {
    UseBench(R"({"disks":[{"id":"d","sectors":1048576}]})");
    release_volume('Q', true);
    // try_to_lock gives its answer at once instead of waiting on a lock that is still held.
    std::unique_lock lock(g_volumeLock, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
}

TEST_F(VolumePrep, Fat32RunIsRetriedOnceAfterAForcedRelease) {
    UseBench(R"({"disks":[{"id":"d","sectors":1048576,"partitions":[
        {"start":2048,"sectors":1046528,"type":"0x07"}]}]})");
    DriveContext context;
    // The first run's lock fails; the retry goes through.
    machine().AddFault(LockFails(1));
    EXPECT_TRUE(format_drive_letter('C', context, true, kFormatKindFat32));
    EXPECT_EQ(context.formatKind.load(), kFormatKindFat32);
    const auto info = platform::Current().system().GetVolumeInformation("C:\\");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fileSystem, "FAT32");
}

TEST_F(VolumePrep, Fat32RunFailingTwiceReportsFailure) {
    UseBench(R"({"disks":[{"id":"d","sectors":1048576,"partitions":[
        {"start":2048,"sectors":1046528,"type":"0x07"}]}]})");
    DriveContext context;
    // Two faults outlast the single retry, so the failure has to reach the caller.
    machine().AddFault(LockFails(2));
    EXPECT_FALSE(format_drive_letter('C', context, true, kFormatKindFat32));
}

TEST_F(VolumePrep, SystemFormatOfAVolumeThatIsGoneFailsAndSetsTheKind) {
    UseBench(R"({"disks":[{"id":"d","sectors":1048576}]})");
    DriveContext context;
    // The bench has no partitions and so no volume M. The requested kind is stored in the context
    // even though the format fails.
    EXPECT_FALSE(format_drive_letter('M', context, true, kFormatKindSystem));
    EXPECT_EQ(context.formatKind.load(), kFormatKindSystem);
}

} // namespace
