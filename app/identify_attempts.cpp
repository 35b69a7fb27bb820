#include "app/identify_attempts.h"

#include "drive/drive_context.h"

bool IdentifyWithRetries(DriveContext& context, std::span<std::uint8_t, 512> block) {
    int retries = 0;
    while (context.IdentifyDrive(block) != 0) {
        if (retries == kIdentifyRetries) {
            return false;
        }
        if (context.usbCurrent == 1) {
            context.usb->m_nBridgeClass = static_cast<std::uint8_t>(retries);
        }
        ++retries;
    }
    return true;
}
