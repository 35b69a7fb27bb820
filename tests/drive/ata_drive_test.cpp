// CAtaDrive: enumeration from the disk service's list and the direct ATA
// pass-through, against the scripted platform.
#include "drive/ata_drive.h"
#include "tests/drive/fake_platform.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using platform::AtaRequest;
using platform::AtaResult;
using platform::PropertyValue;
using platform::ValueType;

constexpr char kEnumKey[] = "SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum";

// The number is both the value name under the enum key and the suffix of the device path, so list
// entry 5 is opened as PHYSICALDRIVE5.
std::string PhysicalDrive(int n) {
    return "\\\\.\\PHYSICALDRIVE" + std::to_string(n);
}

// Plain strings are the default; the other types exist to show that a valid-looking ID of the
// wrong type is passed over.
PropertyValue Text(const std::string& text, ValueType type = ValueType::String) {
    PropertyValue value;
    value.type = type;
    value.text = text;
    return value;
}

PropertyValue Dword(std::uint32_t number) {
    PropertyValue value;
    value.type = ValueType::Dword;
    value.dword = number;
    return value;
}

// Slot 0 holds the error and slot 6 the status. The other values are all different, so a register
// copied to the wrong field shows up in the read-back checks.
AtaResult Returned(bool completed, std::uint8_t status, std::uint8_t error) {
    AtaResult result;
    result.completed = completed;
    result.current = {error, 0x01, 0x02, 0x03, 0x04, 0xE0, status, 0};
    result.previous = {0, 0x11, 0x12, 0x13, 0x14, 0, 0, 0};
    return result;
}

// GoogleTest builds a fresh fixture for every TEST_F, so neither the fake's contents nor the
// drive's list carries over between tests.
class AtaDrive : public testing::Test {
protected:
    // The fake goes in before the drive is constructed, so the drive works against it from its
    // first call.
    void SetUp() override {
        fake_ = drivetest::InstallFakePlatform();
        drive_ = std::make_unique<CAtaDrive>();
    }
    void SetValue(const std::string& name, const PropertyValue& value) {
        fake_->registryFake.values[{kEnumKey, name}] = value;
    }
    // The disk list of one machine: a system disk, USB disks, values of the
    // wrong type, a disk that does not open and a second SATA disk.
    void StandardMachine() {
        // The count covers entries 0 to 6. Only 0 and 5 pass every check: 1 and 6 are USB, 2 and 3
        // have the wrong value type, and 4 cannot be opened.
        SetValue("Count", Dword(7));
        SetValue("0", Text("IDE\\DiskST1000\\5&1a&0&0.0.0"));
        SetValue("1", Text("usbstor\\disk&ven_halvern&prod_x\\a1b2&0"));
        SetValue("2", Text("SCSI\\Disk&Ven_ATA\\4&2", ValueType::ExpandString));
        SetValue("3", Text("SCSI\\Disk&Ven_ATA\\4&3", ValueType::MultiString));
        SetValue("4", Text("SCSI\\Disk&Ven_ATA\\4&4"));
        SetValue("5", Text("SCSI\\Disk&Ven_ATA\\4&5"));
        SetValue("6", Text("USBSTOR\\Disk&Ven_X\\6"));
        // Disks 1, 2, 3 and 6 are openable on purpose, so only their ID or value type can keep
        // them off the list. Disk 4 is left out, so only the failed open excludes it.
        for (int n : {0, 1, 2, 3, 5, 6}) {
            fake_->storageFake.openable.insert(PhysicalDrive(n));
        }
        // The volume must be openable and have an extent, since the system directory is traced to
        // its disk through both. The extent's first number is the disk, here 0.
        fake_->storageFake.openable.insert("\\\\?\\C:");
        fake_->storageFake.extents["\\\\?\\C:"] = {{0, 1048576, 1 << 30}};
    }
    // Copies just the first m_nDriveCount slots. The braces pick the iterator-range constructor,
    // because pointers do not convert to int elements.
    std::vector<int> Listed() const {
        return {drive_->m_driveNumbers, drive_->m_driveNumbers + drive_->m_nDriveCount};
    }

