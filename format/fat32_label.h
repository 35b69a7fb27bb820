#pragma once
// The label of a FAT32 volume, written by the engine itself through SCSI
// block commands on the volume handle, as the FAT32 writer writes the volume:
// the system's label tool (fatlabel) refuses volumes of more than 2^27
// clusters, which FAT32 with 4096-byte sectors reaches above about 4 TiB.
//
// The label goes where FAT keeps it: BS_VolLab (offset 71, 11 bytes) of the
// boot sector and of its backup (BPB_BkBootSec), and the volume-label entry
// (attribute 0x08) of the root directory. The visible result is what
// `fatlabel` gives: the text in capitals padded with spaces; an empty label
// puts "NO NAME" in both boot sectors and deletes the root directory's label
// entry.

#include <array>
#include <optional>
#include <string_view>

// The 11 bytes a label is stored as: at most 11 characters of printable
// ASCII, no leading space, none of the characters FAT reserves
// ("*+,./:;<=>?[\]|), in capitals, padded with spaces; "NO NAME    " for an
// empty label. nullopt for a label FAT cannot store.
std::optional<std::array<char, 11>> Fat32LabelField(std::string_view label);

// Writes the label of the FAT32 volume behind a drive letter. True when both
// boot sectors (the backup when the volume names one that is a copy of the
// boot sector) and the root directory's label entry carry it.
//
// Nothing is written, and the result is false, when: the label cannot be
// stored (Fat32LabelField); the volume cannot be opened or locked; the boot
// sector is not a FAT32 boot sector this writer can trust (every field it
// uses is checked against the volume's size before anything is read at a
// place it names); the root directory's first cluster holds no label entry
// and no free entry; or a stop has been requested (format_stop.h). The
// writes go in the order root directory entry, backup boot sector, boot
// sector; a failed write ends the call.
//
// May block on device I/O; runs on the calling thread (the format worker).
bool write_fat32_label(char driveLetter, std::string_view label);
