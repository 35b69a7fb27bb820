// `--run` steps: parsing, and carrying them out on the window of an empty
// machine (no device attached).
#include "app/run_script.h"
#include "app/tarvo_app.h"
#include "app/tarvo_dlg.h"
#include "fake_platform.h"
#include "window_helpers.h"

#include <QImage>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

using Kind = ScriptStep::Kind;

// Checks the `--run` language in two stages: ParseScript turns text into numbered steps or one
// error, and ScriptRunner carries the steps out on a real dialog. Most window tests go through
// RunSteps, which builds an empty fake machine, shares one ScriptBoxes between platform and
// runner, runs the application and returns exit status, printed lines and errors. Its `prepare`
// callback gets the dialog before the runner attaches, and `configure` gets the runner before the
// window exists. Formatting is imitated by timers that set m_bRunning, the status line and the
// bar, so no disk is touched.
TEST(ParseScript, ReadsEveryStepWithItsArgument) {
    // Blanks around a step and between its word and its argument are dropped, so " unplug  disk 2
    // " gives "disk 2", while the blanks inside "Whole Hard Disk" stay. The empty steps after the
    // last semicolon add nothing.
    const ParsedScript parsed = ParseScript(
        " device 12; drive Whole Hard Disk ;fs FAT32;label MY DISK;quick off; refresh;start;"
        "answer Cancel;wait;shot out/a b.png;close;plug vendor1; unplug  disk 2 ;;");
    ASSERT_EQ(parsed.error, "");
    const std::vector<std::pair<Kind, std::string>> expected = {
        {Kind::Device, "12"},
        {Kind::Drive, "Whole Hard Disk"},
        {Kind::FileSystem, "FAT32"},
        {Kind::Label, "MY DISK"},
        {Kind::Quick, "off"},
        {Kind::Refresh, ""},
        {Kind::Start, ""},
        {Kind::Answer, "Cancel"},
        {Kind::Wait, ""},
        {Kind::Shot, "out/a b.png"},
        {Kind::Close, ""},
        {Kind::Plug, "vendor1"},
        {Kind::Unplug, "disk 2"},
    };
    // The sizes must agree before the loop and the fixed indices below may read parsed.steps.
    ASSERT_EQ(parsed.steps.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(parsed.steps[i].kind, expected[i].first) << i;
        EXPECT_EQ(parsed.steps[i].argument, expected[i].second) << i;
        // Steps count from 1, the number that error messages quote.
        EXPECT_EQ(parsed.steps[i].number, static_cast<int>(i) + 1);
    }
    // The argument "12" is kept as text and also converted, so the runner need not parse it again.
    // Index 7 below is the eighth step, `answer Cancel`.
    EXPECT_EQ(parsed.steps[0].deviceIndex, 12);
    EXPECT_EQ(parsed.steps[7].answer, platform::BoxAnswer::Cancel);
    // An empty label is a label too.
    EXPECT_EQ(ParseScript("label").steps.at(0).argument, "");
}

// One step word has three meanings, chosen by what follows it: nothing waits for idle, `status`
// keeps the rest as text, `progress` converts the rest to a number. In the third step the doubled
// blanks vanish but the one inside "Format Success!" survives.
TEST(ParseScript, WaitWaitsForTheJobOrForAStatusTextOrForTheBar) {
    const ParsedScript parsed = ParseScript(
        "wait; wait status Formatting.; wait  status  Format Success! ;wait progress 40");
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.steps.size(), 4u);
    using WaitFor = ScriptStep::WaitFor;
    EXPECT_EQ(parsed.steps[0].waitFor, WaitFor::Idle);
    EXPECT_EQ(parsed.steps[1].waitFor, WaitFor::Status);
    EXPECT_EQ(parsed.steps[1].waitText, "Formatting.");
    EXPECT_EQ(parsed.steps[2].waitFor, WaitFor::Status);
    EXPECT_EQ(parsed.steps[2].waitText, "Format Success!");
    EXPECT_EQ(parsed.steps[3].waitFor, WaitFor::Progress);
    EXPECT_EQ(parsed.steps[3].waitProgress, 40);
}

