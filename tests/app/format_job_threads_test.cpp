// The format job's threads: the progress timer's rules, the ticker's dots,
// device changes while a job runs, the quick-format box read when the format
// run begins, and a job told to stop.
#include "app/tarvo_dlg.h"
#include "drive/drive_context.h"
#include "format/format_runs.h"
#include "job_fixture.h"

namespace apptest {
namespace {

// One tick of the timer: the bar before, both runs' percentages, and the bar after. A row sets
// both percentages, so a tick that read the wrong one can show: the first row expects 50 while the
// other percentage is 77.
struct TimerRow {
    const char* name;
    int formatKind; // 1 FAT32 run, 2 system format
    int barBefore;
    int fat32Progress;
    int formatPercent;
    int barAfter;
};

// The FAT32 rows expect the larger of the old bar and the progress capped at 98, so 99 and 100
// both give 98. The NTFS rows cap only at 100: 99 stays 99 and 105 becomes 100. In both kinds a
// smaller percentage leaves the bar where it was.
const TimerRow kTimerRows[] = {
    {"Fat32FollowsItsProgress", 1, 0, 50, 77, 50},  {"Fat32StopsAt98", 1, 0, 99, 0, 98},
    {"Fat32StopsAt98EvenAt100", 1, 40, 100, 0, 98}, {"Fat32NeverMovesBack", 1, 60, 40, 0, 60},
    {"NtfsFollowsThePercentage", 2, 0, 99, 20, 20}, {"NtfsIsNotClampedBelow100", 2, 30, 0, 99, 99},
    {"NtfsNeverMovesBack", 2, 45, 0, 10, 45},       {"NtfsBeyond100FillsTheBar", 2, 0, 0, 105, 100},
};

class ProgressTimer : public JobTest, public ::testing::WithParamInterface<TimerRow> {
protected:
    // The two percentages are globals that outlive the window, so without this a later test in the
    // same process would begin with the values left here.
    void TearDown() override {
        g_nFat32Progress = 0;
        g_nFormatPercent = 0;
        JobTest::TearDown();
    }
};

// No worker runs here: the test sets the running flag, the run's kind and the percentages by hand
// and calls OnTimer itself.
TEST_P(ProgressTimer, MovesTheBarWhileTheJobRuns) {
    const TimerRow& row = GetParam();
    Open({VendorDisk("disk")});
    dialog->m_bRunning.store(1); // as while a worker runs
    dialog->m_progress->show();
    dialog->m_progress->setValue(row.barBefore);
    dialog->m_context.formatKind = row.formatKind;
    g_nFat32Progress = row.fat32Progress;
    g_nFormatPercent = row.formatPercent;
    dialog->OnTimer(7); // another timer changes nothing
    EXPECT_EQ(dialog->m_progress->value(), row.barBefore);
    dialog->OnTimer(CTarvoDlg::kFormatTimerId);
    EXPECT_EQ(dialog->m_progress->value(), row.barAfter);
    // Still running: the percentages are left as they are.
    EXPECT_EQ(g_nFat32Progress.load(), row.fat32Progress);
    // No worker exists to clear the flag that was set by hand above.
    dialog->m_bRunning.store(0);
}

INSTANTIATE_TEST_SUITE_P(Rules, ProgressTimer, ::testing::ValuesIn(kTimerRows),
                         [](const auto& row) { return std::string(row.param.name); });

// The running flag is 0 throughout, which is what makes each tick count as the one after the job.
TEST_F(ProgressTimer, AfterTheJobTheLastTickResetsTheFat32ProgressAndRebuildsTheDriveList) {
    Open({VendorDisk("disk")});
    for (const int selection : {0, 1}) {
        SCOPED_TRACE(selection);
        ChooseDrive(selection == 0 ? "Whole Hard Disk" : "C:");
        // A refresh would not produce this entry, so its presence after the tick tells whether the
        // list was rebuilt.
        dialog->m_cbDrive->addItem("stale entry");
        dialog->m_context.formatKind = 1;
        g_nFat32Progress = 93;
        dialog->OnTimer(CTarvoDlg::kFormatTimerId);
        EXPECT_EQ(g_nFat32Progress.load(), 0);
        // Only after "Whole Hard Disk" is the list rebuilt.
        EXPECT_EQ(Drives().contains("stale entry"), selection == 1);
    }
    // After a system format the tick leaves the percentage at 100, so it is the next start that
    // has to get rid of it; the next test covers that.
    dialog->m_context.formatKind = 2;
    g_nFormatPercent = 100;
    dialog->OnTimer(CTarvoDlg::kFormatTimerId);
    EXPECT_EQ(g_nFormatPercent.load(), 100);
}

TEST_F(ProgressTimer, AStartDoesNotShowThePercentageOfTheJobBefore) {
    Open({VendorDisk("disk")}, R"("letterDelayMs":0,)");
    ChooseDrive("Whole Hard Disk");
    dialog->m_context.formatKind = 2; // the last job was an NTFS format at 100 %
    g_nFormatPercent = 100;
    // The whole-disk job is held while it lays out the disk, before its format run can report a
    // percentage, so a bar above 0 could only come from the old 100.
    recording->gate.Arm("SetDriveLayout");
    dialog->OnStart();
    ASSERT_TRUE(WaitUntilHeld());
    dialog->OnTimer(CTarvoDlg::kFormatTimerId);
    EXPECT_EQ(dialog->m_progress->value(), 0);
    recording->gate.Release();
    ASSERT_TRUE(ProcessUntil([this] { return dialog->IsIdle(); }, 60000));
    EXPECT_EQ(dialog->m_progress->value(), 100);
}

class Ticker : public JobTest {};

// The count outlives a window, so the first tick may show any number from 1 to 8 and the test goes
// on from what it finds. The successor is expected % 8 + 1: 7 gives 8, and 8 gives 1. Ten ticks
// pass that wrap from any starting count.
TEST_F(Ticker, AddsOneDotPerTickUpToEightAndCarriesTheCountToTheNextWindow) {
    Open({VendorDisk("disk")});
    const auto dots = [this] {
        const QString text = dialog->StatusText();
        EXPECT_TRUE(text.startsWith("Formatting")) << text.toStdString();
        return static_cast<int>(text.size() - QString("Formatting").size());
    };
    dialog->OnFormatTick();
    int expected = dots();
    ASSERT_GE(expected, 1);
    ASSERT_LE(expected, 8);
    for (int i = 0; i < 10; ++i) {
        dialog->OnFormatTick();
        expected = expected % 8 + 1;
        EXPECT_EQ(dots(), expected);
    }
    // The second window is built before the assignment destroys the first. Its status signal is
    // not connected to `statuses`, which is why the dots are read from StatusText().
    dialog = std::make_unique<CTarvoDlg>();
    dialog->show();
    dialog->OnFormatTick();
    EXPECT_EQ(dots(), expected % 8 + 1);
}

class RunningJob : public JobTest {
public:
    // Counts the characters after "Formatting", so the text passed in has to begin with that word.
    static int Dots(const QString& status) {
        return static_cast<int>(status.size() - QString("Formatting").size());
    }

protected:
protected:
    // Starts a job on C: and holds its worker when it asks for the volume's
    // partition information (the job's sixth step).
    void StartHeld(const char* fileSystem, int skip = 0) {
        ChooseDrive("C:");
        ChooseFileSystem(fileSystem);
        // The gate is armed before OnStart, or the worker could be past the call already. A skip
        // of 1 lets the first request through and holds the second.
        recording->gate.Arm("GetPartitionInfo", skip);
        statuses.clear();
        dialog->OnStart();
        ASSERT_TRUE(WaitUntilHeld());
        ASSERT_EQ(dialog->m_bRunning.load(), 1);
    }
};

TEST_F(RunningJob, TheTickerAddsADotToTheStatusLineWhileTheFormatRuns) {
    Open({VendorDisk("disk")}, R"("letterDelayMs":0,)");
    // Held inside the FAT32 run, which asks for the partition information too.
    StartHeld("FAT32", 1);
    // Picks the ticker's texts out of all recorded ones; "Format Success!" does not match the
    // longer prefix.
    const auto ticks = [this] {
        QStringList texts;
        for (const QString& status : statuses) {
            if (status.startsWith("Formatting")) {
                texts.append(status);
            }
        }
        return texts;
    };
    // The worker stands still at the gate, so the dots can only come from the window's own timer
    // while events are served.
    ASSERT_TRUE(ProcessUntil([&] { return ticks().size() >= 2; }, 5000));
    const QStringList seen = ticks();
    EXPECT_EQ(Dots(seen[1]), Dots(seen[0]) % 8 + 1);
    recording->gate.Release();
    ASSERT_TRUE(ProcessUntil([this] { return dialog->m_bRunning.load() == 0; }, 60000));
    EXPECT_EQ(statuses.back(), QString("Format Success!"));
}

TEST_F(RunningJob, IgnoresDevicesComingAndGoing) {
    BenchDisk desk = VendorDisk("desk");
    desk.product = "Desk Drive";
    Open({VendorDisk("portable"), desk}, R"("letterDelayMs":0,)");
    const QStringList devices = Devices();
    StartHeld("FAT32");
    ASSERT_TRUE(machine().Unplug("desk_usb"));
    // Gives the unplug event time to reach the window; without the wait the comparison could pass
    // before anything was delivered.
    QTest::qWait(100);
    EXPECT_EQ(Devices(), devices);
    // Plugged in again before the worker goes on, so the list expected after the job is the same
    // one even if it is read anew then.
    ASSERT_TRUE(machine().Plug("desk_usb"));
    recording->gate.Release();
    ASSERT_TRUE(ProcessUntil([this] { return dialog->IsIdle(); }, 60000));
    EXPECT_EQ(dialog->StatusText(), QString("Format Success!"));
    EXPECT_EQ(Devices(), devices);
    EXPECT_EQ(BoxTexts().size(), 1u) << "the warning only, no \"Now Running...\"";
    EXPECT_NE(Blkid("portable", 2048 * 512).find("VERSION=\"FAT32\""), std::string::npos);
}

TEST_F(RunningJob, TakesTheQuickFormatBoxAsItIsWhenTheFormatRunBegins) {
    BenchDisk small = VendorDisk("small");
    small.sectors = 131072; // 64 MiB: a full NTFS format writes the whole volume
    // 2048 + 129024 = 131072, so the partition ends with the disk.
    small.partitions = {{2048, 129024, "0x07", ""}};
    Open({small}, R"("letterDelayMs":0,)");
    ASSERT_TRUE(dialog->m_chkQuick->isChecked());
    StartHeld("NTFS");
    // The worker is held before the format run begins. Had the job taken the box's state at Start,
    // g_bQuickFormat would still be true at the end.
    dialog->m_chkQuick->setChecked(false);
    recording->gate.Release();
    ASSERT_TRUE(ProcessUntil([this] { return dialog->m_bRunning.load() == 0; }, 60000));
    EXPECT_EQ(dialog->StatusText(), QString("Format Success!"));
    EXPECT_FALSE(g_bQuickFormat.load()) << "a full format";
    EXPECT_NE(Blkid("small", 2048 * 512).find("TYPE=\"ntfs\""), std::string::npos);
}

TEST_F(RunningJob, ToldToStopItEndsAtTheNextStepWithoutFormatting) {
    Open({VendorDisk("disk")}, R"("letterDelayMs":0,)");
    StartHeld("FAT32");
    // The answer has to be queued before OnOK, which asks its question and returns while the
    // worker is still held.
    jobBoxes->QueueAnswer(platform::BoxAnswer::Yes);
    dialog->OnOK();
    EXPECT_EQ(BoxTexts().back(), "Do you really want to stop formatting?");
    EXPECT_TRUE(dialog->isVisible()) << "the window stays until the worker has stopped";
    recording->gate.Release();
    ASSERT_TRUE(ProcessUntil([this] { return !dialog->isVisible(); }, 30000));
    dialog->WaitForWorker();
    EXPECT_EQ(dialog->m_bRunning.load(), 0);
    // The two prefixes cover the ticker's texts and "Format Success!"; "Getting Format Info..."
    // begins differently and may appear.
    for (const QString& status : statuses) {
        EXPECT_FALSE(status.startsWith("Formatting") || status.startsWith("Format "))
            << status.toStdString();
    }
    EXPECT_EQ(Blkid("disk", 2048 * 512).find("TYPE="), std::string::npos);
}

// Boxes answered from a script; while the format warning is up, `duringWarning`
// runs first (a device changing while a person reads the warning).
class WarningWithEvents final : public platform::MessageBoxes {
public:
    platform::BoxAnswer Show(std::string_view text, std::string_view caption,
                             platform::BoxButtons buttons) override {
        // A match at position 0 only, so other boxes do not run the callback. It runs inside
        // OnStart, before the answer is returned.
        if (text.rfind("WARNING:\nFormatting", 0) == 0 && duringWarning) {
            duringWarning();
        }
        return answers.Show(text, caption, buttons);
    }
    std::function<void()> duringWarning;
    sim::ScriptedBoxes answers;
};

class StartConfirmation : public JobTest {
protected:
    // Chooses the volume on the second disk and has the first one unplugged during the warning.
    // The boxes set here take the place of those from Open, so answers are queued on
    // `boxes->answers` and not on `jobBoxes`.
    void OpenTwoDisks() {
        BenchDisk desk = VendorDisk("desk");
        desk.product = "Desk Drive";
        Open({VendorDisk("portable"), desk}, R"("letterDelayMs":0,)");
        ChooseDevice("1: Desk Drive");
        ChooseDrive("D:");
        ChooseFileSystem("FAT32");
        boxes = std::make_shared<WarningWithEvents>();
        boxes->duringWarning = [this] {
            ASSERT_TRUE(machine().Unplug("portable_usb"));
            QApplication::processEvents(); // the device event reaches the window
        };
        recording->SetMessageBoxes(boxes);
    }
    std::shared_ptr<WarningWithEvents> boxes;
};

// The partition table tells the two outcomes apart: formatting the volume keeps its 2095104
// sectors, while a whole-disk layout of such a disk leaves 2086402.
TEST_F(StartConfirmation, ADeviceChangeWhileTheWarningIsUpDoesNotChangeTheConfirmedChoice) {
    OpenTwoDisks();
    statuses.clear();
    dialog->OnStart();
    ASSERT_TRUE(ProcessUntil([this] { return dialog->m_bRunning.load() == 0; }, 60000));
    EXPECT_EQ(statuses.back(), QString("Format Success!"));
    // The volume D: was formatted, not the whole disk that a refresh would
    // have selected.
    EXPECT_EQ(MbrEntry("desk", 0), std::make_pair(2048u, 2095104u));
    EXPECT_NE(Blkid("desk", 2048 * 512).find("VERSION=\"FAT32\""), std::string::npos);
}

// No events are served after OnStart, so the refresh put off during the warning must have run by
// the time it returns. The remaining disk keeps its number 1 and its letter D:.
TEST_F(StartConfirmation, DeclinedTheRefreshFollows) {
    OpenTwoDisks();
    boxes->answers.QueueAnswer(platform::BoxAnswer::Cancel);
    dialog->OnStart();
    EXPECT_FALSE(dialog->m_hWorker.joinable());
    EXPECT_EQ(Devices(), QStringList({"1: Desk Drive"}));
    EXPECT_EQ(Drives(), QStringList({"Whole Hard Disk", "D:"}));
}

} // namespace
} // namespace apptest
