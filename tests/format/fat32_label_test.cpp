// The FAT32 label written by the engine itself: what blkid, fsck.fat and
// mtools read afterwards is what fatlabel would have written, also where
// fatlabel refuses the volume; labels FAT cannot store and boot sectors the
// writer cannot trust leave the volume untouched.

#include "format/fat32_geometry.h"
#include "format/fat32_label.h"
#include "format/format_runs.h"
#include "format/format_stop.h"
#include "format_fixture.h"
#include "tool_checks.h"

#include <cctype>
#include <gtest/gtest.h>

namespace format_test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class Fat32Label : public FormatFixture {
protected:
    void TearDown() override {
        ClearFormatStop();
        FormatFixture::TearDown();
    }
    fs::path Copy() {
        const fs::path copy = machine().options().stateDir / "volume-copy.img";
        EXPECT_TRUE(SparseCopy(disk().imagePath(), shape().start * shape().sectorBytes,
                               shape().sectors * shape().sectorBytes, copy));
        return copy;
    }
    // blkid's LABEL, or "" when it reports none.
    std::string BlkidLabel(const fs::path& image) {
        const ToolOutput type =
            RunTool({"blkid", "-p", "-s", "TYPE", "-o", "value", image.string()});
        EXPECT_EQ(type.output, "vfat\n");
        std::string label =
            RunTool({"blkid", "-p", "-s", "LABEL", "-o", "value", image.string()}).output;
        if (!label.empty() && label.back() == '\n') {
            label.pop_back();
        }
        return label;
    }
    void ExpectFsckAccepts(const fs::path& image) {
        const ToolOutput fsck = RunTool({"fsck.fat", "-n", image.string()});
        EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    }
    std::string ImageAtOffset() {
        return disk().imagePath().string() + "@@" +
               std::to_string(shape().start * shape().sectorBytes);
    }
};

