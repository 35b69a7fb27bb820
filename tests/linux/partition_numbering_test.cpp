// The backend's reading of a disk's MBR partitions (libblkid's partition
// prober) against the partitions the kernel itself makes of the same table,
// on real loop devices with partition scanning: primaries with a hole in the
// table, an extended partition with logicals, two extended partitions, a
// loop in the chain of extended boot records, partitions past the end, 4096-
// byte sectors, and a GPT disk's protective MBR.
//
// The kernels of the build machines parse no partition tables (neither MBR
// nor GPT); there the comparison with the kernel is skipped (the reading
// itself is still checked), and the vm tests run it in the guest, whose
// kernel has both parsers.

#include "platform/linux/mbr.h"
#include "tests/linux/loop_device.h"
#include "tests/linux/mbr_table.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

using Sectors = std::map<std::uint64_t, std::vector<std::uint8_t>>;

using mbrtest::Slot;
using mbrtest::Table;

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

void Put(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// A GPT disk of 512-byte sectors: protective MBR, primary header and entries
// (no backup; the kernel takes a valid primary). Extents are [first, last].
Sectors Gpt(std::uint64_t sectors,
            const std::vector<std::pair<std::uint64_t, std::uint64_t>>& parts) {
    Sectors out;
    out[0] = Table({{0, 0xEE, 1, static_cast<std::uint32_t>(sectors - 1)}});
    std::vector<std::uint8_t> entries(128 * 128, 0);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t at = i * 128;
        // Microsoft basic data, and a unique identifier of its own.
        const std::array<std::uint8_t, 16> type = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                                   0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
        std::copy(type.begin(), type.end(), entries.begin() + static_cast<std::ptrdiff_t>(at));
        for (int b = 0; b < 16; ++b) {
            entries[at + 16 + static_cast<std::size_t>(b)] =
                static_cast<std::uint8_t>(0x40 + i + b);
        }
        Put(entries, at + 32, parts[i].first, 8);
        Put(entries, at + 40, parts[i].second, 8);
    }
    std::vector<std::uint8_t> header(512, 0);
    const char signature[] = "EFI PART";
    std::copy(signature, signature + 8, header.begin());
    Put(header, 8, 0x00010000, 4);
    Put(header, 12, 92, 4);
    Put(header, 24, 1, 8);           // this header
    Put(header, 32, sectors - 1, 8); // the backup's place
    Put(header, 40, 34, 8);
    Put(header, 48, sectors - 34, 8);
    for (int b = 0; b < 16; ++b) {
        header[56 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(0x10 + b);
    }
    Put(header, 72, 2, 8); // entries
    Put(header, 80, 128, 4);
    Put(header, 84, 128, 4);
    Put(header, 88, Crc32(entries.data(), entries.size()), 4);
    Put(header, 16, Crc32(header.data(), 92), 4);
    out[1] = header;
    for (std::size_t s = 0; s < entries.size() / 512; ++s) {
        out[2 + s].assign(entries.begin() + static_cast<std::ptrdiff_t>(s * 512),
                          entries.begin() + static_cast<std::ptrdiff_t>((s + 1) * 512));
    }
    return out;
}

struct Part {
    std::uint32_t number;
    std::uint64_t start512;
    std::uint64_t size512;
    bool operator==(const Part&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Part& p) {
    return out << "p" << p.number << " " << p.start512 << "+" << p.size512;
}

struct NumberingCase {
    const char* name;
    std::uint32_t sectorSize;
    std::uint64_t sectors;
    Sectors tables;
    // What the backend reads; nullopt: no MBR partition table.
    std::optional<std::vector<Part>> read;
    // What the kernel makes when that differs from the reading.
    std::optional<std::vector<Part>> kernel = std::nullopt;
    bool gpt = false;
    // The kernel makes the reading's partitions, then the same ones again.
    bool kernelRepeats = false;
};

void PrintTo(const NumberingCase& c, std::ostream* out) {
    *out << c.name;
}

bool InGuest() {
    const char* flag = std::getenv("TARVO_VM_GUEST");
    return flag != nullptr && *flag != '\0';
}

// A loop device holding the case's sectors, its partitions scanned by the
// kernel; nullptr (with the reason) where none can be made.
std::unique_ptr<looptest::LoopDevice> Attach(const NumberingCase& c, std::string* why) {
    auto loop = looptest::LoopDevice::Create(c.sectors * c.sectorSize, why, c.sectorSize);
    if (!loop) {
        return nullptr;
    }
    const int fd = ::open(loop->Path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot open " + loop->Path();
        return nullptr;
    }
    bool ok = true;
    for (const auto& [lba, bytes] : c.tables) {
        ok = ok &&
             ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(lba * c.sectorSize)) ==
                 static_cast<ssize_t>(bytes.size());
    }
    ok = ok && ::fsync(fd) == 0 && ::ioctl(fd, BLKRRPART) == 0;
    ::close(fd);
    if (!ok) {
        *why = "cannot write the table to " + loop->Path();
        return nullptr;
    }
    return loop;
}

// The partitions the kernel made: /sys/class/block/<disk>/<disk>pN.
std::vector<Part> KernelPartitionsOf(const std::string& disk) {
    std::vector<Part> out;
    const auto number = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        std::uint64_t value = 0;
        in >> value;
        return value;
    };
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/block/" + disk)) {
        const std::filesystem::path partition = entry.path() / "partition";
        if (entry.path().filename().string().rfind(disk + "p", 0) == 0 &&
            std::filesystem::exists(partition)) {
            out.push_back({static_cast<std::uint32_t>(number(partition)),
                           number(entry.path() / "start"), number(entry.path() / "size")});
        }
    }
    std::sort(out.begin(), out.end(),
              [](const Part& a, const Part& b) { return a.number < b.number; });
    return out;
}

