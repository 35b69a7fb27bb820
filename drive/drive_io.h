#pragma once
// CDriveIO: the abstract drive back-end, and DriveCommand, one ATA-level
// request to it. Two implementations: CUsbDrive (disks behind USB bridges)
// and CAtaDrive (disks on ATA/SATA controllers).

#include "platform/types.h"

#include <cstdint>
#include <mutex>
#include <string>

// Request kinds of DriveCommand::kind. Kinds 3, 6, 7, 8, 10 and 11 are no
// operations (result <- 1); kinds 12 to 255 do nothing at all and the
// request returns non-zero with its result as the caller set it.
enum DriveRequestKind : std::uint8_t {
    kRequestVersion = 0,      // reply area <- the back-end's version text
    kRequestReadStatus = 1,   // ATA status and error
    kRequestExecute = 2,      // the ATA command in the input registers
    kRequestSoftReset = 4,    // ATA soft reset
    kRequestReadTaskFile = 5, // read back the task-file registers
    kRequestSataRegister = 9, // SATA status/control register access
};

// True for the kinds every back-end answers with result <- 1 and nothing else.
constexpr bool IsNoOperationKind(std::uint8_t kind) {
    return kind == 3 || kind == 6 || kind == 7 || kind == 8 || kind == 10 || kind == 11;
}
// True for the kinds no back-end knows (12 to 255): nothing changes.
constexpr bool IsUnknownKind(std::uint8_t kind) {
    return kind >= 12;
}

// DriveCommand::result values.
inline constexpr std::uint8_t kResultDone = 1;
inline constexpr std::uint8_t kResultFailed = 3;

// DriveCommand::flags bits.
inline constexpr std::uint8_t kFlagPio = 0x04;
inline constexpr std::uint8_t kFlagFromDevice = 0x08;
inline constexpr std::uint8_t kFlagToDevice = 0x10;
inline constexpr std::uint8_t kFlagNoData = kFlagFromDevice | kFlagToDevice;
inline constexpr std::uint8_t kFlagDma = 0x20;

// Registers returned by kind 5, in reply-area order.
struct ReturnedRegisters {
    std::uint8_t status = 0;
    std::uint8_t error = 0;
    std::uint8_t sectorCount = 0;
    std::uint8_t lbaLow = 0;
    std::uint8_t lbaMid = 0;
    std::uint8_t lbaHigh = 0;
    std::uint8_t device = 0;
    std::uint8_t untouched = 0; // left alone by every back-end
    std::uint8_t zero = 0;      // always set to 0
    std::uint8_t prevSectorCount = 0;
    std::uint8_t prevLbaLow = 0;
    std::uint8_t prevLbaMid = 0;
    std::uint8_t prevLbaHigh = 0;
};

// The input task file, in DriveCommand order.
struct InputRegisters {
    std::uint8_t features = 0;
    std::uint8_t sectorCount = 0;
    std::uint8_t lbaLow = 0;
    std::uint8_t lbaMid = 0;
    std::uint8_t lbaHigh = 0;
    std::uint8_t device = 0;
    std::uint8_t command = 0;
    std::uint8_t prevFeatures = 0;
    std::uint8_t prevSectorCount = 0;
    std::uint8_t prevLbaLow = 0;
    std::uint8_t prevLbaMid = 0;
    std::uint8_t prevLbaHigh = 0;
};

struct DriveCommand {
    std::uint8_t kind = 0;
    std::uint8_t result = 0;
    std::uint8_t flags = 0;
    std::uint8_t status = 0;
    std::uint8_t error = 0;
    std::uint16_t subOperation = 0;
    std::uint32_t timesValid = 0;
    std::uint32_t startTime = 0;
    std::uint32_t endTime = 0;
    std::uint32_t timeout = 0;
    std::uint32_t sataRegisterValue = 0;
    // The reply area: the three uses never meet in one request, so they are
    // kept side by side rather than overlaid.
    struct Transfer {
        std::uint32_t length = 0;
        std::uint8_t reserved = 0;
        std::uint8_t* buffer = nullptr;
    } transfer;                        // kind 2
    const char* versionText = nullptr; // kind 0
    ReturnedRegisters returned;        // kind 5
    InputRegisters input;
};

class CDriveIO {
public:
    CDriveIO();
    virtual ~CDriveIO();
    CDriveIO(const CDriveIO&) = delete;
    CDriveIO& operator=(const CDriveIO&) = delete;

    // Slots 1–5.
    virtual int Enumerate(int flag) = 0;
    virtual int OpenByName(const std::string& path) = 0;
    virtual int OpenByIndex(int index) = 0;
    virtual int Close(int remove) = 0;
    virtual int Command(DriveCommand* command) = 0;

    int OpenDevice(const std::string& path);
    int OpenPhysicalDrive(int driveNumber);
    int SelectDrive(int driveNumber);
    // Closes the device handle under the lock and sets it to null. Every
    // close of m_hDevice, the callers' own included, goes through here.
    void CloseHandleLocked();

    // Fields (public as the callers use them directly).
    platform::Handle m_hDevice = platform::kNullHandle; // null when closed
    int m_nDriveCount = 0;
    int m_nCurrentIndex = -1;
    int m_driveNumbers[100] = {};
    std::uint64_t m_counterFrequency = 0;
    std::uint64_t m_counterBefore = 0;
    std::uint64_t m_counterAfter = 0;
    std::mutex m_lock; // guards replacing and closing m_hDevice

    // (c × 1 000 000) ÷ f in 64-bit arithmetic (product modulo 2^64, signed
    // division), low 32 bits: an absolute reading, not a duration.
    std::uint32_t CounterToMicroseconds(std::uint64_t counter) const;

protected:
    // Reads the monotonic counter into m_counterBefore / m_counterAfter,
    // immediately around one pass-through request.
    void ReadCounterBefore();
    void ReadCounterAfter();
    // Marks the command's times valid and stores both counters in microseconds.
    void StampTimes(DriveCommand& command) const;
};

// Drive letter → physical disk number, or −1 (no volume, not openable, or a
// volume spanning more than one disk).
int GetDiskNumberOfVolume(char letter);
// Number of disks the disk driver reports; 1 on success, 0 on failure.
int ReadDiskEnumCount(std::uint32_t* count);
