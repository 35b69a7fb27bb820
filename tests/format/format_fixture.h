#pragma once
// A simulated machine with one disk "d" whose partition at sector P, of T
// sectors, is volume E:, installed behind a counting platform (device
// commands counted, geometry and partition answers adjustable) with its own
// scripted message boxes. The clock stands at 2021-03-15 14:30:45.678.

#include "bench/counting_platform.h"
#include "format/format_runs.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/sim_fixture.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace format_test {

inline constexpr char kLetter = 'E';

struct VolumeShape {
    std::uint64_t sectors = 0; // T
    std::uint64_t start = 64;  // P
    std::uint32_t sectorBytes = 512;
    std::uint64_t tail = 0; // disk sectors after the partition
    std::uint8_t type = 0x07;
};

class FormatFixture : public tarvo_test::SimFixture {
protected:
    void UseVolume(const VolumeShape& shape, const std::string& extraBenchKeys = "") {
        shape_ = shape;
        const std::string json = R"({"letterDelayMs":0,"localTime":"2021-03-15T14:30:45.678",)" +
                                 extraBenchKeys + R"("disks":[{"id":"d","sectors":)" +
                                 std::to_string(shape.start + shape.sectors + shape.tail) +
                                 R"(,"sectorBytes":)" + std::to_string(shape.sectorBytes) +
                                 R"(,"partitions":[{"start":)" + std::to_string(shape.start) +
                                 R"(,"sectors":)" + std::to_string(shape.sectors) + R"(,"type":)" +
                                 std::to_string(shape.type) + R"(,"letter":"E"}]}]})";
        UseBench(json);
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(machine().VolumeByLetter(kLetter).has_value());
        counting_ = std::make_shared<tarvo_bench::CountingPlatform>(
            std::shared_ptr<platform::Platform>(&simPlatform(), [](platform::Platform*) {}));
        boxes_ = std::make_shared<sim::ScriptedBoxes>();
        counting_->SetMessageBoxes(boxes_);
        platform::Install(counting_);
        forget_format_mutex();
        g_nFat32Progress = 0;
    }

    // The counting platform stays installed (the next test installs its own):
    // it only refers to the machine, which the base class then removes.
    void TearDown() override {
        forget_format_mutex();
        counting_.reset();
        SimFixture::TearDown();
    }

    tarvo_bench::CountingPlatform& counting() { return *counting_; }
    std::vector<std::string> BoxTexts() const { return boxes_->Texts(); }
    sim::Disk& disk() { return *machine().FindDisk("d"); }
    const VolumeShape& shape() const { return shape_; }

    std::vector<std::uint8_t> ReadSector(std::uint64_t lba) {
        std::vector<std::uint8_t> sector(shape_.sectorBytes);
        EXPECT_TRUE(disk().ReadBlocks(lba, sector)) << "sector " << lba;
        return sector;
    }
    void FillSector(std::uint64_t lba, std::uint8_t value) {
        std::vector<std::uint8_t> sector(shape_.sectorBytes, value);
        ASSERT_TRUE(disk().WriteBlocks(lba, sector));
    }
    bool SectorIsZero(std::uint64_t lba) {
        const auto s = ReadSector(lba);
        return std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; });
    }
    bool SectorIs(std::uint64_t lba, std::uint8_t value) {
        const auto s = ReadSector(lba);
        return std::all_of(s.begin(), s.end(), [value](std::uint8_t b) { return b == value; });
    }

private:
    VolumeShape shape_;
    std::shared_ptr<tarvo_bench::CountingPlatform> counting_;
    std::shared_ptr<sim::ScriptedBoxes> boxes_;
};

inline std::uint32_t Le32(const std::vector<std::uint8_t>& s, std::size_t at) {
    return std::uint32_t{s[at]} | std::uint32_t{s[at + 1]} << 8 | std::uint32_t{s[at + 2]} << 16 |
           std::uint32_t{s[at + 3]} << 24;
}
inline std::uint32_t Le16(const std::vector<std::uint8_t>& s, std::size_t at) {
    return std::uint32_t{s[at]} | std::uint32_t{s[at + 1]} << 8;
}

} // namespace format_test
