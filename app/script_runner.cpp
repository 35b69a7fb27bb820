// `--run` steps: carrying them out on the window and reporting what it shows.
#include "app/combo_lists.h"
#include "app/run_script.h"
#include "app/tarvo_dlg.h"
#include "platform/linux/output_file.h"

#include <QAbstractItemModel>
#include <QBuffer>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QPixmap>
#include <QTimer>
#include <algorithm>

namespace {

constexpr int kWaitPollMs = 20;

std::string Joined(const QStringList& entries) {
    return entries.join(QStringLiteral(" | ")).toStdString();
}

// "name: A | B", or "name:" for an empty list.
std::string ListLine(const char* name, const QStringList& entries) {
    return entries.isEmpty() ? std::string(name) + ":" : std::string(name) + ": " + Joined(entries);
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

} // namespace

ScriptRunner::ScriptRunner(std::vector<ScriptStep> steps, std::shared_ptr<ScriptBoxes> boxes,
                           ScriptOutput& output)
    : steps_(std::move(steps)), boxes_(std::move(boxes)), output_(output) {}

ScriptRunner::~ScriptRunner() {
    Detach();
}

// Runs from the destructor and from the dialog's Ending signal, and may run twice: the pointers
// are null the second time. Zero-delay calls already posted can still arrive afterwards, so the
// slots test dialog_ or the wait timer themselves.
void ScriptRunner::Detach() {
    if (QWidget* bar = watchedBar_.data()) {
        bar->removeEventFilter(this);
    }
    watchedBar_ = nullptr;
    if (CTarvoDlg* dialog = dialog_.data()) {
        disconnect(dialog, nullptr, this, nullptr);
        // The list models are senders of their own, so disconnecting the dialog does not cover
        // them.
        for (QComboBox* list : {dialog->m_cbDevice, dialog->m_cbDrive}) {
            disconnect(list->model(), nullptr, this, nullptr);
        }
        disconnect(dialog->m_progress, nullptr, this, nullptr);
    }
    dialog_ = nullptr;
    if (waitTimer_ != nullptr) {
        waitTimer_->stop();
    }
}

void ScriptRunner::OnStallTick() {
    const auto now = std::chrono::steady_clock::now();
    // The timer is due every 5 ms, so a longer gap is time in which the event loop did not get to
    // it. A handler that blocks for 200 ms shows up as a gap of at least 200 ms.
    longestStall_ = std::max(longestStall_, now - lastTick_);
    lastTick_ = now;
}

// The report slots connected here print nothing until Begin sets reporting_, so whatever the
// window does while it is being set up goes unprinted.
void ScriptRunner::Attach(CTarvoDlg& dialog) {
    dialog_ = &dialog;
    connect(&dialog, &CTarvoDlg::StatusTextChanged, this, &ScriptRunner::ReportStatus);
    connect(&dialog, &CTarvoDlg::CapacityTextChanged, this, &ScriptRunner::ReportCapacity);
    for (QComboBox* list : {dialog.m_cbDevice, dialog.m_cbDrive}) {
        QAbstractItemModel* model = list->model();
        connect(model, &QAbstractItemModel::rowsInserted, this, &ScriptRunner::ScheduleListCheck);
        connect(model, &QAbstractItemModel::rowsRemoved, this, &ScriptRunner::ScheduleListCheck);
        connect(model, &QAbstractItemModel::modelReset, this, &ScriptRunner::ScheduleListCheck);
        connect(model, &QAbstractItemModel::dataChanged, this, &ScriptRunner::ScheduleListCheck);
    }
    connect(dialog.m_progress, &QProgressBar::valueChanged, this, &ScriptRunner::CheckProgress);
    watchedBar_ = dialog.m_progress;
    // valueChanged is silent when the bar is shown or hidden at an unchanged value; the event
    // filter covers that.
    dialog.m_progress->installEventFilter(this);
    // Emitted at the start of the dialog's destructor, while it is whole.
    connect(&dialog, &CTarvoDlg::Ending, this, &ScriptRunner::Detach);
    // Posted now, delivered once the dialog's modal loop runs: the window is up.
    QTimer::singleShot(0, this, &ScriptRunner::Begin);
}

// May run more than once: while the window is refreshing it returns and is called again on
// RefreshEnded. The stall timer is therefore created only the first time, and it measures the
// refresh as well.
void ScriptRunner::Begin() {
    CTarvoDlg* dialog = dialog_.data();
    if (dialog == nullptr) {
        return;
    }
    if (stallTimer_ == nullptr) {
        stallTimer_ = new QTimer(this);
        stallTimer_->setTimerType(Qt::PreciseTimer);
        stallTimer_->setInterval(5);
        connect(stallTimer_, &QTimer::timeout, this, &ScriptRunner::OnStallTick);
        // Set before the first tick, otherwise the first gap would be counted from the clock's
        // epoch.
        lastTick_ = std::chrono::steady_clock::now();
        stallTimer_->start();
    }
    // The connection is queued, so Begin runs from the event loop and not inside the dialog's own
    // emit, and single-shot, so later refreshes do not start the script again.
    if (dialog->IsRefreshing()) {
        // The window answers during a refresh: the steps start after it.
        connect(dialog, &CTarvoDlg::RefreshEnded, this, &ScriptRunner::Begin,
                static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
        return;
    }
    // What the window shows when it opens, then every change.
    reporting_ = true;
    // These calls print the opening state; an empty status or capacity text equals the initial
    // last value and gives no line.
    ReportStatus(dialog->StatusText());
    ReportCapacity(dialog->m_stCapacity->text());
    CheckLists();
    CheckProgress();
    RunNext();
}

void ScriptRunner::ScheduleNext() {
    // Going through the event loop gives posted work, such as list checks and repaints, a turn
    // between steps, and keeps a long script from nesting its calls.
    QTimer::singleShot(0, this, &ScriptRunner::RunNext);
}

// Starts at most one step per pass. The order of the tests matters: a misfit of the previous step
// is looked for before waiting for a refresh or finishing, so a wrong reply fails the run even
// when it came in the last step.
void ScriptRunner::RunNext() {
    if (!failure_.empty() || finished_) {
        return;
    }
    if (next_ > 0) {
        // The previous step's boxes must all have found their answer.
        if (auto misfit = boxes_->TakeMisfit()) {
            Fail(steps_[next_ - 1], *misfit);
            return;
        }
    }
    if (CTarvoDlg* refreshing = dialog_.data();
        refreshing != nullptr && refreshing->IsRefreshing()) {
        // A refresh a device change started: the next step follows it.
        connect(refreshing, &CTarvoDlg::RefreshEnded, this, &ScriptRunner::RunNext,
                static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
        return;
    }
    if (next_ == steps_.size()) {
        Finish();
        return;
    }
    // next_ moves on before the step runs, so the nested call below takes the following step.
    // steps_ is not changed after construction, so this reference and the waitStep_ pointer taken
    // from it stay valid.
    const ScriptStep& step = steps_[next_++];
    CTarvoDlg* dialog = dialog_.data();
    if (dialog == nullptr || !dialog->isVisible()) {
        Fail(step, "the window is closed");
        return;
    }
    std::string why;
    if (!RunStep(*dialog, step, &why)) {
        Fail(step, why);
        return;
    }
    if (!dialog->isVisible()) {
        // The step ended the window: its modal loop is over, so what follows
        // must be settled now (the end of the steps, or a step too many).
        RunNext();
        return;
    }
    // A wait step has only started its timer; CheckWait calls RunNext when the wait is over.
    if (step.kind != ScriptStep::Kind::Wait) {
        ScheduleNext();
    }
}

// Works on the window's own controls. Returns false with the reason in *why, which must not be
// null; RunNext turns that reason into the failure message.
bool ScriptRunner::RunStep(CTarvoDlg& dialog, const ScriptStep& step, std::string* why) {
    const QString argument = QString::fromStdString(step.argument);
    const auto usable = [why](QWidget* control, const char* name) {
        if (!control->isEnabled()) {
            *why = std::string("the ") + name + " is disabled";
            return false;
        }
        return true;
    };
    switch (step.kind) {
    case ScriptStep::Kind::Device:
        if (!usable(dialog.m_cbDevice, "device list")) {
            return false;
        }
        // The parser has refused negative numbers, so only the upper end is tested: with 3
        // entries, index 3 fails.
        if (step.deviceIndex >= dialog.m_cbDevice->count()) {
            *why = "the device list has no entry " + std::to_string(step.deviceIndex) +
                   " (entries: " + Joined(Entries(*dialog.m_cbDevice)) + ")";
            return false;
        }
        dialog.m_cbDevice->setCurrentIndex(step.deviceIndex);
        // Qt emits activated only for a user's choice, not for setCurrentIndex, so the handler is
        // called directly.
        dialog.OnSelectDevice();
        return true;
    case ScriptStep::Kind::Drive: {
        if (!usable(dialog.m_cbDrive, "drive list")) {
            return false;
        }
        const int index =
            dialog.m_cbDrive->findText(argument, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index < 0) {
            *why = "the drive list has no entry " + Quoted(step.argument) +
                   " (entries: " + Joined(Entries(*dialog.m_cbDrive)) + ")";
            return false;
        }
        dialog.m_cbDrive->setCurrentIndex(index);
        dialog.OnSelectDrive();
        return true;
    }
    case ScriptStep::Kind::FileSystem: {
        if (!usable(dialog.m_cbFileSystem, "file-system list")) {
            return false;
        }
        // The parser accepts NTFS and FAT32 whatever the list offers, so a missing entry is found
        // only here.
        const int index =
            dialog.m_cbFileSystem->findText(argument, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index < 0) {
            *why = "the file-system list has no entry " + Quoted(step.argument);
            return false;
        }
        dialog.m_cbFileSystem->setCurrentIndex(index);
        return true;
    }
    case ScriptStep::Kind::Label:
        if (!usable(dialog.m_edLabel, "label field")) {
            return false;
        }
        dialog.m_edLabel->setText(argument);
        return true;
    case ScriptStep::Kind::Quick:
        if (!usable(dialog.m_chkQuick, "quick-format box")) {
            return false;
        }
        dialog.m_chkQuick->setChecked(step.argument == "on");
        return true;
    case ScriptStep::Kind::Refresh:
        dialog.m_btnRefresh->click();
        return true;
    case ScriptStep::Kind::Start:
        dialog.m_btnStart->click();
        return true;
    case ScriptStep::Kind::Answer:
        // This only queues the reply, so an `answer` step must come before the step that opens the
        // box.
        boxes_->QueueAnswer(step.answer);
        return true;
    case ScriptStep::Kind::Wait:
        if (waitTimer_ == nullptr) {
            waitTimer_ = new QTimer(this);
            waitTimer_->setInterval(kWaitPollMs);
            connect(waitTimer_, &QTimer::timeout, this, &ScriptRunner::CheckWait);
        }
        // Each wait gets its own deadline. waitMet_ is cleared so that a change seen by an earlier
        // wait cannot end this one; a condition that already holds is noticed at the first poll.
        waitUntil_ = std::chrono::steady_clock::now() + waitLimit_;
        waitStep_ = &step;
        waitMet_ = false;
        waitTimer_->start();
        return true;
    case ScriptStep::Kind::Plug:
    case ScriptStep::Kind::Unplug: {
        const bool plug = step.kind == ScriptStep::Kind::Plug;
        if (!deviceSwitch_) {
            *why = "there is no simulated machine to " +
                   std::string(plug ? "plug into" : "unplug from");
            return false;
        }
        if (!deviceSwitch_(step.argument, plug)) {
            *why = "the bench has no device or disk " + Quoted(step.argument);
            return false;
        }
        return true;
    }
    case ScriptStep::Kind::Shot: {
        const QString file = argument;
        const QFileInfo info(file);
        if (!QDir().mkpath(info.absolutePath())) {
            *why = "cannot create the folder " + info.absolutePath().toStdString();
            return false;
        }
        // Encoded in memory, then written without following whatever is
        // planted at the path (the program may run as root).
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!dialog.WholeWindowImage().save(&buffer, "PNG")) {
            *why = "cannot encode the window as PNG for " + step.argument;
            return false;
        }
        std::string refused;
        if (!linuxbackend::WriteOutputFile(file.toStdString(), png, &refused)) {
            *why = "cannot write " + step.argument + ": it " + refused;
            return false;
        }
        return true;
    }
    case ScriptStep::Kind::Close:
        dialog.m_btnClose->click();
        return true;
    case ScriptStep::Kind::Stall: {
        OnStallTick(); // the gap up to this step counts too
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(longestStall_).count();
        output_.Line("stall: " + std::to_string(ms) + " ms");
        // Together with the lastTick_ just set, this makes the next stall step count from here.
        longestStall_ = {};
        return true;
    }
    }
    *why = "unknown step";
    return false;
}

// Needs a non-null waitStep_, which both callers test first.
bool ScriptRunner::WaitConditionHolds(const CTarvoDlg& dialog) const {
    switch (waitStep_->waitFor) {
    case ScriptStep::WaitFor::Idle:
        return dialog.IsIdle();
    case ScriptStep::WaitFor::Status:
        return dialog.StatusText().startsWith(QString::fromStdString(waitStep_->waitText));
    case ScriptStep::WaitFor::Progress:
        // A hidden bar meets no target, not even 0. Reaching at least the value is enough because
        // the bar can jump: going from 40 to 60 meets a target of 50.
        return dialog.m_progress->isVisible() &&
               dialog.m_progress->value() >= waitStep_->waitProgress;
    }
    return false;
}

void ScriptRunner::NoteChangeForWait() {
    // Called while the window changes: the step goes on from the event loop,
    // but a text that lasts less than a poll still counts.
    const CTarvoDlg* waited = dialog_.data();
    if (waitTimer_ == nullptr || !waitTimer_->isActive() || waitStep_ == nullptr ||
        waited == nullptr || waitMet_ || !WaitConditionHolds(*waited)) {
        return;
    }
    // Remembered because the state may be gone by the time CheckWait runs: a bar that reaches 100
    // and is hidden at once still counts. It also keeps further changes from posting a second
    // call.
    waitMet_ = true;
    QTimer::singleShot(0, this, &ScriptRunner::CheckWait);
}

void ScriptRunner::CheckWait() {
    // The poll and the posted call can both arrive for one wait. The later one finds the timer
    // stopped or, if the next step is a wait too, merely polls that one early.
    if (waitTimer_ == nullptr || !waitTimer_->isActive() || waitStep_ == nullptr) {
        return;
    }
    const CTarvoDlg* waited = dialog_.data();
    // Success is tested before idleness and the deadline, so a condition met by the job's last
    // change does not fail the step.
    if (waited == nullptr || waitMet_ || WaitConditionHolds(*waited)) {
        // Stopped before RunNext, since the next step may be a wait that starts this timer anew.
        waitTimer_->stop();
        waitMet_ = false;
        RunNext();
        return;
    }
    if (waitStep_->waitFor != ScriptStep::WaitFor::Idle && waited->IsIdle()) {
        // Nothing runs that could still change the window.
        waitTimer_->stop();
        Fail(*waitStep_, waitStep_->waitFor == ScriptStep::WaitFor::Status
                             ? "no job runs and the status line reads \"" +
                                   waited->StatusText().toStdString() + "\""
                             : "no job runs and the progress bar shows " +
                                   std::string(waited->m_progress->isVisible()
                                                   ? std::to_string(waited->m_progress->value())
                                                   : "nothing"));
        return;
    }
    if (std::chrono::steady_clock::now() < waitUntil_) {
        return;
    }
    waitTimer_->stop();
    const auto ms = waitLimit_.count();
    // 600000 ms is written as 600 s, while 1500 ms stays 1500 ms.
    const std::string limit =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    Fail(*waitStep_, waitStep_->waitFor == ScriptStep::WaitFor::Idle
                         ? "the format job has not ended after " + limit
                         : "the condition did not hold after " + limit);
    // Comes after Fail, so the message is already out if the callback ends the program.
    if (onJobHung_ && waitStep_->waitFor == ScriptStep::WaitFor::Idle) {
        onJobHung_();
    }
}

void ScriptRunner::Conclude() {
    // next_ points past a step under way: if the window goes during the wait of step 3, step 4 is
    // named, or the general text is used when there is no step 4.
    if (finished_ || !failure_.empty()) {
        return;
    }
    // The window ended by itself before the steps were done.
    failure_ = next_ < steps_.size() ? "step " + std::to_string(steps_[next_].number) + " '" +
                                           steps_[next_].text + "': the window is closed"
                                     : "the window closed before the steps were done";
    output_.Error(programName_ + ": " + failure_);
}

void ScriptRunner::Fail(const ScriptStep& step, const std::string& why) {
    // Set before the window is ended, so that RunNext and Conclude do nothing more if they are
    // called while the dialog closes or later.
    failure_ = "step " + std::to_string(step.number) + " '" + step.text + "': " + why;
    output_.Error(programName_ + ": " + failure_);
    EndWindow();
}

void ScriptRunner::Finish() {
    finished_ = true;
    CTarvoDlg* dialog = dialog_.data();
    if (dialog != nullptr && dialog->isVisible()) {
        // The steps are done: close as the Close button does.
        dialog->m_btnClose->click();
        // The click may raise a box that takes a queued answer, and no further step follows to
        // look for a misfit. A failure here makes ExitStatus return 1 although finished_ is set.
        if (auto misfit = boxes_->TakeMisfit()) {
            failure_ = "closing: " + *misfit;
            output_.Error(programName_ + ": " + failure_);
        }
    }
    EndWindow();
}

void ScriptRunner::EndWindow() {
    if (waitTimer_ != nullptr) {
        waitTimer_->stop();
    }
    CTarvoDlg* dialog = dialog_.data();
    if (dialog != nullptr && dialog->isVisible()) {
        // The run ends here whatever the window still has to do: a running
        // format is stopped, and the window ends once it has.
        dialog->StopAndEnd(QDialog::Rejected);
    }
}

void ScriptRunner::ReportStatus(const QString& text) {
    if (!reporting_ || text == lastStatus_) {
        return;
    }
    lastStatus_ = text;
    output_.Line("status: " + text.toStdString());
    NoteChangeForWait();
}

void ScriptRunner::ReportCapacity(const QString& text) {
    if (!reporting_ || text == lastCapacity_) {
        return;
    }
    lastCapacity_ = text;
    output_.Line("capacity: " + text.toStdString());
}

void ScriptRunner::ScheduleListCheck() {
    if (!reporting_ || listCheckPending_) {
        return;
    }
    // A handler rebuilds a list entry by entry; report the list it leaves.
    listCheckPending_ = true;
    QTimer::singleShot(0, this, &ScriptRunner::CheckLists);
}

void ScriptRunner::CheckLists() {
    // Cleared first, so changes made from now on post a new check.
    listCheckPending_ = false;
    const CTarvoDlg* dialog = dialog_.data();
    if (dialog == nullptr) {
        return;
    }
    const QStringList devices = Entries(*dialog->m_cbDevice);
    // lastDevices_ starts without a value, which differs from every list, so the first check
    // prints even an empty one as `devices:`.
    if (devices != lastDevices_) {
        lastDevices_ = devices;
        output_.Line(ListLine("devices", devices));
    }
    const QStringList drives = Entries(*dialog->m_cbDrive);
    if (drives != lastDrives_) {
        lastDrives_ = drives;
        output_.Line(ListLine("drives", drives));
    }
}

void ScriptRunner::CheckProgress() {
    const CTarvoDlg* dialog = dialog_.data();
    if (!reporting_ || dialog == nullptr) {
        return;
    }
    const QProgressBar& bar = *dialog->m_progress;
    // isHidden is about the bar itself and stays false while only its parent is not shown.
    // Resetting to -1 makes a bar that returns with the same value print again.
    if (bar.isHidden()) {
        lastProgress_ = -1;
        return;
    }
    if (bar.value() != lastProgress_) {
        lastProgress_ = bar.value();
        output_.Line("progress: " + std::to_string(lastProgress_));
        NoteChangeForWait();
    }
}

bool ScriptRunner::eventFilter(QObject* watched, QEvent* event) {
    // The ToParent events report an explicit show or hide even while the parent is not visible.
    // The event is only observed here and then passed on.
    if (watched == watchedBar_.data() && dialog_ != nullptr &&
        (event->type() == QEvent::Show || event->type() == QEvent::Hide ||
         event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent)) {
        CheckProgress();
    }
    return QObject::eventFilter(watched, event);
}