// Whether this kernel parses a table of that kind itself (one partition);
// nullopt (with the reason) where no loop device can be made to find out.
std::optional<bool> KernelParses(bool gpt, std::string* why) {
    const auto parses = [](const Sectors& tables, std::string* reason) -> std::optional<bool> {
        const NumberingCase probe{"probe", 512, 8192, tables, {}};
        const auto loop = Attach(probe, reason);
        if (!loop) {
            return std::nullopt;
        }
        return !KernelPartitionsOf(loop->Name()).empty();
    };
    static std::string reason;
    static const std::optional<bool> mbr = parses({{0, Table({{0, 0x83, 2048, 2048}})}}, &reason);
    static const std::optional<bool> efi = parses(Gpt(8192, {{2048, 4095}}), &reason);
    *why = reason;
    return gpt ? efi : mbr;
}

class PartitionNumbering : public testing::TestWithParam<NumberingCase> {};

TEST_P(PartitionNumbering, ReadWithLibblkid) {
    const NumberingCase& c = GetParam();
    std::string why;
    const auto loop = Attach(c, &why);
    if (!loop) {
        GTEST_SKIP() << why;
    }
    const int fd = ::open(loop->Path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const linuxbackend::MbrReading reading =
        linuxbackend::ReadKernelPartitions(fd, c.sectorSize, c.sectors);
    ::close(fd);
    ASSERT_EQ(reading.error, 0);
    ASSERT_EQ(reading.partitions.has_value(), c.read.has_value());
    if (c.read) {
        std::vector<Part> parts;
        for (const auto& p : *reading.partitions) {
            parts.push_back({p.number, p.start512, p.size512});
        }
        EXPECT_EQ(parts, *c.read);
    }
}

TEST_P(PartitionNumbering, AsTheKernelNumbersThem) {
    const NumberingCase& c = GetParam();
    std::string why;
    const std::optional<bool> parses = KernelParses(c.gpt, &why);
    if (!parses) {
        GTEST_SKIP() << why;
    }
    if (!*parses) {
        const char* parser = c.gpt ? "EFI (GPT)" : "MSDOS";
        if (InGuest()) {
            FAIL() << "the guest's kernel has no " << parser << " partition parser";
        }
        GTEST_SKIP() << "this kernel has no " << parser
                     << " partition parser (the vm tests compare in the guest)";
    }
    const auto loop = Attach(c, &why);
    if (!loop) {
        GTEST_SKIP() << why;
    }
    const std::vector<Part> expected = c.kernel.value_or(c.read.value_or(std::vector<Part>{}));
    const std::vector<Part> made = KernelPartitionsOf(loop->Name());
    if (c.kernelRepeats) {
        ASSERT_GT(made.size(), expected.size());
        EXPECT_EQ(std::vector<Part>(made.begin(),
                                    made.begin() + static_cast<std::ptrdiff_t>(expected.size())),
                  expected);
        EXPECT_EQ(made[expected.size()].start512, made[expected.size() - 1].start512);
    } else {
        EXPECT_EQ(made, expected);
    }
}

// 64 MiB disks of 512-byte sectors unless the case says otherwise.
constexpr std::uint64_t kSectors = 131072;

INSTANTIATE_TEST_SUITE_P(
    Tables, PartitionNumbering,
    testing::Values(
        NumberingCase{"PrimariesWithAHole",
                      512,
                      kSectors,
                      {{0, Table({{0, 0x0C, 2048, 8192, 0x80}, {2, 0x07, 16384, 8192}})}},
                      std::vector<Part>{{1, 2048, 8192}, {3, 16384, 8192}}},
        // Data then link in the first records, link then data in the last
        // but one; the container shows as a stub of two units.
        NumberingCase{"ExtendedWithLogicals",
                      512,
                      kSectors,
                      {{0, Table({{0, 0x0C, 2048, 8192}, {1, 0x05, 16384, 65536}})},
                       {16384, Table({{0, 0x07, 2048, 8192}, {1, 0x05, 16384, 16384}})},
                       {32768, Table({{0, 0x05, 32768, 8192}, {1, 0x83, 2048, 4096}})},
                       {49152, Table({{0, 0x0C, 1, 100}})}},
                      std::vector<Part>{{1, 2048, 8192},
                                        {2, 16384, 2},
                                        {5, 18432, 8192},
                                        {6, 34816, 4096},
                                        {7, 49153, 100}}},
        NumberingCase{
            "TwoExtendedPartitions",
            512,
            kSectors,
            {{0, Table({{1, 0x05, 8192, 8192}, {3, 0x0F, 32768, 8192}})},
             {8192, Table({{0, 0x83, 2048, 2048}})},
             {32768, Table({{0, 0x07, 2048, 2048}})}},
            std::vector<Part>{{2, 8192, 2}, {4, 32768, 2}, {5, 10240, 2048}, {6, 34816, 2048}}},
        // A record that links to itself: the chain ends after the kernel's
        // and libblkid's hundred records without a partition.
        NumberingCase{"LoopInTheChain",
                      512,
                      kSectors,
                      {{0, Table({{0, 0x05, 8192, 65536}})},
                       {8192, Table({{0, 0x83, 2048, 2048}, {1, 0x05, 8192, 8192}})},
                       {16384, Table({{1, 0x05, 8192, 8192}})}},
                      std::vector<Part>{{1, 8192, 2}, {5, 10240, 2048}}},
        // A loop through a record that holds a partition: the reading makes
        // it once; the kernel makes it again on every round, up to its limit
        // of partitions.
        NumberingCase{"LoopThroughAPartition",
                      512,
                      kSectors,
                      {{0, Table({{0, 0x05, 8192, 65536}})},
                       {8192, Table({{0, 0x83, 2048, 2048}, {1, 0x05, 8192, 8192}})},
                       {16384, Table({{0, 0x07, 2048, 2048}, {1, 0x05, 8192, 8192}})}},
                      std::vector<Part>{{1, 8192, 2}, {5, 10240, 2048}, {6, 18432, 2048}},
                      std::nullopt,
                      false,
                      true},
        // A primary and a logical that reach past the end are left out; the
        // kernel makes them cut at the end of the disk.
        NumberingCase{"PartitionsPastTheEnd",
                      512,
                      kSectors,
                      {{0, Table({{0, 0x07, 2048, 131072}, {1, 0x05, 8192, 2048}})},
                       {8192, Table({{0, 0x83, 2048, 200000}})}},
                      std::vector<Part>{{2, 8192, 2}},
                      std::vector<Part>{{1, 2048, 129024}, {2, 8192, 2}, {5, 10240, 120832}}},
        // Starts and sizes in 512-byte units; the stub is one logical sector.
        NumberingCase{"FourKibSectors",
                      4096,
                      16384,
                      {{0, Table({{0, 0x0C, 256, 1024}, {1, 0x05, 2048, 4096}}, 4096)},
                       {2048, Table({{0, 0x07, 256, 1024}}, 4096)}},
                      std::vector<Part>{{1, 2048, 8192}, {2, 16384, 8}, {5, 18432, 8192}}},
        // The protective MBR makes no MBR partitions; the kernel's GPT parser
        // numbers the GPT's.
        NumberingCase{"GptProtectiveMbr", 512, kSectors,
                      Gpt(kSectors, {{2048, 10239}, {20480, 40959}}), std::nullopt,
                      std::vector<Part>{{1, 2048, 8192}, {2, 20480, 20480}}, true}),
    [](const testing::TestParamInfo<NumberingCase>& param) { return param.param.name; });

} // namespace
