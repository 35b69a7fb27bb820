// tarvo-sim as a program: a scripted session offscreen, its screenshot, its
// refusals, and that no run leaves a settings file behind.
#include "tests/format/tool_checks.h"

#include <QDirIterator>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <sys/stat.h>

namespace {

// Runs tarvo-sim as a child process on simulated disks and checks its output, its exit code and
// the files it leaves. Each test has a temporary root with its own home, XDG and working folders;
// runs within one test share it, so a second run finds the disk images of the first. Scripted runs
// go through RunProgram, which waits for the end; the signal tests start their own QProcess,
// because they need it alive. After a format, the image files are examined from outside with blkid
// and fsck.fat.
struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string errors;
};

class TarvoSimProgram : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with paths under a
    // folder that was not made.
    void SetUp() override { ASSERT_TRUE(root.isValid()); }

    QString Path(const QString& name) const { return root.filePath(name); }

    // Runs tarvo-sim without a display, with its own home and XDG folders.
    Outcome RunProgram(const QStringList& arguments) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Without these the program has no display, whatever the machine offers, and has to choose
        // its platform itself. The tests that start their own QProcess set
        // QT_QPA_PLATFORM=offscreen instead.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            environment.remove(name);
        }
        environment.insert("HOME", Path("home"));
        environment.insert("XDG_CONFIG_HOME", Path("config"));
        environment.insert("XDG_DATA_HOME", Path("data"));
        environment.insert("XDG_CACHE_HOME", Path("cache"));
        environment.insert("XDG_STATE_HOME", Path("state"));
        environment.insert("XDG_RUNTIME_DIR", Path("runtime"));
        // "work" has to exist before the start, because it becomes the working folder of the
        // process. Relative paths in a script, such as shots/window.png, end up below it.
        for (const char* folder : {"home", "config", "data", "cache", "state", "runtime", "work"}) {
            QDir(root.path()).mkpath(folder);
        }
        // Qt expects the runtime folder to be open to its owner only and otherwise complains on
        // standard error, where one of the tests expects nothing at all.
        QFile::setPermissions(Path("runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(Path("work"));
        process.start(TARVO_SIM_PATH, arguments);
        EXPECT_TRUE(process.waitForFinished(60000));
        // A run that crashed reports -1, which no normal exit can give, so a check for any exit
        // code fails on it.
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                process.readAllStandardOutput().toStdString(),
                process.readAllStandardError().toStdString()};
    }

    // Every file under a folder, relative to it.
    QStringList FilesUnder(const QString& folder) const {
        // Hidden and System bring in dot files and special files such as FIFOs, so nothing written
        // escapes the list. Folders are not listed, and a folder that does not exist gives an
        // empty list: an empty result means no files, not that no folder was made.
        QStringList files;
        QDirIterator it(Path(folder), QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            files.append(QDir(Path(folder)).relativeFilePath(it.next()));
        }
        return files;
    }

    // gtest builds a new fixture object for each test, so each gets a fresh root, which is deleted
    // with all its images when the test ends.
    QTemporaryDir root;
};

TEST_F(TarvoSimProgram, ScriptedSessionPrintsTheWindowAndSavesItAtThePicturesSize) {
    const Outcome outcome =
        RunProgram({"--time-scale", "0", "--run", "shot shots/window.png; close"});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.errors;
    // The built-in bench: the two vendor disks on physical drives 1 and 3.
    EXPECT_EQ(outcome.out, "box: WARNING:\\nThis program supports only Halvern's external HDD.\n"
                           "status: Enumerate Device Success!\n"
                           "capacity: Capacity : 465.76 GB\n"
                           "devices: 1: Portable Drive | 3: Desk Drive\n"
                           "drives: Whole Hard Disk | D:\n");
    // A file that is missing or unreadable loads as a null image of size 0x0, so the comparison of
    // sizes also proves that the picture was saved.
    const QImage shot(Path("work/shots/window.png"));
    EXPECT_EQ(shot.size(), QSize(402, 386));
    // The images went to the default state folder.
    EXPECT_FALSE(FilesUnder("state/tarvo-sim").isEmpty());
}

