// CTarvoDlg: the format job on the window's side (Start, the progress timer
// and the ticker's ticks) and its worker's procedure. The worker's steps that
// examine and prepare the volume are in format_job_steps.cpp.
#include "app/format_job.h"

#include "app/device_entry.h"
#include "app/tarvo_dlg.h"
#include "drive/drive_context.h"
#include "drive/whole_disk_layout.h"
#include "format/format_runs.h"
#include "format/volume_prep.h"
#include "platform/platform.h"

#include <QTimerEvent>
#include <algorithm>
#include <chrono>

namespace {

// Dots of the next "Formatting" tick: 1 to 8, carried from job to job for
// the life of the process. Only the window thread uses it.
int g_nFormatDots = 1;
constexpr int kMaxFormatDots = 8;

constexpr std::uint32_t kNtfsPartitionType = 0x07;
constexpr std::uint32_t kFat32PartitionType = 0x0B;
constexpr int kFat32ProgressLimit = 98;

// Closes the drive handle of the job's context on every way out.
class DriveClosedOnExit {
public:
    explicit DriveClosedOnExit(DriveContext& context) : context_(context) {}
    ~DriveClosedOnExit() { context_.CloseDrive(); }
    DriveClosedOnExit(const DriveClosedOnExit&) = delete;
    DriveClosedOnExit& operator=(const DriveClosedOnExit&) = delete;

private:
    DriveContext& context_;
};

} // namespace

void CTarvoDlg::OnStart() {
    if (m_cbDrive->count() == 0) {
        SetStatusText(QString::fromLatin1(job_text::kNoDrive));
        return;
    }
    platform::MessageBoxes& boxes = platform::Current().messageBoxes();
    if (m_bRunning.load() != 0) {
        boxes.Show(job_text::kNowRunning, {}, platform::BoxButtons::Ok);
        return;
    }
    // The box runs the window's events; a device arriving or leaving meanwhile
    // must not change the choice being confirmed (OnDeviceChange holds its
    // refresh back until the answer).
    m_bConfirmingStart = true;
    m_bRefreshAfterConfirm = false;
    const bool confirmed = boxes.Show(job_text::kWarning, {}, platform::BoxButtons::OkCancel) ==
                           platform::BoxAnswer::Ok;
    m_bConfirmingStart = false;
    if (!confirmed) {
        if (m_bRefreshAfterConfirm) {
            OnRefresh();
        }
        return;
    }
    // The previous worker cleared m_bRunning after its last call to the
    // window, so it has nothing left to do but return.
    if (m_hWorker.joinable()) {
        m_hWorker.join();
    }
    UpdateData(true);
    m_jobLabel = m_strLabel.toStdString();
    // The percentages of an earlier job must not show at the start of this
    // one: the bar never moves back, so a stale 100 would stay until the end.
    g_nFat32Progress = 0;
    g_nFormatPercent = 0;

    m_bRunning.store(1);
    m_progress->show();
    m_progress->setValue(0);
    if (m_formatTimerId == 0) {
        m_formatTimerId = startTimer(kFormatTimerPeriodMs);
    }
    m_hWorker = std::thread([this] { FormatThreadProc(); });
    EnterState(WindowState::Formatting);
}

void CTarvoDlg::FormatThreadProc() {
    FormatDrive();
    // One blocking call: everything the job posted reaches the window before
    // the job counts as ended.
    QMetaObject::invokeMethod(
        this, [this] { EnterState(WindowState::FormatEnded); }, Qt::BlockingQueuedConnection);
    m_bRunning.store(0);
}

void CTarvoDlg::FormatDrive() {
    const JobChoices choices = ReadJobChoices();
    m_context.current = m_context.usb.get();
    m_context.usbCurrent = 1;
    const DriveClosedOnExit closeDrive(m_context);
    const std::optional<int> driveNumber = DriveNumberOfEntry(choices.deviceEntry);
    if (!driveNumber) {
        PostStatus(job_text::kGetInfoFailed);
        return;
    }
    m_context.usb->SelectDrive(*driveNumber);
    PostStatus(job_text::kGettingFormatInfo);
    if (StopRequested()) {
        return;
    }

    char letter = 0;
    if (choices.driveIndex > 0) {
        // A volume: its entry is "%c:".
        const QByteArray entry = choices.driveEntry.toLatin1();
        letter = entry.isEmpty() ? '\0' : entry[0];
        if (letter < 'C' || letter > 'Z') {
            PostStatus(job_text::kGetInfoFailed);
            return;
        }
    } else {
        const std::uint32_t types[1] = {choices.fileSystemIndex != 0 ? kFat32PartitionType
                                                                     : kNtfsPartitionType};
        // A layout that was not written (or not re-read) leaves the old
        // volumes in place: formatting one of them would not be the whole
        // disk the user chose.
        if (m_context.current != nullptr && WriteWholeDiskLayout(m_context.current, types) == 0) {
            PostStatus(job_text::kLayoutNotWritten);
            return;
        }
        const std::optional<char> found = WaitForWholeDiskVolume(*driveNumber);
        if (!found) {
            return;
        }
        letter = *found;
        PostProgress(0);
    }
    const std::string driveText{letter, ':'};
    if (StopRequested()) {
        return;
    }

    const std::optional<JobVolume> volume = ExamineVolume(letter, *driveNumber);
    if (!volume || StopRequested()) {
        return;
    }
    if (!IdentifyForFormat()) {
        ShowJobBox(job_text::kIdentifyFailed);
        return;
    }
    if (StopRequested()) {
        return;
    }
    const auto style = static_cast<platform::PartitionStyle>(
        m_partitionStyle[static_cast<std::size_t>(letter - 'A')]);
    if (style == platform::PartitionStyle::Mbr && !AlignPartition(*volume, *driveNumber)) {
        return;
    }
    if (StopRequested()) {
        return;
    }

    StartTicker();
    const bool quick = ReadQuickFormatBox();
    bool formatted = false;
    if (choices.fileSystemIndex == 0) {
        release_volume(letter, false);
        m_context.formatKind = kFormatKindSystem;
        formatted = run_system_format(letter, quick) != 0;
    } else {
        formatted = format_drive_letter(letter, m_context, quick, kFormatKindFat32);
    }
    StopTicker();

    if (formatted) {
        PostStatus(job_text::kFormatSuccess);
        platform::Current().system().SetVolumeLabel(driveText, m_jobLabel);
    } else {
        PostStatus(job_text::kFormatFailed);
        ShowJobBox(job_text::kCannotComplete);
    }
}

