/*
 * Decides whether a disk's partition table or volumes were laid out for 512-byte or 4096-byte
 * sectors, by testing the same bytes under both sizes. JudgeDisk wraps the platform's storage in a
 * reader that turns arbitrary byte ranges into whole-sector reads, and Judge does the reasoning
 * through that reader alone. Judge tries a GPT header first, then a boot sector at sector 0, then
 * an MBR, and stops at the first layout that matches. The result is a Truth, whose methods compare
 * the sizes found with the size the disk presents and turn differences into messages.
 */
#include "drive/sector_size_truth.h"

#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace sector_size {
namespace {

// Large enough for a GPT header at either candidate place: one at byte 4096 may be up to 512 bytes
// long and so ends by byte 4608.
constexpr std::size_t kHeadBytes = 8192;
constexpr std::size_t kBootBytes = 512;
constexpr std::size_t kMaxGptEntries = 128;
// Together with kMaxGptEntries this bounds the entry read to 128 * 1024 = 131072 bytes, whatever
// the header claims.
constexpr std::size_t kMaxGptEntryBytes = 1024;

// A field that does not lie wholly inside the bytes reads as 0, so callers see a short buffer as a
// zero field and must reject zero where it matters.
std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
    if (at + 4 > b.size()) {
        return 0;
    }
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t Le16(std::span<const std::uint8_t> b, std::size_t at) {
    if (at + 2 > b.size()) {
        return 0;
    }
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::uint64_t Le64(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint64_t{Le32(b, at)} | std::uint64_t{Le32(b, at + 4)} << 32;
}

// The length check comes first, so memcmp never runs past the end of a short buffer.
bool TextAt(std::span<const std::uint8_t> b, std::size_t at, const char* text) {
    const std::size_t n = std::strlen(text);
    return at + n <= b.size() && std::memcmp(b.data() + at, text, n) == 0;
}

// The reflected CRC-32 that GPT uses, worked bit by bit: it starts from all ones and is inverted
// at the end.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) {
            // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the
            // polynomial is applied only when a 1 is shifted out.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// A multiplication that must not wrap: nullopt when it would.
std::optional<std::uint64_t> Times(std::uint64_t a, std::uint64_t b) {
    // Testing b against zero first keeps the division valid; a product with zero can't wrap.
    if (b != 0 && a > UINT64_MAX / b) {
        return std::nullopt;
    }
    return a * b;
}

// True when the range ends at or before the end of the disk. With 1000000 sectors from sector 0 on
// a disk of 1000000000 bytes, 512-byte sectors end at 512000000 and fit, while 4096-byte sectors
// end at 4096000000 and do not.
bool Fits(std::uint64_t firstSector, std::uint64_t sectors, std::uint32_t size,
          std::uint64_t diskBytes) {
    const auto end = Times(firstSector + sectors, size);
    // A wrapped sum is smaller than firstSector, so this comparison discards the product computed
    // from it above.
    return firstSector + sectors >= firstSector && end && *end <= diskBytes;
}

// The bytes-per-sector of a FAT, exFAT or NTFS boot sector; nullopt when the
// bytes are not one.
std::optional<std::uint32_t> BootSectorBytes(std::span<const std::uint8_t> b) {
    if (b.size() < kBootBytes || b[510] != 0x55 || b[511] != 0xAA) {
        return std::nullopt;
    }
    // exFAT is tested before the jump and the FAT fields because it keeps its sector size as a
    // shift at byte 108, not as a count at byte 11. A shift of 9 gives 512 and 12 gives 4096.
    if (TextAt(b, 3, "EXFAT   ")) {
        const std::uint8_t shift = b[108]; // BytesPerSectorShift: 9 to 12
        if (shift >= 9 && shift <= 12) {
            return 1u << shift;
        }
        return std::nullopt;
    }
    const bool jump = (b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9;
    if (!jump) {
        return std::nullopt;
    }
    const std::uint32_t bytes = Le16(b, 11);
    const std::uint8_t perCluster = b[13];
    const bool sizeValid = bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096;
    // A power of two shares no bit with the number below it: 8 & 7 is 0, but 6 & 5 is 4, so 6 is
    // refused.
    const bool clusterValid = perCluster != 0 && (perCluster & (perCluster - 1)) == 0;
    if (!sizeValid || !clusterValid) {
        return std::nullopt;
    }
    // NTFS must return before the FAT checks below, because its boot sector holds zero in the
    // reserved-sector and FAT-count fields and would fail them.
    if (TextAt(b, 3, "NTFS    ")) {
        return bytes;
    }
    const std::uint16_t reserved = Le16(b, 14);
    const std::uint8_t fats = b[16];
    const std::uint8_t media = b[21];
    // FAT has no signature tested here, so plausible fields stand in for one: at least one
    // reserved sector, one or two FATs, and a media byte of 0xF0 or 0xF8 to 0xFF.
    if (reserved == 0 || fats == 0 || fats > 2 || (media != 0xF0 && media < 0xF8)) {
        return std::nullopt;
    }
    return bytes;
}

struct GptHeader {
    std::uint64_t entriesLba = 0;
    std::uint32_t entryCount = 0;
    std::uint32_t entryBytes = 0;
};

// A GPT header at `offset` of the head whose CRC holds and that names
// itself LBA 1 (so its sector size is `offset`).
std::optional<GptHeader> GptHeaderAt(std::span<const std::uint8_t> head, std::size_t offset) {
    if (offset + 92 > head.size() || !TextAt(head, offset, "EFI PART")) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> h = head.subspan(offset);
    const std::uint32_t size = Le32(h, 12);
    // The header's own length is bounded before it sizes the copy below: at least the 92 bytes
    // holding the fields read here, and no more than 512 or what the head holds.
    if (size < 92 || size > 512 || size > h.size() || Le64(h, 24) != 1) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> copy(h.begin(), h.begin() + size);
    // The header's CRC is computed with its own field, bytes 16 to 19, taken as zero. Clearing it
    // in a copy leaves the stored value in the head for the comparison.
    std::fill(copy.begin() + 16, copy.begin() + 20, std::uint8_t{0});
    if (Crc32(copy) != Le32(h, 16)) {
        return std::nullopt;
    }
    GptHeader header;
    header.entriesLba = Le64(h, 72);
    header.entryCount = Le32(h, 80);
    header.entryBytes = Le32(h, 84);
    return header;
}

// Only meaningful for 512 and 4096, which Judge ensures by returning early on any other size.
std::uint32_t Other(std::uint32_t size) {
    return size == 512 ? 4096 : 512;
}

std::string SizeText(std::uint32_t size) {
    return std::to_string(size) + "-byte sectors";
}

// Gives each used GPT entry the size that the header's position proved; the volumes' own boot
// sectors are not read. `size` is the byte offset where the header was found, which may differ
// from the size the disk presents.
void JudgeGpt(Truth& truth, const GptHeader& header, std::uint32_t size, std::uint64_t diskBytes,
              const ReadBytes& read) {
    // Set before the entry fields are checked, so a valid header with unusable entry fields still
    // reports which size the table was written with.
    truth.layout = "gpt";
    truth.tableSectorBytes = size;
    if (header.entryBytes < 128 || header.entryBytes > kMaxGptEntryBytes ||
        header.entryBytes % 8 != 0) {
        return;
    }
    const std::size_t count = std::min<std::size_t>(header.entryCount, kMaxGptEntries);
    const auto offset = Times(header.entriesLba, size);
    if (!offset || *offset >= diskBytes) {
        return;
    }
    const std::vector<std::uint8_t> entries = read(*offset, count * header.entryBytes);
    const std::string evidence = "the GPT header is at LBA 1 of " + SizeText(size);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = i * header.entryBytes;
        // The reader may return fewer bytes than asked; entries that did not arrive whole are left
        // out, and those before them are kept.
        if (at + 128 > entries.size()) {
            break;
        }
        const auto type = std::span<const std::uint8_t>(entries).subspan(at, 16);
        if (std::all_of(type.begin(), type.end(), [](std::uint8_t b) { return b == 0; })) {
            continue; // unused entry
        }
        // The index counts unused entries too, so a volume in the third entry is number 3 even if
        // the second is empty.
        truth.volumes.push_back({static_cast<int>(i + 1), size, evidence});
    }
}

// Weighs one MBR entry in falling order of evidence: a boot sector where the presented size puts
// it, a boot sector where the other size puts it, then whether the range fits the disk. An entry
// starting at sector 256 is looked for at byte 131072 with 512-byte sectors and at byte 1048576
// with 4096-byte ones.
VolumeFinding JudgeMbrEntry(int number, std::uint8_t type, std::uint64_t first, std::uint64_t count,
                            std::uint32_t size, std::uint64_t diskBytes, const ReadBytes& read) {
    const std::uint32_t other = Other(size);
    VolumeFinding finding;
    finding.number = number;
    const bool fitsHere = Fits(first, count, size, diskBytes);
    const bool fitsOther = Fits(first, count, other, diskBytes);
    // An extended partition begins with another partition table rather than a file system's boot
    // sector, so bootAt reads nothing for it and only the fit can decide.
    const bool extended = type == 0x05 || type == 0x0F || type == 0x85;

    auto bootAt = [&](std::uint32_t unit) -> std::optional<std::uint32_t> {
        const auto offset = Times(first, unit);
        if (extended || !offset || *offset >= diskBytes) {
            return std::nullopt;
        }
        return BootSectorBytes(read(*offset, kBootBytes));
    };
    const std::optional<std::uint32_t> here = bootAt(size);
    if (here && *here == size) {
        finding.sectorBytes = size;
        finding.evidence = "its boot sector is where " + SizeText(size) + " put it";
        return finding;
    }
    if (here && *here == other) {
        finding.sectorBytes = other;
        finding.evidence = "its boot sector gives " + SizeText(other);
        return finding;
    }
    // At sector 0 both sizes put the volume in the same place.
    const std::optional<std::uint32_t> there = first != 0 ? bootAt(other) : std::nullopt;
    // The place and the field must agree here: a boot sector found at the other size's place but
    // giving the presented size proves nothing, and the fit decides.
    if (there && *there == other) {
        finding.sectorBytes = other;
        finding.evidence =
            "its boot sector is where " + SizeText(other) + " put it, and gives " + SizeText(other);
        return finding;
    }
    if (!fitsHere && fitsOther) {
        finding.sectorBytes = other;
        finding.evidence = "it runs past the end of the disk with " + SizeText(size) +
                           " but fits with " + SizeText(other);
        return finding;
    }
    // The weakest evidence: a range that fits with the presented size is taken as consistent, even
    // if it would also fit with the other.
    if (fitsHere) {
        finding.sectorBytes = size;
        finding.evidence = "it fits the disk with " + SizeText(size);
    } else {
        // sectorBytes stays 0, which OtherSize and Messages pass over, so an entry that fits
        // neither way leads to no message.
        finding.evidence = "it runs past the end of the disk with either size";
    }
    return finding;
}

} // namespace

// The table's size is looked at before the volumes'. A size of 0 means unknown and never counts as
// a difference.
std::optional<std::uint32_t> Truth::OtherSize() const {
    const auto other = [this](std::uint32_t size) { return size != 0 && size != diskSectorBytes; };
    if (other(tableSectorBytes)) {
        return tableSectorBytes;
    }
    for (const VolumeFinding& v : volumes) {
        if (other(v.sectorBytes)) {
            return v.sectorBytes;
        }
    }
    return std::nullopt;
}

std::vector<std::string> Truth::Messages() const {
    std::vector<std::string> messages;
    for (const VolumeFinding& v : volumes) {
        if (v.sectorBytes != 0 && v.sectorBytes != diskSectorBytes) {
            messages.push_back(WrittenWithMessage(v.number, v.sectorBytes));
        }
    }
    return messages;
}

std::vector<std::string> Truth::Findings() const {
    std::vector<std::string> findings = Messages();
    // When no volume gave a message, a size from OtherSize can only be the table's, since any
    // volume with a differing size would have added one. This happens for a GPT without used
    // entries.
    if (const auto other = OtherSize(); findings.empty() && other) {
        findings.push_back(TableWrittenWithMessage(*other));
    }
    return findings;
}

std::string TableWrittenWithMessage(std::uint32_t sectorBytes) {
    const std::string size = std::to_string(sectorBytes);
    return "the partition table was written with " + size +
           "-byte sectors: its data is intact; read it through an enclosure with " + size +
           "-byte sectors";
}

std::string WrittenWithMessage(int volume, std::uint32_t sectorBytes) {
    const std::string size = std::to_string(sectorBytes);
    return "volume " + std::to_string(volume) + " was written with " + size +
           "-byte sectors: its data is intact; read it through an enclosure with " + size +
           "-byte sectors";
}

Truth Judge(std::uint32_t logicalSectorBytes, std::uint64_t diskBytes, const ReadBytes& read) {
    Truth truth;
    truth.diskSectorBytes = logicalSectorBytes;
    truth.layout = "none";
    if ((logicalSectorBytes != 512 && logicalSectorBytes != 4096) || diskBytes < kBootBytes) {
        return truth;
    }
    std::vector<std::uint8_t> head =
        read(0, static_cast<std::size_t>(std::min<std::uint64_t>(kHeadBytes, diskBytes)));
    // Holds the head to its bound even if the reader returns more than it was asked for.
    if (head.size() > kHeadBytes) {
        head.resize(kHeadBytes);
    }
    if (head.size() < kBootBytes) {
        return truth;
    }
    const std::uint32_t size = logicalSectorBytes;
    const std::uint32_t other = Other(size);

    // The presented size is tried first, so it wins when valid headers exist at both places. GPT
    // comes before the MBR because a GPT disk also carries a protective MBR in sector 0.
    if (const auto gpt = GptHeaderAt(head, size)) {
        JudgeGpt(truth, *gpt, size, diskBytes, read);
        return truth;
    }
    if (const auto gpt = GptHeaderAt(head, other)) {
        JudgeGpt(truth, *gpt, other, diskBytes, read);
        return truth;
    }
    const std::span<const std::uint8_t> sector0(head.data(), kBootBytes);
    // Must precede the MBR step: a boot sector ends in the same 0x55 0xAA, and its bytes from 446
    // on would otherwise be read as partition entries.
    if (const auto bytes = BootSectorBytes(sector0)) {
        truth.layout = "volume";
        VolumeFinding finding{1, 0, ""};
        if (*bytes == size || *bytes == other) {
            finding.sectorBytes = *bytes;
            // A boot sector giving 1024 or 2048 takes the branch below instead, which leaves
            // sectorBytes at 0 and records the odd size only as evidence.
            finding.evidence = "its boot sector at sector 0 gives " + SizeText(*bytes);
        } else {
            finding.evidence = "its boot sector gives " + std::to_string(*bytes) + "-byte sectors";
        }
        truth.volumes.push_back(finding);
        return truth;
    }
    if (sector0[510] != 0x55 || sector0[511] != 0xAA) {
        return truth;
    }
    truth.layout = "mbr";
    for (int slot = 0; slot < 4; ++slot) {
        const std::size_t at = 446 + 16 * static_cast<std::size_t>(slot);
        const std::uint8_t type = sector0[at + 4];
        const std::uint32_t first = Le32(sector0, at + 8);
        const std::uint32_t count = Le32(sector0, at + 12);
        // Type 0xEE only marks a disk as GPT and describes no volume of its own. Skipped slots
        // keep their place in the numbering.
        if (type == 0 || type == 0xEE || count == 0) {
            continue;
        }
        truth.volumes.push_back(JudgeMbrEntry(slot + 1, type, first, count, size, diskBytes, read));
    }
    return truth;
}

Truth JudgeDisk(platform::Handle disk, std::uint32_t logicalSectorBytes, std::uint64_t diskBytes) {
    platform::Storage& storage = platform::Current().storage();
    // A size of 0 would divide by zero in the rounding below.
    const std::uint64_t unit = logicalSectorBytes == 0 ? 512 : logicalSectorBytes;
    const ReadBytes read = [&](std::uint64_t offset, std::size_t length) {
        std::vector<std::uint8_t> out;
        if (offset >= diskBytes || length == 0) {
            return out;
        }
        // Whole sectors around the bytes asked for, never past the end.
        const std::uint64_t first = offset / unit * unit;
        // With 4096-byte sectors, 512 bytes at offset 32256 become a read from 28672 to 32768; the
        // wanted bytes then start at 3584 in the buffer.
        const std::uint64_t end = std::min<std::uint64_t>(diskBytes, offset + length);
        const std::uint64_t last = (end + unit - 1) / unit * unit;
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(last - first));
        const auto got = storage.ReadAt(disk, first, buffer);
        // A short read that ends at or before the wanted offset holds none of the bytes asked for,
        // so it counts as nothing read.
        if (!got || *got <= offset - first) {
            return out;
        }
        const std::size_t from = static_cast<std::size_t>(offset - first);
        const std::size_t upTo = std::min<std::size_t>(*got, from + length);
        out.assign(buffer.begin() + static_cast<std::ptrdiff_t>(from),
                   buffer.begin() + static_cast<std::ptrdiff_t>(upTo));
        return out;
    };
    return Judge(logicalSectorBytes, diskBytes, read);
}

} // namespace sector_size
