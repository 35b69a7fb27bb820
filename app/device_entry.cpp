#include "app/device_entry.h"

#include "drive/whole_disk_layout.h"

#include <cstdint>

QString DeviceEntryText(int driveNumber, const std::string& usbProduct) {
    return QString::number(driveNumber) + QStringLiteral(": ") + QString::fromStdString(usbProduct);
}

std::optional<int> DriveNumberOfEntry(const QString& entry) {
    // At most nine digits: every physical drive number fits, and the value
    // cannot overflow.
    constexpr int kMaxDigits = 9;
    int number = 0;
    int digits = 0;
    while (digits < entry.size() && entry[digits].isDigit() && entry[digits].unicode() < 0x80) {
        if (digits == kMaxDigits) {
            return std::nullopt;
        }
        number = number * 10 + (entry[digits].unicode() - '0');
        ++digits;
    }
    if (digits == 0 || digits >= entry.size() || entry[digits] != QLatin1Char(':')) {
        return std::nullopt;
    }
    return number;
}

QString VolumeEntryText(char letter) {
    return QString(QLatin1Char(letter)) + QLatin1Char(':');
}

QString CapacityText(std::int64_t mebibytes) {
    return QString::asprintf("Capacity : %3.2f GB", static_cast<double>(mebibytes) * (1.0 / 1024));
}

namespace {

// A byte count in GB as the capacity line shows sizes: whole MiB, 1024 to the GB.
QString GigabytesText(std::uint64_t bytes) {
    return QString::asprintf("%3.2f", static_cast<double>(bytes >> 20) * (1.0 / 1024));
}

} // namespace

QString WholeDiskUnusedNote(const platform::DiskGeometry& geometry) {
    // The partition type does not change the layout's size.
    const auto layout = BuildWholeDiskLayout(geometry, 0x0C);
    if (!layout) {
        return {};
    }
    const platform::LayoutEntry& partition = layout->entries[0];
    const auto used = static_cast<std::uint64_t>(partition.length);
    if (used / geometry.bytesPerSector < kWholeDiskMaxSectors) {
        return {}; // the partition was not cut short by the partition table's limit
    }
    // The disk's size as its driver reports it; whole cylinders when it reports none.
    const std::uint64_t diskBytes = geometry.diskSizeBytes > 0
                                        ? static_cast<std::uint64_t>(geometry.diskSizeBytes)
                                        : static_cast<std::uint64_t>(geometry.cylinders) *
                                              geometry.tracksPerCylinder *
                                              geometry.sectorsPerTrack * geometry.bytesPerSector;
    const std::uint64_t end = static_cast<std::uint64_t>(partition.startingOffset) + used;
    if (diskBytes <= end) {
        return {};
    }
    return QStringLiteral("A whole-disk format uses %1 GB of this disk; %2 GB past what the "
                          "partition table can address stay unused.")
        .arg(GigabytesText(used), GigabytesText(diskBytes - end));
}
