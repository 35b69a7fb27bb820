// The FAT32 run on the simulated machine: its results, the root-path check,
// the recognition check, and the named mutex shared with other processes.

#include "format/format_runs.h"
#include "format_fixture.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace format_test {
namespace {

using namespace std::chrono_literals;

// Drives run_fat32_format against simulated volumes and checks what it leaves behind: the return
// code, the g_nFat32Progress value, the volume's state and whether the named mutex can be taken
// again. UseVolume comes first in each test, because it builds the machine, installs the platform
// and sets the progress to 0. Runs that may block go on a second thread, so that a time limit
// turns a hang into a test failure. Tests that loop over several machines call TearDown themselves
// at the end of each pass.
class Fat32Run : public FormatFixture {};

// With no tail, the simulated disk ends with the partition: 2048 + 200000 = 202048 sectors.
constexpr VolumeShape kVolume{
    .sectors = 200000, .start = 2048, .sectorBytes = 512, .tail = 0, .type = 0x07};

// True when the named mutex can be taken (and is then given back) within 5 s.
bool FormatMutexIsFree() {
    // The mutex is opened by name and never created here, so a true result also shows that it
    // exists.
    std::shared_ptr<platform::NamedMutex> mutex =
        platform::Current().system().OpenNamedMutex(kFormatMutexName);
    if (!mutex) {
        return false;
    }
    // The promise is shared because a detached waiter can outlive this function; its captured
    // copies keep both promise and mutex alive.
    auto taken = std::make_shared<std::promise<bool>>();
    std::future<bool> result = taken->get_future();
    // Wait() is called without a limit, so it runs on its own thread and the future supplies the
    // limit. Release comes before set_value, so a caller that sees true finds the mutex already
    // given back.
    std::thread waiter([mutex, taken] {
        const bool ok = mutex->Wait();
        if (ok) {
            mutex->Release();
        }
        taken->set_value(ok);
    });
    if (result.wait_for(5s) != std::future_status::ready) {
        // Joining would block for as long as the mutex stays taken, and destroying a thread that
        // is still joinable ends the program.
        waiter.detach(); // still blocked: the mutex was left taken
        return false;
    }
    waiter.join();
    return result.get();
}

TEST_F(Fat32Run, FormatsAndTheSystemRecognisesTheVolume) {
    UseVolume(kVolume);
    EXPECT_EQ(run_fat32_format("E:\\", true), kFat32RunOk);
    EXPECT_EQ(g_nFat32Progress, 93);
    const auto info = platform::Current().system().GetVolumeInformation("E:\\");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fileSystem, "FAT32");
    // The serial follows from the fixture's clock. High half: year 2021 (0x07E5) + hour and minute
    // 14:30 (0x0E1E) = 0x1603. Low half: month and day (0x030F) + second 45 and hundredths 67
    // (0x2D43) = 0x3052.
    EXPECT_EQ(info->serialNumber, 0x16033052u);
    EXPECT_TRUE(machine().VolumeByLetter(kLetter)->mounted);
    EXPECT_TRUE(FormatMutexIsFree());
}

// Anything but letter, colon, backslash is refused before the writer runs.
TEST_F(Fat32Run, RootPathMustBeLetterColonBackslash) {
    UseVolume(kVolume);
    for (const char* root : {"", "E:", "E:\\\\", "E:\\x", "EE:\\", "1:\\", "E;\\", ":\\"}) {
        SCOPED_TRACE(root);
        EXPECT_EQ(run_fat32_format(root, true), kFat32RunBadRootPath);
        EXPECT_EQ(g_nFat32Progress, 0);
    }
    // The count covers all the refused roots together, so not one of them reached the device.
    EXPECT_EQ(counting().deviceCommands(), 0u);
    EXPECT_TRUE(FormatMutexIsFree());
}

TEST_F(Fat32Run, WriterFailureGivesMinusOneAndReleasesTheMutex) {
    // This volume is one sector short of 65536, and the writer gives up on it early: progress
    // stays at 8 instead of reaching 93.
    UseVolume({.sectors = 65535, .start = 64, .sectorBytes = 512, .tail = 0, .type = 0x07});
    EXPECT_EQ(run_fat32_format("E:\\", true), kFat32RunWriterFailed);
    EXPECT_EQ(g_nFat32Progress, 8);
    EXPECT_TRUE(FormatMutexIsFree());
}

