// What the format runs write, judged by tools nobody here wrote: fsck.fat,
// mtools and blkid for FAT32, blkid and the ntfs-3g tools for NTFS, and an
// x86 emulator that boots the FAT32 boot record.

#include "format/format_runs.h"
#include "format_fixture.h"
#include "tool_checks.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

namespace format_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Turns the volume's shape, kept in sectors, into the byte offsets and files the outside tools
// take. A start of 64 with 512-byte sectors gives offset 32768.
class VolumeCheckers : public FormatFixture {
protected:
    fs::path Image() { return disk().imagePath(); }
    std::uint64_t VolumeOffset() { return shape().start * shape().sectorBytes; }
    std::uint64_t VolumeBytes() { return shape().sectors * shape().sectorBytes; }
    // The volume's region as a file of its own.
    fs::path VolumeCopy() {
        // The name is fixed, so a second call overwrites the copy made by the first.
        const fs::path copy = machine().options().stateDir / "volume-copy.img";
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value. The path is returned even when the copy failed.
        EXPECT_TRUE(SparseCopy(Image(), VolumeOffset(), VolumeBytes(), copy));
        return copy;
    }
    // The mtools notation for a file system inside a larger image. Tools given this work on the
    // image itself, so mcopy changes the real volume and not a copy.
    std::string ImageAtOffset() { return Image().string() + "@@" + std::to_string(VolumeOffset()); }
};

// The name becomes part of the test's name, where googletest accepts only letters, digits and
// underscores, and it must be unique in the table.
struct Fat32Case {
    std::string name;
    VolumeShape shape;
    bool quick = true;
};

class Fat32Checkers : public VolumeCheckers, public testing::WithParamInterface<Fat32Case> {};

TEST_P(Fat32Checkers, FsckMtoolsAndBlkidAcceptTheVolume) {
    const Fat32Case& c = GetParam();
    UseVolume(c.shape);
    ASSERT_EQ(run_fat32_format("E:\\", c.quick), kFat32RunOk);

    const fs::path copy = VolumeCopy();
    // With -n fsck.fat only reports and repairs nothing. The search for "differ" also catches
    // "differences", so a reported mismatch fails the test even if the exit code is 0.
    const ToolOutput fsck = RunTool({"fsck.fat", "-n", copy.string()});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    EXPECT_EQ(fsck.output.find("differ"), std::string::npos) << fsck.output;

    // -p probes the bytes directly instead of using blkid's cache, and -o export prints the
    // KEY=value lines searched for below.
    const ToolOutput blkid = RunTool({"blkid", "-p", "-o", "export", copy.string()});
    EXPECT_EQ(blkid.exitCode, 0) << blkid.output;
    EXPECT_NE(blkid.output.find("TYPE=vfat"), std::string::npos) << blkid.output;
    EXPECT_NE(blkid.output.find("VERSION=FAT32"), std::string::npos) << blkid.output;
    // One literal serves all the cases, so the serial number must not depend on the volume's shape
    // or change between runs.
    EXPECT_NE(blkid.output.find("UUID=1603-3052"), std::string::npos) << blkid.output;

    const ToolOutput minfo = RunTool({"minfo", "-i", ImageAtOffset(), "::"});
    EXPECT_EQ(minfo.exitCode, 0) << minfo.output;
    EXPECT_NE(minfo.output.find("sector size: " + std::to_string(c.shape.sectorBytes) + " bytes"),
              std::string::npos)
        << minfo.output;
    // The boot sector records how many sectors lie before the volume, which has to equal its start
    // on the disk.
    EXPECT_NE(minfo.output.find("hidden sectors: " + std::to_string(c.shape.start)),
              std::string::npos)
        << minfo.output;

    const ToolOutput mdir = RunTool({"mdir", "-i", ImageAtOffset(), "::"});
    EXPECT_EQ(mdir.exitCode, 0) << mdir.output;
    EXPECT_NE(mdir.output.find("Volume Serial Number is 1603-3052"), std::string::npos)
        << mdir.output;
    EXPECT_NE(mdir.output.find("No files"), std::string::npos) << mdir.output;
}

// Start63 begins at byte 32256, which is not a multiple of 4096, while Start64 begins at 32768,
// which is. Disk500GB spans 500,107,829,248 bytes and is practical only because the image and its
// copy are sparse.
const Fat32Case kFat32Cases[] = {
    {"Start64", {.sectors = 200000, .start = 64, .sectorBytes = 512, .tail = 0, .type = 0x07}},
    {"Start63", {.sectors = 200000, .start = 63, .sectorBytes = 512, .tail = 0, .type = 0x07}},
    {"Clusters4KiBFullFormat",
     {.sectors = 2200000, .start = 2048, .sectorBytes = 512, .tail = 100, .type = 0x07},
     false},
    {"Sectors4096", {.sectors = 300000, .start = 8, .sectorBytes = 4096, .tail = 0, .type = 0x07}},
    {"SmallestAccepted",
     {.sectors = 67502, .start = 64, .sectorBytes = 512, .tail = 0, .type = 0x07}},
    {"Disk500GB", {.sectors = 976773104, .start = 64, .sectorBytes = 512, .tail = 0, .type = 0x07}},
};

