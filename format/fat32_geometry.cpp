#include "format/fat32_geometry.h"

namespace {

constexpr std::int64_t kMiB = 1048576;

// Whole-unit quotient of a signed byte count; a negative count (which no
// device should report) counts as nothing.
std::uint64_t WholeUnits(std::int64_t bytes, std::uint64_t unit) {
    return bytes <= 0 ? 0 : static_cast<std::uint64_t>(bytes) / unit;
}

} // namespace

Fat32Status checkFat32Capacity(std::uint64_t totalSectors) {
    if (totalSectors < kFat32MinSectors) {
        return Fat32Status::TooSmall;
    }
    if (totalSectors >= kFat32TooBigSectors) {
        return Fat32Status::TooBig;
    }
    return Fat32Status::Ok;
}

std::uint16_t getReservedSectors(std::uint64_t partitionStart) {
    return static_cast<std::uint16_t>(((partitionStart + 39) & ~std::uint64_t{7}) - partitionStart);
}

std::uint8_t getSectorsPerCluster(std::int64_t partitionLength, std::uint32_t bytesPerSector) {
    if (bytesPerSector == 0) {
        return 1;
    }
    const std::int64_t m = partitionLength / kMiB;
    std::uint32_t clusterBytes = 0; // 0: one sector, whatever BPS is
    if (m <= 512) {
        clusterBytes = 0;
    } else if (m <= 8192) {
        clusterBytes = 4096;
    } else if (m <= 16384) {
        clusterBytes = 8192;
    } else if (m <= 32768) {
        clusterBytes = 16384;
    } else {
        clusterBytes = 32768;
    }
    const std::uint32_t sectors = clusterBytes / bytesPerSector;
    if (sectors == 0) {
        return 1;
    }
    return static_cast<std::uint8_t>(sectors > 128 ? 128 : sectors);
}

std::uint32_t getFatSizeSectors(std::uint64_t totalSectors, std::uint16_t reservedSectors,
                                std::uint8_t sectorsPerCluster, std::uint32_t numberOfFats,
                                std::uint32_t bytesPerSector) {
    const std::uint64_t d =
        std::uint64_t{sectorsPerCluster} * bytesPerSector + std::uint64_t{4} * numberOfFats;
    const auto dataSectors = static_cast<std::uint32_t>(totalSectors - reservedSectors);
    return static_cast<std::uint32_t>(std::uint64_t{4} * dataSectors / d + 1);
}

std::uint32_t getVolumeTotalSectors(std::uint32_t fatSizeSectors, std::uint64_t totalSectors,
                                    std::uint16_t reservedSectors, std::uint32_t bytesPerSector,
                                    std::uint32_t numberOfFats, std::uint8_t sectorsPerCluster) {
    const std::uint64_t s = sectorsPerCluster;
    const std::uint64_t x = reservedSectors + std::uint64_t{numberOfFats} * fatSizeSectors +
                            s * (std::uint64_t{fatSizeSectors} * bytesPerSector / 4);
    if (x <= totalSectors) {
        return static_cast<std::uint32_t>(x - 2 * s);
    }
    const std::uint64_t d = s * bytesPerSector + std::uint64_t{4} * numberOfFats;
    return static_cast<std::uint32_t>(x - d);
}

bool isValidFat32ClusterSize(std::uint32_t clusterBytes, std::uint32_t bytesPerSector) {
    const bool powerOfTwo = clusterBytes != 0 && (clusterBytes & (clusterBytes - 1)) == 0;
    return powerOfTwo && clusterBytes >= kFat32MinClusterBytes &&
           clusterBytes <= kFat32MaxClusterBytes && bytesPerSector != 0 &&
           clusterBytes >= bytesPerSector && clusterBytes % bytesPerSector == 0;
}

Fat32Plan planFat32Volume(std::int64_t partitionLength, std::int64_t startingOffset,
                          std::uint32_t bytesPerSector, std::uint32_t clusterBytes) {
    Fat32Plan plan;
    Fat32Geometry& g = plan.geometry;
    g.bytesPerSector = bytesPerSector;
    if (bytesPerSector == 0) {
        plan.status = Fat32Status::TooSmall;
        return plan;
    }

    // 1. Capacity.
    g.totalSectors = WholeUnits(partitionLength, bytesPerSector);
    plan.status = checkFat32Capacity(g.totalSectors);
    if (plan.status != Fat32Status::Ok) {
        return plan;
    }

    // 2. Reserved sectors: the first FAT starts on a multiple of 8.
    g.partitionStart = WholeUnits(startingOffset, bytesPerSector);
    g.reservedSectors = getReservedSectors(g.partitionStart);

    // 3. Sectors per cluster.
    if (clusterBytes != 0) {
        if (!isValidFat32ClusterSize(clusterBytes, bytesPerSector)) {
            plan.status = Fat32Status::BadClusterSize;
            return plan;
        }
        g.sectorsPerCluster = static_cast<std::uint8_t>(clusterBytes / bytesPerSector);
    } else {
        g.sectorsPerCluster = getSectorsPerCluster(partitionLength, bytesPerSector);
    }

    // 4. FAT size, rounded down to a multiple of 8.
    g.fatSizeSectors = getFatSizeSectors(g.totalSectors, g.reservedSectors, g.sectorsPerCluster,
                                         kFat32NumberOfFats, bytesPerSector) &
                       ~std::uint32_t{7};

    // 5. Volume size, trimmed to what the FAT can map.
    g.volumeSectors =
        getVolumeTotalSectors(g.fatSizeSectors, g.totalSectors, g.reservedSectors, bytesPerSector,
                              kFat32NumberOfFats, g.sectorsPerCluster);

    // 6. Cluster count, in 32 bits.
    const std::uint32_t metadata = g.reservedSectors + kFat32NumberOfFats * g.fatSizeSectors;
    g.clusterCount =
        g.volumeSectors >= metadata ? (g.volumeSectors - metadata) / g.sectorsPerCluster : 0;
    g.sectorsToClear = std::uint64_t{metadata} + g.sectorsPerCluster;

    // 7. Checks.
    if (g.clusterCount < kFat32MinClusters) {
        plan.status = Fat32Status::TooSmall;
        return plan;
    }
    if (g.clusterCount > kFat32MaxClusters) {
        plan.status = Fat32Status::TooManyClusters;
        return plan;
    }
    const std::uint64_t fatSectorsNeeded =
        ((std::uint64_t{g.clusterCount} + 2) * 4 + bytesPerSector - 1) / bytesPerSector;
    if (fatSectorsNeeded > g.fatSizeSectors) {
        plan.status = Fat32Status::FatTooSmall;
        return plan;
    }

    // 8. FSInfo figures.
    g.freeClusters = g.clusterCount - 1;
    g.nextFreeCluster = 3;
    plan.status = Fat32Status::Ok;
    return plan;
}