TEST_F(TarvoSimProgram, NoRunLeavesASettingsFile) {
    // One run that succeeds and one that fails at a step, since settings could be written on
    // either way out.
    ASSERT_EQ(RunProgram({"--run", "refresh; close"}).exitCode, 0);
    ASSERT_EQ(RunProgram({"--state", Path("images"), "--run", "device 9"}).exitCode, 1);
    EXPECT_EQ(FilesUnder("config"), QStringList());
    EXPECT_EQ(FilesUnder("home"), QStringList());
    EXPECT_EQ(FilesUnder("data"), QStringList());
}

TEST_F(TarvoSimProgram, ARefusedBenchIsReportedAndNothingIsWritten) {
    QFile bench(Path("bad.json"));
    ASSERT_TRUE(bench.open(QIODevice::WriteOnly));
    // The text is well-formed JSON, so the refusal has to come from what it describes and not from
    // a syntax error.
    bench.write(R"({"disks": [{"id": "d", "sectors": 100, "sectorBytes": 1000}]})");
    bench.close();
    const Outcome outcome =
        RunProgram({"--bench", Path("bad.json"), "--state", Path("images"), "--run", "close"});
    EXPECT_NE(outcome.exitCode, 0);
    EXPECT_NE(outcome.errors.find("bad.json"), std::string::npos) << outcome.errors;
    EXPECT_EQ(outcome.out, ""); // not even the warning: the program did not start
    EXPECT_EQ(FilesUnder("images"), QStringList());
}

