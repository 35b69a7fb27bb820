#pragma once
// DriveContext: the unit through which the window's handlers and the format
// job reach a drive. It owns one back-end of each kind, points at the one in
// use, runs ATA commands through it with a uniform status check, and keeps the
// drive's last IDENTIFY DEVICE data.
//
// Result codes of the commands: 0 success; 1 refused (too many sectors),
// transfer failed without an ATA error, or registers not read back; 0x8002 to
// 0x801A an ATA condition (AtaErrorCode).

#include "drive/ata_drive.h"
#include "drive/drive_io.h"
#include "drive/identify.h"
#include "drive/usb_drive.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

// One ATA command handed to RunAtaCommand: the caller fills the flags, the
// data buffer (command.transfer.buffer) and the input registers.
struct AtaCommandDescription {
    DriveCommand command;
    std::uint32_t bytesPerSector = 0;
    std::uint32_t sectorCount = 0;
};

// Registers read back by ReadTaskFile.
struct TaskFileRecord {
    std::uint8_t status = 0;
    std::uint8_t error = 0;
};

class DriveContext {
public:
    static constexpr std::size_t kSectorBufferBytes = 2560;
    static constexpr std::uint32_t kMaxSectorsPerCommand = 4000;

    DriveContext();
    ~DriveContext();
    DriveContext(const DriveContext&) = delete;
    DriveContext& operator=(const DriveContext&) = delete;

    // Closes the device handle of the current back-end under its lock.
    void CloseDrive();
    // IDENTIFY DEVICE into `block`; on success sectorBuffer holds a copy and
    // identify has decoded it. Result code, 0 on success.
    int IdentifyDrive(std::span<std::uint8_t, 512> block);
    // Runs one ATA command through the current back-end. Result code, 0 on
    // success. The command's result, status and error are copied back into
    // the description.
    int RunAtaCommand(AtaCommandDescription& description);
    // Reads the task-file registers back: 0 when read, 1 when not.
    int ReadTaskFile(TaskFileRecord& record);
    // Result code of an ATA status/error pair, first match from the top.
    static int AtaErrorCode(std::uint8_t status, std::uint8_t error);

    CDriveIO* current = nullptr; // not owned; callers set it to usb.get()
    std::unique_ptr<CUsbDrive> usb;
    std::unique_ptr<CAtaDrive> ata;
    std::int32_t timeoutMs = 3000;                // copied into every command
    std::int32_t usbCurrent = 0;                  // 1 when current is usb (set by the callers)
    std::unique_ptr<CIdentify> identify;          // decoder of the last IDENTIFY block
    std::unique_ptr<std::uint8_t[]> sectorBuffer; // kSectorBufferBytes
    // 0 none yet, 1 FAT32 run, 2 system format; written by the format job,
    // read by the window's timer on another thread.
    std::atomic<int> formatKind{0};
};
