// CUsbDrive: the bridge command set. Each ATA-level request is wrapped in the
// command block of the bridge's class, sent through the SCSI pass-through,
// and the bridge's reply is turned into the request's output fields.
#include "drive/bridge_commands.h"
#include "drive/usb_drive.h"
#include "platform/platform.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>

namespace {

constexpr char kUsbVersionText[] = "USBDRIVE v0.4";
constexpr std::uint32_t kStatusTimeoutMs = 3000;
constexpr std::uint8_t kStatusReady = 0x50;
constexpr std::uint8_t kErrorTransportFailed = 0x20;
// The vendor operation codes of dialects 0 and 3.
constexpr std::uint8_t kVendorTaskFileOpcode = 0xFE;
constexpr std::uint8_t kVendorShortOpcode = 0xDF;

// Direction of the data phase from the request flags: both direction bits
// (no data) leave it to the device, the from-device bit alone reads,
// anything else writes.
platform::DataDirection DirectionOf(std::uint8_t flags) {
    if ((flags & kFlagNoData) == kFlagNoData) {
        return platform::DataDirection::Unspecified;
    }
    if ((flags & kFlagFromDevice) != 0) {
        return platform::DataDirection::In;
    }
    return platform::DataDirection::Out;
}

} // namespace

int CUsbDrive::Command(DriveCommand* command) {
    if (command == nullptr) {
        return 0;
    }
    DriveCommand& request = *command;
    if (request.kind == kRequestVersion) {
        request.versionText = kUsbVersionText;
        return 1;
    }
    if (IsNoOperationKind(request.kind)) {
        request.result = kResultDone;
        return 1;
    }
    if (IsUnknownKind(request.kind)) {
        return 1;
    }
    // Kinds 1, 2, 4, 5 and 9 need an open device; without one the request is
    // left exactly as the caller filled it.
    if (m_hDevice == platform::kNullHandle) {
        return 0;
    }
    switch (request.kind) {
    case kRequestReadStatus:
        return ReadStatusRequest(request);
    case kRequestExecute:
        return ExecuteRequest(request);
    case kRequestSoftReset:
        return SoftResetRequest(request);
    case kRequestReadTaskFile:
        return ReadTaskFileRequest(request);
    case kRequestSataRegister:
        return SataRegisterRequest(request);
    default:
        return 1;
    }
}

void CUsbDrive::DetectBridgeClass() {
    if (m_hDevice == platform::kNullHandle) {
        return; // nothing to ask: the class stays
    }
    std::array<std::uint8_t, bridge::kInquiryBytes> inquiry{};
    const bridge::Cdb cdb = bridge::BuildInquiryCdb();
    if (!SendCdb(cdb.view(), platform::DataDirection::In, inquiry, kStatusTimeoutMs)) {
        return;
    }
    m_nBridgeClass = bridge::BridgeClassFromInquiry(inquiry);
}

int CUsbDrive::ReadStatusRequest(DriveCommand& command) {
    command.flags |= kFlagFromDevice;
    command.timeout = kStatusTimeoutMs;
    if (SendStatusRead() && bridge::IsValidStatusReply(m_nBridgeClass, m_replyBuffer)) {
        const auto reply = bridge::ReadStatusReply(m_nBridgeClass, m_replyBuffer);
        command.status = reply->status;
        command.error = reply->error;
        command.result = kResultDone;
        return 1;
    }
    command.result = kResultFailed;
    command.status = 0;
    command.error = 0;
    return 0;
}