// A FIFO planted where the FAT32 format lock belongs: the format goes ahead
// without the lock, as it always did, and the session says so on standard
// error; its standard output stays what the window shows. The FIFO is left
// as it was.
TEST_F(TarvoSimProgram, AFormatWithoutItsLockSaysSoOnStandardError) {
    // The folder is made beforehand because mkfifo does not create parents, and the FIFO has to be
    // in place before the program looks for its lock.
    ASSERT_TRUE(QDir(root.path()).mkpath("images/locks"));
    const std::string lock = Path("images/locks/VAZODOzovozArava.lock").toStdString();
    ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0);
    const Outcome outcome = RunProgram({"--state", Path("images"), "--time-scale", "0", "--run",
                                        "drive D:; fs FAT32; start; wait; close"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.errors;
    EXPECT_NE(outcome.out.find("status: Format Success!\n"), std::string::npos) << outcome.out;
    const std::string line = "tarvo: the FAT32 format lock " + lock +
                             " is a FIFO, not a regular file of ours; formatting without it\n";
    EXPECT_NE(outcome.errors.find(line), std::string::npos) << outcome.errors;
    // The message may appear only on standard error; a script that compares standard output must
    // see the same lines as with the lock.
    EXPECT_EQ(outcome.out.find("tarvo:"), std::string::npos);
    struct stat info {};
    // lstat looks at the entry itself. Had the program deleted the FIFO and made a regular lock
    // file in its place, the type would no longer match.
    ASSERT_EQ(::lstat(lock.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST_F(TarvoSimProgram, MistakesInTheCommandLineAreRefusedBeforeAnythingRuns) {
    // The first case has a valid step before the wrong one: the whole script is read before step 1
    // is carried out, so the message names step 2 and no disk image is made.
    const std::vector<std::pair<QStringList, std::string>> cases = {
        {{"--run", "shot a.png; wiggle"}, "tarvo-sim: --run: step 2 'wiggle': unknown step"},
        {{"--time-scale", "-2"}, "tarvo-sim: --time-scale needs a number of at least 0"},
        {{"--colour"}, "tarvo-sim: unknown option '--colour'"},
    };
    for (const auto& [arguments, message] : cases) {
        const Outcome outcome = RunProgram(arguments);
        EXPECT_EQ(outcome.exitCode, 2) << message;
        // rfind with position 0 can match only at the very start, so a result of 0 means that the
        // text begins with the message. Other checks here use the same form.
        EXPECT_EQ(outcome.errors.rfind(message, 0), 0u) << outcome.errors;
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_EQ(FilesUnder("state"), QStringList());
}

TEST_F(TarvoSimProgram, AStepThatCannotBeDoneEndsWithAMessageNamingIt) {
    // "drive Z:" is well-formed, so it passes the check of the command line and fails only against
    // the actual drive list. That is why the exit code is 1 here and 2 for an unknown step.
    const Outcome outcome = RunProgram({"--run", "label NEW; drive Z:; close"});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_NE(outcome.errors.find("tarvo-sim: step 2 'drive Z:': the drive list has no entry "
                                  "\"Z:\" (entries: Whole Hard Disk | D:)"),
              std::string::npos)
        << outcome.errors;
}

// SIGTERM, SIGINT and SIGHUP during a FAT32 format take the window's stop
// path: "Stopping the format...", no outcome shown, the program ends soon,
// and the volume holds no file system (the old one is gone, no new one half
// written).
TEST_F(TarvoSimProgram, AStopSignalStopsTheFormatLikeTheWindowsStop) {
    const std::string image = Path("images/halvern500.img").toStdString();
    const std::string volume = Path("volume.img").toStdString();
    const auto blkidType = [&] {
        // The volume begins at sector 2048, which is byte 1,048,576, and is 976,771,120 sectors or
        // 500,106,813,440 bytes long. The ull suffix makes the products 64-bit, as the second is
        // far beyond 32 bits. SparseCopy spares the disk from holding half a terabyte of zeros.
        EXPECT_TRUE(format_test::SparseCopy(image, 2048ull * 512, 976771120ull * 512, volume));
        return format_test::RunTool({"blkid", "-p", "-s", "TYPE", "-o", "value", volume}).output;
    };
    // All three rounds use the same images folder, and each leaves the volume without a file
    // system. The complete format at the start of a round puts one back, so that an empty type at
    // the end shows what this round's stopped format did.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        // An old FAT32 volume first.
        const Outcome first = RunProgram({"--state", Path("images"), "--time-scale", "0", "--run",
                                          "drive D:; fs FAT32; start; wait; close"});
        ASSERT_NE(first.out.find("status: Format Success!"), std::string::npos) << first.out;
        ASSERT_EQ(blkidType(), "vfat\n");

        // Started directly and not through RunProgram, which would return only after the end, when
        // there is no process left to signal.
        QProcess process;
        process.setWorkingDirectory(root.path());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(environment);
        process.start(TARVO_SIM_PATH, {"--state", Path("images"), "--time-scale", "0", "--run",
                                       "drive D:; fs FAT32; quick off; start; wait; close"});
        std::string out;
        // Output arrives in pieces, and a status line can be split between two of them, so the
        // search runs over everything collected so far. The loop gives up when 30 s pass without
        // new output or the process ends; the check after it then fails with the text received.
        while (out.find("status: Formatting") == std::string::npos &&
               process.waitForReadyRead(30000)) {
            out += process.readAllStandardOutput().toStdString();
        }
        ASSERT_NE(out.find("status: Formatting"), std::string::npos) << out;
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), signal), 0);
        ASSERT_TRUE(process.waitForFinished(20000));
        const auto took = std::chrono::steady_clock::now() - sent;
        out += process.readAllStandardOutput().toStdString();
        // QProcess reports CrashExit for a process that a signal killed. NormalExit shows that the
        // handler caught the signal and the program left by its own path.
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << "ended by the signal itself";
        EXPECT_LT(took, std::chrono::seconds(10));
        std::cout << "signal " << signal << ": ended "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms after it was sent\n";
        EXPECT_NE(out.find("status: Stopping the format..."), std::string::npos) << out;
        EXPECT_EQ(out.find("Format Success!"), std::string::npos) << out;
        EXPECT_EQ(out.find("Format Failed!"), std::string::npos) << out;
        // With -s TYPE -o value, blkid prints just the type. No output means that it recognised
        // neither the old FAT32 nor a new one.
        EXPECT_EQ(blkidType(), "");
    }
}

// Waits up to 20 s until the process catches SIGTERM (its handler is set up,
// read from /proc), so that a signal sent early is not taken for a crash.
bool CatchesSigterm(qint64 pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    // 2000 looks with 10 ms between them make the 20 s. The file is opened anew each time, because
    // its content is produced when it is read.
    for (int i = 0; i < 2000; ++i) {
        std::ifstream status(path);
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigCgt:", 0) == 0) {
                // substr(7) drops "SigCgt:", and stoull skips the tab that follows. The rest is a
                // hexadecimal mask in which signal n has bit n - 1. SIGTERM is 15, so bit 14
                // counts: a mask of 4002 shifted right by 14 leaves 1, while 0002 leaves 0.
                const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
                if ((caught >> (SIGTERM - 1)) & 1U) {
                    return true;
                }
            }
        }
        QThread::msleep(10);
    }
    return false;
}

