/*
 * Lists the physical disks this back-end serves, opens one of them and passes ATA commands to it
 * through the platform layer. Enumerate fills the table of disk numbers and OpenByIndex turns a
 * table position back into a disk number. Command then dispatches by request kind: an execute
 * request goes to the drive and leaves the returned registers in m_returned, and a later read-back
 * request copies them out without touching the drive. m_bReturnedValid ties those registers to the
 * device now open, so opening, closing and probing a disk clear it.
 */
#include "drive/ata_drive.h"

#include "platform/platform.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <string_view>

namespace {

constexpr char kAtaVersionText[] = "ATADRIVE v0.1";
constexpr char kDiskEnumKey[] = "SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum";
constexpr std::string_view kUsbStoragePrefix = "USBSTOR\\";
constexpr std::uint8_t kStatusReady = 0x50;
constexpr std::uint8_t kStatusError = 0x01;
constexpr std::uint8_t kStatusDeviceFault = 0x20;
constexpr std::uint8_t kErrorTransportFailed = 0x20;

// The size test comes first because std::equal reads prefix.size() characters from text. The casts
// to unsigned char are needed because std::tolower is undefined for negative char values.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

// Disk number of the volume holding the system directory; -1 when unknown.
int SystemDiskNumber() {
    const std::string directory = platform::Current().system().SystemDirectory();
    if (directory.empty()) {
        return -1;
    }
    // In a path such as C:\Windows the first character is the volume letter; the empty test above
    // makes this index valid.
    return GetDiskNumberOfVolume(directory[0]);
}

} // namespace

std::uint16_t AtaPassThroughFlags(std::uint8_t flags) {
    using namespace platform;
    // kFlagNoData covers both direction bits, so it serves as the mask here. With both bits set,
    // or neither, no case matches and the default gives flags without a data direction.
    switch (flags & kFlagNoData) {
    case kFlagFromDevice:
        return kAtaFlagsDrdyRequired | kAtaFlagsDataIn | kAtaFlags48Bit | kAtaFlagsNoMultiple;
    case kFlagToDevice:
        return kAtaFlagsDrdyRequired | kAtaFlagsDataOut | kAtaFlags48Bit | kAtaFlagsNoMultiple;
    default:
        return kAtaFlagsDrdyRequired | kAtaFlags48Bit;
    }
}

std::uint32_t AtaTimeoutSeconds(std::uint32_t timeoutMs) {
    // The sum is made in 64 bits because a time-out near the 32-bit maximum would wrap when 500 is
    // added. 1499 ms gives 1 s and 1500 ms gives 2 s.
    return static_cast<std::uint32_t>((std::uint64_t{timeoutMs} + 500U) / 1000U);
}

platform::AtaRequest BuildAtaRequest(const DriveCommand& command, std::uint32_t transferLength) {
    const InputRegisters& in = command.input;
    platform::AtaRequest request;
    request.ataFlags = AtaPassThroughFlags(command.flags);
    request.timeoutSeconds = AtaTimeoutSeconds(command.timeout);
    // The position in the array decides the register: features first, command seventh, the last
    // byte unused. PassThroughRequest reads the result by the same positions.
    request.current = {in.features, in.sectorCount, in.lbaLow,  in.lbaMid,
                       in.lbaHigh,  in.device,      in.command, 0};
    request.previous = {
        in.prevFeatures, in.prevSectorCount, in.prevLbaLow, in.prevLbaMid, in.prevLbaHigh, 0, 0, 0};
    const bool moves =
        (request.ataFlags & (platform::kAtaFlagsDataIn | platform::kAtaFlagsDataOut)) != 0;
    // The data span stays empty unless the flags name one direction, even if the command carries a
    // buffer and a length.
    if (moves && transferLength > 0 && command.transfer.buffer != nullptr) {
        request.data = {command.transfer.buffer, transferLength};
    }
    return request;
}

CAtaDrive::CAtaDrive() {
    std::fill(m_driveNumbers, m_driveNumbers + kMaxDrives, 0);
}

CAtaDrive::~CAtaDrive() {
    CloseHandleLocked();
}

int CAtaDrive::Enumerate(int flag) {
    // Zero is also a valid disk number, so the table cannot show which entries are in use;
    // m_nDriveCount does that.
    std::fill(m_driveNumbers, m_driveNumbers + kMaxDrives, 0);
    std::uint32_t count = 0;
    if (ReadDiskEnumCount(&count) == 0) {
        m_nDriveCount = 0;
        return 0;
    }
    // The value -1 matches no disk number, so with a zero flag or an unknown system disk nothing
    // is left out.
    const int systemDisk = flag != 0 ? SystemDiskNumber() : -1;

    auto& registry = platform::Current().registry();
    int listed = 0;
    // The INT_MAX test protects the cast below, and the test of listed protects the table. Skipped
    // disks leave no gaps: if disk 1 of 0, 1 and 2 is skipped, the table holds 0 and 2, and index
    // 1 means disk 2.
    for (std::uint32_t i = 0; i < count && i <= INT_MAX && listed < kMaxDrives; ++i) {
        const int number = static_cast<int>(i);
        if (flag != 0 && number == systemDisk) {
            continue;
        }
        // Twelve bytes hold the longest 32-bit int, eleven characters with its sign, and the
        // terminator.
        char valueName[12];
        std::snprintf(valueName, sizeof valueName, "%d", number);
        const auto value = registry.ReadValue(kDiskEnumKey, valueName);
        if (!value || value->type != platform::ValueType::String) {
            continue;
        }
        // USB mass-storage disks belong to the USB back-end.
        if (StartsWithIgnoreCase(value->text, kUsbStoragePrefix)) {
            continue;
        }
        // The probe uses the back-end's own handle: whatever was open is
        // closed, and nothing is open afterwards.
        m_bReturnedValid = false;
        m_nCurrentIndex = -1;
        const int opened = OpenPhysicalDrive(number);
        CloseHandleLocked();
        if (opened == 0) {
            continue;
        }
        m_driveNumbers[listed++] = number;
    }
    m_nDriveCount = listed;
    return listed;
}