// A script is accepted whole or not at all: in "shot a.png; eject disk1" the first step is valid,
// yet no steps come back, so a typo late in a script is found before anything has run. Step words
// are case-sensitive, as "Close" shows, and progress 101 is out of range.
TEST(ParseScript, RefusesAMalformedStepNamingIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"shot a.png; eject disk1", "step 2 'eject disk1': unknown step"},
        {"plug", "step 1 'plug': needs an argument"},
        {"refresh; unplug", "step 2 'unplug': needs an argument"},
        {"device", "step 1 'device': needs an argument"},
        {"device -1", "step 1 'device -1': expected an entry number"},
        {"device 2x", "step 1 'device 2x': expected an entry number"},
        {"fs exFAT", "step 1 'fs exFAT': expected NTFS or FAT32"},
        {"quick yes", "step 1 'quick yes': expected on or off"},
        {"close; answer maybe", "step 2 'answer maybe': expected OK, Cancel, Yes or No"},
        {"refresh now", "step 1 'refresh now': takes no argument"},
        {"stall 5", "step 1 'stall 5': takes no argument"},
        {"shot", "step 1 'shot': needs an argument"},
        {"Close", "step 1 'Close': unknown step"},
        {"wait soon", "step 1 'wait soon': expected nothing, status TEXT or progress N"},
        {"wait status", "step 1 'wait status': expected nothing, status TEXT or progress N"},
        {"wait progress 101", "step 1 'wait progress 101': expected nothing, status TEXT or "
                              "progress N"},
        {"wait progress", "step 1 'wait progress': expected nothing, status TEXT or progress N"},
    };
    for (const auto& [script, message] : cases) {
        const ParsedScript parsed = ParseScript(script);
        EXPECT_TRUE(parsed.steps.empty()) << script;
        // rfind with position 0 can match at the very start only, so this is a prefix test. The
        // parser may add more text after the expected message.
        EXPECT_EQ(parsed.error.rfind(message, 0), 0u) << script << " -> " << parsed.error;
    }
}

// The status starts at -1, a value none of the tests expects, so it cannot pass for a real exit
// status. Normal output is split into lines for comparison, while errors stay one string because
// tests look for prefixes or fragments in them.
struct RunResult {
    int status = -1;
    std::vector<std::string> lines;
    std::string errors;
};

// getline drops the newline and yields nothing after a final one, so "a\nb\n" gives two entries
// and an empty text gives none.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Runs the program as `tarvo-sim --run` does, on an empty machine.
RunResult RunSteps(const std::string& steps, const std::function<void(CTarvoDlg&)>& prepare = {},
                   const std::function<void(ScriptRunner&)>& configure = {}) {
    // Locals are destroyed in reverse order, so the machine and both streams outlive the output,
    // the boxes and the runner built on them.
    apptest::FakeMachine machine;
    std::ostringstream out;
    std::ostringstream errors;
    ScriptOutput output(out, errors);
    // The same object goes to the platform and to the runner. An answer queued by an `answer` step
    // is therefore the one that the dialog's next message box receives.
    auto boxes = std::make_shared<ScriptBoxes>(output);
    machine.platform->SetMessageBoxes(boxes);
    ParsedScript parsed = ParseScript(steps);
    // This is EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a RunResult.
    EXPECT_EQ(parsed.error, "");
    ScriptRunner runner(std::move(parsed.steps), boxes, output);
    // Limits and callbacks are set here, before the window is created, so that they hold from the
    // first step on.
    if (configure) {
        configure(runner);
    }
    CTarvoApp().InitInstance(false, [&](CTarvoDlg& dialog) {
        // The test's connections and timers are in place before the runner gets hold of the
        // dialog.
        if (prepare) {
            prepare(dialog);
        }
        runner.Attach(dialog);
    });
    // Conclude has to come before the results are read, so that whatever it adds to the status or
    // the messages is included.
    runner.Conclude();
    return {runner.ExitStatus(), SplitLines(out.str()), errors.str()};
}

TEST(RunScript, PrintsWhatTheWindowShowsAndSavesTheWholeWindow) {
    QTemporaryDir folder;
    // The "shots" folder does not exist in the new temporary folder, so the step has to create it
    // before it can save.
    const std::string shot = folder.filePath("shots/window.png").toStdString();
    const RunResult result = RunSteps("shot " + shot + "; refresh; close");
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
    // The whole output is compared, in order. A line break inside a box text is printed as a
    // backslash and an n, which keeps each box on one line, and the extra refresh repeats none of
    // these lines.
    const std::vector<std::string> expected = {
        "box: WARNING:\\nThis program supports only Halvern's external HDD.",
        "status: No Device",
        "capacity: Capacity : -- GB",
        "devices: ---- No Device Attached ----",
        "drives:",
    };
    EXPECT_EQ(result.lines, expected);
    const QImage image(QString::fromStdString(shot));
    // An image that cannot be loaded has size 0 x 0, so this also proves that the file was written
    // and is readable.
    EXPECT_EQ(image.size(), QSize(402, 386));
}

