#include "drive/whole_disk_layout.h"

#include "platform/platform.h"

#include <algorithm>

std::optional<platform::DriveLayout> BuildWholeDiskLayout(const platform::DiskGeometry& geometry,
                                                          std::uint8_t partitionType) {
    if (geometry.mediaType != platform::MediaType::Removable &&
        geometry.mediaType != platform::MediaType::Fixed) {
        return std::nullopt;
    }
    if (geometry.cylinders <= 0) {
        return std::nullopt;
    }
    // Whole cylinders, counted in 64 bits: a 32-bit product wraps on disks of
    // 2 TiB and more and would describe a partition of a wrong size.
    const auto cylinders = static_cast<std::uint64_t>(geometry.cylinders) & 0xFFFFFFFFULL;
    const std::uint64_t totalSectors =
        cylinders * geometry.tracksPerCylinder * geometry.sectorsPerTrack;
    if (totalSectors <= kWholeDiskFirstSector || geometry.bytesPerSector == 0) {
        return std::nullopt; // no room for a partition after the first 2048 sectors
    }
    // An MBR entry counts sectors in 32 bits; the partition stops one sector
    // short of that limit, at the largest volume the FAT32 engine formats.
    const std::uint64_t remaining =
        std::min<std::uint64_t>(totalSectors - kWholeDiskFirstSector, kWholeDiskMaxSectors);

    platform::DriveLayout layout;
    layout.signature = kWholeDiskSignature;
    auto& first = layout.entries[0];
    first.startingOffset =
        static_cast<std::int64_t>(kWholeDiskFirstSector * geometry.bytesPerSector);
    first.length = static_cast<std::int64_t>(remaining * geometry.bytesPerSector);
    first.hiddenSectors = static_cast<std::uint32_t>(kWholeDiskFirstSector);
    first.number = 1;
    first.type = partitionType;
    first.bootIndicator = false;
    first.recognized = true;
    first.rewrite = true;
    for (int i = 1; i < 4; ++i) {
        layout.entries[i] = platform::LayoutEntry{};
        layout.entries[i].rewrite = true; // clears the slot
    }
    return layout;
}

int WriteWholeDiskLayout(CDriveIO* backEnd, const std::uint32_t* partitionTypes) {
    if (backEnd == nullptr || partitionTypes == nullptr ||
        backEnd->m_hDevice == platform::kNullHandle) {
        return 0;
    }
    auto& storage = platform::Current().storage();
    const auto geometry = storage.GetGeometry(backEnd->m_hDevice);
    if (!geometry) {
        return 0;
    }
    const auto layout =
        BuildWholeDiskLayout(*geometry, static_cast<std::uint8_t>(partitionTypes[0] & 0xFF));
    if (!layout) {
        return 0;
    }
    if (!storage.SetDriveLayout(backEnd->m_hDevice, *layout)) {
        return 0;
    }
    return storage.UpdateProperties(backEnd->m_hDevice) ? 1 : 0;
}
