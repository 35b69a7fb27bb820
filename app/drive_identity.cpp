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

IdentityReading ReadDriveIdentity(DriveContext& context, int driveNumber) {
    CUsbDrive& usb = *context.usb;
    if (usb.m_hDevice == platform::kNullHandle) {
        return {};
    }
    // The USB serial of the disk that has this number now. The list is made
    // by a back-end of its own: the context's back-end was opened by drive
    // number and must stay unenumerated, or the next job's SelectDrive would
    // search this (by then stale) table instead of opening the number.
    CUsbDrive lister;
    lister.Enumerate(0);
    const int count = std::min(lister.m_nDriveCount, CUsbDrive::kMaxDrives);
    const UsbDiskRecord* record = nullptr;
    for (int j = 0; j < count; ++j) {
        if (lister.m_driveNumbers[j] == driveNumber) {
            record = &lister.m_records[j];
            break;
        }
    }
    if (record == nullptr) {
        return {};
    }
    std::array<std::uint8_t, 512> block{};
    CDriveIO* const previous = context.current;
    context.current = &usb;
    const bool identified = IdentifyWithRetries(context, block);
    context.current = previous;
    if (!identified) {
        return {std::nullopt, true};
    }
    DriveIdentity identity = IdentityOfOpenDrive(context, *record, block);
    if (identity.capacityBytes == 0 || identity.sectorBytes == 0) {
        return {};
    }
    return {identity, false};
}
