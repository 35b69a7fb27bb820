#pragma once
// SCSI block transfer: READ CAPACITY (10), READ (10) and WRITE (10) sent to
// the disk behind an open volume handle, and the two operations the FAT32
// writer builds on them. Block addresses are absolute logical block addresses
// of the disk, not offsets within the volume.
//
// A command counts as done only when the request completed AND the device
// answered with SCSI status GOOD (0): a device that rejects a WRITE with
// CHECK CONDITION has written nothing, and taking that as written would let a
// format end in success with nothing on the disk. Nothing is retried and no
// message is shown here.

#include "platform/types.h"

#include <array>
#include <cstdint>
#include <span>

inline constexpr std::uint8_t kScsiReadCapacity10 = 0x25;
inline constexpr std::uint8_t kScsiRead10 = 0x28;
inline constexpr std::uint8_t kScsiWrite10 = 0x2A;
inline constexpr std::uint32_t kScsiBlockTimeoutSeconds = 10;
inline constexpr std::uint8_t kScsiBlockTargetId = 1;
// Largest transfer of one clearing piece, and the block-count limit of one
// 10-byte command.
inline constexpr std::uint32_t kZeroPieceBytes = 65536;
inline constexpr std::uint32_t kMaxBlocksPerCommand = 65535;
// Block length assumed when READ CAPACITY (10) fails.
inline constexpr std::uint32_t kDefaultBlockLength = 512;

using ScsiCdb10 = std::array<std::uint8_t, 10>;

// The 10-byte command blocks, big-endian, as the SCSI Block Commands lay them out.
ScsiCdb10 BuildReadCapacity10Cdb();
ScsiCdb10 BuildRead10Cdb(std::uint32_t lba, std::uint16_t blocks);
ScsiCdb10 BuildWrite10Cdb(std::uint32_t lba, std::uint16_t blocks);

// Block length in bytes from READ CAPACITY (10); 512 when the command fails
// (or the device reports a block length of 0).
std::uint32_t scsi_read_capacity(platform::Handle handle);

// Reads / writes buffer.size() / blockLength blocks at lba. Fails without
// sending anything when blockLength is 0, the buffer holds no whole block or
// more than 65,535 blocks, or the blocks do not all have 32-bit addresses.
bool scsi_read_10(platform::Handle handle, std::uint64_t lba, std::span<std::uint8_t> buffer,
                  std::uint32_t blockLength);
bool scsi_write_10(platform::Handle handle, std::uint64_t lba, std::span<const std::uint8_t> buffer,
                   std::uint32_t blockLength);

// Writes one sector image of bytesPerSector bytes as one block at lba. Blocks
// of 512 bytes or less are taken from the start of the image; a larger block
// is the image followed by zeros.
bool write_sector_LBA(platform::Handle handle, std::span<const std::uint8_t> sectorImage,
                      std::uint32_t bytesPerSector, std::uint64_t lba, std::uint32_t blockLength);

// Clears sectorCount blocks from firstLba in pieces of 64 KiB, each written
// with zeros and read back; done only when every byte read back is zero.
// Clearing 0 sectors fails without sending a command. A stop request
// (format_stop.h) fails it between two pieces; a clearing of one piece (up
// to 64 KiB) always runs to its end.
bool zero_sectors_LBA(platform::Handle handle, std::uint64_t sectorCount, std::uint64_t firstLba);