TEST(RunScript, AShotIsNotWrittenThroughALinkOrIntoAFifoPlantedAtItsPath) {
    QTemporaryDir folder;
    const std::string victim = folder.filePath("victim").toStdString();
    std::ofstream(victim) << "keep me";
    const std::string link = folder.filePath("link.png").toStdString();
    const std::string dangling = folder.filePath("dangling.png").toStdString();
    const std::string fifo = folder.filePath("fifo.png").toStdString();
    std::filesystem::create_symlink(victim, link);
    // The target is missing, so an existence check that follows links would report nothing at this
    // path, and a plain open for writing would create the target.
    std::filesystem::create_symlink(folder.filePath("made-through-link").toStdString(), dangling);
    // Opening a FIFO for writing blocks until someone reads it. A shot that did not check the file
    // type first would hang here instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {link, "is a symbolic link; links are not followed"},
        {dangling, "is a symbolic link; links are not followed"},
        {fifo, "is a FIFO, not a regular file"},
    };
    for (const auto& [path, why] : cases) {
        const RunResult result = RunSteps("shot " + path + "; close");
        EXPECT_EQ(result.status, 1) << path;
        EXPECT_NE(result.errors.find("cannot write " + path + ": it " + why), std::string::npos)
            << result.errors;
    }
    std::ifstream in(victim);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
    // The refusal must come before the open: the dangling link's target was not created, just as
    // the victim above kept its text.
    EXPECT_FALSE(std::filesystem::exists(folder.filePath("made-through-link").toStdString()));
}

TEST(RunScript, StallPrintsTheLongestTimeTheEventLoopDidNotRun) {
    // The window thread blocked for 300 ms at the end of the scripted refresh.
    const RunResult result = RunSteps("stall; refresh; stall; close", [](CTarvoDlg& dialog) {
        // The lambda has no receiver object, so it runs directly in the thread that emits the
        // signal and holds up the event loop there.
        QObject::connect(&dialog, &CTarvoDlg::RefreshEnded, [] { QThread::msleep(300); });
    });
    EXPECT_EQ(result.status, 0) << result.errors;
    std::vector<long> stalls;
    for (const std::string& line : result.lines) {
        long ms = -1;
        // sscanf returns 1 when the number was read, which picks the stall lines out of the other
        // output.
        if (std::sscanf(line.c_str(), "stall: %ld ms", &ms) == 1) {
            stalls.push_back(ms);
        }
    }
    ASSERT_EQ(stalls.size(), 2u);
    // The block happens between the two `stall` steps, so the second figure has to include it. The
    // first has no known bound and is left unchecked.
    EXPECT_GE(stalls[1], 300);
}

// With no device listed, the controls are disabled and a step must report that rather than change
// them silently. The `plug` case fails because no device switch was set on this runner. In the
// last case step 1 succeeds, so the message has to name step 2.
TEST(RunScript, AStepThatCannotBeCarriedOutEndsTheRunNamingIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"device 0", "tarvo-sim: step 1 'device 0': the device list is disabled"},
        {"refresh; label NEW", "tarvo-sim: step 2 'label NEW': the label field is disabled"},
        {"fs FAT32", "tarvo-sim: step 1 'fs FAT32': the file-system list is disabled"},
        {"quick off", "tarvo-sim: step 1 'quick off': the quick-format box is disabled"},
        {"drive E:", "tarvo-sim: step 1 'drive E:': the drive list is disabled"},
        {"plug disk1", "tarvo-sim: step 1 'plug disk1': there is no simulated machine to plug "
                       "into"},
        {"close; shot x.png", "tarvo-sim: step 2 'shot x.png': the window is closed"},
    };
    for (const auto& [steps, message] : cases) {
        const RunResult result = RunSteps(steps);
        EXPECT_EQ(result.status, 1) << steps;
        EXPECT_EQ(result.errors.rfind(message, 0), 0u) << steps << " -> " << result.errors;
        // A failed step must also close the window; otherwise the run would leave a dialog behind
        // for the next case.
        EXPECT_EQ(apptest::VisibleTopLevel<CTarvoDlg>(), nullptr);
    }
}

