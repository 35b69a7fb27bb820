#pragma once
// CUsbDrive: the back-end for disks behind USB mass-storage bridges. Its
// discovery (Enumerate, the opens, Close with removal, the drive records) is
// in usb_drive_discovery.cpp; the bridge command set (Command, bridge class
// detection) in usb_drive_commands.cpp.

#include "drive/drive_io.h"
#include "platform/passthrough.h"
#include "usb/enum.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

// One USB disk listed by CUsbDrive.
struct UsbDiskRecord {
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string vendor;
    std::string product;
    std::string manufacturer;
    std::string usbProduct;
    std::string revision;
    std::string serial;
    int deviceNumber = 0;
    bool empty = true; // a record whose texts are all null

    void Clear() { *this = UsbDiskRecord{}; }
};

class CUsbDrive : public CDriveIO {
public:
    static constexpr int kMaxDrives = 20;

    CUsbDrive();
    ~CUsbDrive() override;

    int Enumerate(int flag) override;
    int OpenByName(const std::string& path) override;
    int OpenByIndex(int index) override;
    int Close(int remove) override;
    int Command(DriveCommand* command) override;

    // Bridge class detection: INQUIRY and the chip tag table. A failed
    // INQUIRY (or no open device) leaves the class as it was.
    void DetectBridgeClass();

    // Fields.
    std::string m_memberPath; // scratch of Enumerate
    std::string m_memberService;
    std::string m_memberUsbId;
    UsbDiskRecord m_records[kMaxDrives];
    char m_szLastError[500] = {};
    std::uint32_t m_nLastError = 0;
    std::uint8_t m_nBridgeClass = 0;
    std::uint8_t m_replyBuffer[64] = {};
    std::unique_ptr<UsbTree> m_usbTree;

private:
    void ClearRecords();

    // The bridge command set (usb_drive_commands.cpp).
    int ReadStatusRequest(DriveCommand& command);
    int ExecuteRequest(DriveCommand& command);
    int SoftResetRequest(DriveCommand& command);
    int ReadTaskFileRequest(DriveCommand& command);
    int SataRegisterRequest(DriveCommand& command);
    // Sends one command block through the SCSI pass-through on the open
    // handle, reading the counters around it. True when the request completed
    // with SCSI status GOOD. A block of length 0 is not sent and fails.
    bool SendCdb(std::span<const std::uint8_t> cdb, platform::DataDirection direction,
                 std::span<std::uint8_t> data, std::uint32_t timeoutMs);
    // The status read of the current class into the reply buffer; false when
    // the class has none or the request failed.
    bool SendStatusRead();
    // Records a failed pass-through: code and "[code] " + the system's text.
    void RecordError(std::uint32_t code);
};
