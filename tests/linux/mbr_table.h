// Sector 0 of an MBR disk for tests: the primary slots given, the rest zero.
#pragma once

#include "platform/linux/mbr.h"

#include <cstdint>
#include <vector>

namespace mbrtest {

struct Slot {
    int slot;
    std::uint8_t type;
    std::uint32_t start;
    std::uint32_t sectors;
    std::uint8_t boot = 0;
};

inline std::vector<std::uint8_t> Table(const std::vector<Slot>& slots,
                                       std::uint32_t sectorSize = 512) {
    std::vector<std::uint8_t> sector(sectorSize, 0);
    for (const Slot& s : slots) {
        linuxbackend::WriteSlot(sector, s.slot,
                                linuxbackend::MbrSlot{s.boot, s.type, s.start, s.sectors}, 255, 63);
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

} // namespace mbrtest
