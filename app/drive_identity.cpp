#include "app/drive_identity.h"

#include "app/identify_attempts.h"
#include "drive/drive_context.h"
#include "drive/identify.h"
#include "drive/usb_drive.h"
#include "platform/platform.h"

#include <array>

DriveIdentity IdentityOfOpenDrive(DriveContext& context, const UsbDiskRecord& record,
                                  std::span<const std::uint8_t, 512> identifyBlock) {
    CIdentify decoded;
    decoded.SetData(identifyBlock, 1);
    DriveIdentity identity;
    identity.usbSerial = record.serial;
    identity.model = decoded.GetModel();
    identity.serial = decoded.GetSerial();
    if (context.usb != nullptr && context.usb->m_hDevice != platform::kNullHandle) {
        if (const auto geometry =
                platform::Current().storage().GetGeometry(context.usb->m_hDevice)) {
            identity.capacityBytes = geometry->diskSizeBytes > 0
                                         ? static_cast<std::uint64_t>(geometry->diskSizeBytes)
                                         : 0;
            identity.sectorBytes = geometry->bytesPerSector;
        }
    }
    return identity;
}

std::optional<DriveIdentity> ReadDriveIdentity(DriveContext& context, int driveNumber) {
    CUsbDrive& usb = *context.usb;
    if (usb.m_hDevice == platform::kNullHandle) {
        return std::nullopt;
    }
    // The USB serial of the disk that has this number now.
    usb.Enumerate(0);
    const int count = std::min(usb.m_nDriveCount, CUsbDrive::kMaxDrives);
    const UsbDiskRecord* record = nullptr;
    for (int j = 0; j < count; ++j) {
        if (usb.m_driveNumbers[j] == driveNumber) {
            record = &usb.m_records[j];
            break;
        }
    }
    if (record == nullptr) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 512> block{};
    CDriveIO* const previous = context.current;
    context.current = &usb;
    const bool identified = IdentifyWithRetries(context, block);
    context.current = previous;
    if (!identified) {
        return std::nullopt;
    }
    DriveIdentity identity = IdentityOfOpenDrive(context, *record, block);
    if (identity.capacityBytes == 0 || identity.sectorBytes == 0) {
        return std::nullopt;
    }
    return identity;
}
