#pragma once
// The whole-disk partition layout: one primary partition from sector 2048
// over the whole disk, written through the storage driver on the back-end's
// open physical-drive handle.

#include "drive/drive_io.h"
#include "platform/storage.h"

#include <cstdint>
#include <optional>

inline constexpr std::uint32_t kWholeDiskSignature = 0xDEADBEAF;
inline constexpr std::uint64_t kWholeDiskFirstSector = 2048;
// The longest partition of a whole-disk layout: 4,294,967,294 sectors, one
// less than an MBR entry can count, because FAT32 takes volumes below
// 4,294,967,295 sectors only. On a disk with more sectors, everything past
// sector 2048 + this count stays outside the partition.
inline constexpr std::uint64_t kWholeDiskMaxSectors = 0xFFFFFFFEULL;

// The layout for a disk of the given geometry and partition type, or nullopt
// when the disk cannot hold it (unsupported media type, 2048 sectors or
// fewer). The disk's size counts whole cylinders only; a larger disk gets a
// partition of kWholeDiskMaxSectors.
std::optional<platform::DriveLayout> BuildWholeDiskLayout(const platform::DiskGeometry& geometry,
                                                          std::uint8_t partitionType);

// 1 when the layout was written and the driver re-read it, else 0. Only the
// low byte of partitionTypes[0] is used.
int WriteWholeDiskLayout(CDriveIO* backEnd, const std::uint32_t* partitionTypes);