// With no job running, a stop signal ends the window program as Close does,
// also while the start-up warning waits for a person (a box that is open is
// closed, and the window that follows ends as it appears).
TEST_F(TarvoSimProgram, AStopSignalWithNoJobEndsTheProgram) {
    // Both delays count from the moment the handler is in place. With no --run nobody answers the
    // warning, so the signal has to end a program that is still waiting for a person, soon after
    // its start and later.
    for (const int delayMs : {300, 2000}) {
        SCOPED_TRACE(delayMs);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(environment);
        process.start(TARVO_SIM_PATH, {"--state", Path("images"), "--time-scale", "0"});
        ASSERT_TRUE(process.waitForStarted(10000));
        // Before the handler is installed, SIGTERM has its default action and kills the process,
        // which would show as a CrashExit below.
        ASSERT_TRUE(CatchesSigterm(process.processId()));
        QThread::msleep(static_cast<unsigned long>(delayMs));
        ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), SIGTERM), 0);
        ASSERT_TRUE(process.waitForFinished(20000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << "ended by the signal itself";
        EXPECT_EQ(process.exitCode(), 0);
    }
}

// Two vendor disks of 1 GiB on one root hub: "Portable Drive" with an NTFS
// volume, "Desk Drive" with 4096-byte sectors and a FAT32 volume at sector 63.
constexpr const char* kTwoDisksBench = R"({
  "letterDelayMs": 2000,
  "disks": [
    {"id": "portable", "sectors": 2097152, "partitions": [{"start": 2048, "sectors": 2095104, "type": "0x07"}]},
    {"id": "desk", "sectors": 262144, "sectorBytes": 4096, "partitions": [{"start": 63, "sectors": 262081, "type": "0x0C"}]}
  ],
  "controllers": [{"id": "xhci0", "fixedNumber": 0, "rootHub": {
    "name": "USB#ROOT_HUB30#4&1a2b3c4d&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
    "ports": [
      {"device": {"id": "portable_usb", "vendorId": "0x3F1A", "productId": "0x0539",
        "instanceId": "USB\\VID_3F1A&PID_0539\\HVP001", "manufacturer": "Halvern",
        "product": "Portable Drive", "serial": "HVP001", "bridge": {"chipTag": "j339", "dialects": [2]},
        "drive": {"model": "HALVERN HDD 1GB", "serial": "HVP0000001", "firmware": "HV01"}, "disk": "portable"}},
      {"device": {"id": "desk_usb", "vendorId": "0x3F1A", "productId": "0x0536",
        "instanceId": "USB\\VID_3F1A&PID_0536\\HVD002", "manufacturer": "Halvern",
        "product": "Desk Drive", "serial": "HVD002", "bridge": {"chipTag": "j336", "dialects": [1]},
        "drive": {"model": "HALVERN HDD 1GB 4K", "serial": "HVD0000002", "firmware": "HV02",
                  "logicalSectorBytes": 4096}, "disk": "desk"}}
    ]}}]
})";

