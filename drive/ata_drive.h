#pragma once
// CAtaDrive: the back-end for disks on ATA/SATA controllers. It lists the
// disks of the disk service that are not USB mass-storage devices and hands
// ATA commands to them with the system's direct ATA pass-through.

#include "drive/drive_io.h"
#include "platform/passthrough.h"

#include <cstdint>
#include <string>

// AtaFlags of the pass-through by the request's direction bits: from the
// device 0x2B, to the device 0x2D, none (or both) 0x09. The 48-bit flag is set
// for every command, 28-bit ones included.
std::uint16_t AtaPassThroughFlags(std::uint8_t flags);
// (ms + 500) / 1000 whole seconds; 0 ms gives 0 s.
std::uint32_t AtaTimeoutSeconds(std::uint32_t timeoutMs);
// The pass-through request of a kind-2 command with `transferLength` bytes at
// `data` (no data span when the flags move none).
platform::AtaRequest BuildAtaRequest(const DriveCommand& command, std::uint32_t transferLength);

class CAtaDrive : public CDriveIO {
public:
    // The drive-number table holds up to 100 disks; Enumerate stops listing
    // when it is full.
    static constexpr int kMaxDrives = 100;

    CAtaDrive();
    ~CAtaDrive() override;

    // Lists the disk service's disks that are not USB mass-storage devices and
    // that open for reading and writing; a non-zero flag leaves out the disk
    // that holds the system directory. Probing closes any open device.
    int Enumerate(int flag) override;
    int OpenByName(const std::string& path) override;
    int OpenByIndex(int index) override;
    // Closes the device (under the lock) and resets the current index; remove
    // is ignored. Returns 1.
    int Close(int remove) override;
    int Command(DriveCommand* command) override;

    // The task file as it came back from the last pass-through on the device
    // open now; valid only after one.
    struct TaskFile {
        std::uint8_t error = 0;
        std::uint8_t status = 0;
        std::uint8_t device = 0;
        std::uint8_t sectorCount = 0;
        std::uint8_t lbaLow = 0;
        std::uint8_t lbaMid = 0;
        std::uint8_t lbaHigh = 0;
        std::uint8_t prevSectorCount = 0;
        std::uint8_t prevLbaLow = 0;
        std::uint8_t prevLbaMid = 0;
        std::uint8_t prevLbaHigh = 0;
    };
    TaskFile m_returned;
    bool m_bReturnedValid = false;

private:
    int PassThroughRequest(DriveCommand& command);
    int ReadBackRequest(DriveCommand& command);
};