    // Declared before drive_, so it is destroyed after it and the fake is still held while the
    // drive's destructor runs.
    std::shared_ptr<drivetest::FakePlatform> fake_;
    std::unique_ptr<CAtaDrive> drive_;
};

TEST_F(AtaDrive, EnumerationSkipsWhatIsNotAnAtaDisk) {
    StandardMachine();
    EXPECT_EQ(drive_->Enumerate(0), 2);
    EXPECT_EQ(Listed(), (std::vector<int>{0, 5}));
    // With the flag the disk of the system directory (C: on disk 0) goes too.
    EXPECT_EQ(drive_->Enumerate(1), 1);
    EXPECT_EQ(Listed(), (std::vector<int>{5}));
    // The first run left 5 in this slot. The second moved 5 to slot 0, so a leftover 5 here would
    // mean the old table was not reset.
    EXPECT_EQ(drive_->m_driveNumbers[1], 0); // cleared by the new enumeration
    // The system disk unknown (-1): nothing is skipped for it.
    fake_->systemFake.systemDirectory = "";
    EXPECT_EQ(drive_->Enumerate(1), 2);
    fake_->systemFake.systemDirectory = "Q:\\Windows"; // no such volume
    EXPECT_EQ(drive_->Enumerate(1), 2);
    // A probe leaves nothing open.
    EXPECT_EQ(drive_->m_hDevice, platform::kNullHandle);
    EXPECT_TRUE(fake_->storageFake.open.empty());
}