TEST(RunScript, ListAndFieldStepsChangeTheControls) {
    QString label;
    // The starting values differ from the expected 1 and false, so the test fails if the
    // `finished` handler below never runs.
    int fileSystem = -1;
    bool quick = true;
    const RunResult result =
        RunSteps("label MY DISK; fs FAT32; quick off; close", [&](CTarvoDlg& dialog) {
            // As after a refresh that listed a device.
            QTimer::singleShot(0, &dialog, [&dialog] {
                // On an empty machine these controls are disabled and the steps would be refused.
                // This state enables them without a simulated disk.
                dialog.EnterState(CTarvoDlg::WindowState::DevicesListed);
            });
            // The values are copied while the dialog still exists, since it is out of reach once
            // RunSteps has returned.
            QObject::connect(&dialog, &QDialog::finished, [&] {
                label = dialog.m_strLabel;
                fileSystem = dialog.m_cbFileSystem->currentIndex();
                quick = dialog.m_chkQuick->isChecked();
            });
        });
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(label, QString("MY DISK"));
    EXPECT_EQ(fileSystem, 1);
    EXPECT_FALSE(quick);
}

TEST(RunScript, BoxesTakeTheQueuedAnswersAndOtherwiseOkOrYes) {
    // A job runs (stand-in): the first close is answered No and the window
    // stays; at the end of the steps the window is closed with the default
    // Yes.
    int stopFlag = -1;
    const RunResult result = RunSteps("answer No; close; refresh", [&](CTarvoDlg& dialog) {
        // The flag alone makes the window believe that a job runs. It is set from the event loop,
        // not directly in the callback.
        QTimer::singleShot(0, &dialog, [&dialog] { dialog.m_bRunning.store(1); });
        QObject::connect(&dialog, &QDialog::finished, [&] { stopFlag = dialog.m_bStop.load(); });
    });
    EXPECT_EQ(result.status, 0) << result.errors;
    // The second line comes from the first `close`, which uses up the queued No. `refresh` is
    // turned away with "Now Running...", and the last box comes from the closing at the end of the
    // script.
    const std::vector<std::string> boxes = {
        "box: WARNING:\\nThis program supports only Halvern's external HDD.",
        "box: Do you really want to stop formatting?",
        "box: Now Running...",
        "box: Do you really want to stop formatting?",
    };
    std::vector<std::string> shown;
    for (const auto& line : result.lines) {
        if (line.rfind("box: ", 0) == 0) {
            shown.push_back(line);
        }
    }
    EXPECT_EQ(shown, boxes);
    // The final Yes must have asked the job to stop, which shows in m_bStop when the dialog
    // finishes.
    EXPECT_EQ(stopFlag, 1);
}

