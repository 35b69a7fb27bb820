#pragma once
// FAT32 geometry: every number the FAT32 volume writer puts on disk, computed
// from the partition's length and starting offset in bytes and the sector
// size. Pure integer arithmetic, no I/O.
//
// Layout rules beyond Microsoft's FAT on-disk format: the first FAT and the
// data area start on absolute sectors that are multiples of 8, the FAT size is
// a multiple of 8 sectors, and the volume is trimmed so that the data area has
// no more clusters than the FAT can map. The integer widths of each step are
// part of the layout (32-bit T - R, 64-bit products) and are kept as written.

#include <cstdint>

// Always two FATs.
inline constexpr std::uint32_t kFat32NumberOfFats = 2;
// Smallest and largest accepted sector counts and cluster counts.
inline constexpr std::uint64_t kFat32MinSectors = 65536;
inline constexpr std::uint64_t kFat32TooBigSectors = 0xFFFFFFFFull; // this many or more
inline constexpr std::uint32_t kFat32MinClusters = 65536;
// Cluster numbers from 0x0FFFFFF7 up mean "bad" and "end of chain", so the
// highest usable cluster number is 0x0FFFFFF6 and a volume has at most
// 0x0FFFFFF5 clusters (numbered from 2). Every FAT32 checker refuses more.
inline constexpr std::uint32_t kFat32MaxClusters = 0x0FFFFFF5;

enum class Fat32Status {
    Ok,
    TooSmall,        // fewer than 65,536 sectors, or fewer than 65,536 clusters
    TooBig,          // 4,294,967,295 sectors or more
    TooManyClusters, // more than 268,435,445 clusters
    FatTooSmall,     // the FAT cannot map every cluster (guards the invariant)
    BadClusterSize,  // a chosen cluster size that is no valid FAT32 cluster size here
};

// Chosen cluster sizes: a power of two from 512 bytes to 64 KiB, and at
// least one sector.
inline constexpr std::uint32_t kFat32MinClusterBytes = 512;
inline constexpr std::uint32_t kFat32MaxClusterBytes = 65536;
bool isValidFat32ClusterSize(std::uint32_t clusterBytes, std::uint32_t bytesPerSector);

// One FAT32 layout. Sector numbers are relative to the partition, except the
// partition start itself.
struct Fat32Geometry {
    std::uint32_t bytesPerSector = 0;   // BPS
    std::uint64_t totalSectors = 0;     // T: partition length / BPS
    std::uint64_t partitionStart = 0;   // P: absolute sector of the partition
    std::uint16_t reservedSectors = 0;  // R
    std::uint8_t sectorsPerCluster = 0; // S
    std::uint32_t fatSizeSectors = 0;   // F
    std::uint32_t volumeSectors = 0;    // V: BPB_TotSec32
    std::uint32_t clusterCount = 0;     // C
    std::uint32_t freeClusters = 0;     // C - 1 (cluster 2 holds the root directory)
    std::uint32_t nextFreeCluster = 0;  // 3
    std::uint64_t sectorsToClear = 0;   // R + 2F + S from the partition start
};

// Size limits on T (partition length / BPS).
Fat32Status checkFat32Capacity(std::uint64_t totalSectors);

// R = ((P + 39) AND NOT 7) - P: between 32 and 39, and P + R is a multiple of 8.
std::uint16_t getReservedSectors(std::uint64_t partitionStart);

// Sectors per cluster from the partition size in whole MiB: cluster sizes of
// one sector, 4, 8, 16 or 32 KiB. Never 0: where the cluster size of a row is
// smaller than one sector (sectors above 4096 bytes) a cluster is one sector;
// the value is also capped at 128, the largest a FAT boot sector can state.
std::uint8_t getSectorsPerCluster(std::int64_t partitionLength, std::uint32_t bytesPerSector);

// The unrounded FAT size (4 * (T - R)) / (S * BPS + 4 * fats) + 1, with T - R
// taken in 32 bits.
std::uint32_t getFatSizeSectors(std::uint64_t totalSectors, std::uint16_t reservedSectors,
                                std::uint8_t sectorsPerCluster, std::uint32_t numberOfFats,
                                std::uint32_t bytesPerSector);

// V: the size of a volume whose data area has one cluster per FAT entry, less
// two clusters when it fits the partition, otherwise less S * BPS + 4 * fats.
std::uint32_t getVolumeTotalSectors(std::uint32_t fatSizeSectors, std::uint64_t totalSectors,
                                    std::uint16_t reservedSectors, std::uint32_t bytesPerSector,
                                    std::uint32_t numberOfFats, std::uint8_t sectorsPerCluster);

struct Fat32Plan {
    Fat32Status status = Fat32Status::TooSmall;
    Fat32Geometry geometry; // filled as far as the steps got
};

// The whole layout, in the order: capacity, reserved sectors, sectors per
// cluster, FAT size, volume size, cluster count, checks, FSInfo figures.
// A sector size of 0 is TooSmall. clusterBytes 0 takes the cluster size of
// getSectorsPerCluster; any other value is the cluster size chosen by the
// user (BadClusterSize when isValidFat32ClusterSize refuses it).
Fat32Plan planFat32Volume(std::int64_t partitionLength, std::int64_t startingOffset,
                          std::uint32_t bytesPerSector, std::uint32_t clusterBytes = 0);
