// libFuzzer target: the simulated machine's reading of an MBR or a GPT (behind
// a protective MBR) from a disk image anyone may have written. The first byte
// chooses the sector size, the next eight the disk's sector count; the rest is
// the start of the disk (zeros after it).
#include "platform/sim/partition_table.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) {
        return 0;
    }
    const std::uint32_t sectorBytes = (data[0] & 1) != 0 ? 4096 : 512;
    std::uint64_t sectors = 0;
    std::memcpy(&sectors, data + 1, sizeof sectors);
    const std::span<const std::uint8_t> disk(data + 9, size - 9);
    const sim::BlockReader read = [&](std::uint64_t lba, std::span<std::uint8_t> out) {
        if (lba >= sectors || out.size() % sectorBytes != 0 ||
            out.size() / sectorBytes > sectors - lba) {
            return false;
        }
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        if (lba < disk.size() / sectorBytes + 1) {
            const std::size_t at = static_cast<std::size_t>(lba) * sectorBytes;
            if (at < disk.size()) {
                std::copy_n(disk.begin() + static_cast<std::ptrdiff_t>(at),
                            std::min(out.size(), disk.size() - at), out.begin());
            }
        }
        return true;
    };
    const sim::PartitionTable table = sim::ReadPartitionTable(read, sectors, sectorBytes);
    for (const sim::TablePartition& p : table.partitions) {
        // Every partition kept lies inside the disk.
        if (p.sectors == 0 || p.start >= sectors || p.sectors > sectors - p.start) {
            __builtin_trap();
        }
    }
    return 0;
}
