// System services: the clock, scaled waits, error texts, volume information
// from the volume's bytes, labels by the real tools, the named mutex across
// threads and processes.

#include "platform/stop_request.h"
#include "tests/support/sim_fixture.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

platform::System& System() {
    return platform::Current().system();
}

int Shell(const std::string& command) {
    return std::system(command.c_str());
}

// A bench with one 64 MiB volume at sector 2048 (letter C).
constexpr const char* kOneVolume =
    R"({"localTime":"2021-03-15T14:30:45.678","systemDirectory":"C:\\WINNT",
        "disks":[{"id":"d","image":"d.img","sectors":200000,
                  "partitions":[{"start":2048,"sectors":131072,"type":"0x0C"}]}]})";

class SimSystem : public tarvo_test::SimFixture {
protected:
    std::string Image() { return (stateDir() / "state" / "d.img").string(); }
};

TEST_F(SimSystem, ClockWaitsAndErrorTexts) {
    UseBench(kOneVolume, 0.01);
    const platform::LocalTime now = System().Now();
    EXPECT_EQ(now.year, 2021);
    EXPECT_EQ(now.month, 3);
    EXPECT_EQ(now.second, 45);
    EXPECT_EQ(now.millisecond, 678);
    EXPECT_EQ(System().SystemDirectory(), "C:\\WINNT");
    const auto start = std::chrono::steady_clock::now();
    const auto counter = System().MonotonicCounter();
    System().Sleep(3000); // 30 ms at this scale
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 29ms);
    EXPECT_LT(elapsed, 1000ms);
    const double measured = static_cast<double>(System().MonotonicCounter() - counter) /
                            static_cast<double>(System().MonotonicFrequency());
    EXPECT_GT(measured, 0.029);
    EXPECT_EQ(System().ErrorMessage(ENOENT), "No such file or directory");
    EXPECT_FALSE(System().ErrorMessage(0));
    EXPECT_FALSE(System().ErrorMessage(123456));
}

// A wait stretched by the clock's scale still sees a stop within 50 ms of
// real time; unstopped, it lasts its scaled length.
TEST_F(SimSystem, AStretchedWaitEndsSoonAfterAStop) {
    UseBench(kOneVolume, 100);
    std::atomic<bool> stop{false};
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(20ms);
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(System().SleepUnless(3000, [&stop] { return stop.load(); })); // 300 s scaled
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_LT(elapsed, 500ms);

    UseBench(kOneVolume, 0.01);
    const auto again = std::chrono::steady_clock::now();
    EXPECT_TRUE(System().SleepUnless(3000, [] { return false; })); // 30 ms
    EXPECT_GE(std::chrono::steady_clock::now() - again, 29ms);
}

TEST_F(SimSystem, FatVolumeIsRecognisedFromItsBytesAndLabelled) {
    UseBench(kOneVolume);
    EXPECT_FALSE(System().GetVolumeInformation("C:\\")); // nothing there yet
    EXPECT_EQ(platform::LastError(), static_cast<std::uint32_t>(EMEDIUMTYPE));
    // mkfs.fat writes the file system inside the image at the volume's offset.
    ASSERT_EQ(Shell("mkfs.fat -F 32 -s 1 -i 1234ABCD -n TARVOTEST --offset 2048 " + Image() +
                    " 65536 >/dev/null 2>&1"),
              0);
    auto info = System().GetVolumeInformation("C:\\");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fileSystem, "FAT32");
    EXPECT_EQ(info->serialNumber, 0x1234ABCDu);
    EXPECT_EQ(info->label, "TARVOTEST");
    EXPECT_FALSE(System().GetVolumeInformation("C:")); // a root path needs its backslash
    EXPECT_FALSE(System().GetVolumeInformation("D:\\"));

    // The label goes through mlabel as one argument: a space stays a space.
    ASSERT_TRUE(System().SetVolumeLabel("C:", "NEW LABEL"));
    info = System().GetVolumeInformation("C:\\");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->label, "NEW LABEL");
    EXPECT_FALSE(System().SetVolumeLabel("C:", "MUCH TOO LONG LABEL"));
    EXPECT_FALSE(System().SetVolumeLabel("Q:", "X"));
    // fsck.fat is content with what the label tool left.
    const std::string copy = (stateDir() / "volume.img").string();
    ASSERT_EQ(Shell("dd if=" + Image() + " of=" + copy +
                    " bs=512 skip=2048 count=131072 conv=sparse status=none"),
              0);
    EXPECT_EQ(Shell("fsck.fat -n " + copy + " >/dev/null 2>&1"), 0);
}

TEST_F(SimSystem, ReadingTheVolumeMountsItAgain) {
    UseBench(kOneVolume);
    ASSERT_EQ(Shell("mkfs.fat -F 32 -s 1 --offset 2048 " + Image() + " 65536 >/dev/null 2>&1"), 0);
    auto& storage = platform::Current().storage();
    const platform::Handle h = storage.Open("\\\\.\\C:", {true, true, true, true, false});
    ASSERT_TRUE(storage.DismountVolume(h));
    EXPECT_FALSE(machine().VolumeByLetter('C')->mounted);
    ASSERT_TRUE(storage.LockVolume(h));
    EXPECT_FALSE(System().GetVolumeInformation("C:\\")); // locked: nobody else reads it
    storage.Close(h);
    ASSERT_TRUE(System().GetVolumeInformation("C:\\"));
    EXPECT_TRUE(machine().VolumeByLetter('C')->mounted);
}