int CAtaDrive::OpenByName(const std::string& path) {
    // A device opened by path has no place in the list, hence -1. The saved registers are dropped
    // before the open, so even a failed open leaves none of the previous device's to be read back.
    m_nCurrentIndex = -1;
    m_bReturnedValid = false;
    return OpenDevice(path);
}

int CAtaDrive::OpenByIndex(int index) {
    if (index < 0 || index >= m_nDriveCount || index >= kMaxDrives) {
        return 0; // not a listed drive: nothing changes
    }
    m_nCurrentIndex = index;
    m_bReturnedValid = false;
    return OpenPhysicalDrive(m_driveNumbers[index]);
}

int CAtaDrive::Close(int) {
    CloseHandleLocked();
    m_nCurrentIndex = -1;
    m_bReturnedValid = false;
    return 1;
}

int CAtaDrive::Command(DriveCommand* command) {
    if (command == nullptr) {
        return 0;
    }
    switch (command->kind) {
    case kRequestVersion:
        command->versionText = kAtaVersionText;
        return 1;
    case kRequestExecute:
        return PassThroughRequest(*command);
    case kRequestReadTaskFile:
        return ReadBackRequest(*command);
    default:
        // Nothing is sent to the drive for these kinds. An unknown kind also returns 1 but keeps
        // its result field as it was, so the return value alone does not show that anything was
        // done.
        if (!IsUnknownKind(command->kind)) {
            command->result = kResultDone; // kinds 1, 3, 4 and 6 to 11
        }
        return 1;
    }
}

// Runs one command and returns 1 only if the request completed and the drive reported neither
// error nor fault. Without an open device it returns 0 and leaves the command's fields alone.
int CAtaDrive::PassThroughRequest(DriveCommand& command) {
    if (m_hDevice == platform::kNullHandle) {
        return 0;
    }
    // With both direction bits set, a length left in the command is ignored, so a missing buffer
    // is no error then.
    const bool noData = (command.flags & kFlagNoData) == kFlagNoData;
    const std::uint32_t transferLength = noData ? 0 : command.transfer.length;
    if (transferLength > 0 && command.transfer.buffer == nullptr) {
        // A transfer without a buffer cannot be handed to the system.
        command.result = kResultFailed;
        command.status = 0;
        command.error = kErrorTransportFailed;
        return 0;
    }
    const platform::AtaRequest request = BuildAtaRequest(command, transferLength);

    // The two counter readings enclose only the system call, so building the request and copying
    // registers stay out of the measured time.
    ReadCounterBefore();
    const platform::AtaResult result = platform::Current().passThrough().Ata(m_hDevice, request);
    ReadCounterAfter();

    // The registers as they came back, whether or not the request completed.
    m_returned.error = result.current[0];
    m_returned.sectorCount = result.current[1];
    m_returned.lbaLow = result.current[2];
    m_returned.lbaMid = result.current[3];
    m_returned.lbaHigh = result.current[4];
    m_returned.device = result.current[5];
    m_returned.status = result.current[6];
    m_returned.prevSectorCount = result.previous[1];
    m_returned.prevLbaLow = result.previous[2];
    m_returned.prevLbaMid = result.previous[3];
    m_returned.prevLbaHigh = result.previous[4];
    m_bReturnedValid = true;
    StampTimes(command);

    // A request that came back is done only when the drive reported no error
    // and no fault: an aborted command comes back too.
    const bool driveFailed = (m_returned.status & (kStatusError | kStatusDeviceFault)) != 0;
    if (result.completed && !driveFailed) {
        command.result = kResultDone;
        // Success reports the fixed value 0x50; the status the drive really returned stays in
        // m_returned for a read-back.
        command.status = kStatusReady;
        command.error = 0;
        return 1;
    }
    command.result = kResultFailed;
    // A failed request whose status still reads 0x50 shows no fault of the drive, so the failure
    // is put down to the transport: status 0, error 0x20. Any other status is passed on with its
    // error register, such as 0x51 with 0x04.
    if (m_returned.status == kStatusReady) {
        command.status = 0;
        command.error = kErrorTransportFailed;
    } else {
        command.status = m_returned.status;
        command.error = m_returned.error;
    }
    return 0;
}

int CAtaDrive::ReadBackRequest(DriveCommand& command) {
    // Nothing to read back before a pass-through on the device open now.
    if (!m_bReturnedValid) {
        command.result = kResultFailed;
        command.status = 0;
        return 0;
    }
    ReturnedRegisters& out = command.returned;
    out.status = m_returned.status;
    out.error = m_returned.error;
    out.sectorCount = m_returned.sectorCount;
    out.lbaLow = m_returned.lbaLow;
    out.lbaMid = m_returned.lbaMid;
    out.lbaHigh = m_returned.lbaHigh;
    out.device = m_returned.device;
    out.zero = 0; // there is no previous features value
    out.prevSectorCount = m_returned.prevSectorCount;
    out.prevLbaLow = m_returned.prevLbaLow;
    out.prevLbaMid = m_returned.prevLbaMid;
    out.prevLbaHigh = m_returned.prevLbaHigh;
    command.status = m_returned.status;
    command.error = m_returned.error;
    command.result = kResultDone;
    return 1;
}
