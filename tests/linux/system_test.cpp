// System services of the Linux backend: the named mutex across threads and
// processes, device arrival and removal from the udev monitor, the privilege
// check, error texts and the mkntfs progress parser.

#include "platform/linux/linux_platform.h"
#include "platform/linux/linux_system.h"
#include "platform/linux/mkntfs_progress.h"
#include "platform/linux/process_runner.h"
#include "platform/process_locks.h"
#include "platform/system.h"
#include "tests/linux/loop_device.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/loop.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::shared_ptr<platform::Platform> PlatformWithLocks(const std::string& lockDirectory) {
    linuxbackend::LinuxPlatformOptions options;
    options.readEnvironment = false;
    options.lockDirectory = lockDirectory;
    return linuxbackend::CreateLinuxPlatform(options);
}

// The flags the kernel's usb-storage quirk list gives a device.
TEST(UsbStorageQuirks, FlagsOfTheDeviceTheListNames) {
    struct Row {
        const char* list;
        const char* flags;
    } const rows[] = {
        {"1a2b:000a:t\n", "t"},
        {"0bc2:2322:u,1A2B:000A:tu", "tu"},    // any case, another device first
        {"1a2b:000a:t,1a2b:000a:", ""},        // the last entry wins
        {"1a2b:000b:t", ""},                   // another product
        {"", ""},                              // no list
        {"1a2b:000a,xyz,1a2b::t,:000a:t", ""}, // malformed entries
        {"11a2b:000a:t,1a2b:000a:t", "t"},     // five hex digits are no id
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.list);
        EXPECT_EQ(linuxbackend::QuirkFlagsOf(row.list, 0x1A2B, 0x000A), row.flags);
    }
}

TEST(NamedMutex, OpenFindsOnlyCreatedOnesAndNamesStayInTheLockFolder) {
    looptest::TempFolder locks;
    auto backend = PlatformWithLocks(locks.Path());
    auto& system = backend->system();
    EXPECT_FALSE(system.OpenNamedMutex("VAZODOzovozArava"));
    auto created = system.CreateNamedMutex("VAZODOzovozArava");
    ASSERT_TRUE(created);
    EXPECT_TRUE(system.OpenNamedMutex("VAZODOzovozArava"));
    EXPECT_TRUE(std::filesystem::exists(locks.Path() + "/VAZODOzovozArava.lock"));

    struct Row {
        const char* name;
        const char* file;
    };
    for (const Row& row : {Row{"../escape", "_._escape.lock"}, Row{"a/b c", "a_b_c.lock"},
                           Row{".hidden", "_hidden.lock"}}) {
        EXPECT_TRUE(system.CreateNamedMutex(row.name)) << row.name;
        EXPECT_TRUE(std::filesystem::exists(locks.Path() + "/" + row.file)) << row.name;
    }
    EXPECT_FALSE(system.CreateNamedMutex(""));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(locks.Path())) {
        ++files;
    }
    EXPECT_EQ(files, 4u);
}

