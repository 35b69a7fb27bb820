#pragma once
// Sector-size truth: does a disk's layout make sense only with the other
// logical sector size (512 against 4096 bytes)?
//
// A USB bridge may present a disk with 4096-byte logical sectors (so that an
// MBR reaches past 2 TiB); moved to an enclosure with 512-byte sectors (or
// the reverse) the same disk shows a partition table whose numbers count in
// the wrong unit. Nothing on it is lost. The judgement reads the start of the
// disk and the first sector of every volume the partition table points to,
// at both sizes, and takes as evidence:
//   - a GPT header (with a valid CRC and "my LBA" 1) at byte 4096 rather
//     than byte 512, or the reverse;
//   - a FAT, exFAT or NTFS boot sector whose bytes-per-sector field gives the
//     other size, at the place either size puts the volume;
//   - an MBR entry that runs past the end of the disk at this size but fits
//     at the other.
// A volume whose boot sector sits where this size puts it, with this size in
// its bytes-per-sector field, is consistent whatever else is found.
//
// Everything read is outside input: any bytes are accepted, every field is
// checked before it is used, and the number of reads is bounded (the start
// of the disk, the GPT entries, two boot sectors per volume).

#include "platform/types.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sector_size {

// Reads `length` bytes at byte `offset` of the disk. Returns what it could
// read: fewer bytes (or none) past the end or on a failure.
using ReadBytes =
    std::function<std::vector<std::uint8_t>(std::uint64_t offset, std::size_t length)>;

struct VolumeFinding {
    int number = 0;                // the partition's number: MBR slot 1-4, GPT entry index + 1,
                                   // 1 for a volume that starts at sector 0 (no partition table)
    std::uint32_t sectorBytes = 0; // the size its layout makes sense with; 0: cannot tell
    std::string evidence;          // what showed it
};

struct Truth {
    std::uint32_t diskSectorBytes = 0;  // the size the disk presents now
    std::string layout;                 // "mbr", "gpt", "volume" (at sector 0) or "none"
    std::uint32_t tableSectorBytes = 0; // a GPT's size by where its header is; 0 otherwise
    std::vector<VolumeFinding> volumes;

    // The other size when the table or any volume was written with it.
    std::optional<std::uint32_t> OtherSize() const;
    // One message per volume written with the other size (WrittenWithMessage).
    std::vector<std::string> Messages() const;
    // What to tell people: the volumes' messages, or, when only the partition
    // table shows the other size (its volumes hold nothing either size can
    // be told from), one message for the table (TableWrittenWithMessage).
    std::vector<std::string> Findings() const;
};

// "volume N was written with S-byte sectors: its data is intact; read it
// through an enclosure with S-byte sectors"
std::string WrittenWithMessage(int volume, std::uint32_t sectorBytes);
// "the partition table was written with S-byte sectors: its data is intact;
// read it through an enclosure with S-byte sectors"
std::string TableWrittenWithMessage(std::uint32_t sectorBytes);

// The judgement for a disk of `diskBytes` bytes that presents
// `logicalSectorBytes`-byte sectors (512 or 4096; any other size gives a
// layout "none" without reading). `read` is asked for at most 8192 bytes at
// the start, the GPT entries (at most 128 of them) and 512 bytes at each
// volume's start at either size.
Truth Judge(std::uint32_t logicalSectorBytes, std::uint64_t diskBytes, const ReadBytes& read);

// The judgement on an open disk handle: reads through the platform's storage,
// each read whole sectors of `logicalSectorBytes` as the disk requires. Blocks
// on device I/O; any thread.
Truth JudgeDisk(platform::Handle disk, std::uint32_t logicalSectorBytes, std::uint64_t diskBytes);

} // namespace sector_size