INSTANTIATE_TEST_SUITE_P(Volumes, Fat32Checkers, testing::ValuesIn(kFat32Cases),
                         [](const auto& param) { return param.param.name; });

// ---------------------------------------------------------------- NTFS

class NtfsChecks : public VolumeCheckers {};

// The simulated format library runs mkntfs on the volume's bytes: blkid and
// ntfsinfo see NTFS; a full format zeroes the volume and the image stays
// sparse; the percentages and notices arrive through format_callback.
TEST_F(NtfsChecks, LibraryFormatsNtfsQuickAndFull) {
    for (const bool quick : {true, false}) {
        SCOPED_TRACE(quick ? "quick" : "full");
        UseVolume({.sectors = 200000, .start = 2048, .sectorBytes = 512, .tail = 0, .type = 0x0C});
        // A sector number on the disk, not in the volume: 152048 lies inside the volume's range of
        // 2048 to 202047. The marker there tells a quick format from a full one.
        const std::uint64_t middle = 2048 + 150000;
        FillSector(middle, 0xEE);

        EXPECT_EQ(run_system_format(kLetter, quick), 1);
        // Quick: 5 for each of mkntfs's two phase notices. Full: the last
        // percentage of its zeroing pass.
        EXPECT_EQ(g_nFormatPercent, quick ? 10 : 100);
        EXPECT_EQ(SectorIs(middle, 0xEE), quick); // a full format zeroes the whole volume
        // The volume is 102,400,000 bytes, so staying under 8 MiB shows that the zeroing pass did
        // not allocate blocks for all its zeros.
        EXPECT_LT(AllocatedBytes(Image()), 8u << 20);

        const auto info = platform::Current().system().GetVolumeInformation("E:\\");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->fileSystem, "NTFS");

        const fs::path copy = VolumeCopy();
        const ToolOutput blkid = RunTool({"blkid", "-p", "-o", "export", copy.string()});
        EXPECT_NE(blkid.output.find("TYPE=ntfs"), std::string::npos) << blkid.output;
        const ToolOutput ntfsinfo = RunTool({"ntfsinfo", "-m", copy.string()});
        EXPECT_EQ(ntfsinfo.exitCode, 0) << ntfsinfo.output;
        const ToolOutput ntfsls = RunTool({"ntfsls", "-s", copy.string()});
        // -s makes ntfsls list system files too; without it $MFT would not show.
        EXPECT_EQ(ntfsls.exitCode, 0) << ntfsls.output;
        EXPECT_NE(ntfsls.output.find("$MFT"), std::string::npos) << ntfsls.output;
        // Called by hand so that the next pass starts from a fresh fixture. The framework calls it
        // again after the test, so TearDown has to bear a second call.
        TearDown();
    }
}

TEST_F(NtfsChecks, VolumeHeldByAnotherProgramIsNotFormatted) {
    UseVolume({.sectors = 200000, .start = 2048, .sectorBytes = 512, .tail = 0, .type = 0x0C});
    machine().SetHolders(kLetter, 1);
    EXPECT_EQ(run_system_format(kLetter, true), 0);
    const ToolOutput blkid = RunTool({"blkid", "-p", "-o", "export", VolumeCopy().string()});
    // The exit code is left unchecked, as blkid reports failure when it recognises nothing, which
    // is a good outcome here.
    EXPECT_EQ(blkid.output.find("TYPE=ntfs"), std::string::npos) << blkid.output;
}

// ---------------------------------------------------------------- booting