// Anyone can write to /run/lock. Whatever is planted at a lock file's path
// makes the open fail at once: it never hangs (a FIFO), never follows a link
// (nothing is created or touched at its target), and never uses a file that
// is not this user's own lock file.
TEST(NamedMutex, WhateverIsPlantedAtTheLockPathIsRefusedAtOnce) {
    looptest::TempFolder locks;
    looptest::TempFolder elsewhere;
    auto backend = PlatformWithLocks(locks.Path());
    const std::string target = elsewhere.Path() + "/target";
    const std::string existing = elsewhere.Path() + "/existing";
    std::ofstream(existing) << "keep";
    struct Plant {
        const char* name;
        std::function<bool(const std::string&)> make;
        const char* why; // what the refusal says follows the path
    };
    const std::vector<Plant> plants = {
        {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0; },
         "is a FIFO, not a regular file of ours"},
        {"link to a missing file",
         [&](const std::string& p) { return ::symlink(target.c_str(), p.c_str()) == 0; },
         "is a symbolic link, not a regular file of ours (it is not followed)"},
        {"link to a file",
         [&](const std::string& p) { return ::symlink(existing.c_str(), p.c_str()) == 0; },
         "is a symbolic link, not a regular file of ours (it is not followed)"},
        {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0; },
         "is a directory, not a regular file of ours"},
        {"another user's file",
         [](const std::string& p) {
             std::ofstream(p) << "";
             return ::chown(p.c_str(), 65534, 65534) == 0;
         },
         "is another user's file (user 65534), not a regular file of ours"},
        {"hard link to another file",
         [&](const std::string& p) { return ::link(existing.c_str(), p.c_str()) == 0; },
         "is a hard link (2 names), not a regular file of ours"},
        // Anyone who can open it can flock it and hold every run.
        {"file of ours that others may open",
         [](const std::string& p) {
             std::ofstream(p) << "";
             return ::chmod(p.c_str(), 0644) == 0;
         },
         "is open to other users (mode 0644), not a regular file of ours"},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        const std::string name = std::string("planted-") + std::to_string(&plant - plants.data());
        ASSERT_TRUE(plant.make(locks.Path() + "/" + name + ".lock"));
        for (const bool create : {true, false}) {
            // The refusal, read on the thread that was refused, names the
            // path and what was found there.
            auto opened = std::async(std::launch::async, [&] {
                SetNamedMutexRefusal({});
                const bool had = create ? backend->system().CreateNamedMutex(name) != nullptr
                                        : backend->system().OpenNamedMutex(name) != nullptr;
                return std::make_pair(had, NamedMutexRefusal());
            });
            ASSERT_EQ(opened.wait_for(5s), std::future_status::ready) << "the open hangs";
            const auto [had, refusal] = opened.get();
            EXPECT_FALSE(had);
            EXPECT_EQ(refusal, locks.Path() + "/" + name + ".lock " + plant.why);
        }
        EXPECT_FALSE(std::filesystem::exists(target)) << "created through the link";
    }
    std::ifstream kept(existing);
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");
}

// The lock folder is this user's alone: made 0700 when missing, and a folder
// that is a link, another user's, or writable by others is not used (the
// line names it). The lock file is made 0600, so no other user can open it, and
// so none can flock it and hold every FAT32 run.
TEST(NamedMutex, OnlyTheOwnerCanOpenTheLockFile) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to try as another user";
    }
    looptest::TempFolder top;
    const std::string folder = top.Path() + "/tarvo";
    auto backend = PlatformWithLocks(folder);
    auto mutex = backend->system().CreateNamedMutex("VAZODOzovozArava");
    ASSERT_TRUE(mutex);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    const std::string file = folder + "/VAZODOzovozArava.lock";
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Another user cannot open it, even with the folder opened up.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        const int fd = ::open(file.c_str(), O_RDONLY);
        ::_exit(fd < 0 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user opened the lock";

    // A folder that is not ours alone is refused, naming what is wrong.
    const std::string other = top.Path() + "/elsewhere";
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    struct Folder {
        const char* name;
        std::function<bool(const std::string&)> make;
        std::string why;
    };
    const std::vector<Folder> folders = {
        {"writable by others",
         [](const std::string& p) {
             return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), 0775) == 0;
         },
         "its folder " + top.Path() + "/f0 is writable by other users (mode 0775)"},
        {"another user's",
         [](const std::string& p) {
             return ::mkdir(p.c_str(), 0700) == 0 && ::chown(p.c_str(), 65534, 65534) == 0;
         },
         "its folder " + top.Path() + "/f1 is another user's (user 65534)"},
        {"a link", [&](const std::string& p) { return ::symlink(other.c_str(), p.c_str()) == 0; },
         "its folder " + top.Path() + "/f2 is a symbolic link (it is not followed)"},
        {"a file", [](const std::string& p) { return std::ofstream(p).good(); },
         "its folder " + top.Path() + "/f3 is not a folder"},
    };
    for (const Folder& f : folders) {
        SCOPED_TRACE(f.name);
        const std::string path = top.Path() + "/f" + std::to_string(&f - folders.data());
        ASSERT_TRUE(f.make(path));
        auto refused = PlatformWithLocks(path);
        SetNamedMutexRefusal({});
        EXPECT_FALSE(refused->system().CreateNamedMutex("VAZODOzovozArava"));
        EXPECT_EQ(NamedMutexRefusal(), path + "/VAZODOzovozArava.lock cannot be used: " + f.why);
    }
    EXPECT_FALSE(std::filesystem::exists(other + "/VAZODOzovozArava.lock"));
}