// The lines of an output, in order.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        // "a\nb" gives "a" with end at 1, then start moves to 2. No further newline is found, and
        // substr takes the rest, "b". A newline at the very end adds no empty line, and an empty
        // text gives no lines.
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// True when `wanted` occur in `lines` in this order (other lines between them).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    // next is the index of the wanted line to be found next, and each output line can satisfy one
    // at most. For wanted a, b and lines a, x, b it goes 0, 1, 1, 2 and matches. A text wanted
    // twice therefore has to be printed twice, as the erase warning is in the whole-disk session.
    std::size_t next = 0;
    for (const std::string& line : lines) {
        if (next < wanted.size() && line == wanted[next]) {
            ++next;
        }
    }
    return next == wanted.size();
}

TEST_F(TarvoSimProgram, AScriptedSessionFormatsAWholeDiskAndAVolume) {
    QFile bench(Path("two.json"));
    ASSERT_TRUE(bench.open(QIODevice::WriteOnly));
    bench.write(kTwoDisksBench);
    bench.close();
    const Outcome outcome = RunProgram(
        {"--bench", Path("two.json"), "--state", Path("images"), "--time-scale", "0.001", "--run",
         "refresh; device 0; drive Whole Hard Disk; fs FAT32; label WHOLE; start; wait; "
         "unplug desk_usb; plug desk_usb; device 1; drive D:; fs NTFS; label DESK; start; wait; "
         "shot shots/done.png"});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.errors << outcome.out;
    EXPECT_EQ(outcome.errors, "");
    // A box is printed on one line, with its line breaks written as a backslash and an n. This
    // keeps Lines from splitting it, and the doubled backslash here stands for exactly that.
    const std::string warning = "box: WARNING:\\nFormatting will erase ALL data on this disk."
                                "\\nTo format the disk, click OK. To quit, click CANCEL.";
    // In order: the first list of devices, the whole-disk format, unplugging and replugging the
    // second disk, then the format of its volume. The warning appears once for each start. Only
    // the order is checked, so additional lines between these do no harm.
    const std::vector<std::string> expected = {
        "status: Enumerate Device Success!",
        "devices: 0: Portable Drive | 1: Desk Drive",
        "drives: Whole Hard Disk | C:",
        warning,
        "progress: 0",
        "status: Getting Format Info...",
        "status: Format Success!",
        "progress: 100",
        "devices: 0: Portable Drive",
        "devices: 0: Portable Drive | 1: Desk Drive",
        "drives: Whole Hard Disk | D:",
        warning,
        "status: Getting Format Info...",
        "status: Ready Formatting...",
        "status: Format Success!",
        "progress: 100",
    };
    const std::vector<std::string> lines = Lines(outcome.out);
    EXPECT_TRUE(InOrder(lines, expected)) << outcome.out;
    EXPECT_EQ(QImage(Path("work/shots/done.png")).size(), QSize(402, 386));

    // The whole disk: one FAT32 partition from sector 2048 over its whole cylinders.
    const std::string portable = Path("images/portable.img").toStdString();
    // With 255 heads of 63 sectors a cylinder has 16,065 sectors, and the disk's 2,097,152 sectors
    // hold 130 whole ones, or 2,088,450 sectors. Less the 2048 before the partition, that leaves
    // 2,086,402.
    const std::uint64_t fatBytes = 2086402ull * 512;
    ASSERT_TRUE(
        format_test::SparseCopy(portable, 2048 * 512, fatBytes, Path("fat.img").toStdString()));
    // With -n fsck.fat only reads and reports, and it ends with 0 only when it found nothing
    // wrong.
    const auto fsck = format_test::RunTool({"fsck.fat", "-n", Path("fat.img").toStdString()});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    const auto fat = format_test::RunTool({"blkid", "-p", "-O", "1048576", portable});
    EXPECT_NE(fat.output.find("LABEL=\"WHOLE\""), std::string::npos) << fat.output;
    EXPECT_NE(fat.output.find("VERSION=\"FAT32\""), std::string::npos) << fat.output;
    // The volume of the 4096-byte disk, moved from sector 63 to 64.
    const auto ntfs = format_test::RunTool(
        {"blkid", "-p", "-O", std::to_string(64 * 4096), Path("images/desk.img").toStdString()});
    // The offset is counted in this disk's own sectors: 64 * 4096 is byte 262,144. At the old
    // start, sector 63, the volume would be at byte 258,048 and blkid would not find it here.
    EXPECT_NE(ntfs.output.find("TYPE=\"ntfs\""), std::string::npos) << ntfs.output;
}

