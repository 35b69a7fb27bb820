/*
 * Sends ATA commands to the back-end that current points at and reduces each outcome to one result
 * code. IdentifyDrive builds a command and hands it to RunAtaCommand, which judges the status the
 * back-end left. When that does not settle the matter, it gets the registers from ReadTaskFile and
 * their meaning from AtaErrorCode. Until a caller sets current, commands return 1 and closing does
 * nothing.
 */
#include "drive/drive_context.h"

#include <cstring>

namespace {

constexpr std::uint8_t kIdentifyDevice = 0xEC;
constexpr std::uint8_t kDeviceLba = 0xA0;

// ATA status bits.
constexpr std::uint8_t kStatusErr = 0x01;
constexpr std::uint8_t kStatusCorr = 0x04;
constexpr std::uint8_t kStatusDrq = 0x08;
constexpr std::uint8_t kStatusDsc = 0x10;
constexpr std::uint8_t kStatusDf = 0x20;
constexpr std::uint8_t kStatusDrdy = 0x40;
constexpr std::uint8_t kStatusBsy = 0x80;

// The match is exact, so a status with one more bit set, such as 0x58 with DRQ, fails here and is
// settled by reading the registers back.
bool IsGoodStatus(std::uint8_t status) {
    return status == 0x50 || status == 0x52 || status == 0x40 || status == 0x42;
}

} // namespace

DriveContext::DriveContext()
    : usb(std::make_unique<CUsbDrive>()), ata(std::make_unique<CAtaDrive>()),
      sectorBuffer(std::make_unique<std::uint8_t[]>(kSectorBufferBytes)) {
    identify = std::make_unique<CIdentify>();
}

// The back-ends close their own handles in their destructors.
DriveContext::~DriveContext() = default;

void DriveContext::CloseDrive() {
    if (current != nullptr) {
        current->CloseHandleLocked();
    }
}

int DriveContext::IdentifyDrive(std::span<std::uint8_t, 512> block) {
    AtaCommandDescription description;
    description.command.flags = kFlagPio | kFlagFromDevice;
    description.command.input.sectorCount = 1;
    description.command.input.device = kDeviceLba;
    description.command.input.command = kIdentifyDevice;
    description.command.transfer.buffer = block.data();
    description.bytesPerSector = 512;
    description.sectorCount = 1;

    const int code = RunAtaCommand(description);
    // A failure leaves both sectorBuffer and the decoded data as they were.
    if (code == 0) {
        std::memcpy(sectorBuffer.get(), block.data(), block.size());
        identify->SetData({sectorBuffer.get(), block.size()}, 1);
    }
    return code;
}

int DriveContext::RunAtaCommand(AtaCommandDescription& description) {
    DriveCommand command;
    command.kind = kRequestExecute;
    command.timesValid = 0;
    command.timeout = static_cast<std::uint32_t>(timeoutMs);
    command.flags = description.command.flags;
    command.transfer.length = description.bytesPerSector * description.sectorCount;
    command.transfer.buffer = description.command.transfer.buffer;
    command.input = description.command.input;

    // Both direction bits together mean no data, which exempts a command from the sector limit;
    // flags with neither bit still count as moving data.
    const bool movesData = (command.flags & kFlagNoData) != kFlagNoData;
    if (description.sectorCount > kMaxSectorsPerCommand && movesData) {
        return 1;
    }
    if (current == nullptr) {
        return 1; // no back-end to send it to
    }
    current->Command(&command); // the outcome is read from the fields

    int code = 0;
    if (command.result == kResultDone && IsGoodStatus(command.status)) {
        code = 0;
    } else if (command.result != kResultDone && command.status == 0x40) {
        // A bare 0x40 is accepted without a report of completion, but if the result is
        // kResultFailed the last check still returns 1.
        code = 0;
    } else {
        TaskFileRecord record;
        if (ReadTaskFile(record) != 0) {
            code = 1;
        } else {
            command.status = record.status;
            command.error = record.error;
            code = AtaErrorCode(record.status, record.error);
        }
    }

    // Copied back on failure too, so the caller can see the registers behind a code; the two early
    // returns above leave the description untouched.
    description.command.result = command.result;
    description.command.status = command.status;
    description.command.error = command.error;
    description.command.timesValid = command.timesValid;
    description.command.startTime = command.startTime;
    description.command.endTime = command.endTime;

    // A good status does not outweigh a failed transfer: result 3 with registers reading 0x50 and
    // 0 gives code 0 above and 1 here.
    if (code == 0 && command.result == kResultFailed) {
        return 1;
    }
    return code;
}

int DriveContext::ReadTaskFile(TaskFileRecord& record) {
    if (current == nullptr) {
        return 1;
    }
    // A separate command keeps the caller's own request intact, and record is written only once
    // the read has succeeded.
    DriveCommand command;
    command.kind = kRequestReadTaskFile;
    command.flags = 0;
    current->Command(&command);
    if (command.result != kResultDone) {
        return 1;
    }
    record.status = command.returned.status;
    record.error = command.returned.error;
    return 0;
}

// Order decides when several bits are set: status 0x51 with error 0x44 gives 0x800E, because bit 6
// is tested before bit 2. The other status bits are tried only when ERR is clear; 0x50 passes them
// all and gives 0.
int DriveContext::AtaErrorCode(std::uint8_t status, std::uint8_t error) {
    if ((status & kStatusErr) != 0) {
        if ((error & 0x80) != 0) {
            return 0x800D; // interface CRC or bad block
        }
        if ((error & 0x40) != 0) {
            return 0x800E; // uncorrectable data
        }
        if ((error & 0x20) != 0) {
            return 0x800F; // media changed
        }
        if ((error & 0x10) != 0) {
            return 0x8010; // ID not found
        }
        if ((error & 0x08) != 0) {
            return 0x800F; // media change requested
        }
        if ((error & 0x04) != 0) {
            return 0x8011; // command aborted
        }
        if ((error & 0x02) != 0) {
            return 0x8012; // no media
        }
        if ((error & 0x01) != 0) {
            return 0x8013; // address mark not found
        }
        return 0;
    }
    if ((status & kStatusBsy) != 0) {
        return 0x801A;
    }
    if ((status & kStatusDrq) != 0) {
        return 0x8002;
    }
    if ((status & kStatusDf) != 0) {
        return 0x8008;
    }
    if ((status & kStatusDrdy) == 0) {
        return 0x8009;
    }
    if ((status & kStatusDsc) == 0) {
        return 0x800A;
    }
    if ((status & kStatusCorr) != 0) {
        return 0x800B;
    }
    return 0;
}