// Boots a copy of the disk whose sector 0 is the volume's boot sector (as a
// partition-table boot program would load it) in qemu and returns the text
// screen once `expected` shows, or after 30 s.
std::string BootAndReadScreen(const fs::path& image, std::uint64_t volumeStart,
                              const fs::path& folder, const std::string& expected) {
    // The emulator gets its own copy, so neither the replaced sector 0 nor anything the guest
    // writes reaches the image under test. Failures come back as text, which the callers print
    // when their search fails.
    const fs::path bootDisk = folder / "boot-disk.img";
    if (!SparseCopy(image, 0, fs::file_size(image), bootDisk)) {
        return "cannot copy the disk";
    }
    if (!CopyBytes(image, volumeStart * 512, bootDisk, 0, 512)) {
        return "cannot place the boot sector";
    }
    const std::string qemu = FindTool("qemu-system-i386");
    if (qemu.empty()) {
        return "qemu-system-i386 not found";
    }
    int monitor[2];
    // Close-on-exec keeps the write end out of qemu; otherwise closing it here would not end
    // qemu's input. The duplicate made on descriptor 0 stays open across the exec.
    if (::pipe2(monitor, O_CLOEXEC) != 0) {
        return "no pipe";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, monitor[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {
        qemu,          "-display", "none",
        "-nodefaults", "-vga",     "std",
        "-m",          "32",       "-monitor",
        "stdio",       "-drive",   "file=" + bootDisk.string() + ",format=raw,if=ide,index=0",
        "-boot",       "c"};
    // These pointers lead into the strings of args, which must not change until the spawn has
    // returned.
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(monitor[0]);
    if (spawned != 0) {
        ::close(monitor[1]);
        return "qemu did not start";
    }

    const fs::path dump = folder / "screen.bin";
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(500ms);
        // Removes the previous dump, so that a slow qemu yields an empty screen for this round
        // rather than an old one.
        fs::remove(dump);
        // Text memory starts at 0xb8000, and 80 columns by 25 rows at 2 bytes a cell make 4000
        // bytes.
        const std::string command = "pmemsave 0xb8000 4000 \"" + dump.string() + "\"\n";
        if (::write(monitor[1], command.data(), command.size()) < 0) {
            break;
        }
        std::this_thread::sleep_for(200ms);
        const std::string cells = ReadFile(dump);
        screen.clear();
        // Steps over each cell's attribute byte. Offset 158 is cell 79, so a newline follows the
        // first row; expected text must therefore fit within one row.
        for (std::size_t i = 0; i < cells.size(); i += 2) {
            screen += cells[i] == '\0' ? ' ' : cells[i];
            if ((i / 2) % 80 == 79) {
                screen += '\n';
            }
        }
        if (screen.find(expected) != std::string::npos) {
            break;
        }
    }
    const std::string quit = "quit\n";
    if (::write(monitor[1], quit.data(), quit.size()) < 0) {
        ::kill(pid, SIGKILL);
    }
    ::close(monitor[1]);
    int status = 0;
    // Waits up to 5 seconds, 50 times 100 ms, for qemu to leave by itself.
    for (int i = 0; i < 50 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    // Zero means still running. If the loop already reaped the process, this returns -1 and
    // nothing is killed.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return screen;
}

class BootRecord : public VolumeCheckers {};

TEST_F(BootRecord, ShowsInvalidSystemDiskWithoutALoader) {
    UseVolume({.sectors = 200000, .start = 64, .sectorBytes = 512, .tail = 0, .type = 0x07});
    ASSERT_EQ(run_fat32_format("E:\\", true), kFat32RunOk);
    // Waits for the message's last line, so the earlier "Invalid system disk" is already on the
    // screen when it is checked.
    const std::string screen = BootAndReadScreen(Image(), 64, machine().options().stateDir,
                                                 "Replace the disk, and then press any key");
    EXPECT_NE(screen.find("Invalid system disk"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Replace the disk, and then press any key"), std::string::npos) << screen;
    // Rules out a read failure as the reason why no loader started.
    EXPECT_EQ(screen.find("Disk I/O error"), std::string::npos) << screen;
}

// The boot program finds the root directory from the BPB and starts the
// loader file it holds.
TEST_F(BootRecord, StartsTheLoaderFoundInTheRootDirectory) {
    UseVolume({.sectors = 2200000, .start = 2048, .sectorBytes = 512, .tail = 0, .type = 0x07});
    ASSERT_EQ(run_fat32_format("E:\\", true), kFat32RunOk);
    // A few files in front of it, so that it is not the first entry.
    for (const char* name : {"::README.TXT", "::DATA.BIN"}) {
        const ToolOutput copy = RunTool({"mcopy", "-i", ImageAtOffset(), TARVO_TEST_LOADER, name});
        ASSERT_EQ(copy.exitCode, 0) << copy.output;
    }
    // Has to happen before booting, because the emulator runs from a copy taken at that moment.
    const ToolOutput copy =
        RunTool({"mcopy", "-i", ImageAtOffset(), TARVO_TEST_LOADER, "::BOOTLOAD.BIN"});
    ASSERT_EQ(copy.exitCode, 0) << copy.output;
    const std::string screen =
        BootAndReadScreen(Image(), 2048, machine().options().stateDir, "Tarvo test loader running");
    EXPECT_NE(screen.find("Tarvo test loader running"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Invalid system disk"), std::string::npos) << screen;
}

} // namespace
} // namespace format_test
