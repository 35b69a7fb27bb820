#pragma once
// The verification pass of a full FAT32 format: the whole partition is read
// by the device (without data transfer) in 16 MiB pieces; a failing piece is
// halved, first half first, down to pieces of a nominal 128 KiB, which are
// passed over. The pass never fails the format and records nothing; it only
// raises g_nFat32Progress from its current value by 85 / (n + 1) per piece.

#include "platform/types.h"

#include <cstdint>

inline constexpr std::uint64_t kVerifyPieceBytes = 16777216;
inline constexpr std::uint64_t kVerifySmallestSplitBytes = 131072;

void VerifyWholeVolume(platform::Handle volume, std::int64_t partitionLength,
                       std::uint32_t bytesPerSector);
