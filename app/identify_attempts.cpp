/*
 * Walks the USB disks of one context and hands each identified drive whose model contains the
 * vendor word to a callback. The walk first makes the USB back-end the context's current one,
 * because the retry loop changes the bridge class only while usbCurrent is 1; that choice stays in
 * force after the walk.
 */
#include "app/identify_attempts.h"

#include "drive/drive_context.h"
#include "drive/identify.h"
#include "drive/usb_drive.h"

#include <algorithm>
#include <array>
#include <cstring>

bool IdentifyWithRetries(DriveContext& context, std::span<std::uint8_t, 512> block) {
    int retries = 0;
    while (context.IdentifyDrive(block) != 0) {
        if (retries == kIdentifyRetries) {
            return false;
        }
        if (context.usbCurrent == 1) {
            // The count before the increment is the class: the first failure sets 0, the fourth
            // sets 3, and a fifth returns false above.
            context.usb->m_nBridgeClass = static_cast<std::uint8_t>(retries);
        }
        ++retries;
    }
    return true;
}

void ForEachHalvernDrive(
    DriveContext& context, DiscoveryMemory* memory,
    const std::function<void(int index, std::span<const std::uint8_t, 512> block)>& found) {
    context.current = context.usb.get();
    context.usbCurrent = 1;
    CUsbDrive& usb = *context.usb;
    usb.SetDiscoveryMemory(memory);
    usb.Enumerate(0);
    CIdentify identify;
    const int count = std::min(usb.m_nDriveCount, CUsbDrive::kMaxDrives);
    for (int j = 0; j < count; ++j) {
        // A drive that cannot be opened is left out like one that cannot be
        // identified: no command is sent to it.
        if (usb.OpenByIndex(j) == 0) {
            continue;
        }
        std::array<std::uint8_t, 512> block{};
        if (!IdentifyWithRetries(context, block)) {
            usb.RememberUnidentified(j);
            continue;
        }
        identify.SetData(block, 1);
        if (std::strstr(identify.GetModel(), "HALVERN") == nullptr) {
            continue;
        }
        found(j, block);
    }
    usb.SetDiscoveryMemory(nullptr);
}
