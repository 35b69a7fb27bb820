#pragma once
// `tarvo-sim --run STEPS`: drives the real window without a person.
//
// STEPS is a ';'-separated list of steps:
//   device N           select entry N (0-based) of the device list
//   drive TEXT         select the drive-list entry with that text
//   fs NTFS|FAT32      select the file system
//   label TEXT         type the volume label
//   quick on|off       tick or clear the quick-format box
//   refresh            press Refresh
//   start              press Start
//   answer OK|Cancel|Yes|No   the reply to the next message box (OK or Yes
//                      when none is queued)
//   wait               until the running job has ended and the window is idle
//                      (the progress timer's last tick included); a job that
//                      has not ended after the wait limit fails the step
//   wait status TEXT   until the status line begins with TEXT
//   wait progress N    until the progress bar shows at least N (0 to 100)
//                      Both fail when the wait limit passes first, or when the
//                      window is idle with no job and the condition unmet.
//   shot FILE          save a PNG of the whole window (frame included)
//   close              press Close
//   stall              print "stall: N ms", the longest time the window's
//                      event loop went without running since the steps
//                      began or the previous stall step (as measured by a
//                      5 ms timer on the window thread)
//   plug ID, unplug ID attach or detach a device of the simulated machine (a
//                      USB device id or a disk id of the bench)
// As it goes it prints one line per change the user would see: "status: T",
// "capacity: T", "box: T", "devices: A | B", "drives: A | B", "progress: N".
// A step that cannot be carried out (a disabled control, an entry that is not
// there, a closed window, a reply that fits no button) ends the run with a
// message naming the step; the run's exit status is then 1.

#include "platform/message_box.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <chrono>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CTarvoDlg;
class QTimer;
class QWidget;

struct ScriptStep {
    enum class Kind {
        Device,
        Drive,
        FileSystem,
        Label,
        Quick,
        Refresh,
        Start,
        Answer,
        Wait,
        Shot,
        Close,
        Plug,
        Unplug,
        Stall
    };
    Kind kind = Kind::Close;
    std::string argument;                                 // as written, surrounding blanks removed
    std::string text;                                     // the whole step as written, for messages
    int number = 0;                                       // position in the list, from 1
    int deviceIndex = 0;                                  // device N
    platform::BoxAnswer answer = platform::BoxAnswer::Ok; // answer X
    enum class WaitFor { Idle, Status, Progress };
    WaitFor waitFor = WaitFor::Idle; // wait, wait status TEXT, wait progress N
    std::string waitText;            // wait status TEXT
    int waitProgress = 0;            // wait progress N
};

// The steps, or an error naming the step that is unknown or malformed.
struct ParsedScript {
    std::vector<ScriptStep> steps;
    std::string error;
};
ParsedScript ParseScript(std::string_view text);

// Where the run's lines go: one line per call, flushed, from any thread.
// Texts are kept on one line ("\n" inside a text is written as the two
// characters \n).
class ScriptOutput {
public:
    ScriptOutput(std::ostream& out, std::ostream& errors);
    void Line(std::string_view line);
    void Error(std::string_view line);

private:
    std::mutex mutex_;
    std::ostream& out_;
    std::ostream& errors_;
};

// Message boxes answered from the script: each box takes the next queued
// answer, or OK / Yes when none is queued, and is printed as "box: TEXT".
// Thread-safe.
class ScriptBoxes final : public platform::MessageBoxes {
public:
    explicit ScriptBoxes(ScriptOutput& output);
    void QueueAnswer(platform::BoxAnswer answer);
    platform::BoxAnswer Show(std::string_view text, std::string_view caption,
                             platform::BoxButtons buttons) override;
    // The first queued answer that fitted none of its box's buttons, if any.
    std::optional<std::string> TakeMisfit();
    std::vector<std::string> Texts() const;

private:
    ScriptOutput& output_;
    mutable std::mutex mutex_;
    std::deque<platform::BoxAnswer> answers_;
    std::vector<std::string> texts_;
    std::optional<std::string> misfit_;
};