// Only an ID that begins with the eight characters "USBSTOR\" (any case)
// names a USB mass-storage disk; an ID that merely begins with "USBSTOR"
// does not, and such a disk is probed like any other.
TEST_F(AtaDrive, UsbStoragePrefixIsEightCharacters) {
    // "USBSTORAGE\" matches the first seven characters and then has an A where the backslash
    // belongs, so it is listed. Comparing only seven characters would wrongly drop it, along with
    // "USBSTOR" and "USBSTOR#".
    struct Case {
        const char* id;
        bool listed;
    } cases[] = {
        {"USBSTOR\\Disk&Ven_X\\1", false},
        {"usbStor\\disk&ven_x\\1", false},
        {"USBSTOR", true},
        {"USBSTOR#Disk&Ven_X#1", true},
        {"USBSTORAGE\\Disk\\1", true},
        {"USBSTO\\Disk\\1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        fake_->registryFake.values.clear();
        SetValue("Count", Dword(1));
        SetValue("0", Text(c.id));
        fake_->storageFake.openable.insert(PhysicalDrive(0));
        EXPECT_EQ(drive_->Enumerate(0), c.listed ? 1 : 0);
    }
}

TEST_F(AtaDrive, EnumerationWithoutACountListsNothing) {
    StandardMachine();
    // Entries 0 to 6 are still there, which shows that the count drives the walk and that names
    // are not probed without it.
    fake_->registryFake.values.erase({kEnumKey, "Count"});
    EXPECT_EQ(drive_->Enumerate(0), 0);
    EXPECT_EQ(drive_->m_nDriveCount, 0);
    // A count stored as text is not converted; it is treated like a missing one.
    SetValue("Count", Text("7"));
    EXPECT_EQ(drive_->Enumerate(0), 0);
}

TEST_F(AtaDrive, EnumerationClosesTheOpenDevice) {
    StandardMachine();
    // The handle has to be open beforehand, otherwise the null handle checked below would prove
    // nothing. Callers must open a drive again after enumerating.
    ASSERT_EQ(drive_->OpenByName(PhysicalDrive(5)), 1);
    drive_->Enumerate(0);
    EXPECT_EQ(drive_->m_hDevice, platform::kNullHandle);
    EXPECT_TRUE(fake_->storageFake.open.empty());
}

// All 150 disks qualify, so only the table size can end the walk. Nothing is skipped, so slot and
// disk number agree and slot 99 holds disk 99.
TEST_F(AtaDrive, EnumerationStopsWhenTheTableIsFull) {
    SetValue("Count", Dword(150));
    for (int n = 0; n < 150; ++n) {
        SetValue(std::to_string(n), Text("SCSI\\Disk\\" + std::to_string(n)));
        fake_->storageFake.openable.insert(PhysicalDrive(n));
    }
    EXPECT_EQ(drive_->Enumerate(0), CAtaDrive::kMaxDrives);
    EXPECT_EQ(drive_->m_driveNumbers[99], 99);
}

TEST(AtaPassThroughFlags, ByDirectionBits) {
    // Bits 0x08 and 0x10 choose the direction. One alone gives 0x2B or 0x2D, which share 0x29 and
    // differ in 0x02 against 0x04; neither or both gives 0x09. Adding 0x04 or 0x20 to the input
    // changes nothing.
    const std::pair<std::uint8_t, std::uint16_t> cases[] = {
        {0x00, 0x09}, {0x04, 0x09}, {0x08, 0x2B}, {0x0C, 0x2B}, {0x10, 0x2D},
        {0x14, 0x2D}, {0x18, 0x09}, {0x1C, 0x09}, {0x28, 0x2B}, {0x30, 0x2D},
    };
    for (const auto& [flags, ataFlags] : cases) {
        // The cast makes a failure print a number, since a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(AtaPassThroughFlags(flags), ataFlags) << int(flags);
    }
}

TEST(AtaPassThroughFlags, TimeoutRounding) {
    // Halves round up: 2499 gives 2 and 2500 gives 3. The largest input guards against overflow:
    // adding 500 in 32 bits would wrap 4294967295 to 499 and yield 0 seconds instead of 4294967.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {3000, 3}, {2499, 2}, {2500, 3}, {0, 0}, {499, 0}, {500, 1}, {0xFFFFFFFF, 4294967}};
    for (const auto& [ms, seconds] : cases) {
        EXPECT_EQ(AtaTimeoutSeconds(ms), seconds) << ms;
    }
}

TEST(AtaPassThroughFlags, RequestRegistersAndData) {
    std::vector<std::uint8_t> data(1024);
    DriveCommand command;
    command.flags = kFlagPio | kFlagFromDevice;
    command.timeout = 3000;
    // Twelve bytes in order: the first seven fill the current registers, with the command 0xEC
    // last, and the remaining five fill the start of the previous set. Slots without an input byte
    // become 0.
    command.input = {0x11, 0x12, 0x13, 0x14, 0x15, 0xA0, 0xEC, 0x21, 0x22, 0x23, 0x24, 0x25};
    command.transfer.buffer = data.data();
    const AtaRequest request = BuildAtaRequest(command, 512);
    EXPECT_EQ(request.ataFlags, 0x2B); // a 28-bit command still carries the 48-bit flag
    EXPECT_EQ(request.timeoutSeconds, 3u);
    EXPECT_EQ(request.current,
              (platform::AtaRegisters{0x11, 0x12, 0x13, 0x14, 0x15, 0xA0, 0xEC, 0}));
    EXPECT_EQ(request.previous, (platform::AtaRegisters{0x21, 0x22, 0x23, 0x24, 0x25, 0, 0, 0}));
    // The request points at the caller's buffer instead of a copy, so the buffer must outlive it.
    // Its size comes from the length argument, 512, not from the 1024 bytes allocated.
    EXPECT_EQ(request.data.data(), data.data());
    EXPECT_EQ(request.data.size(), 512u);

    command.flags = kFlagNoData;
    EXPECT_TRUE(BuildAtaRequest(command, 0).data.empty());
}

TEST_F(AtaDrive, KindsOtherThanExecuteAndReadBack) {
    struct Case {
        std::uint8_t kind;
        std::uint8_t result;
    };
    // Result 0x77 is the preset, so 0, 12 and 200 show kinds that leave the field alone, while the
    // others write 1. Command returns nonzero for all of them, even the unknown 200.
    const Case cases[] = {{0, 0x77}, {1, 1}, {3, 1},  {4, 1},  {6, 1},     {7, 1},
                          {8, 1},    {9, 1}, {10, 1}, {11, 1}, {12, 0x77}, {200, 0x77}};
    for (const Case& c : cases) {
        DriveCommand command;
        command.kind = c.kind;
        command.result = 0x77;
        command.status = 0x66;
        EXPECT_NE(drive_->Command(&command), 0);
        EXPECT_EQ(command.result, c.result) << int(c.kind);
        EXPECT_EQ(command.status, 0x66);
        if (c.kind == 0) {
            EXPECT_STREQ(command.versionText, "ATADRIVE v0.1");
        }
    }
    EXPECT_TRUE(fake_->passFake.ata.empty());
}

// With no device the call returns 0 and leaves the presets in place, so a caller cannot learn of
// this failure from result or status.
TEST_F(AtaDrive, ExecuteWithoutAnOpenDeviceIsUntouched) {
    DriveCommand command;
    command.kind = kRequestExecute;
    command.result = 0x77;
    command.status = 0x66;
    EXPECT_EQ(drive_->Command(&command), 0);
    EXPECT_EQ(command.result, 0x77);
    EXPECT_EQ(command.status, 0x66);
    EXPECT_EQ(command.timesValid, 0u);
    EXPECT_TRUE(fake_->passFake.ata.empty());
}

TEST_F(AtaDrive, ExecuteOutcomes) {
    fake_->storageFake.openable.insert(PhysicalDrive(1));
    ASSERT_EQ(drive_->OpenByName(PhysicalDrive(1)), 1);
    struct Case {
        const char* name;
        AtaResult answer;
        int returned;
        std::uint8_t result, status, error;
    };
    // Completion alone is not success: 0x51 and 0x70 fail although the request came back. On
    // success the status is reported as 0x50 even if the drive gave 0x40. A failed request whose
    // registers read 0x50 with no error is reported as status 0x00 and error 0x20, so it cannot
    // pass for a good one.
    const Case cases[] = {
        {"done", Returned(true, 0x50, 0x00), 1, kResultDone, 0x50, 0x00},
        {"done, drive reports DSC clear", Returned(true, 0x40, 0x00), 1, kResultDone, 0x50, 0},
        {"failed while the drive reads ready", Returned(false, 0x50, 0x00), 0, kResultFailed, 0x00,
         0x20},
        {"failed with the drive's error", Returned(false, 0x51, 0x10), 0, kResultFailed, 0x51,
         0x10},
        {"came back aborted by the drive", Returned(true, 0x51, 0x04), 0, kResultFailed, 0x51,
         0x04},
        {"came back with a device fault", Returned(true, 0x70, 0x00), 0, kResultFailed, 0x70, 0x00},
    };
    std::vector<std::uint8_t> data(512);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->passFake.onAta = [&c](const AtaRequest&) { return c.answer; };
        DriveCommand command;
        command.kind = kRequestExecute;
        command.flags = kFlagPio | kFlagFromDevice;
        command.timeout = 2500;
        command.input.command = 0xEC;
        command.input.device = 0xA0;
        command.transfer.length = 512;
        command.transfer.buffer = data.data();
        EXPECT_EQ(drive_->Command(&command), c.returned);
        EXPECT_EQ(command.result, c.result);
        EXPECT_EQ(command.status, c.status);
        EXPECT_EQ(command.error, c.error);
        // The times are marked valid for failed commands too, not just for completed ones.
        EXPECT_EQ(command.timesValid, 1u);
        EXPECT_EQ(fake_->passFake.ata.back().timeoutSeconds, 3u);
        EXPECT_EQ(fake_->passFake.ata.back().data.size(), 512u);
        EXPECT_EQ(fake_->passFake.ataHandles.back(), drive_->m_hDevice);

        // The read-back reports the registers as they came back.
        DriveCommand readBack;
        readBack.kind = kRequestReadTaskFile;
        // Both fields are preset to nonzero values to tell them apart: the read-back leaves the
        // first as it was and overwrites the second with 0.
        readBack.returned.untouched = 0xAA;
        readBack.returned.zero = 0xBB;
        EXPECT_EQ(drive_->Command(&readBack), 1);
        EXPECT_EQ(readBack.result, kResultDone);
        // These are the raw registers, not the adjusted values from the execute. After the request
        // that failed while ready, the command showed 0x00 and 0x20, but the read-back gives 0x50
        // and 0x00.
        EXPECT_EQ(readBack.returned.status, c.answer.current[6]);
        EXPECT_EQ(readBack.returned.error, c.answer.current[0]);
        EXPECT_EQ(readBack.returned.sectorCount, 0x01);
        EXPECT_EQ(readBack.returned.lbaLow, 0x02);
        EXPECT_EQ(readBack.returned.lbaMid, 0x03);
        EXPECT_EQ(readBack.returned.lbaHigh, 0x04);
        EXPECT_EQ(readBack.returned.device, 0xE0);
        EXPECT_EQ(readBack.returned.untouched, 0xAA);
        EXPECT_EQ(readBack.returned.zero, 0);
        EXPECT_EQ(readBack.returned.prevSectorCount, 0x11);
        EXPECT_EQ(readBack.returned.prevLbaLow, 0x12);
        EXPECT_EQ(readBack.returned.prevLbaMid, 0x13);
        EXPECT_EQ(readBack.returned.prevLbaHigh, 0x14);
        EXPECT_EQ(readBack.status, c.answer.current[6]);
        EXPECT_EQ(readBack.error, c.answer.current[0]);
    }
}

