// The format runs on the simulated machine where the machine itself is what
// is tried: every scripted fault kind on every path it names, the NTFS
// library's stop, its use of the host's disk, labels through the system's
// tools, and the whole-disk layout over a GPT disk.

#include "format/format_runs.h"
#include "platform/sim/loop_attach.h"
#include "platform/sim/volume_probe.h"
#include "tests/support/sim_fixture.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t kStart = 2048;

// One disk "d" with one partition at 2048 (letter E) of `sectors` sectors.
std::string OneVolume(std::uint64_t sectors, const std::string& faults = "",
                      const char* type = "0x07", const char* style = "mbr") {
    return R"({"letterDelayMs":0,"disks":[{"id":"d","sectors":)" +
           std::to_string(kStart + sectors + 2048) + R"(,"partitionStyle":")" + style +
           R"(","partitions":[{"start":2048,"sectors":)" + std::to_string(sectors) +
           R"(,"type":")" + type + R"(","letter":"E"}]}],"faults":[)" + faults + "]}";
}

std::uint64_t AllocatedBytes(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_blocks) * 512 : 0;
}

// The processes whose parent is this one.
int ChildProcesses() {
    int children = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int parent = 0;
        children += (rest >> state >> parent && parent == ::getpid()) ? 1 : 0;
    }
    return children;
}

class SimFormat : public tarvo_test::SimFixture {
protected:
    void SetUp() override { forget_format_mutex(); }
    void TearDown() override {
        forget_format_mutex();
        tarvo_test::SimFixture::TearDown();
    }
    std::optional<sim::ProbedFileSystem> Probe() {
        const sim::Disk* disk = machine().FindDisk("d");
        const auto volume = machine().VolumeByLetter('E');
        if (disk == nullptr || !volume) {
            return std::nullopt;
        }
        return sim::ProbeFileSystem(disk->imagePath(), volume->startSector * disk->sectorBytes(),
                                    volume->sectors * disk->sectorBytes());
    }
};

// Every fault kind the bench offers, on every path that names it: no run
// reports success.
TEST_F(SimFormat, EveryFaultKindActsOnEveryPathItNames) {
    struct Path {
        const char* name;
        const char* target;
        const char* operation;
        bool ntfs;
        bool quick;
    };
    const Path paths[] = {
        {"FAT32 SCSI write, disk", "disk:d", "write", false, true},
        {"FAT32 SCSI write, volume", "volume:E", "write", false, true},
        {"FAT32 SCSI read, disk", "disk:d", "read", false, false},
        {"FAT32 SCSI read, volume", "volume:E", "read", false, false},
        {"NTFS write, disk", "disk:d", "write", true, true},
        {"NTFS write, volume", "volume:E", "write", true, true},
        {"NTFS full-format write, volume", "volume:E", "write", true, false},
    };
    for (const Path& path : paths) {
        {
            SCOPED_TRACE(std::string(path.name) + ", no fault");
            UseBench(OneVolume(200000, "", path.ntfs ? "0x07" : "0x0C"));
            forget_format_mutex();
            if (path.ntfs) {
                EXPECT_NE(run_system_format('E', path.quick), 0);
            } else {
                EXPECT_EQ(run_fat32_format("E:\\", path.quick), kFat32RunOk);
            }
        }
        for (const char* kind :
             {"fail", "refuse", "timeout", "vanish", "scsiStatus", "nonZeroReadBack"}) {
            if (std::string(kind) == "nonZeroReadBack" && std::string(path.operation) != "read") {
                continue; // refused by the loader (see BenchLoad)
            }
            SCOPED_TRACE(std::string(path.name) + ", " + kind);
            UseBench(OneVolume(200000,
                               std::string(R"({"target":")") + path.target + R"(","operation":")" +
                                   path.operation + R"(","kind":")" + kind + R"(","scsiStatus":2})",
                               path.ntfs ? "0x07" : "0x0C"));
            forget_format_mutex();
            if (path.ntfs) {
                EXPECT_EQ(run_system_format('E', path.quick), 0);
            } else {
                EXPECT_NE(run_fat32_format("E:\\", path.quick), kFat32RunOk);
            }
        }
    }
}