TEST_F(SimSystem, NtfsVolumeIsRecognisedAndLabelled) {
    UseBench(kOneVolume);
    // mkntfs formats a file of the volume's size; its bytes go into the volume.
    const std::string ntfs = (stateDir() / "ntfs.img").string();
    ASSERT_EQ(Shell("truncate -s 64M " + ntfs + " && mkntfs -F -Q -q -L SOURCE " + ntfs +
                    " >/dev/null 2>&1"),
              0);
    std::ifstream in(ntfs, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 64u << 20);
    auto& storage = platform::Current().storage();
    const platform::Handle h = storage.Open("\\\\.\\C:", {true, true, true, true, false});
    ASSERT_EQ(storage.WriteAt(h, 0, bytes), bytes.size());
    storage.Close(h);
    auto info = System().GetVolumeInformation("C:\\");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fileSystem, "NTFS");
    EXPECT_EQ(info->label, "SOURCE");
    ASSERT_TRUE(System().SetVolumeLabel("C:", "Halvern Data"));
    info = System().GetVolumeInformation("C:\\");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->label, "Halvern Data");
    EXPECT_FALSE(System().SetVolumeLabel("C:", "-f")); // would reach ntfslabel as an option
    EXPECT_EQ(System().GetVolumeInformation("C:\\")->label, "Halvern Data");
    // Once the job is asked to stop, the label step runs no tool.
    platform::RequestStop();
    EXPECT_FALSE(System().SetVolumeLabel("C:", "Stopped"));
    platform::ClearStop();
    EXPECT_EQ(System().GetVolumeInformation("C:\\")->label, "Halvern Data");
}

TEST_F(SimSystem, NamedMutexExcludesThreadsOfOneProcess) {
    UseBench(kOneVolume);
    EXPECT_EQ(System().OpenNamedMutex("VAZODOzovozArava"), nullptr); // not made yet
    auto first = System().CreateNamedMutex("VAZODOzovozArava");
    auto second = System().OpenNamedMutex("VAZODOzovozArava");
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    ASSERT_TRUE(first->Wait());
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        second->Wait();
        acquired = true;
        second->Release();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(acquired.load());
    first->Release();
    other.join();
    EXPECT_TRUE(acquired.load());
    // A name that is not a plain file name stays inside the lock folder.
    auto odd = System().CreateNamedMutex("Global\\../../x");
    ASSERT_TRUE(odd);
    EXPECT_TRUE(std::filesystem::exists(stateDir() / "state" / "locks" / "Global_______x.lock"));
}

// The lock folder and files follow the same rule as on a real system:
// nothing planted there (a link, a FIFO, a directory) is followed, waited
// on or written through; the mutex is simply not had.
TEST_F(SimSystem, NamedMutexRefusesWhatIsPlantedAtItsPaths) {
    UseBench(kOneVolume);
    const auto locks = stateDir() / "state" / "locks";
    const auto elsewhere = stateDir() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, locks);
    EXPECT_FALSE(System().CreateNamedMutex("linked"));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "created through the link";
    std::filesystem::remove(locks);
    std::filesystem::create_directories(locks);
    ASSERT_EQ(::mkfifo((locks / "fifo.lock").c_str(), 0666), 0);
    std::filesystem::create_symlink(elsewhere / "target", locks / "link.lock");
    std::filesystem::create_directory(locks / "dir.lock");
    for (const char* name : {"fifo", "link", "dir"}) {
        SCOPED_TRACE(name);
        auto opened = std::async(std::launch::async,
                                 [&] { return System().CreateNamedMutex(name) != nullptr; });
        ASSERT_EQ(opened.wait_for(5s), std::future_status::ready) << "the open hangs";
        EXPECT_FALSE(opened.get());
    }
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_TRUE(System().CreateNamedMutex("plain"));
}

TEST_F(SimSystem, NamedMutexExcludesOtherProcessesAndDiesWithItsHolder) {
    UseBench(kOneVolume);
    auto mutex = System().CreateNamedMutex("VAZODOzovozArava");
    ASSERT_TRUE(mutex);
    int toParent[2];
    ASSERT_EQ(::pipe(toParent), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child takes the mutex through its own platform object and dies
        // holding it, without releasing it.
        auto own = platform::Current().system().OpenNamedMutex("VAZODOzovozArava");
        if (own && own->Wait()) {
            const char locked = 'L';
            if (::write(toParent[1], &locked, 1) != 1) {
                ::_exit(1);
            }
            ::usleep(300 * 1000);
        }
        ::_exit(0);
    }
    ::close(toParent[1]);
    char got = 0;
    ASSERT_EQ(::read(toParent[0], &got, 1), 1);
    ::close(toParent[0]);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(mutex->Wait()); // blocks until the child is gone
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 200ms);
    mutex->Release();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
}

} // namespace
