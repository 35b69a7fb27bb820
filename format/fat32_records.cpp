/*
 * Builds the fixed sectors of a new FAT32 volume in memory and does no device I/O; the caller
 * writes the images to disk. Each fill function checks the buffer size first, then stores its
 * fields little-endian through the small helpers, leaving the gaps to the zeros already in the
 * buffer. The geometry must be final before the calls, since its counts are copied as they stand.
 */
#include "format/fat32_records.h"

#include "format/boot/fat32_boot_program.h"

#include <algorithm>
#include <cstring>

namespace {

// Every fixed offset used below ends by byte 511, so this one check covers them all, whatever the
// real sector size.
constexpr std::size_t kMinSectorBytes = 512;

// Low byte first; bits above 16 are dropped, so 0x12345 is stored as 45 23.
void Put16(std::span<std::uint8_t> at, std::size_t offset, std::uint32_t value) {
    at[offset] = static_cast<std::uint8_t>(value);
    at[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void Put32(std::span<std::uint8_t> at, std::size_t offset, std::uint32_t value) {
    Put16(at, offset, value & 0xFFFF);
    Put16(at, offset + 2, value >> 16);
}

void PutText(std::span<std::uint8_t> at, std::size_t offset, const char* text, std::size_t n) {
    std::memcpy(at.data() + offset, text, n);
}

void PutSignature(std::span<std::uint8_t> at, std::size_t offset) {
    at[offset] = 0x55;
    at[offset + 1] = 0xAA;
}

} // namespace

std::uint32_t MakeVolumeSerialNumber(const platform::LocalTime& time) {
    const auto high =
        static_cast<std::uint32_t>(time.hour * 256 + time.minute + time.year) & 0xFFFF;
    // Month 3, second 45, day 15, millisecond 120 give 48 * 256 + 15 + 12 = 12315, or 0x301B.
    const auto low = static_cast<std::uint32_t>((time.month + time.second) * 256 + time.day +
                                                time.millisecond / 10) &
                     0xFFFF;
    return (high << 16) | low;
}

bool FillBootSector(std::span<std::uint8_t> s, const Fat32Geometry& g,
                    const Fat32BootSectorInputs& inputs) {
    if (s.size() < kMinSectorBytes) {
        return false;
    }
    s[0] = 0xEB; // BS_jmpBoot: jump over the BPB to offset 90
    s[1] = 0x58;
    s[2] = 0x90;
    PutText(s, 3, "MSWIN4.1", 8);                    // BS_OEMName
    Put16(s, 11, g.bytesPerSector);                  // BPB_BytsPerSec
    s[13] = g.sectorsPerCluster;                     // BPB_SecPerClus
    Put16(s, 14, g.reservedSectors);                 // BPB_RsvdSecCnt
    s[16] = kFat32NumberOfFats;                      // BPB_NumFATs
    Put16(s, 17, 0);                                 // BPB_RootEntCnt
    // A zero here and in BPB_FATSz16 sends readers to the 32-bit fields at offsets 32 and 36.
    Put16(s, 19, 0);                                 // BPB_TotSec16
    s[21] = kFat32MediaByte;                         // BPB_Media
    Put16(s, 22, 0);                                 // BPB_FATSz16
    Put16(s, 24, inputs.sectorsPerTrack & 0xFFFF);   // BPB_SecPerTrk
    Put16(s, 26, inputs.tracksPerCylinder & 0xFFFF); // BPB_NumHeads
    Put32(s, 28, inputs.hiddenSectors);              // BPB_HiddSec
    Put32(s, 32, g.volumeSectors);                   // BPB_TotSec32
    Put32(s, 36, g.fatSizeSectors);                  // BPB_FATSz32
    Put16(s, 40, 0);                                 // BPB_ExtFlags: both FATs mirrored
    Put16(s, 42, 0);                                 // BPB_FSVer
    // Must agree with FillFirstFatSector, which ends the root directory's chain in entry 2.
    Put32(s, 44, 2);                                 // BPB_RootClus
    Put16(s, 48, kFsInfoSector);                     // BPB_FSInfo
    Put16(s, 50, kBackupBootSector);                 // BPB_BkBootSec
    s[64] = 0x80;                                    // BS_DrvNum
    s[66] = 0x29;                                    // BS_BootSig
    Put32(s, 67, inputs.serialNumber);               // BS_VolID
    PutText(s, 71, "NO NAME    ", 11);               // BS_VolLab
    PutText(s, 82, "FAT32   ", 8);                   // BS_FilSysType
    const auto code = Fat32BootCode();
    std::copy(code.begin(), code.end(), s.begin() + kFat32BootCodeOffset);
    PutSignature(s, 510);
    // Larger sectors get a second signature in their last two bytes, at 4094 for 4096-byte
    // sectors; the one at 510 stays.
    if (s.size() != kMinSectorBytes) {
        PutSignature(s, s.size() - 2);
    }
    return true;
}

bool FillFsInfoSector(std::span<std::uint8_t> s, const Fat32Geometry& g) {
    if (s.size() < kMinSectorBytes) {
        return false;
    }
    Put32(s, 0, 0x41615252);   // FSI_LeadSig
    Put32(s, 484, 0x61417272); // FSI_StrucSig
    // The caller has already taken bad clusters out of this count, and the hint below may be
    // 0xFFFFFFFF for unknown.
    Put32(s, 488, g.freeClusters);
    Put32(s, 492, g.nextFreeCluster);
    // Little-endian order puts 55 AA at bytes 510 and 511, as in the boot sector.
    Put32(s, 508, 0xAA550000); // FSI_TrailSig
    return true;
}

bool FillBootRecordSector2(std::span<std::uint8_t> s) {
    if (s.size() < kMinSectorBytes) {
        return false;
    }
    const auto program = Fat32BootSector2();
    std::copy(program.begin(), program.end(), s.begin());
    return true;
}

bool FillFirstFatSector(std::span<std::uint8_t> s) {
    if (s.size() < kMinSectorBytes) {
        return false;
    }
    // Gives 0x0FFFFFF8, stored as F8 FF FF 0F.
    Put32(s, 0, 0x0FFFFF00u | kFat32MediaByte); // entry 0: media byte
    Put32(s, 4, 0x0FFFFFFF);                    // entry 1
    // An end-of-chain mark; without it cluster 2 would count as free. Entries from 3 up stay zero,
    // meaning free, until the caller marks bad ones.
    Put32(s, 8, 0x0FFFFFFF);                    // entry 2: the root directory, one cluster
    return true;
}