// Runs the steps on a dialog: attach it before the dialog is shown; the steps
// start once the window is up, and when they are done the window is closed
// as the Close button closes it.
class ScriptRunner final : public QObject {
    Q_OBJECT

public:
    ScriptRunner(std::vector<ScriptStep> steps, std::shared_ptr<ScriptBoxes> boxes,
                 ScriptOutput& output);
    ~ScriptRunner() override;

    // Attaches or detaches a device of the simulated machine: false when the
    // machine has no device of that id.
    using DeviceSwitch = std::function<bool(const std::string& id, bool plug)>;
    static constexpr std::chrono::milliseconds kDefaultWaitLimit{std::chrono::minutes(10)};

    void Attach(CTarvoDlg& dialog);
    // Without a device switch, plug and unplug steps cannot be carried out.
    void SetDeviceSwitch(DeviceSwitch deviceSwitch) { deviceSwitch_ = std::move(deviceSwitch); }
    // How long a wait step waits for the job to end before it fails.
    void SetWaitLimit(std::chrono::milliseconds limit) { waitLimit_ = limit; }
    // Called once when a wait step has failed because the job did not end:
    // the job may be hung, and the program may have to end without it.
    void SetOnJobHung(std::function<void()> onJobHung) { onJobHung_ = std::move(onJobHung); }
    // The name in front of the run's error messages ("tarvo-sim" unless set).
    void SetProgramName(std::string name) { programName_ = std::move(name); }
    // After the dialog has ended: a run whose window ended before its steps
    // were done fails here.
    void Conclude();
    // 0 when every step was carried out, 1 otherwise.
    int ExitStatus() const { return failure_.empty() && finished_ ? 0 : 1; }
    const std::string& Failure() const { return failure_; }

private:
    void Begin();
    void RunNext();
    void ScheduleNext();
    // The wait step's poll: the next step once what it waits for holds.
    void CheckWait();
    // A change of the status line or the bar while a wait step waits.
    void NoteChangeForWait();
    // True when what the wait step waits for holds now.
    bool WaitConditionHolds(const CTarvoDlg& dialog) const;
    // The dialog is going away: nothing of it may be used from here on.
    void Detach();
    // Carries out one step; false and the reason when it cannot be done.
    bool RunStep(CTarvoDlg& dialog, const ScriptStep& step, std::string* why);
    void Fail(const ScriptStep& step, const std::string& why);
    void Finish();
    void EndWindow();

    void ReportStatus(const QString& text);
    void ReportCapacity(const QString& text);
    void ScheduleListCheck();
    void CheckLists();
    void CheckProgress();
    bool eventFilter(QObject* watched, QEvent* event) override;

    std::vector<ScriptStep> steps_;
    std::size_t next_ = 0;
    std::shared_ptr<ScriptBoxes> boxes_;
    ScriptOutput& output_;
    QPointer<CTarvoDlg> dialog_;
    QPointer<QWidget> watchedBar_; // the progress bar, while its events are filtered
    QTimer* waitTimer_ = nullptr;
    std::chrono::steady_clock::time_point waitUntil_;
    std::chrono::milliseconds waitLimit_ = kDefaultWaitLimit;
    const ScriptStep* waitStep_ = nullptr;
    bool waitMet_ = false; // the condition held at a change since the last poll
    DeviceSwitch deviceSwitch_;
    std::function<void()> onJobHung_;
    std::string programName_ = "tarvo-sim";
    bool reporting_ = false;
    bool listCheckPending_ = false;
    bool finished_ = false;
    std::string failure_;
    QString lastStatus_;
    QString lastCapacity_;
    std::optional<QStringList> lastDevices_;
    std::optional<QStringList> lastDrives_;
    int lastProgress_ = -1; // -1 while the bar is hidden
    // The event loop's longest stall: a timer's ticks and the widest gap
    // between two of them.
    void OnStallTick();
    QTimer* stallTimer_ = nullptr;
    std::chrono::steady_clock::time_point lastTick_;
    std::chrono::steady_clock::duration longestStall_{};
};