void CTarvoDlg::StartTicker() {
    {
        std::lock_guard lock(m_tickerMutex);
        m_bTicker.store(1);
    }
    m_hTicker = std::thread([this] { TickerThreadProc(); });
}

void CTarvoDlg::StopTicker() {
    {
        std::lock_guard lock(m_tickerMutex);
        m_bTicker.store(0);
    }
    m_tickerWake.notify_all();
    if (m_hTicker.joinable()) {
        m_hTicker.join();
    }
}

void CTarvoDlg::TickerThreadProc() {
    std::unique_lock lock(m_tickerMutex);
    while (m_bTicker.load() != 0) {
        QMetaObject::invokeMethod(
            this, [this] { OnFormatTick(); }, Qt::QueuedConnection);
        // The pause ends early when the ticker is stopped, so the worker
        // never waits a whole period for it.
        m_tickerWake.wait_for(lock, std::chrono::milliseconds(kTickerPeriodMs),
                              [this] { return m_bTicker.load() == 0; });
    }
}

void CTarvoDlg::OnFormatTick() {
    const QString text = QStringLiteral("Formatting") + QString(g_nFormatDots, QLatin1Char('.'));
    if (++g_nFormatDots > kMaxFormatDots) {
        g_nFormatDots = 1;
    }
    SetStatusText(text);
}

void CTarvoDlg::OnTimer(int timerId) {
    if (timerId != kFormatTimerId) {
        return;
    }
    const int position = m_progress->value();
    const int target =
        m_context.formatKind.load() == kFormatKindFat32
            ? std::clamp(g_nFat32Progress.load(), 0, kFat32ProgressLimit)
            : std::clamp(g_nFormatPercent.load(), 0, m_progress->maximum()); // the bar's range
    if (position < target) {
        m_progress->setValue(target);
        m_progress->repaint();
    }
    if (m_bRunning.load() != 0) {
        return;
    }
    // The worker has finished.
    if (m_formatTimerId != 0) {
        killTimer(m_formatTimerId);
        m_formatTimerId = 0;
    }
    if (m_context.formatKind.load() == kFormatKindFat32) {
        g_nFat32Progress = 0;
    }
    if (m_cbDrive->currentIndex() == 0) {
        // After a whole-disk format the list shows the new volume.
        OnSelectDevice();
    }
}

void CTarvoDlg::timerEvent(QTimerEvent* event) {
    if (m_formatTimerId != 0 && event->timerId() == m_formatTimerId) {
        OnTimer(kFormatTimerId);
        return;
    }
    QDialog::timerEvent(event);
}

CTarvoDlg::JobChoices CTarvoDlg::ReadJobChoices() {
    JobChoices choices;
    QMetaObject::invokeMethod(
        this,
        [this, &choices] {
            choices.deviceEntry = m_cbDevice->currentText();
            choices.driveIndex = m_cbDrive->currentIndex();
            choices.driveEntry = m_cbDrive->currentText();
            choices.fileSystemIndex = m_cbFileSystem->currentIndex();
        },
        Qt::BlockingQueuedConnection);
    return choices;
}

bool CTarvoDlg::ReadQuickFormatBox() {
    bool quick = false;
    QMetaObject::invokeMethod(
        this, [this, &quick] { quick = m_chkQuick->isChecked(); }, Qt::BlockingQueuedConnection);
    return quick;
}

void CTarvoDlg::PostStatus(const char* text) {
    QMetaObject::invokeMethod(
        this, [this, status = QString::fromLatin1(text)] { SetStatusText(status); },
        Qt::QueuedConnection);
}

void CTarvoDlg::PostProgress(int value) {
    QMetaObject::invokeMethod(
        this, [this, value] { m_progress->setValue(value); }, Qt::QueuedConnection);
}

void CTarvoDlg::ShowJobBox(const char* text) {
    // Shown from the window thread, after the status texts posted before it.
    QMetaObject::invokeMethod(
        this,
        [text] { platform::Current().messageBoxes().Show(text, {}, platform::BoxButtons::Ok); },
        Qt::BlockingQueuedConnection);
}
