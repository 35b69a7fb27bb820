// The back-end base: opening, selecting and closing the device handle, the
// counter conversion, and the two disk utility operations.
#include "drive/ata_drive.h"
#include "tests/drive/fake_platform.h"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string PhysicalDrive(int n) {
    return "\\\\.\\PHYSICALDRIVE" + std::to_string(n);
}

// The platform goes in first because the drive takes its counter frequency from it when it is
// constructed.
class DriveIo : public testing::Test {
protected:
    void SetUp() override {
        fake_ = drivetest::InstallFakePlatform();
        drive_ = std::make_unique<CAtaDrive>();
    }
    std::shared_ptr<drivetest::FakePlatform> fake_;
    std::unique_ptr<CAtaDrive> drive_;
};

TEST_F(DriveIo, FreshBackEndIsClosed) {
    EXPECT_EQ(drive_->m_hDevice, platform::kNullHandle);
    EXPECT_EQ(drive_->m_nDriveCount, 0);
    // -1 means that no entry of the drive list is current.
    EXPECT_EQ(drive_->m_nCurrentIndex, -1);
    for (int n : drive_->m_driveNumbers) {
        EXPECT_EQ(n, 0);
    }
    EXPECT_EQ(drive_->m_counterFrequency, fake_->systemFake.frequency);
}

// With no list to search, the number goes straight into the path, and the index stays -1 even
// though a drive is open.
TEST_F(DriveIo, SelectDriveOnAnEmptyListOpensThePhysicalDrivePath) {
    fake_->storageFake.openable.insert(PhysicalDrive(3));
    EXPECT_EQ(drive_->SelectDrive(3), 1);
    EXPECT_EQ(fake_->storageFake.PathOf(drive_->m_hDevice), PhysicalDrive(3));
    EXPECT_EQ(drive_->m_nCurrentIndex, -1);
    const platform::OpenOptions& options = fake_->storageFake.openOptions.back();
    EXPECT_TRUE(options.read && options.write && options.shareRead && options.shareWrite);
    // Whether or not the drive exists, the path is tried.
    EXPECT_EQ(drive_->SelectDrive(8), 0);
    EXPECT_EQ(fake_->storageFake.openAttempts.back(), PhysicalDrive(8));
}

TEST_F(DriveIo, SelectDriveSearchesANonEmptyList) {
    fake_->storageFake.openable.insert(PhysicalDrive(5));
    fake_->storageFake.openable.insert(PhysicalDrive(9));
    // The list is filled by hand, without Enumerate. Drive number 9 is at position 1, so a mix-up
    // of number and index would show.
    drive_->m_nDriveCount = 2;
    drive_->m_driveNumbers[0] = 5;
    drive_->m_driveNumbers[1] = 9;
    ASSERT_EQ(drive_->SelectDrive(9), 1);
    EXPECT_EQ(drive_->m_nCurrentIndex, 1);
    // Kept for comparison: a failed search must neither close this handle nor replace it with a
    // new one.
    const platform::Handle open = drive_->m_hDevice;
    // Not in the list: nothing changes, the open drive stays open.
    EXPECT_EQ(drive_->SelectDrive(3), 0);
    EXPECT_EQ(drive_->m_hDevice, open);
    EXPECT_EQ(drive_->m_nCurrentIndex, 1);
    EXPECT_EQ(fake_->storageFake.open.size(), 1u);
}

// A failed open does not fall back to the earlier drive. The old handle is closed and m_hDevice is
// null, so callers must not go on using the drive after a 0.
TEST_F(DriveIo, FailedOpenAfterASuccessfulOneLeavesNoHandle) {
    fake_->storageFake.openable.insert(PhysicalDrive(1));
    ASSERT_EQ(drive_->OpenByName(PhysicalDrive(1)), 1);
    EXPECT_EQ(drive_->OpenByName(PhysicalDrive(2)), 0);
    EXPECT_EQ(drive_->m_hDevice, platform::kNullHandle);
    EXPECT_TRUE(fake_->storageFake.open.empty()); // the first one was closed
}

// The path belongs to list entry 0, yet opening it by name does not look it up in the list: the
// index ends as -1.
TEST_F(DriveIo, OpenByNameNeverMakesAListedDriveCurrent) {
    fake_->storageFake.openable.insert(PhysicalDrive(5));
    drive_->m_nDriveCount = 1;
    drive_->m_driveNumbers[0] = 5;
    ASSERT_EQ(drive_->OpenByIndex(0), 1);
    ASSERT_EQ(drive_->OpenByName(PhysicalDrive(5)), 1);
    EXPECT_EQ(drive_->m_nCurrentIndex, -1);
}

