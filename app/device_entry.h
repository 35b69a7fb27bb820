#pragma once
// Texts of the window's list entries: a device entry "%d: %s" (physical
// drive number and the USB product string) and a volume entry "%c:".

#include "platform/storage.h"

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

// What a whole-disk format leaves unused on a disk larger than an MBR entry
// can describe: "A whole-disk format uses X GB of this disk; Y GB past what
// the partition table can address stay unused." (sizes in GB of 1024 MiB, as
// the capacity line counts them). Empty when the whole-disk partition reaches
// the end of the disk as far as the partition table can count, or when the
// disk takes no whole-disk layout at all.
QString WholeDiskUnusedNote(const platform::DiskGeometry& geometry);
