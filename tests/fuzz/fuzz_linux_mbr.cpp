// libFuzzer target: the Linux backend's reading of a disk's MBR partitions
// (libblkid's partition prober on an image of the disk), the finding of a
// partition's type byte along the chain of extended boot records, and the
// building of a new sector 0 over whatever sector 0 held. The first byte
// chooses the sector size, the next six the disk's sector count (up to 2^32);
// the rest is the start of the disk (zeros after it).
#include "platform/linux/mbr.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t kSectorSizes[] = {512, 1024, 2048, 4096, 520, 256};

std::uint64_t Le48(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (int i = 5; i >= 0; --i) {
        value = value << 8 | p[i];
    }
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 7) {
        return 0;
    }
    const std::uint32_t sectorSize = kSectorSizes[data[0] % std::size(kSectorSizes)];
    // MBR addresses are 32-bit: a larger disk adds nothing but a larger image.
    const std::uint64_t diskSectors = Le48(data + 1) & 0xFFFFFFFFull;
    const std::span<const std::uint8_t> disk(data + 7, size - 7);
    const auto readInto = [&](std::uint64_t lba, std::span<std::uint8_t> out) {
        if (lba >= diskSectors) {
            return false;
        }
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        if (lba <= disk.size() / sectorSize) {
            const std::size_t at = static_cast<std::size_t>(lba) * sectorSize;
            if (at < disk.size()) {
                std::copy_n(disk.begin() + static_cast<std::ptrdiff_t>(at),
                            std::min(out.size(), disk.size() - at), out.begin());
            }
        }
        return true;
    };
    std::vector<std::uint8_t> sector0(sectorSize);
    readInto(0, sector0);
    (void)linuxbackend::StyleOf(sector0);

    // The disk as a sparse image in memory, as libblkid reads a device.
    const int image = ::memfd_create("fuzz-mbr", MFD_CLOEXEC);
    if (image < 0) {
        __builtin_trap();
    }
    const std::uint64_t imageBytes = std::max<std::uint64_t>(diskSectors, 1) * sectorSize;
    const std::size_t written =
        static_cast<std::size_t>(std::min<std::uint64_t>(disk.size(), diskSectors * sectorSize));
    if (::ftruncate(image, static_cast<off_t>(imageBytes)) != 0 ||
        (written > 0 &&
         ::pwrite(image, disk.data(), written, 0) != static_cast<ssize_t>(written))) {
        __builtin_trap();
    }
    const linuxbackend::MbrReading reading =
        linuxbackend::ReadKernelPartitions(image, sectorSize, diskSectors);
    ::close(image);
    if (reading.error != 0) {
        __builtin_trap(); // an image in memory always reads
    }
    if (reading.partitions) {
        const std::uint64_t unit = sectorSize / 512;
        std::set<std::uint32_t> numbers;
        std::uint32_t previous = 0;
        for (const auto& p : *reading.partitions) {
            if (p.number == 0 || p.number > linuxbackend::kMaxPartitionNumber ||
                p.number <= previous || !numbers.insert(p.number).second || p.size512 == 0 ||
                p.start512 + p.size512 > diskSectors * unit) {
                __builtin_trap();
            }
            previous = p.number;
            // Where its type byte lives: a slot that describes exactly it.
            if (const auto slot =
                    linuxbackend::FindTableSlot(sector0, sectorSize, diskSectors, readInto, p)) {
                std::vector<std::uint8_t> table(sectorSize);
                if (slot->slot < 0 || slot->slot > 3 || slot->lba >= diskSectors ||
                    !readInto(slot->lba, table)) {
                    __builtin_trap();
                }
                const linuxbackend::MbrSlot entry = linuxbackend::ReadSlot(table, slot->slot);
                if (entry.type != p.type ||
                    static_cast<std::uint64_t>(entry.sectors) * unit != p.size512) {
                    __builtin_trap();
                }
            }
        }
    }

    // A new table over the old sector 0 that rewrites nothing keeps every
    // slot of a valid MBR and always ends in the boot signature.
    const platform::DriveLayout unchanged{};
    if (const auto built =
            linuxbackend::BuildLayoutSector(sector0, unchanged, sectorSize, diskSectors, 255, 63)) {
        if (built->size() != sectorSize || !linuxbackend::HasBootSignature(*built)) {
            __builtin_trap();
        }
    }
    return 0;
}
