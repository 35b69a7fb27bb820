#pragma once
// IDENTIFY DEVICE through a USB bridge with the retries of the window's
// handlers: the first attempt with the bridge class the open detected, then
// one attempt with each of the classes 0, 1, 2 and 3. A drive counts as
// identified as soon as one attempt succeeds, the fifth included.

#include <cstdint>
#include <functional>
#include <span>

class DriveContext;
class DiscoveryMemory;

inline constexpr int kIdentifyRetries = 4;

// True when one of the (at most five) attempts succeeded; `block` then holds
// the drive's IDENTIFY data. The bridge class is changed only while the
// context's current back-end is its USB back-end.
bool IdentifyWithRetries(DriveContext& context, std::span<std::uint8_t, 512> block);

// The refresh's walk over the USB disks of the context's USB back-end:
// enumerate, open each, identify it with the retries and keep those whose
// IDENTIFY model holds the vendor word; `found(index, block)` is called for
// each of them in enumeration order while its drive is open. With a memory,
// the walk consults and feeds it (a drive that failed every dialect is
// remembered); a drive that cannot be opened or identified gets nothing more.
void ForEachHalvernDrive(
    DriveContext& context, DiscoveryMemory* memory,
    const std::function<void(int index, std::span<const std::uint8_t, 512> block)>& found);