// The one program runner: a tool asked to stop is ended, also one that
// ignores SIGTERM, and a tool never outlives the process that started it.
TEST(ProgramRunner, StopsAToolThatIgnoresTerm) {
    linuxbackend::ToolOptions options;
    const auto started = std::chrono::steady_clock::now();
    options.keepGoing = [&] { return std::chrono::steady_clock::now() - started < 200ms; };
    const auto run = linuxbackend::RunTool({"sh", "-c", "trap '' TERM; exec sleep 30"}, options);
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.stopped);
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ProgramRunner, AToolDiesWithTheProcessThatStartedIt) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
        ::close(report[0]);
        linuxbackend::ToolOptions options;
        options.onOutput = [&](std::string_view text) {
            [[maybe_unused]] const ssize_t put = ::write(report[1], text.data(), text.size());
        };
        linuxbackend::RunTool({"sh", "-c", "echo $$; exec sleep 30"}, options);
        ::_exit(0);
    }
    ::close(report[1]);
    char buffer[32] = {};
    const ssize_t got = ::read(report[0], buffer, sizeof buffer - 1);
    ::close(report[0]);
    ASSERT_GT(got, 0);
    const pid_t tool = std::atoi(buffer);
    ASSERT_GT(tool, 0);
    ::kill(runner, SIGKILL); // as kill -9 of the program
    ::waitpid(runner, nullptr, 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(tool) + "/stat");
        std::string line;
        gone = !std::getline(stat, line) || line.find(") Z") != std::string::npos;
        if (!gone) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_TRUE(gone) << "the tool outlived its program";
}

TEST(NamedMutex, SerialisesThreadsOfOneProcess) {
    looptest::TempFolder locks;
    auto backend = PlatformWithLocks(locks.Path());
    auto first = backend->system().CreateNamedMutex("tarvo-test");
    auto second = backend->system().CreateNamedMutex("tarvo-test");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->Wait());
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        second->Wait();
        taken = true;
    });
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(taken) << "the second holder waits";
    first->Release();
    waiter.join();
    EXPECT_TRUE(taken);
    second->Release();
}

TEST(NamedMutex, AHolderThatDiesReleasesIt) {
    looptest::TempFolder locks;
    auto backend = PlatformWithLocks(locks.Path());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto mutex = backend->system().CreateNamedMutex("tarvo-dies");
        if (!mutex || !mutex->Wait()) {
            ::_exit(1);
        }
        const char held = 'h';
        [[maybe_unused]] const ssize_t put = ::write(ready[1], &held, 1);
        ::pause(); // holds it until killed
        ::_exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    auto mutex = backend->system().OpenNamedMutex("tarvo-dies");
    ASSERT_TRUE(mutex);
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        mutex->Wait();
        taken = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(taken) << "the other process holds it";
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    waiter.join();
    EXPECT_TRUE(taken);
    mutex->Release();
}

// The loop devices come and go through /dev/loop-control, which the kernel
// announces as block disks being added and removed.
TEST(DeviceEvents, ArrivalAndRemovalOfBlockDisks) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        GTEST_SKIP() << "loop devices cannot be made here: " << std::strerror(errno);
    }
    auto backend = linuxbackend::CreateLinuxPlatform("/");
    std::mutex mutex;
    std::condition_variable changed;
    int arrivals = 0;
    int removals = 0;
    backend->deviceEvents().SetListener([&](platform::DeviceChange change) {
        std::lock_guard lock(mutex);
        (change == platform::DeviceChange::Arrival ? arrivals : removals)++;
        changed.notify_all();
    });
    int number = -1;
    for (int candidate = 200 + ::getpid() % 200; candidate < 1000; candidate += 7) {
        if (::ioctl(control, LOOP_CTL_ADD, candidate) >= 0) {
            number = candidate;
            break;
        }
    }
    ASSERT_GE(number, 0) << "no loop device could be added";
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return arrivals > 0; })) << "no arrival";
    }
    // Another test may hold the new device for a moment (it was free).
    bool removed = false;
    for (int attempt = 0; attempt < 100 && !removed; ++attempt) {
        removed = ::ioctl(control, LOOP_CTL_REMOVE, number) >= 0;
        if (!removed) {
            std::this_thread::sleep_for(50ms);
        }
    }
    ASSERT_TRUE(removed) << std::strerror(errno);
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return removals > 0; })) << "no removal";
    }
    ::close(control);
    backend->deviceEvents().SetListener({});
    backend.reset(); // the monitor thread ends with the platform
}

