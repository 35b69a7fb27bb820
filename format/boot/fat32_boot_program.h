#pragma once
// The boot program written into every FAT32 volume, assembled by the build
// from fat32_boot.asm: 420 bytes for offsets 90 to 509 of the boot sector and
// the 512 bytes of boot-record sector 2 (ending in 55 AA).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t kFat32BootImageBytes = 1024;
inline constexpr std::size_t kFat32BootCodeOffset = 90;
inline constexpr std::size_t kFat32BootCodeBytes = 420;
inline constexpr std::size_t kFat32BootSector2Bytes = 512;

// The assembled image: the boot sector as it lies in memory (the BPB area
// and the jump left to the writer) followed by boot-record sector 2.
extern const std::array<std::uint8_t, kFat32BootImageBytes> kFat32BootImage;

// Offsets 90 to 509 of the boot sector.
inline std::span<const std::uint8_t, kFat32BootCodeBytes> Fat32BootCode() {
    return std::span(kFat32BootImage).subspan<kFat32BootCodeOffset, kFat32BootCodeBytes>();
}

// Boot-record sector 2 (its first 512 bytes).
inline std::span<const std::uint8_t, kFat32BootSector2Bytes> Fat32BootSector2() {
    return std::span(kFat32BootImage).subspan<512, kFat32BootSector2Bytes>();
}