TEST_F(AtaDrive, ReadBackBeforeAnyExecuteFails) {
    fake_->storageFake.openable.insert(PhysicalDrive(1));
    fake_->storageFake.openable.insert(PhysicalDrive(2));
    DriveCommand readBack;
    readBack.kind = kRequestReadTaskFile;
    // A good-looking status is preset so that the check for 0 proves the failing read-back clears
    // it.
    readBack.status = 0x50;
    EXPECT_EQ(drive_->Command(&readBack), 0);
    EXPECT_EQ(readBack.result, kResultFailed);
    EXPECT_EQ(readBack.status, 0);

    // Registers of one drive are not reported for the next one opened.
    ASSERT_EQ(drive_->OpenByName(PhysicalDrive(1)), 1);
    fake_->passFake.onAta = [](const AtaRequest&) { return Returned(true, 0x50, 0); };
    DriveCommand execute;
    execute.kind = kRequestExecute;
    execute.flags = kFlagNoData;
    drive_->Command(&execute);
    // The read-back has to succeed here first; then its failure after the next open can only come
    // from the registers being dropped.
    ASSERT_EQ(drive_->Command(&readBack), 1);
    ASSERT_EQ(drive_->OpenByName(PhysicalDrive(2)), 1);
    EXPECT_EQ(drive_->Command(&readBack), 0);
    EXPECT_EQ(readBack.result, kResultFailed);
}