TEST_F(TarvoSimProgram, AFullFormatThatMetUnreadableSectorsSaysSoAfterItsSuccessOnly) {
    // The portable disk cannot verify 64 sectors in the middle of its data area.
    std::string benchText = kTwoDisksBench;
    // Sectors 1,500,000 to 1,500,063 lie inside the new partition, which runs from 2048 to
    // 2,088,449. Only verifying fails there, so the format can still write them.
    const std::string faults =
        R"(  "faults": [{"target": "disk:portable", "operation": "verify", "kind": "fail", )"
        R"("lba": 1500000, "blocks": 64}],)"
        "\n";
    // The text goes in front of the "disks" key and ends with a comma, which keeps the bench valid
    // JSON.
    benchText.insert(benchText.find("  \"disks\""), faults);
    // Its drive reports reallocated sectors: the report gives the counts as
    // read at Start and again after the format.
    const std::string drive = R"("serial": "HVP0000001", "firmware": "HV01")";
    // The serial number occurs in the first drive only, so the find cannot hit the second disk.
    // The insertion comes right after the firmware value and starts with a comma, as a further
    // member of the same drive object.
    benchText.insert(benchText.find(drive) + drive.size(),
                     R"(, "smart": {"attributes": [{"id": 5, "threshold": 36, "raw": 2}, )"
                     R"({"id": 197, "raw": 0}]})");
    QFile bench(Path("faulty.json"));
    ASSERT_TRUE(bench.open(QIODevice::WriteOnly));
    bench.write(benchText.c_str());
    bench.close();
    const Outcome outcome =
        RunProgram({"--bench", Path("faulty.json"), "--state", Path("images"), "--time-scale",
                    "0.001", "--run",
                    "refresh; device 0; drive Whole Hard Disk; fs FAT32; quick off; start; wait; "
                    "device 1; drive D:; fs NTFS; quick on; start; wait"});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.errors << outcome.out;
    const std::vector<std::string> lines = Lines(outcome.out);
    // Positions in the output, not just counts, because the test is about order: the report has to
    // stand between the two successes, and the second job, which met no faults, must not bring
    // another.
    std::vector<std::size_t> successes;
    std::vector<std::size_t> reports;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "status: Format Success!") {
            successes.push_back(i);
        }
        if (lines[i].rfind("box: The full format could not read ", 0) == 0) {
            reports.push_back(i);
        }
    }
    ASSERT_EQ(successes.size(), 2u) << outcome.out;
    // One report, after the first job's success and before the second job's.
    ASSERT_EQ(reports.size(), 1u) << outcome.out;
    EXPECT_GT(reports[0], successes[0]);
    EXPECT_LT(reports[0], successes[1]);
    // Attribute 5 is set to a raw 2 and attribute 197 to a raw 0 in the bench, which gives the 2
    // and the 0 on both sides.
    EXPECT_NE(outcome.out.find("The drive's own counts, before the format and after it:\\n"
                               "reallocated sectors: 2 before, 2 after\\n"
                               "pending sectors: 0 before, 0 after"),
              std::string::npos)
        << outcome.out;
    // The volume with its bad clusters marked is still sound.
    const std::string portable = Path("images/portable.img").toStdString();
    ASSERT_TRUE(format_test::SparseCopy(portable, 2048 * 512, 2086402ull * 512,
                                        Path("fat.img").toStdString()));
    const auto fsck = format_test::RunTool({"fsck.fat", "-n", Path("fat.img").toStdString()});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

