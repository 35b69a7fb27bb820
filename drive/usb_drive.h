#pragma once
// CUsbDrive: the back-end for disks behind USB mass-storage bridges. Its
// discovery (Enumerate, the opens, Close with removal, the drive records) is
// in usb_drive_discovery.cpp; the bridge command set (Command, bridge class
// detection) in usb_drive_commands.cpp.

#include "drive/drive_io.h"
#include "platform/passthrough.h"
#include "usb/enum.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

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

// What discovery learnt of USB disks that misbehaved, kept by its owner (the
// window) from one refresh to the next. A device is known by its USB identity
// and serial ("vvvv:pppp:serial"). One that failed IDENTIFY through every
// dialect is not sent the vendor operation codes (0xFE, 0xDF) again; one that
// left a command unanswered (the kernel aborts it and resets the device) or
// dropped off the bus during a command is sent nothing more. Either holds
// until the device is unplugged: an enumeration without it, after one that
// saw it back (a device that dropped off and comes back by itself stays
// known). Used by one discovery at a time.
class DiscoveryMemory {
public:
    enum class Trouble { None, FailedEveryDialect, NoAnswer, DroppedOff };
    struct Note {
        Trouble trouble = Trouble::None;
        std::uint8_t opcode = 0; // the command that went unanswered or dropped the device
    };

    static std::string KeyOf(const UsbDiskRecord& record);
    // Keeps the gravest trouble seen for the device (dropping off before no
    // answer before failing every dialect).
    void Record(const std::string& key, Trouble trouble, std::uint8_t opcode = 0);
    Note Of(const std::string& key) const;
    // After an enumeration, the keys it listed.
    void Observe(const std::vector<std::string>& listed);
    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        Note note;
        bool seenSince = false; // listed by an enumeration after the trouble
    };
    std::map<std::string, Entry> entries_;
};

// A sentence naming a device's trouble for people ("did not answer the
// command 0xFE: …"); empty for none.
std::string DescribeTrouble(const DiscoveryMemory::Note& note);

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

    // The memory of misbehaving devices this drive list consults and feeds
    // (none by default: every command is sent).
    void SetDiscoveryMemory(DiscoveryMemory* memory) { m_memory = memory; }
    DiscoveryMemory* discoveryMemory() const { return m_memory; }
    // Records that listed drive `index` failed IDENTIFY through every dialect.
    void RememberUnidentified(int index);
    // The trouble of listed drive `index` (none without a memory).
    DiscoveryMemory::Note TroubleOf(int index) const;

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
    DiscoveryMemory* m_memory = nullptr;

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
