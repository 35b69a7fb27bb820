// CTarvoDlg: the format job on the window's side: Start, the worker's thread
// and the view it talks to, the progress timer and the ticker's ticks.
#include "app/format_job.h"
#include "app/format_job_view.h"
#include "app/start_checks.h"
#include "app/tarvo_dlg.h"
#include "app/window_thread_call.h"
#include "drive/drive_context.h"
#include "format/format_runs.h"
#include "format/format_stop.h"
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

constexpr int kFat32ProgressLimit = 98;

} // namespace

// The window as the worker sees it. Every call comes from the worker thread
// and reaches the widgets through a call queued to the window thread. Once a
// stop is under way the window shows "Stopping the format..." until it
// closes: the job's texts and boxes are no longer shown.
class CTarvoDlg::JobWindowView final : public FormatJobView {
public:
    explicit JobWindowView(CTarvoDlg& dialog) : dialog_(dialog) {}

    JobChoices ReadChoices() override {
        JobChoices choices;
        window_thread::CallAndWait(dialog_, [this, &choices] {
            choices.deviceEntry = dialog_.m_cbDevice->currentText();
            choices.driveIndex = dialog_.m_cbDrive->currentIndex();
            choices.driveEntry = dialog_.m_cbDrive->currentText();
            choices.fileSystemIndex = dialog_.m_cbFileSystem->currentIndex();
        });
        return choices;
    }

    bool ReadQuickFormatBox() override {
        bool quick = false;
        window_thread::CallAndWait(dialog_,
                                   [this, &quick] { quick = dialog_.m_chkQuick->isChecked(); });
        return quick;
    }

    void ShowStatus(const char* text) override {
        window_thread::Post(dialog_, [dialog = &dialog_, status = QString::fromLatin1(text)] {
            if (!dialog->m_bStopping) {
                dialog->SetStatusText(status);
            }
        });
    }

    void ShowProgress(int value) override {
        window_thread::Post(dialog_,
                            [dialog = &dialog_, value] { dialog->m_progress->setValue(value); });
    }

    void ShowBox(const char* text) override {
        // Shown from the window thread, after the status texts posted before it.
        window_thread::CallAndWait(dialog_, [dialog = &dialog_, text] {
            if (!dialog->m_bStopping) {
                platform::Current().messageBoxes().Show(text, {}, platform::BoxButtons::Ok);
            }
        });
    }

    void FormatRunBegins() override { dialog_.StartTicker(); }
    void FormatRunEnded() override { dialog_.StopTicker(); }

private:
    CTarvoDlg& dialog_;
};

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
    // Boxes of our own come first, only for a drive that reports problems
    // or a layout written with the other sector size (app/start_checks.h).
    const StartChecks checks = RunStartChecks(*this, m_cbDevice->currentText());
    const bool confirmed =
        checks.goOn && boxes.Show(job_text::kWarning, {}, platform::BoxButtons::OkCancel) ==
                           platform::BoxAnswer::Ok;
    m_bConfirmingStart = false;
    if (!confirmed || m_bStopping || !isVisible()) {
        if (m_bRefreshAfterConfirm && isVisible()) {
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
    JobSetup setup;
    setup.label = m_strLabel.toStdString();
    setup.partitionStyle = m_partitionStyle;
    // The disk the user confirmed is the one the list was built with; a
    // device change during the warning may have put another in its place,
    // which the job finds when it reads the identity again.
    if (const auto listed = m_listedIdentities.find(m_cbDevice->currentText());
        listed != m_listedIdentities.end()) {
        setup.listedIdentity = listed->second;
    }
    setup.healthAtStart = checks.findings.health;
    // The percentages of an earlier job must not show at the start of this
    // one: the bar never moves back, so a stale 100 would stay until the end.
    g_nFat32Progress = 0;
    g_nFormatPercent = 0;
    ClearFormatStop();
    m_bStop.store(0);
    m_bRefreshAfterJob = m_bRefreshAfterConfirm;

    m_bRunning.store(1);
    m_progress->show();
    m_progress->setValue(0);
    if (m_formatTimerId == 0) {
        m_formatTimerId = startTimer(kFormatTimerPeriodMs);
    }
    m_hWorker = std::thread([this, setup = std::move(setup)] { FormatThreadProc(setup); });
    EnterState(WindowState::Formatting);
}

void CTarvoDlg::FormatThreadProc(const JobSetup& setup) {
    {
        JobWindowView view(*this);
        FormatJob job(view, m_context, setup);
        job.FormatDrive();
    }
    // One blocking call: everything the job posted reaches the window before
    // the job counts as ended. A window that is being stopped stays disabled
    // until it closes.
    window_thread::CallAndWait(*this, [this] {
        if (!m_bStopping) {
            EnterState(WindowState::FormatEnded);
        }
    });
    m_bRunning.store(0);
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
        window_thread::Post(*this, [this] { OnFormatTick(); });
        // The pause ends early when the ticker is stopped, so the worker
        // never waits a whole period for it.
        m_tickerWake.wait_for(lock, std::chrono::milliseconds(kTickerPeriodMs),
                              [this] { return m_bTicker.load() == 0; });
    }
}

void CTarvoDlg::OnFormatTick() {
    // While a stop is under way the status line says so.
    if (m_bStopping) {
        return;
    }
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
    if (m_bStopping) {
        return; // the window is about to close
    }
    if (m_bRefreshAfterJob) {
        RefreshAfterJob();
    } else if (m_cbDrive->currentIndex() == 0) {
        // After a whole-disk format the list shows the new volume (its disk
        // read on a worker, as a person's selection is).
        OnSelectDevice();
    }
}

void CTarvoDlg::RefreshAfterJob() {
    m_bRefreshAfterJob = false;
    const QString outcome = StatusText();
    const QString device = m_cbDevice->currentText();
    const int bar = m_progress->value();
    OnRefresh();
    // The device of the job, when it is still there, stays selected.
    const int again = m_cbDevice->findText(device);
    if (again > 0) {
        m_cbDevice->setCurrentIndex(again);
        OnSelectDevice();
    }
    SetStatusText(outcome);
    if (m_cbDevice->isEnabled()) {
        m_progress->show();
        m_progress->setValue(bar);
    }
}

void CTarvoDlg::timerEvent(QTimerEvent* event) {
    if (m_formatTimerId != 0 && event->timerId() == m_formatTimerId) {
        OnTimer(kFormatTimerId);
        return;
    }
    if (m_stopPollTimerId != 0 && event->timerId() == m_stopPollTimerId) {
        CheckStopped();
        return;
    }
    QDialog::timerEvent(event);
}
