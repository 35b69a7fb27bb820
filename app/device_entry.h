#pragma once
// Texts of the window's list entries: a device entry "%d: %s" (physical
// drive number and the USB product string) and a volume entry "%c:".

#include <QString>
#include <cstdint>
#include <optional>
#include <string>

// "%d: %s" with the drive number and the product text.
QString DeviceEntryText(int driveNumber, const std::string& usbProduct);
// The decimal number in front of the colon of a device entry; nullopt when
// the text does not start with one ("---- No Device Attached ----").
std::optional<int> DriveNumberOfEntry(const QString& entry);
// "%c:" with the drive letter.
QString VolumeEntryText(char letter);
// "Capacity : %3.2f GB" with a size in MiB.
QString CapacityText(std::int64_t mebibytes);