TEST_F(TarvoSimProgram, AFormatStoppedFromTheScriptEndsTheProgramWithoutAnOutcome) {
    QFile bench(Path("two.json"));
    ASSERT_TRUE(bench.open(QIODevice::WriteOnly));
    bench.write(kTwoDisksBench);
    bench.close();
    // Real time: the job is inside the first 3 s pass of its wait for the new
    // volume when Close is pressed (and answered Yes).
    const Outcome outcome = RunProgram(
        {"--bench", Path("two.json"), "--state", Path("images"), "--time-scale", "1", "--run",
         "device 0; drive Whole Hard Disk; fs FAT32; start; wait status Getting; close"});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.errors << outcome.out;
    const std::vector<std::string> lines = Lines(outcome.out);
    EXPECT_TRUE(InOrder(lines, {"status: Getting Format Info...",
                                "box: Do you really want to stop formatting?",
                                "status: Stopping the format..."}))
        << outcome.out;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("Format Success!"), std::string::npos) << outcome.out;
        EXPECT_EQ(line.find("Format Failed!"), std::string::npos) << outcome.out;
    }
    // The status has to be the last line of all, so nothing, not even a late progress line, may
    // follow once the stop has begun.
    EXPECT_EQ(lines.back(), "status: Stopping the format...");
    // The new table is whole; its volume holds no file system.
    const std::string portable = Path("images/portable.img").toStdString();
    // Byte 1,048,576 is sector 2048, the start of the new partition. The search for "TYPE=" would
    // also match inside "PTTYPE=", so the partition table needs its own probe at the start of the
    // disk, without an offset.
    const auto blkid = format_test::RunTool({"blkid", "-p", "-O", "1048576", portable});
    EXPECT_EQ(blkid.output.find("TYPE="), std::string::npos) << blkid.output;
    const auto table = format_test::RunTool({"blkid", "-p", portable});
    EXPECT_NE(table.output.find("PTTYPE=\"dos\""), std::string::npos) << table.output;
}

TEST_F(TarvoSimProgram, WithoutADisplayAndWithoutRunItSaysHowToRunItAndExits) {
    // No --state is given, so any images would go to the default folder under "state", which is
    // where the last check looks.
    const Outcome outcome = RunProgram({"--time-scale", "0"});
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.errors.rfind("tarvo-sim: no display to show the window on", 0), 0u)
        << outcome.errors;
    EXPECT_NE(outcome.errors.find("--run STEPS"), std::string::npos) << outcome.errors;
    EXPECT_NE(outcome.errors.find("QT_QPA_PLATFORM=offscreen"), std::string::npos)
        << outcome.errors;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(FilesUnder("state"), QStringList()) << "nothing was made";
}

TEST_F(TarvoSimProgram, AnswersHelpAndVersion) {
    const Outcome help = RunProgram({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("usage: tarvo-sim ", 0), 0u) << help.out;
    const Outcome version = RunProgram({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // Compared whole, with the newline, so any additional output fails too.
    EXPECT_EQ(version.out, std::string("tarvo-sim ") + TARVO_VERSION + "\n");
}

TEST_F(TarvoSimProgram, ARelativeStateFolderThatDoesNotExistYetIsMade) {
    // Relative to the working folder ("work"), two levels that do not exist.
    const Outcome outcome =
        RunProgram({"--state", "new/images", "--time-scale", "0", "--run", "close"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.errors;
    // A relative path taken from any folder other than the working folder would leave this one
    // empty.
    EXPECT_FALSE(FilesUnder("work/new/images").isEmpty());
}

TEST_F(TarvoSimProgram, ATimeScaleWhoseWaitsDoNotFitIsRefused) {
    // 1e308 still fits in a double, so it is a finite number of at least 0 and passes the rule
    // that refuses -2. It is the upper limit that has to catch it.
    const Outcome outcome = RunProgram({"--time-scale", "1e308", "--run", "close"});
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.errors.rfind("tarvo-sim: --time-scale makes the program's waits too long "
                                   "to count: at most 2147, not '1e308'",
                                   0),
              0u)
        << outcome.errors;
}

} // namespace