// Queueing the answer succeeds, because the buttons are known only when a box appears. The failure
// therefore falls on step 2, whose box offers Yes and No, and not on the `answer` step.
TEST(RunScript, AnAnswerThatFitsNoButtonFailsTheStep) {
    const RunResult result = RunSteps("answer OK; close", [&](CTarvoDlg& dialog) {
        QTimer::singleShot(0, &dialog, [&dialog] { dialog.m_bRunning.store(1); });
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.errors.find("step 2 'close': the answer OK fits none of the buttons of the "
                                 "box \"Do you really want to stop formatting?\""),
              std::string::npos)
        << result.errors;
}

TEST(ScriptBoxes, AnswerInQueueOrderAndNeverConfirmWithAMisfit) {
    std::ostringstream out;
    std::ostringstream errors;
    ScriptOutput output(out, errors);
    ScriptBoxes boxes(output);
    using platform::BoxAnswer;
    using platform::BoxButtons;
    // With nothing queued, the box gets the confirming button of its kind.
    EXPECT_EQ(boxes.Show("a", {}, BoxButtons::OkCancel), BoxAnswer::Ok);
    EXPECT_EQ(boxes.Show("b", {}, BoxButtons::YesNo), BoxAnswer::Yes);
    boxes.QueueAnswer(BoxAnswer::Cancel);
    boxes.QueueAnswer(BoxAnswer::No);
    // Answers leave the queue first in, first out: Cancel was queued before No.
    EXPECT_EQ(boxes.Show("c", {}, BoxButtons::OkCancel), BoxAnswer::Cancel);
    EXPECT_EQ(boxes.Show("d", {}, BoxButtons::YesNo), BoxAnswer::No);
    EXPECT_FALSE(boxes.TakeMisfit());
    // A reply that fits no button refuses: it never starts or stops anything.
    boxes.QueueAnswer(BoxAnswer::Yes);
    EXPECT_EQ(boxes.Show("e", {}, BoxButtons::OkCancel), BoxAnswer::Cancel);
    boxes.QueueAnswer(BoxAnswer::Ok);
    EXPECT_EQ(boxes.Show("f", {}, BoxButtons::YesNo), BoxAnswer::No);
    // Two misfits happened since the last query, but TakeMisfit reports them as one and clears the
    // mark, so the second call returns false.
    EXPECT_TRUE(boxes.TakeMisfit());
    EXPECT_FALSE(boxes.TakeMisfit());
    // Each box is printed and recorded, including the two whose answers did not fit.
    EXPECT_EQ(out.str(), "box: a\nbox: b\nbox: c\nbox: d\nbox: e\nbox: f\n");
    EXPECT_EQ(boxes.Texts().size(), 6u);
}

TEST(RunScript, StartPressesTheButton) {
    const RunResult result = RunSteps("start; close");
    EXPECT_EQ(result.status, 0) << result.errors;
    // Starting without a device ends with a status message, not a job, and `close` prints nothing
    // after it.
    EXPECT_EQ(result.lines.back(), "status: There is no drive.");
}

TEST(RunScript, PlugAndUnplugGoToTheMachinesDevices) {
    std::vector<std::pair<std::string, bool>> switched;
    const RunResult result =
        RunSteps("plug vendor1; unplug hub 1; plug nothing", {}, [&switched](ScriptRunner& runner) {
            // The switch receives the identifier and true for plug, false for unplug. Its result
            // tells whether the bench knows the identifier, and false makes the step fail.
            runner.SetDeviceSwitch([&switched](const std::string& id, bool plug) {
                switched.emplace_back(id, plug);
                return id != "nothing";
            });
        });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors.rfind("tarvo-sim: step 3 'plug nothing': the bench has no device or "
                                  "disk \"nothing\"",
                                  0),
              0u)
        << result.errors;
    const std::vector<std::pair<std::string, bool>> expected = {
        {"vendor1", true}, {"hub 1", false}, {"nothing", true}};
    // The failing call is recorded too: the runner leaves it to the switch to judge the name. "hub
    // 1" arrives as one identifier despite its blank.
    EXPECT_EQ(switched, expected);
}

TEST(RunScript, AWaitForAJobThatDoesNotEndFailsAfterItsLimit) {
    bool hung = false;
    const RunResult result = RunSteps(
        "wait; close",
        [](CTarvoDlg& dialog) {
            // A job that never ends (stand-in).
            QTimer::singleShot(0, &dialog, [&dialog] { dialog.m_bRunning.store(1); });
            // No worker exists that could clear the flag, so the test does it when the dialog
            // finishes.
            QObject::connect(&dialog, &QDialog::finished,
                             [&dialog] { dialog.m_bRunning.store(0); });
        },
        [&hung](ScriptRunner& runner) {
            // A short limit keeps the test quick, and the same figure must reappear in the error
            // message.
            runner.SetWaitLimit(std::chrono::milliseconds(300));
            runner.SetOnJobHung([&hung] { hung = true; });
        });
    EXPECT_EQ(result.status, 1);
    // The whole text is compared, so the timeout has to be the only message and the `close` step
    // after it must not add another.
    EXPECT_EQ(result.errors,
              "tarvo-sim: step 1 'wait': the format job has not ended after 300 ms\n");
    EXPECT_TRUE(hung);
}