int CUsbDrive::ExecuteRequest(DriveCommand& command) {
    const bool noData = (command.flags & kFlagNoData) == kFlagNoData;
    const std::uint32_t transferLength = noData ? 0 : command.transfer.length;
    // A transfer without a buffer cannot be handed to the system; it fails
    // like a pass-through the system refused.
    const bool haveBuffer = transferLength == 0 || command.transfer.buffer != nullptr;
    std::span<std::uint8_t> data;
    if (transferLength > 0 && haveBuffer) {
        data = {command.transfer.buffer, transferLength};
    }
    const bridge::Cdb cdb = bridge::BuildExecuteCdb(m_nBridgeClass, command, transferLength);
    const bool sent =
        haveBuffer && SendCdb(cdb.view(), DirectionOf(command.flags), data, command.timeout);
    StampTimes(command); // before any follow-up read replaces the counters

    if (sent && m_nBridgeClass != bridge::kClassPassThroughBlocks) {
        command.result = kResultDone;
        command.status = kStatusReady;
        command.error = 0;
        return 1;
    }
    if (sent) {
        // Class 1 reports GOOD whatever the drive said: ask it.
        if (SendStatusRead()) {
            if (m_replyBuffer[13] == kStatusReady) {
                command.result = kResultDone;
                command.status = kStatusReady;
                command.error = 0;
                return 1;
            }
            command.result = kResultFailed;
            command.status = m_replyBuffer[13];
            command.error = m_replyBuffer[3];
            return 0;
        }
        // The drive's answer is unknown: the buffer still holds an earlier
        // command's reply, which must not decide this one.
        command.result = kResultFailed;
        command.status = 0;
        command.error = kErrorTransportFailed;
        return 0;
    }

    const bool replyRead = SendStatusRead();
    command.result = kResultFailed;
    const auto reply = bridge::ReadStatusReply(m_nBridgeClass, m_replyBuffer);
    if (replyRead && reply && reply->status != kStatusReady) {
        command.status = reply->status;
        command.error = reply->error;
    } else {
        // The drive reported ready (or could not be asked): the transport failed.
        command.status = 0;
        command.error = kErrorTransportFailed;
    }
    return 0;
}

int CUsbDrive::SoftResetRequest(DriveCommand& command) {
    command.flags |= kFlagNoData;
    command.timeout = kStatusTimeoutMs;
    const bridge::Cdb cdb = bridge::BuildSoftResetCdb(m_nBridgeClass);
    const bool sent =
        SendCdb(cdb.view(), platform::DataDirection::Unspecified, {}, kStatusTimeoutMs);
    StampTimes(command);
    if (sent) {
        return 1; // result as the caller set it
    }
    command.result = kResultFailed;
    command.status = 0;
    return 0;
}

int CUsbDrive::ReadTaskFileRequest(DriveCommand& command) {
    command.flags |= kFlagFromDevice;
    command.timeout = kStatusTimeoutMs;
    // Class 3 has no status read: nothing fresh to report, so the request
    // fails rather than judge whatever an earlier read left in the buffer.
    if (SendStatusRead() && bridge::IsValidStatusReply(m_nBridgeClass, m_replyBuffer)) {
        const auto reply = bridge::ReadStatusReply(m_nBridgeClass, m_replyBuffer);
        ReturnedRegisters& out = command.returned;
        out.status = reply->status;
        out.error = reply->error;
        out.sectorCount = reply->sectorCount;
        out.lbaLow = reply->lbaLow;
        out.lbaMid = reply->lbaMid;
        out.lbaHigh = reply->lbaHigh;
        out.device = reply->device;
        out.zero = 0;
        out.prevSectorCount = reply->prevSectorCount;
        out.prevLbaLow = reply->prevLbaLow;
        out.prevLbaMid = reply->prevLbaMid;
        out.prevLbaHigh = reply->prevLbaHigh;
        command.status = reply->status;
        command.error = reply->error;
        command.result = kResultDone;
        return 1;
    }
    command.result = kResultFailed;
    command.status = 0;
    return 0;
}

