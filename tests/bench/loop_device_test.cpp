// tarvo-bench hands its --device to our format engine, mkfs.fat, mkntfs and
// dd. Only an attached loop device may get that far.

#include "bench/loop_device.h"
#include "tests/bench/run_program.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench_test::ReadFile;
using bench_test::RunProgram;
using tarvo_bench::CheckLoopDevice;

class Folder {
public:
    Folder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/bench-test-XXXXXX";
        if (char* made = ::mkdtemp(pattern.data())) {
            path_ = made;
        }
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string LosetupPath() {
    for (const char* path : {"/usr/sbin/losetup", "/sbin/losetup"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

// Attaches a free loop device to `target` with `losetup -f --show`; its node,
// or "" when none could be attached. Another test may take the same free
// device between losetup's finding and attaching it (losetup then fails), so
// a failed attach is tried again.
std::string AttachFreeLoop(const std::string& target, const fs::path& output) {
    const std::string losetup = LosetupPath();
    if (::geteuid() != 0 || losetup.empty()) {
        return {};
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (RunProgram({losetup, "-f", "--show", target}, output) == 0) {
            std::string node = ReadFile(output);
            while (!node.empty() && node.back() == '\n') {
                node.pop_back();
            }
            return node;
        }
        ::usleep(20000);
    }
    return {};
}

// A loop device over a sparse file, detached with its owner.
class AttachedLoop {
public:
    AttachedLoop(const fs::path& folder, std::uint64_t bytes) {
        backing_ = folder / "backing.img";
        std::ofstream(backing_).close();
        fs::resize_file(backing_, bytes);
        node_ = AttachFreeLoop(backing_.string(), folder / "losetup.out");
    }
    ~AttachedLoop() {
        if (!node_.empty()) {
            RunProgram({LosetupPath(), "-d", node_}, "/dev/null");
        }
    }
    AttachedLoop(const AttachedLoop&) = delete;
    AttachedLoop& operator=(const AttachedLoop&) = delete;
    const std::string& node() const { return node_; } // "" when none could be made
    const fs::path& backing() const { return backing_; }

private:
    fs::path backing_;
    std::string node_;
};

TEST(LoopDeviceCheck, RefusesEverythingButAnAttachedLoopDevice) {
    Folder folder;
    ASSERT_FALSE(folder.path().empty());
    const fs::path file = folder.path() / "disk.img";
    std::ofstream(file) << "not a device";
    fs::create_directory(folder.path() / "dir");
    fs::create_symlink(file, folder.path() / "link-to-file");

    struct Case {
        std::string path;
        const char* why;
    };
    std::vector<Case> cases = {
        {"/dev/null", "is not a loop device"},
        {"/dev/loop-control", "is not a loop device"},
        {file.string(), "is not a loop device"},
        {(folder.path() / "dir").string(), "is not a loop device"},
        {(folder.path() / "link-to-file").string(), "is not a loop device"},
        {(folder.path() / "missing").string(), "does not exist"},
    };
    // Device nodes made here only to be looked at: a SCSI disk's (sda) and a
    // loop device number nothing is attached to. Nothing opens them.
    if (::geteuid() == 0) {
        const fs::path disk = folder.path() / "sda-node";
        if (::mknod(disk.c_str(), S_IFBLK | 0600, ::makedev(8, 0)) == 0) {
            cases.push_back({disk.string(), "is not a loop device"});
        }
        const unsigned unusedMinor = 1048000;
        const fs::path loop = folder.path() / "loop-node";
        if (!fs::exists("/sys/dev/block/7:" + std::to_string(unusedMinor)) &&
            ::mknod(loop.c_str(), S_IFBLK | 0600, ::makedev(7, unusedMinor)) == 0) {
            cases.push_back({loop.string(), "loop device"});
        }
    }
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(CheckLoopDevice(c.path, &why)) << c.path;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.path << ": " << why;
        EXPECT_NE(why.find(c.path), std::string::npos) << "the message names the path: " << why;
    }
}

TEST(LoopDeviceCheck, AcceptsAnAttachedLoopDeviceByItsCanonicalNode) {
    Folder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::uint64_t bytes = 96ull << 20;
    AttachedLoop loop(folder.path(), bytes);
    if (loop.node().empty()) {
        GTEST_SKIP() << "no loop device could be attached (needs root and losetup)";
    }
    fs::create_symlink(loop.node(), folder.path() / "link-to-loop");
    for (const fs::path& path : {fs::path(loop.node()), folder.path() / "link-to-loop"}) {
        std::string why;
        const auto device = CheckLoopDevice(path.string(), &why);
        ASSERT_TRUE(device) << path << ": " << why;
        EXPECT_EQ(device->node, loop.node());
        EXPECT_EQ("/dev/" + device->name, loop.node());
        EXPECT_EQ(device->bytes, bytes);
        EXPECT_EQ(device->blockBytes, 512u);
        EXPECT_EQ(fs::path(device->backingFile), fs::canonical(loop.backing()));
        const auto allocated = tarvo_bench::BackingFileAllocatedKib(*device);
        ASSERT_TRUE(allocated);
        EXPECT_LT(*allocated, 1024u); // the sparse file holds nothing yet
    }

    // Detached: the node is still a loop device, but no longer accepted. While
    // another process has the node open (any losetup run opens every bound
    // loop device to look for overlaps), the kernel detaches it only at that
    // last close, so the detach is awaited. A process running beside this one
    // may then attach the freed node to its own file: accepted for that file,
    // never for ours.
    ASSERT_EQ(RunProgram({LosetupPath(), "-d", loop.node()}, folder.path() / "detach.out"), 0);
    const fs::path ours = fs::canonical(loop.backing());
    std::string why;
    auto after = CheckLoopDevice(loop.node(), &why);
    for (int wait = 0; wait < 500 && after && fs::path(after->backingFile) == ours; ++wait) {
        ::usleep(10000);
        after = CheckLoopDevice(loop.node(), &why);
    }
    if (after) {
        EXPECT_NE(fs::path(after->backingFile), ours);
    } else {
        EXPECT_NE(why.find("no file attached"), std::string::npos) << why;
    }
}

// A loop device over another block device would reach that device (a real
// disk): refused. A loop device over a file that holds a partition table is
// accepted and the table is named, so the program can say so first.
TEST(LoopDeviceCheck, RefusesALoopOverABlockDeviceAndNamesAPartitionTable) {
    Folder folder;
    ASSERT_FALSE(folder.path().empty());
    AttachedLoop inner(folder.path(), 16ull << 20);
    if (inner.node().empty()) {
        GTEST_SKIP() << "no loop device could be attached (needs root and losetup)";
    }
    const std::string outer = AttachFreeLoop(inner.node(), folder.path() / "outer.out");
    ASSERT_FALSE(outer.empty()) << "losetup -f --show " << inner.node() << " failed";
    std::string why;
    EXPECT_FALSE(CheckLoopDevice(outer, &why));
    EXPECT_NE(why.find("backed by the block device"), std::string::npos) << why;
    RunProgram({LosetupPath(), "-d", outer}, "/dev/null");

    ASSERT_TRUE(CheckLoopDevice(inner.node(), &why)) << why;
    EXPECT_EQ(CheckLoopDevice(inner.node(), &why)->partitionTable, "");
    {
        std::fstream disk(inner.node(), std::ios::in | std::ios::out | std::ios::binary);
        std::string sector(512, '\0');
        sector[446 + 4] = '\x0c';
        sector[446 + 8] = '\x00';
        sector[446 + 9] = '\x08';  // start 2048
        sector[446 + 13] = '\x10'; // 4096 sectors
        sector[510] = '\x55';
        sector[511] = '\xaa';
        disk.write(sector.data(), 512);
    }
    const auto device = CheckLoopDevice(inner.node(), &why);
    ASSERT_TRUE(device) << why;
    EXPECT_EQ(device->partitionTable, "MBR");
}

// The whole program: a --device that is a regular file is refused before any
// format run or tool reaches it, and the file is left as it was.
TEST(LoopDeviceCheck, TheBenchRefusesARegularFileAndLeavesItAlone) {
    Folder folder;
    ASSERT_FALSE(folder.path().empty());
    const fs::path file = folder.path() / "not-a-device.img";
    const std::string content(64 << 10, '\xAB');
    std::ofstream(file, std::ios::binary) << content;
    fs::resize_file(file, 64ull << 20); // large enough for mkfs.fat -F 32
    const std::vector<std::vector<std::string>> commands = {
        {TARVO_BENCH_PROGRAM, "format", "--device", file.string(), "--compare", "--runs", "1"},
        {TARVO_BENCH_PROGRAM, "format", "--device", file.string(), "--fs", "NTFS", "--compare",
         "--runs", "1"},
        {TARVO_BENCH_PROGRAM, "verify", "--device", file.string(), "--runs", "1"},
    };
    for (const auto& command : commands) {
        const fs::path out = folder.path() / "bench.out";
        EXPECT_EQ(RunProgram(command, out), 2) << command[1];
        const std::string said = ReadFile(out);
        EXPECT_NE(said.find(file.string() + " is not a loop device"), std::string::npos) << said;
        EXPECT_EQ(said.find("outcome:"), std::string::npos) << said;
        EXPECT_EQ(ReadFile(file, content.size()).substr(0, content.size()), content);
        EXPECT_EQ(fs::file_size(file), 64ull << 20);
    }
}

} // namespace