// Each label as our writer stores it and as fatlabel stores it on a copy of
// the same volume: blkid reads the same label from both, and fsck.fat finds
// nothing wrong (the two boot sectors agree).
TEST_F(Fat32Label, StoresWhatFatlabelStores) {
    for (const std::uint32_t bps : {512u, 4096u}) {
        SCOPED_TRACE(bps);
        UseVolume({.sectors = bps == 512 ? 200000u : 100000u,
                   .start = 2048,
                   .sectorBytes = bps,
                   .tail = 0,
                   .type = 0x0C});
        ASSERT_EQ(run_fat32_format("E:\\", true), kFat32RunOk);
        // Set, replaced, removed, set again (a deleted entry is reused).
        for (const char* label : {"new lbl", "Halvern 2", "", "X"}) {
            SCOPED_TRACE(label);
            const fs::path reference = machine().options().stateDir / "fatlabel.img";
            fs::copy_file(Copy(), reference, fs::copy_options::overwrite_existing);
            // fatlabel as the label step ran it: in capitals.
            std::string text(label);
            for (char& ch : text) {
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
            const ToolOutput fatlabel = text.empty()
                                            ? RunTool({"fatlabel", "-r", "--", reference.string()})
                                            : RunTool({"fatlabel", "--", reference.string(), text});
            ASSERT_EQ(fatlabel.exitCode, 0) << fatlabel.output;

            ASSERT_TRUE(write_fat32_label(kLetter, label));
            const fs::path ours = Copy();
            EXPECT_EQ(BlkidLabel(ours), BlkidLabel(reference));
            ExpectFsckAccepts(ours);
            const ToolOutput mdir = RunTool({"mdir", "-i", ImageAtOffset(), "::"});
            EXPECT_EQ(mdir.exitCode, 0) << mdir.output;
            EXPECT_NE(mdir.output.find(text.empty() ? "has no label" : "Volume in drive : is"),
                      std::string::npos)
                << mdir.output;
            // The system sees the label too.
            const auto info = platform::Current().system().GetVolumeInformation("E:\\");
            ASSERT_TRUE(info);
            EXPECT_EQ(info->label, BlkidLabel(reference));
        }
        EXPECT_EQ(BlkidLabel(Copy()), "X");
    }
}

// A 4096-byte-sector volume of more than 2^27 clusters (above about 4 TiB):
// fatlabel refuses to label it ("Cluster ... out of range"); our writer
// labels it, and blkid reads the label.
TEST_F(Fat32Label, LabelsAVolumeOfMoreThan2To27Clusters) {
    constexpr std::uint64_t kSectors = 1'080'000'000; // 4.02 TiB
    UseVolume({.sectors = kSectors, .start = 256, .sectorBytes = 4096, .tail = 0, .type = 0x0C});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(planFat32Volume(kSectors * 4096, 256 * 4096, 4096).geometry.clusterCount,
              std::uint32_t{1} << 27);
    ASSERT_EQ(run_fat32_format("E:\\", true), kFat32RunOk);
    ASSERT_TRUE(write_fat32_label(kLetter, "Big Disk"));
    EXPECT_EQ(BlkidLabel(Copy()), "BIG DISK");
    EXPECT_EQ(platform::Current().system().GetVolumeInformation("E:\\")->label, "BIG DISK");
}

// Labels FAT cannot store, a stop, and boot sectors that are not FAT32 (or
// name places outside the volume) leave every sector as it was.
TEST_F(Fat32Label, RefusesWithNothingWritten) {
    constexpr VolumeShape kShape{
        .sectors = 200000, .start = 2048, .sectorBytes = 512, .tail = 0, .type = 0x0C};
    struct Case {
        const char* name;
        const char* label;
        std::function<void(Bytes&)> spoil; // changes the boot sector before the call
        bool stop = false;
    };
    const auto put32 = [](Bytes& s, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            s[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    };
    const Case cases[] = {
        {"twelve characters", "twelve chars", {}},
        {"reserved character", "a.b", {}},
        {"leading space", " lead", {}},
        {"control character", "a\tb", {}},
        {"beyond ASCII", "caf\xc3\xa9", {}},
        {"a stop was requested", "NEW", {}, true},
        {"no boot signature", "NEW", [](Bytes& s) { s[510] = 0; }},
        {"more sectors than the volume", "NEW", [&](Bytes& s) { put32(s, 32, 200001); }},
        {"cluster size not a power of two", "NEW", [](Bytes& s) { s[13] = 3; }},
        {"no extended boot signature", "NEW", [](Bytes& s) { s[66] = 0; }},
        {"a FAT16 boot sector", "NEW", [](Bytes& s) { s[22] = 200; }},
        {"root directory past the last cluster", "NEW",
         [&](Bytes& s) { put32(s, 44, 0x0FFFFFF0); }},
        {"FAT too small for its clusters", "NEW", [&](Bytes& s) { put32(s, 36, 8); }},
        {"backup boot sector outside the reserved area", "NEW",
         [](Bytes& s) {
             s[50] = 0x00;
             s[51] = 0x10;
         }},
        {"sector size of the boot sector differs", "NEW", [](Bytes& s) { s[12] = 0x10; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseVolume(kShape);
        ASSERT_EQ(run_fat32_format("E:\\", true), kFat32RunOk);
        if (c.spoil) {
            Bytes boot = ReadSector(2048);
            c.spoil(boot);
            ASSERT_TRUE(disk().WriteBlocks(2048, boot));
        }
        const Bytes bootBefore = ReadSector(2048);
        const Bytes backupBefore = ReadSector(2048 + 6);
        const auto geometry = planFat32Volume(kShape.sectors * 512, 2048 * 512, 512).geometry;
        const std::uint64_t root = 2048 + geometry.reservedSectors + 2ull * geometry.fatSizeSectors;
        const Bytes rootBefore = ReadSector(root);
        if (c.stop) {
            RequestFormatStop();
        }
        EXPECT_FALSE(write_fat32_label(kLetter, c.label));
        ClearFormatStop();
        EXPECT_EQ(ReadSector(2048), bootBefore);
        EXPECT_EQ(ReadSector(2048 + 6), backupBefore);
        EXPECT_EQ(ReadSector(root), rootBefore);
    }
}

TEST(Fat32LabelField, IsWhatTheVolumeStores) {
    const auto text = [](std::string_view label) {
        const auto field = Fat32LabelField(label);
        return field ? std::string(field->data(), field->size()) : std::string("<refused>");
    };
    EXPECT_EQ(text(""), "NO NAME    ");
    EXPECT_EQ(text("halvern"), "HALVERN    ");
    EXPECT_EQ(text("My Disk 1-2"), "MY DISK 1-2");
    EXPECT_EQ(text("$(reboot)"), "$(REBOOT)  ");
    EXPECT_EQ(text("a;b"), "<refused>");
    EXPECT_EQ(text("\"q\""), "<refused>");
}

} // namespace
} // namespace format_test