// The stop: the callback answers false after the first progress notice;
// mkntfs is ended and waited for, done reports failure, and the volume
// holds no file system.
std::atomic<int> g_notices{0};
std::atomic<int> g_done{-1};
bool StopAfterFirstNotice(std::uint32_t command, std::uint32_t, void* data) {
    if (command == platform::kFormatDone) {
        g_done = *static_cast<std::uint8_t*>(data);
        return true;
    }
    if (command == platform::kFormatProgress || command == platform::kFormatStructureProgress) {
        ++g_notices;
    }
    return g_notices == 0;
}

TEST_F(SimFormat, AStoppedNtfsRunLeavesNoChildAndNoFileSystem) {
    UseBench(OneVolume(400000));
    ASSERT_NE(run_system_format('E', true), 0);
    ASSERT_TRUE(Probe());
    for (const bool quick : {true, false}) {
        SCOPED_TRACE(quick ? "quick" : "full");
        g_notices = 0;
        g_done = -1;
        const auto library = platform::Current().system().LoadFormatLibrary();
        ASSERT_TRUE(library);
        const auto stopStarted = std::chrono::steady_clock::now();
        library->FormatEx("E:\\", platform::MediaType::Fixed, "NTFS", "", quick, 4096,
                          StopAfterFirstNotice);
        // The stop's duration, for the docs (not a timed assertion).
        RecordProperty(quick ? "stopped_quick_ms" : "stopped_full_ms",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - stopStarted)
                                            .count()));
        EXPECT_EQ(g_notices.load(), 1);
        EXPECT_EQ(g_done.load(), 0);
        EXPECT_EQ(ChildProcesses(), 0) << "mkntfs was left behind";
        EXPECT_FALSE(Probe()) << "no half-written NTFS";
        ASSERT_NE(run_system_format('E', true), 0);
    }
}

// A full NTFS format keeps the disk sparse (its zeros stay holes) and leaves
// nothing in the state folder; stale temporary files of a killed process are
// removed when a machine starts on the folder.
TEST_F(SimFormat, AFullNtfsFormatKeepsTheDiskSparseAndLeavesNoFiles) {
    const std::string bench = OneVolume(8ull << 20); // 4 GiB
    UseBench(bench);
    const fs::path image = machine().FindDisk("d")->imagePath();
    ASSERT_NE(run_system_format('E', false), 0);
    EXPECT_EQ(g_nFormatPercent.load(), 100);
    ASSERT_TRUE(Probe());
    EXPECT_EQ(Probe()->fileSystem, "NTFS");
    EXPECT_LT(AllocatedBytes(image), 64ull << 20) << "the volume's zeros became data";
    for (const auto& entry : fs::recursive_directory_iterator(stateDir())) {
        EXPECT_EQ(entry.path().filename().string().rfind(".mkntfs-", 0), std::string::npos)
            << entry.path();
    }

    std::ofstream(stateDir() / ".mkntfs-left") << "left by a killed run";
    std::string error;
    sim::MachineOptions options;
    options.stateDir = stateDir();
    // The images are held by the machine above; a bench without disks on
    // the same folder cleans up all the same.
    const auto load = sim::LoadBenchText(R"({"disks":[]})", "second");
    ASSERT_TRUE(load.bench);
    ASSERT_TRUE(sim::SimPlatform::Create(*load.bench, options, &error)) << error;
    EXPECT_FALSE(fs::exists(stateDir() / ".mkntfs-left"));
}