TEST(RunScript, WaitStatusAndWaitProgressGoOnOnceTheWindowShowsThem) {
    // A stand-in job: the status line and the bar change while it runs; the
    // status "Ready Formatting..." lasts a moment only.
    std::vector<int> barAtStep;
    const RunResult result = RunSteps(
        "wait status Ready; wait progress 40; wait status Formatting; wait",
        [&](CTarvoDlg& dialog) {
            QTimer::singleShot(0, &dialog, [&dialog] {
                // The job must count as running before the waits are judged, because a wait for a
                // text or a bar value fails at once when no job runs.
                dialog.m_bRunning.store(1);
                dialog.m_progress->show();
            });
            QTimer::singleShot(60, &dialog, [&dialog] {
                // Both texts are set within one event. When the event loop runs again the line
                // already reads "Getting Format Info...", so the runner has to notice the change
                // itself; polling the current text would miss "Ready".
                dialog.SetStatusText("Ready Formatting...");
                dialog.SetStatusText("Getting Format Info...");
            });
            // A value of 20 does not satisfy `wait progress 40`. The later 45 does, so the wait
            // needs at least 40 and not exactly 40.
            QTimer::singleShot(120, &dialog, [&dialog] { dialog.m_progress->setValue(20); });
            QTimer::singleShot(180, &dialog, [&dialog] { dialog.m_progress->setValue(45); });
            QTimer::singleShot(240, &dialog, [&dialog] { dialog.SetStatusText("Formatting..."); });
            // Clearing the flag ends the last plain `wait`. The script has no `close`, so the
            // window closes because the steps are used up.
            QTimer::singleShot(300, &dialog, [&dialog] { dialog.m_bRunning.store(0); });
        });
    EXPECT_EQ(result.status, 0) << result.errors;
    // Both texts of the 60 ms event are printed, although the first was replaced immediately.
    const std::vector<std::string> expected = {"status: Ready Formatting...",
                                               "status: Getting Format Info...", "progress: 20",
                                               "progress: 45", "status: Formatting..."};
    std::vector<std::string> seen;
    for (const auto& line : result.lines) {
        if (line.rfind("status: ", 0) == 0 || line.rfind("progress: ", 0) == 0) {
            seen.push_back(line);
        }
    }
    EXPECT_EQ(std::vector<std::string>(seen.end() - 5, seen.end()), expected);
}

// With no job running, nothing would bring the awaited text or value, so the step fails without
// using up the wait limit. The message quotes what the window shows instead.
TEST(RunScript, AWaitForWhatNoJobWillShowFailsAtOnce) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"wait status Format Success!",
         "tarvo-sim: step 1 'wait status Format Success!': no job runs and the status line reads "
         "\"No Device\""},
        {"wait progress 10",
         "tarvo-sim: step 1 'wait progress 10': no job runs and the progress bar shows nothing"},
    };
    for (const auto& [steps, message] : cases) {
        const RunResult result = RunSteps(steps);
        EXPECT_EQ(result.status, 1) << steps;
        EXPECT_EQ(result.errors.rfind(message, 0), 0u) << steps << " -> " << result.errors;
    }
}

// RunSteps is not used here because the dialog has to be destroyed while the runner still exists.
// The inner block ends the dialog's life first.
TEST(RunScript, ARunnerLetsGoOfItsDialogWhenTheDialogGoesAway) {
    apptest::FakeMachine machine;
    std::ostringstream out;
    std::ostringstream errors;
    ScriptOutput output(out, errors);
    auto boxes = std::make_shared<ScriptBoxes>(output);
    ScriptRunner runner(ParseScript("wait progress 50").steps, boxes, output);
    {
        auto dialog = std::make_unique<CTarvoDlg>();
        runner.Attach(*dialog);
        dialog->show();
        dialog->m_progress->show();
        // Lets the runner begin its step and see the bar while the dialog is alive.
        QApplication::processEvents();
        // Destroying the dialog hides and deletes its bar: the runner, which
        // watched the bar's events, must not reach into the dying dialog.
    }
    // Delivers events and timers left over from the destroyed dialog, so that a late access to it
    // would happen inside this test.
    QApplication::processEvents();
    runner.Conclude();
    // The bar never reached 50, so the run cannot count as successful.
    EXPECT_EQ(runner.ExitStatus(), 1);
}

TEST(RunScript, WaitReturnsOnceTheJobHasEnded) {
    bool idleAtShot = false;
    QTemporaryDir folder;
    const RunResult result =
        RunSteps("wait; shot " + folder.filePath("w.png").toStdString(), [&](CTarvoDlg& dialog) {
            QTimer::singleShot(0, &dialog, [&dialog] { dialog.m_bRunning.store(1); });
            QTimer::singleShot(150, &dialog, [&dialog] { dialog.m_bRunning.store(0); });
            // The flag is read when the dialog finishes. Had `wait` returned before the 150 ms
            // timer, the shot and the closing would have come while it was still 1.
            QObject::connect(&dialog, &QDialog::finished,
                             [&] { idleAtShot = dialog.m_bRunning.load() == 0; });
        });
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_TRUE(idleAtShot);
    EXPECT_TRUE(QFileInfo::exists(folder.filePath("w.png")));
}

} // namespace