TEST(DiskAccess, AProcessWithoutRightsIsToldHowToStart) {
    std::string why;
    if (!linuxbackend::HasDiskAccess(&why)) {
        EXPECT_NE(why.find(::geteuid() == 0 ? "CAP_SYS_" : "pkexec tarvo"), std::string::npos)
            << why;
        return;
    }
    // With the rights: a process that drops them is refused, and told which
    // capabilities it lacks (it is still root: another start would not help).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Drop every effective capability, as an unprivileged start has none.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (::syscall(SYS_capget, &header, data) != 0) {
            ::_exit(2);
        }
        data[0].effective = 0;
        data[1].effective = 0;
        if (::syscall(SYS_capset, &header, data) != 0) {
            ::_exit(3);
        }
        std::string reason;
        const bool access = linuxbackend::HasDiskAccess(&reason);
        ::_exit(!access &&
                        reason.find("without the capabilities CAP_SYS_ADMIN and CAP_SYS_RAWIO") !=
                            std::string::npos
                    ? 0
                    : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ErrorText, SystemMessagesByNumber) {
    looptest::TempFolder locks;
    auto backend = PlatformWithLocks(locks.Path());
    EXPECT_EQ(backend->system().ErrorMessage(EBUSY), "Device or resource busy");
    EXPECT_EQ(backend->system().ErrorMessage(ENOENT), "No such file or directory");
    EXPECT_FALSE(backend->system().ErrorMessage(99999));
    EXPECT_FALSE(backend->system().ErrorMessage(0xFFFFFFFFu));
}

// mkntfs output as it arrives, in pieces of any size, turned into progress
// commands: percentages (0) and phase notices (15). The one parser both the
// Linux and the simulated format library use.
TEST(MkntfsProgress, PercentagesAndPhaseNotices) {
    using Commands = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    struct Row {
        const char* name;
        std::vector<const char*> pieces;
        Commands expected;
    };
    const std::vector<Row> rows = {
        {"full format, split anywhere",
         {"Initializing device with zeroes:   0%", "\b\b\b\b  1%\b\b\b\b  1%", "\b\b\b\b 57",
          "%\b\b\b\b100%", "\b\b\b\b100% - Done.\n", "Creating NTFS volume structures.\n",
          "mkntfs completed successfully. Have a nice day.\n"},
         {{15, 0}, {0, 0}, {0, 1}, {0, 57}, {0, 100}, {15, 0}, {15, 0}}},
        {"quick format with warnings",
         {"The partition start sector was not specified for /dev/x and it could not be "
          "obtained automatically.  It has been set to 0.\n",
          "Cluster size has been automatically set to 4096 bytes.\n",
          "Creating NTFS volume structures.\nmkntfs completed successfully. Have a nice day.\n"},
         {{15, 0}, {15, 0}}},
        {"a percentage outside the zeroing is not progress",
         {"Creating NTFS volume structures.\n", "Disk 42% full\n"},
         {{15, 0}}},
        {"garbage and an unterminated last line",
         {"\b\b\b\b%%%999%\n\x01\xff\n", "mkntfs completed successfully"},
         {{15, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Commands got;
        linuxbackend::MkntfsProgress progress(
            [&](std::uint32_t percent) { got.emplace_back(platform::kFormatProgress, percent); },
            [&] { got.emplace_back(platform::kFormatStructureProgress, 0); });
        for (const char* piece : row.pieces) {
            progress.Feed(piece);
        }
        progress.Finish();
        EXPECT_EQ(got, row.expected);
    }
}

} // namespace