TEST_F(DriveIo, CloseHandleLockedClosesOnceAndNulls) {
    fake_->storageFake.openable.insert(PhysicalDrive(1));
    ASSERT_EQ(drive_->OpenPhysicalDrive(1), 1);
    drive_->CloseHandleLocked();
    // The second call finds the handle already null and must not reach the platform again, hence
    // the single close counted below.
    drive_->CloseHandleLocked();
    EXPECT_EQ(drive_->m_hDevice, platform::kNullHandle);
    EXPECT_EQ(fake_->storageFake.closes, 1);
}

TEST_F(DriveIo, DestructionClosesTheHandle) {
    fake_->storageFake.openable.insert(PhysicalDrive(1));
    ASSERT_EQ(drive_->OpenPhysicalDrive(1), 1);
    // Destroyed by hand while fake_ is still held, so the open handles can be inspected
    // afterwards.
    drive_.reset();
    EXPECT_TRUE(fake_->storageFake.open.empty());
}

// The result is counter * 1000000 / frequency, cut to 32 bits. The division truncates: 123456789
// ticks at 10 MHz are 12345678.9 microseconds and give 12345678. A frequency of 0 gives 0 instead
// of a division by zero.
TEST_F(DriveIo, CounterToMicroseconds) {
    struct Case {
        std::uint64_t frequency, counter;
        std::uint32_t microseconds;
    };
    const Case cases[] = {
        {1000000, 5, 5},
        {3000000, 3000000, 1000000},
        {10000000, 123456789, 12345678},
        {1000000000, 5000000000000, 705032704}, // 5 000 000 000: its low 32 bits
        // The product wraps modulo 2^64 and is divided as a signed number.
        {1000000, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFF}, // -1000000 / 1000000 = -1
        {0, 42, 0},
    };
    for (const Case& c : cases) {
        // Has to be set before the drive is built, which is why each case constructs its own drive
        // instead of using drive_.
        fake_->systemFake.frequency = c.frequency;
        CAtaDrive drive;
        EXPECT_EQ(drive.CounterToMicroseconds(c.counter), c.microseconds)
            << c.frequency << " Hz, " << c.counter;
    }
}

// A volume has a disk number only if it reports exactly one extent; two extents, an empty list and
// a failed query end as -1, like a volume that cannot be opened.
TEST_F(DriveIo, DiskNumberOfVolume) {
    auto& storage = fake_->storageFake;
    storage.openable.insert("\\\\?\\C:");
    // The first value of an extent is the disk number, the one the function returns.
    storage.extents["\\\\?\\C:"] = {{0, 1048576, 1 << 30}};
    storage.openable.insert("\\\\?\\E:");
    storage.extents["\\\\?\\E:"] = {{3, 1048576, 1 << 30}, {4, 1048576, 1 << 30}};
    storage.openable.insert("\\\\?\\F:");
    storage.extents["\\\\?\\F:"] = {};
    storage.openable.insert("\\\\?\\G:"); // no extents answer at all
    storage.openable.insert("\\\\?\\H:");
    storage.extents["\\\\?\\H:"] = {{7, 0, 512}};

    EXPECT_EQ(GetDiskNumberOfVolume('C'), 0);
    EXPECT_EQ(GetDiskNumberOfVolume('D'), -1); // no volume
    EXPECT_EQ(GetDiskNumberOfVolume('E'), -1); // spans two disks
    EXPECT_EQ(GetDiskNumberOfVolume('F'), -1);
    EXPECT_EQ(GetDiskNumberOfVolume('G'), -1);
    // A number other than 0 shows that the result is taken from the extent and is not just a fixed
    // success value.
    EXPECT_EQ(GetDiskNumberOfVolume('H'), 7);
    EXPECT_FALSE(storage.openOptions.back().write); // the volume is opened for reading
    // Also covers the volumes that ended in -1 after being opened: their handles must be closed on
    // those paths too.
    EXPECT_TRUE(storage.open.empty());
}

TEST_F(DriveIo, DiskEnumCount) {
    const std::pair<std::string, std::string> key{"SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum",
                                                  "Count"};
    // An arbitrary start value. It must survive the failing calls, since the output is written
    // only on success.
    std::uint32_t count = 99;
    EXPECT_EQ(ReadDiskEnumCount(&count), 0);
    EXPECT_EQ(count, 99u);

    // A value of the wrong type counts as a failure: the text "4" is not converted to a number.
    platform::PropertyValue text;
    text.type = platform::ValueType::String;
    text.text = "4";
    fake_->registryFake.values[key] = text;
    EXPECT_EQ(ReadDiskEnumCount(&count), 0);
    EXPECT_EQ(count, 99u);

    platform::PropertyValue number;
    number.type = platform::ValueType::Dword;
    number.dword = 4;
    // Replaces the text under the same key, so only the type of the value separates this success
    // from the failure before it.
    fake_->registryFake.values[key] = number;
    EXPECT_EQ(ReadDiskEnumCount(&count), 1);
    EXPECT_EQ(count, 4u);
}

} // namespace