TEST_F(AtaDrive, CloseClosesTheHandle) {
    fake_->storageFake.openable.insert(PhysicalDrive(4));
    // The list is filled by hand, so opening can be tested without an enumeration. Index 0 is a
    // position in it and leads to disk 4.
    drive_->m_nDriveCount = 1;
    drive_->m_driveNumbers[0] = 4;
    ASSERT_EQ(drive_->OpenByIndex(0), 1);
    EXPECT_EQ(drive_->m_nCurrentIndex, 0);
    EXPECT_EQ(fake_->storageFake.PathOf(drive_->m_hDevice), PhysicalDrive(4));
    EXPECT_EQ(drive_->Close(1), 1);
    EXPECT_EQ(drive_->m_nCurrentIndex, -1);
    EXPECT_EQ(drive_->m_hDevice, platform::kNullHandle);
    EXPECT_TRUE(fake_->storageFake.open.empty());
}

// No path is openable here, so every open fails and the attempts recorded by the fake show which
// path was tried.
TEST_F(AtaDrive, OpenByIndex) {
    drive_->m_nDriveCount = 2;
    drive_->m_driveNumbers[0] = 4;
    drive_->m_driveNumbers[1] = 7;
    // The index is taken even when the open fails.
    EXPECT_EQ(drive_->OpenByIndex(1), 0);
    EXPECT_EQ(drive_->m_nCurrentIndex, 1);
    EXPECT_EQ(fake_->storageFake.openAttempts.back(), PhysicalDrive(7));
    // An index outside the list changes nothing.
    const std::size_t attempts = fake_->storageFake.openAttempts.size();
    // With two entries, 2 is the first index past the end. The unchanged attempt count shows the
    // range check comes before any open.
    EXPECT_EQ(drive_->OpenByIndex(2), 0);
    EXPECT_EQ(drive_->OpenByIndex(-1), 0);
    EXPECT_EQ(drive_->m_nCurrentIndex, 1);
    EXPECT_EQ(fake_->storageFake.openAttempts.size(), attempts);
}

} // namespace