// Labels reach the volume as the system stores them (fatlabel: capitals, FAT's
// own characters refused), or the label step fails; nothing asks a question
// on a terminal, and nothing but the label changes in the reserved sectors.
TEST_F(SimFormat, FatLabelsAreStoredAsTheSystemStoresThemOrRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "labels go through a loop device (needs root)";
    }
    UseBench(OneVolume(200000, "", "0x0C"));
    ASSERT_EQ(run_fat32_format("E:\\", true), kFat32RunOk);
    auto& system = platform::Current().system();
    struct Row {
        const char* label;
        const char* stored; // nullptr: refused
    };
    const Row rows[] = {
        {"hello", "HELLO"}, {"CON", "CON"},
        {"AUX", "AUX"},     {"-X", "-X"},
        {"a b", "A B"},     {"a:b", nullptr},
        {"x:", nullptr},    {"\"Q\"", nullptr},
        {"*?<>|", nullptr}, {"TWELVE CHARS", nullptr},
        {" lead", nullptr}, {"\xc3\x84", nullptr},
        {"", ""},
    };
    sim::Disk* disk = machine().FindDisk("d");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const bool ok = system.SetVolumeLabel("E:", row.label);
        EXPECT_EQ(ok, row.stored != nullptr);
        const auto info = system.GetVolumeInformation("E:\\");
        ASSERT_TRUE(info);
        if (row.stored != nullptr) {
            EXPECT_EQ(info->label, row.stored);
        }
        std::vector<std::uint8_t> reserved(2 * 512);
        ASSERT_TRUE(disk->ReadBlocks(kStart + 12, reserved));
        EXPECT_EQ(std::count(reserved.begin(), reserved.end(), 0), 1024)
            << "sectors 12 and 13 stay empty";
    }
}

// The loop device a label step uses never outlives its process, also when
// the process is killed while it holds it.
TEST_F(SimFormat, ALabelLoopDeviceDoesNotOutliveAKilledProcess) {
    if (::geteuid() != 0 || !fs::exists("/dev/loop-control")) {
        GTEST_SKIP() << "needs root and loop devices";
    }
    UseBench(OneVolume(20000));
    const fs::path image = machine().FindDisk("d")->imagePath();
    auto loopsOver = [&image] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator("/sys/block")) {
            std::ifstream backing(entry.path() / "loop" / "backing_file");
            std::string line;
            count += std::getline(backing, line) && line == image.string() ? 1 : 0;
        }
        return count;
    };
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto loop = sim::LoopAttachment::Attach(image, kStart * 512, 20000 * 512);
        const char state = loop ? 'y' : 'n';
        [[maybe_unused]] const ssize_t put = ::write(ready[1], &state, 1);
        ::pause();
        ::_exit(0);
    }
    char state = 0;
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ASSERT_EQ(state, 'y');
    EXPECT_EQ(loopsOver(), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    int left = 1;
    for (int i = 0; i < 100 && left != 0; ++i) {
        left = loopsOver();
        if (left != 0) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_EQ(left, 0) << "a loop device outlived its process";
    ::close(ready[0]);
    ::close(ready[1]);
}

// A whole-disk layout over a GPT disk clears both GPT headers, as the Linux
// backend does, so nothing reads two tables.
TEST_F(SimFormat, AnMbrOverAGptDiskClearsBothGptHeaders) {
    UseBench(OneVolume(20000, "", "0x07", "gpt"));
    sim::Disk* disk = machine().FindDisk("d");
    const std::uint64_t last = disk->sectors() - 1;
    std::vector<std::uint8_t> header(512);
    for (const std::uint64_t lba : {std::uint64_t{1}, last}) {
        ASSERT_TRUE(disk->ReadBlocks(lba, header));
        ASSERT_EQ(std::string(header.begin(), header.begin() + 8), "EFI PART");
    }
    auto& storage = platform::Current().storage();
    const platform::Handle handle = storage.Open("\\\\.\\PHYSICALDRIVE0", {});
    ASSERT_NE(handle, platform::kNullHandle);
    platform::DriveLayout layout;
    layout.signature = 0x12345678;
    layout.entries[0] = {2048 * 512, 20000 * 512, 2048, 1, 0x0C, false, true, true};
    for (auto& entry : layout.entries) {
        entry.rewrite = true;
    }
    ASSERT_TRUE(storage.SetDriveLayout(handle, layout));
    storage.Close(handle);
    for (const std::uint64_t lba : {std::uint64_t{1}, last}) {
        ASSERT_TRUE(disk->ReadBlocks(lba, header));
        EXPECT_EQ(std::count(header.begin(), header.end(), 0), 512) << "header at " << lba;
    }
}

} // namespace
