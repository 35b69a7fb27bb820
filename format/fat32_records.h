#pragma once
// The sectors of a new FAT32 volume: boot sector, FSInfo sector, boot-record
// sector 2 and the first sector of a FAT, filled into zeroed buffers of one
// sector (at least 512 bytes), and the volume serial number.

#include "format/fat32_geometry.h"
#include "platform/types.h"

#include <cstdint>
#include <span>

// Where each record lies, relative to the partition start.
inline constexpr std::uint32_t kBootSectorSector = 0;
inline constexpr std::uint32_t kFsInfoSector = 1;
inline constexpr std::uint32_t kBootRecordSector2 = 2;
inline constexpr std::uint32_t kBackupBootSector = 6;
inline constexpr std::uint8_t kFat32MediaByte = 0xF8;
inline constexpr std::uint8_t kFat32LbaPartitionType = 0x0C;

// What the boot sector takes from the disk besides the layout.
struct Fat32BootSectorInputs {
    std::uint32_t sectorsPerTrack = 0;   // low 16 bits are stored
    std::uint32_t tracksPerCylinder = 0; // low 16 bits are stored
    std::uint32_t hiddenSectors = 0;
    std::uint32_t serialNumber = 0;
};

// BS_VolID from the local time: high word (hour * 256 + minute + year),
// low word ((month + second) * 256 + day + millisecond / 10), each mod 65,536.
std::uint32_t MakeVolumeSerialNumber(const platform::LocalTime& time);

// Each returns false, writing nothing, when the buffer is shorter than 512
// bytes. The buffers must be zero-filled; bytes not named stay as they are.
bool FillBootSector(std::span<std::uint8_t> sector, const Fat32Geometry& geometry,
                    const Fat32BootSectorInputs& inputs);
bool FillFsInfoSector(std::span<std::uint8_t> sector, const Fat32Geometry& geometry);
bool FillBootRecordSector2(std::span<std::uint8_t> sector);
bool FillFirstFatSector(std::span<std::uint8_t> sector);
