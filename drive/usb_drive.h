#pragma once
// CUsbDrive: the back-end for disks behind USB mass-storage bridges. Its
// discovery (Enumerate, the opens, Close with removal, the drive records) is
// in usb_drive_discovery.cpp; the bridge command set (Command, bridge class
// detection) in usb_drive_commands.cpp.

#include "drive/drive_io.h"
#include "usb/enum.h"

#include <cstdint>
#include <memory>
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

    // Bridge class detection: INQUIRY and the chip tag table.
    void DetectBridgeClass();

    // Fields.
    std::string m_memberPath;     // scratch of Enumerate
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
};