TEST_F(Fat32Run, UnrecognisedVolumeGivesMinusThreeAndReleasesTheMutex) {
    UseVolume(kVolume);
    // The fault must be added after UseVolume, which sets up the machine it belongs to. It hits
    // only the volume query, so the writer still finishes (progress 93) and the run fails at the
    // recognition check.
    sim::FaultDesc fault;
    fault.target = "volume:E";
    fault.operation = "volumeInformation";
    fault.kind = "fail";
    machine().AddFault(fault);
    EXPECT_EQ(run_fat32_format("E:\\", true), kFat32RunNotRecognised);
    EXPECT_EQ(g_nFat32Progress, 93);
    EXPECT_TRUE(FormatMutexIsFree());
}

// Another process holding the mutex: the run (the first of this process)
// waits until the holder releases it, or dies.
TEST_F(Fat32Run, WaitsForAnotherProcessHoldingTheMutex) {
    for (const bool holderDies : {false, true}) {
        SCOPED_TRACE(holderDies ? "holder killed" : "holder releases");
        UseVolume(kVolume);
        forget_format_mutex();

        // Close-on-exec keeps the spare pipe ends out of the holder; the copies made by adddup2 on
        // descriptors 0 and 1 do stay open in it.
        int toHolder[2], fromHolder[2];
        ASSERT_EQ(::pipe2(toHolder, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(fromHolder, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toHolder[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromHolder[1], 1);
        std::string program = TARVO_MUTEX_HOLDER;
        // The state folder is what the two processes share: the holder builds its own machine on
        // it and so meets the same mutex.
        std::string state = machine().options().stateDir.string();
        char* argv[] = {program.data(), state.data(), nullptr};
        pid_t holder = -1;
        ASSERT_EQ(posix_spawn(&holder, argv[0], &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toHolder[0]);
        ::close(fromHolder[1]);
        // The read blocks until the holder has the mutex. Our copy of the write end is closed by
        // now, so a holder that exits early gives a short read and not a hang. The fifth byte
        // stays zero and ends the string.
        char held[5] = {};
        ASSERT_EQ(::read(fromHolder[0], held, 4), 4);
        ASSERT_STREQ(held, "held");

        std::promise<int> result;
        std::future<int> finished = result.get_future();
        std::thread run([&result] { result.set_value(run_fat32_format("E:\\", true)); });
        EXPECT_EQ(finished.wait_for(300ms), std::future_status::timeout);
        EXPECT_EQ(g_nFat32Progress, 0); // still waiting in front of the writer

        if (holderDies) {
            ::kill(holder, SIGKILL);
        } else {
            // The newline ends the holder's input loop, after which it releases the mutex and
            // exits with 0.
            ASSERT_EQ(::write(toHolder[1], "\n", 1), 1);
        }
        ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
        run.join();
        EXPECT_EQ(finished.get(), kFat32RunOk);
        int status = 0;
        ::waitpid(holder, &status, 0);
        // A killed holder must have ended by the signal, before any Release of its own; the other
        // must have exited normally with 0.
        EXPECT_EQ(holderDies ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0,
                  true);
        ::close(toHolder[1]);
        ::close(fromHolder[0]);
        // The next pass needs a fresh machine. The framework calls TearDown once more after the
        // body, so it has to stand being called twice.
        TearDown();
    }
}

// Whatever is planted at the lock file's path of the simulated machine is
// refused at once, and the run goes ahead without the mutex as it always
// did, but says so: one line on standard error naming the path and what was
// found there. Nothing is waited on, followed or written through, and every
// run tries the lock again (and says so again).
TEST_F(Fat32Run, APlantedLockFileIsRefusedAndTheRunSaysItFormatsWithoutIt) {
    // make puts the obstacle at the lock path, using the second folder for anything it points to,
    // and returns false if that fails. why is the reason expected in the message.
    struct Plant {
        const char* name;
        std::function<bool(const std::string& at, const std::string& elsewhere)> make;
        const char* why;
    };
    const std::vector<Plant> plants = {
        {"fifo",
         [](const std::string& at, const std::string&) { return ::mkfifo(at.c_str(), 0666) == 0; },
         "is a FIFO, not a regular file of ours"},
        {"link to a missing file",
         [](const std::string& at, const std::string& elsewhere) {
             // The target does not exist, so opening the path for creation and following the link
             // would create it; the check for "target" below would notice.
             return ::symlink((elsewhere + "/target").c_str(), at.c_str()) == 0;
         },
         "is a symbolic link, not a regular file of ours (it is not followed)"},
        {"directory",
         [](const std::string& at, const std::string&) { return ::mkdir(at.c_str(), 0755) == 0; },
         "is a directory, not a regular file of ours"},
        {"hard link to a file of ours",
         [](const std::string& at, const std::string& elsewhere) {
             // The known content lets the test see later whether a run wrote through the second
             // name.
             const std::string file = elsewhere + "/kept";
             std::FILE* out = std::fopen(file.c_str(), "w");
             if (out == nullptr || std::fputs("keep", out) < 0 || std::fclose(out) != 0) {
                 return false;
             }
             return ::link(file.c_str(), at.c_str()) == 0;
         },
         "is a hard link (2 names), not a regular file of ours"},
        {"the lock folder a link",
         [](const std::string& at, const std::string& elsewhere) {
             const std::filesystem::path folder = std::filesystem::path(at).parent_path();
             std::error_code error;
             // Only an empty folder can be removed this way, so a leftover file makes the plant
             // fail instead of being lost.
             std::filesystem::remove(folder, error);
             return !error && ::symlink(elsewhere.c_str(), folder.c_str()) == 0;
         },
         "cannot be used: its folder STATE/locks is a symbolic link (it is not followed)"},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        UseVolume(kVolume);
        const std::filesystem::path locks = machine().options().stateDir / "locks";
        const std::filesystem::path elsewhere = machine().options().stateDir / "elsewhere";
        std::filesystem::create_directories(locks);
        std::filesystem::create_directories(elsewhere);
        const std::string lockPath = (locks / "VAZODOzovozArava.lock").string();
        ASSERT_TRUE(plant.make(lockPath, elsewhere.string()));
        // symlink_status does not follow a link at the end of the path, so the dangling link
        // reports as a link. With the folder itself linked, the path leads into the empty folder
        // and the type is "not found", which must also hold after the runs.
        const auto planted = std::filesystem::symlink_status(lockPath).type();
        std::string why = plant.why;
        if (const auto at = why.find("STATE"); at != std::string::npos) {
            why.replace(at, 5, machine().options().stateDir.string());
        }
        const std::string expected =
            "tarvo: the FAT32 format lock " + lockPath + " " + why + "; formatting without it\n";

        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            ::testing::internal::CaptureStderr();
            auto result =
                std::async(std::launch::async, [] { return run_fat32_format("E:\\", true); });
            const bool ended = result.wait_for(30s) == std::future_status::ready;
            // The capture is ended before the assertion, which leaves the test on failure and
            // would otherwise keep standard error redirected.
            const std::string errors = ::testing::internal::GetCapturedStderr();
            ASSERT_TRUE(ended) << "the run hangs at the planted lock file";
            EXPECT_EQ(result.get(), kFat32RunOk);
            EXPECT_EQ(errors, expected);
        }
        // Nothing was created or written through the path; the plant is as it was.
        EXPECT_FALSE(std::filesystem::exists(elsewhere / "target"));
        EXPECT_EQ(std::filesystem::symlink_status(lockPath).type(), planted);
        if (std::filesystem::exists(elsewhere / "kept")) {
            // Up to 7 bytes are asked for, so text added to the 4 original bytes would change the
            // count.
            std::FILE* in = std::fopen((elsewhere / "kept").c_str(), "r");
            ASSERT_NE(in, nullptr);
            char text[8] = {};
            EXPECT_EQ(std::fread(text, 1, sizeof text - 1, in), 4u);
            std::fclose(in);
            EXPECT_STREQ(text, "keep");
        }
        if (std::filesystem::is_symlink(locks)) {
            EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "created through the link";
            // This removes the link and not the folder it points to. In the other branch the same
            // call handles a FIFO, a link, a file or an empty directory.
            std::filesystem::remove(locks);
        } else {
            std::filesystem::remove(lockPath);
        }
        std::filesystem::remove_all(elsewhere);
        TearDown();
    }
}

// A lock file that can be had gives no line.
TEST_F(Fat32Run, ASoundLockFileGivesNoLine) {
    UseVolume(kVolume);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_fat32_format("E:\\", true), kFat32RunOk);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

} // namespace
} // namespace format_test
