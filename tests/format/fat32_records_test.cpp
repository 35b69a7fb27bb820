// The volume serial number from the local time, and the signatures of the
// records with sectors larger than 512 bytes.

#include "format/boot/fat32_boot_program.h"
#include "format/fat32_records.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

TEST(Fat32Records, SerialNumberFromLocalTime) {
    EXPECT_EQ(MakeVolumeSerialNumber({2021, 3, 15, 14, 30, 45, 678}), 0x16033052u);
    // Each half wraps at 65,536: 23 * 256 + 59 + 65535 and (12 + 59) * 256 + 31 + 99.
    EXPECT_EQ(MakeVolumeSerialNumber({65535, 12, 31, 23, 59, 59, 999}),
              ((23u * 256 + 59 + 65535) % 65536) << 16 | ((71u * 256 + 31 + 99) % 65536));
}

TEST(Fat32Records, LargeSectorsCarryTheSecondSignatureOnlyInTheBootSector) {
    Fat32Geometry g;
    g.bytesPerSector = 4096;
    std::vector<std::uint8_t> boot(4096), fsInfo(4096), sector2(4096), fat(4096);
    ASSERT_TRUE(FillBootSector(boot, g, {}));
    ASSERT_TRUE(FillFsInfoSector(fsInfo, g));
    ASSERT_TRUE(FillBootRecordSector2(sector2));
    ASSERT_TRUE(FillFirstFatSector(fat));
    for (const auto* s : {&boot, &fsInfo, &sector2}) {
        EXPECT_EQ((*s)[510], 0x55);
        EXPECT_EQ((*s)[511], 0xAA);
    }
    EXPECT_EQ(boot[4094], 0x55);
    EXPECT_EQ(boot[4095], 0xAA);
    for (const auto* s : {&fsInfo, &sector2, &fat}) {
        EXPECT_EQ(std::count(s->begin() + 512, s->end(), 0), 4096 - 512);
    }
    // With 512-byte sectors the one signature is the last two bytes.
    std::vector<std::uint8_t> small(512);
    ASSERT_TRUE(FillBootSector(small, g, {}));
    EXPECT_EQ(small[510], 0x55);
    EXPECT_EQ(small[511], 0xAA);
    std::vector<std::uint8_t> tooShort(256);
    EXPECT_FALSE(FillBootSector(tooShort, g, {}));
}

TEST(Fat32Records, BootProgramPartsFitTheirAreas) {
    // The jump of the boot sector lands on the program's first byte.
    std::vector<std::uint8_t> boot(512);
    ASSERT_TRUE(FillBootSector(boot, Fat32Geometry{}, {}));
    EXPECT_EQ(boot[0], 0xEB);
    EXPECT_EQ(2 + boot[1], static_cast<int>(kFat32BootCodeOffset));
    EXPECT_TRUE(std::equal(Fat32BootCode().begin(), Fat32BootCode().end(), boot.begin() + 90));
    const auto sector2 = Fat32BootSector2();
    EXPECT_EQ(sector2[510], 0x55);
    EXPECT_EQ(sector2[511], 0xAA);
}

} // namespace