int CUsbDrive::SataRegisterRequest(DriveCommand& command) {
    command.timeout = kStatusTimeoutMs;
    // The reply always comes from the bridge, so the data phase reads
    // whatever the flags byte holds (sub-operation 2 sends it as a value).
    // Classes 1 and 3 have no such command: nothing is sent and it fails.
    std::array<std::uint8_t, bridge::kSataRegisterReplyBytes> reply{};
    const bridge::Cdb cdb = bridge::BuildSataRegisterCdb(m_nBridgeClass, command);
    if (!SendCdb(cdb.view(), platform::DataDirection::In, reply, kStatusTimeoutMs)) {
        command.result = kResultFailed;
        command.status = 0;
        return 0;
    }
    if (const auto value = bridge::ReadSataRegisterReply(reply)) {
        command.sataRegisterValue = *value;
        command.result = kResultDone;
    }
    return 1;
}

bool CUsbDrive::SendStatusRead() {
    const std::size_t length = bridge::StatusReplyLength(m_nBridgeClass);
    if (length == 0) {
        return false;
    }
    const bridge::Cdb cdb = bridge::BuildStatusReadCdb(m_nBridgeClass);
    return SendCdb(cdb.view(), platform::DataDirection::In, {m_replyBuffer, length},
                   kStatusTimeoutMs);
}

bool CUsbDrive::SendCdb(std::span<const std::uint8_t> cdb, platform::DataDirection direction,
                        std::span<std::uint8_t> data, std::uint32_t timeoutMs) {
    if (cdb.empty() || m_hDevice == platform::kNullHandle) {
        return false;
    }
    // A device the memory knows for its trouble: nothing to one that went
    // silent or dropped off, no vendor command to one that failed them all.
    const bool remembered = m_memory != nullptr && m_nCurrentIndex >= 0 &&
                            m_nCurrentIndex < m_nDriveCount && m_nCurrentIndex < kMaxDrives;
    const std::string key = remembered ? DiscoveryMemory::KeyOf(m_records[m_nCurrentIndex]) : "";
    if (remembered) {
        const DiscoveryMemory::Trouble trouble = m_memory->Of(key).trouble;
        const bool vendorOpcode = cdb[0] == kVendorTaskFileOpcode || cdb[0] == kVendorShortOpcode;
        if (trouble == DiscoveryMemory::Trouble::NoAnswer ||
            trouble == DiscoveryMemory::Trouble::DroppedOff ||
            (trouble == DiscoveryMemory::Trouble::FailedEveryDialect && vendorOpcode)) {
            return false;
        }
    }
    platform::ScsiRequest request;
    request.cdb = cdb;
    request.direction = direction;
    request.data = data;
    request.timeoutSeconds = bridge::ScsiTimeoutSeconds(timeoutMs);
    request.targetId = 1;
    request.senseLength = 32;

    ReadCounterBefore();
    const platform::ScsiResult result = platform::Current().passThrough().Scsi(m_hDevice, request);
    ReadCounterAfter();

    if (!result.completed) {
        const std::uint32_t code =
            result.error.code != 0 ? result.error.code : platform::LastError();
        RecordError(code);
        if (remembered && (code == ETIMEDOUT || code == ENODEV)) {
            m_memory->Record(key,
                             code == ETIMEDOUT ? DiscoveryMemory::Trouble::NoAnswer
                                               : DiscoveryMemory::Trouble::DroppedOff,
                             cdb[0]);
        }
        return false;
    }
    return result.scsiStatus == 0; // a non-zero SCSI status is a failure without a record
}

void CUsbDrive::RecordError(std::uint32_t code) {
    m_nLastError = code;
    const int prefix =
        std::snprintf(m_szLastError, sizeof m_szLastError, "[%d] ", static_cast<int>(code));
    if (prefix < 0 || static_cast<std::size_t>(prefix) >= sizeof m_szLastError) {
        return;
    }
    char* rest = m_szLastError + prefix;
    const std::size_t room = sizeof m_szLastError - static_cast<std::size_t>(prefix);
    const auto message = platform::Current().system().ErrorMessage(code);
    if (message) {
        std::snprintf(rest, room, "%s", message->c_str());
    } else {
        std::snprintf(rest, room, "FormatMessage() failed (Error: %d)\n",
                      static_cast<int>(platform::LastError()));
    }
}
