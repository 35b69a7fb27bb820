#pragma once
// CTarvoDlg: the program's only window. A fixed-size modal dialog whose face
// is one background picture with the control labels painted into it, with the
// real controls over it: the device list and its Refresh button, the
// drive-to-format list, the file-system list, the volume-label field, the
// quick-format check box, the progress bar, the status and capacity lines and
// the Start and Close buttons.
//
// Threads: the dialog lives on the window thread and only that thread touches
// its widgets. m_bRunning, m_bTicker and m_bStop are shared with the format
// job's threads and are atomics.

#include "app/bitmap_button.h"
#include "app/drive_identity.h"
#include "drive/drive_context.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QString>
#include <QWindow>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace Ui {
class TarvoDialog;
}
struct JobSetup;

class CTarvoDlg : public QDialog {
    Q_OBJECT

public:
    // The window's states and the enable states that go with them.
    enum class WindowState {
        DevicesListed, // a refresh listed at least one device
        NoDevice,      // a refresh listed none
        Formatting,    // a format job was started
        FormatEnded,   // the format job's worker has ended
    };

    static constexpr const char* kCaption = "Halvern Format Utility V2.3";
    static constexpr const char* kDefaultLabel = "HALVERN";
    static constexpr const char* kNoDeviceEntry = "---- No Device Attached ----";
    static constexpr const char* kStopQuestion = "Do you really want to stop formatting?";
    static constexpr const char* kWholeDiskEntry = "Whole Hard Disk";
    // Ours: the status line from the answer Yes to the stop question until
    // the window ends.
    static constexpr const char* kStoppingText = "Stopping the format...";
    // The longest volume label of each file system, in characters: the label
    // field takes no more for the chosen one.
    static constexpr int kNtfsLabelMax = 128;
    static constexpr int kFat32LabelMax = 11;
    // How often a window that is being stopped looks whether the worker ended.
    static constexpr int kStopPollMs = 20;
    // The format job's progress timer and its period.
    static constexpr int kFormatTimerId = 100;
    static constexpr int kFormatTimerPeriodMs = 500;
    // The ticker's period: how often "Formatting" gains a dot.
    static constexpr int kTickerPeriodMs = 700;

    explicit CTarvoDlg(QWidget* parent = nullptr);
    ~CTarvoDlg() override;

    // Writes m_strLabel and m_strCapacity into their controls (false) or reads
    // them back (true). Writing also gives the capacity line its tooltip.
    void UpdateData(bool saveAndValidate);
    // Sets the status line. Every status text goes through here.
    void SetStatusText(const QString& text);
    QString StatusText() const;
    // Enables, disables, shows and hides the controls as the state requires.
    void EnterState(WindowState state);
    // True while no format job runs and nothing of a finished job is pending
    // (the progress timer's last tick has run).
    bool IsIdle() const;
    // A picture of the whole window at its outer size: the frame the window
    // system puts around it (drawn plainly, with the caption when there is
    // room) and the client area as it shows.
    QImage WholeWindowImage();

    // After the dialog has ended: lets a worker that was told to stop reach
    // its next stopping point and waits for it, answering nothing on the
    // window meanwhile.
    void WaitForWorker();

    // Ends the window with `result`; while a format job runs it is stopped
    // first (without a question): every control is disabled, the status
    // line says so, and the window ends once the worker has ended.
    void StopAndEnd(int result);
    // True from the answer Yes to the stop question until the window ends.
    bool IsStopping() const { return m_bStopping; }

    // Handlers of the buttons, the lists and the format job.
    void OnRefresh();
    void OnSelectDevice();
    void OnSelectDrive();
    void OnStart();
    void OnFormatTick();
    // Timer 100 is the format job's progress timer; other ids are ignored.
    void OnTimer(int timerId);
    void OnOK();
    // The caption's close box (and Alt+F4): true when the dialog ends.
    bool OnClose();

    // Members, in the order of the window's data.
    std::atomic<int> m_bTicker{0};  // the format job's ticker is to keep running
    QIcon m_hIcon;                  // icon 128
    std::atomic<int> m_bRunning{0}; // 1 while a format job runs
    std::thread m_hWorker;          // the last format worker started
    DriveContext m_context;         // the format job's own drive context
    // Size in MiB of each entry of the drive list, in list order.
    std::vector<std::int64_t> m_pCapacityMiB;
    // Partition style (0 MBR, 1 GPT, 2 raw) of the volume behind each letter A..Z.
    std::array<int, 26> m_partitionStyle{};
    QComboBox* m_cbDevice = nullptr;      // 1013
    QComboBox* m_cbDrive = nullptr;       // 1000
    QComboBox* m_cbFileSystem = nullptr;  // 1004
    QString m_strLabel;                   // exchanged with 1006
    QString m_strCapacity;                // exchanged with 1001
    QLabel* m_stStatus = nullptr;         // 1010
    BitmapButton* m_btnStart = nullptr;   // 1007
    BitmapButton* m_btnClose = nullptr;   // 1
    QLineEdit* m_edLabel = nullptr;       // 1006
    BitmapButton* m_btnRefresh = nullptr; // 1009
    QCheckBox* m_chkQuick = nullptr;      // 1011
    QPixmap m_bmpBackground;              // bitmap 129
    QPixmap m_bmpRefresh;                 // bitmap 130
    QPixmap m_bmpClose;                   // bitmap 132
    QPixmap m_bmpStart;                   // bitmap 131
    QProgressBar* m_progress = nullptr;   // 1012
    QLabel* m_stCapacity = nullptr;       // 1001, the control m_strCapacity is shown in

    // What a whole-disk format of the selected device leaves unused (empty
    // when nothing): the capacity line's tooltip while "Whole Hard Disk" is
    // selected.
    QString m_strWholeDiskNote;

    // Set when the user chose to stop a running format (together with the
    // process-wide RequestFormatStop that the worker and the engines test).
    std::atomic<int> m_bStop{0};
    // The identity of each listed device, by its entry text, as the last
    // refresh found it.
    std::map<QString, DriveIdentity> m_listedIdentities;
    // What the refreshes learnt of USB disks that misbehaved (no answer, a
    // drop off the bus, no dialect): kept while the window lives.
    DiscoveryMemory m_discoveryMemory;

    // True while a refresh's device I/O runs (its worker); the window then
    // paints and answers, its input held off.
    bool IsRefreshing() const { return m_bRefreshing; }

signals:
    // A refresh has filled the lists (and set the status line).
    void RefreshEnded();
    // The status line, the capacity line or a list changed (for observers
    // that report what the window shows).
    void StatusTextChanged(const QString& text);
    void CapacityTextChanged(const QString& text);
    // Emitted first thing in the destructor: observers let go of the dialog.
    void Ending();

public slots:
    void accept() override; // Enter and the Close button
    void reject() override; // Escape

protected:
    bool OnInitDialog();
    void setVisible(bool visible) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The format job on the window's side (format_job_window.cpp). The worker
    // (FormatJob, format_job.cpp) and the ticker run on threads of their own;
    // the worker sees the window only through a FormatJobView, whose calls
    // reach the widgets through queued calls to the window thread.
    class JobWindowView;
    void FormatThreadProc(const JobSetup& setup);
    void TickerThreadProc();
    void StartTicker();
    void StopTicker();

    // Ends the window with `result`: at once when no format runs; otherwise
    // after the question "Do you really want to stop formatting?" answered
    // Yes, by way of the stop. While a stop is under way it does nothing.
    void EndOrStop(int result);
    void BeginStop(int result);
    // While stopping: ends the window once the worker has ended.
    void CheckStopped();
    // A device arrived or went away: refresh unless a format runs (then the
    // refresh follows the job).
    void OnDeviceChange();
    // After a job during which devices came or went: the lists anew, the
    // job's outcome kept on the status line.
    void RefreshAfterJob();
    // Sets the window's outer size to the face picture's size.
    void ApplyOuterSize();
    void EnterNoDeviceState();
    // Sets the label field's length limit for the chosen file system.
    void LimitLabelToFileSystem();

    struct DeviceEventRelay;

    // What selecting a device reads of its disk (its volumes and geometry);
    // read on the refresh's worker for every disk found, on the window
    // thread when a device is selected afterwards.
    struct DeviceVolumes;
    static std::shared_ptr<const DeviceVolumes> ReadDeviceVolumes(int driveNumber);
    void ShowDeviceVolumes(const DeviceVolumes& volumes);

    // The refresh's device I/O (on its worker): each Halvern disk found, in
    // the order found, with its entry text, identity and volumes.
    struct FoundDevice {
        QString entry;
        DriveIdentity identity;
        std::shared_ptr<const DeviceVolumes> volumes;
    };
    static std::vector<FoundDevice> DiscoverDevices(DiscoveryMemory& memory);
    class InputHold;
    // Runs `io` (device I/O, no widgets) on a worker while the window keeps
    // painting and answering, its input held off and the wait cursor shown;
    // returns once it has ended. IsRefreshing() holds meanwhile.
    void RunDeviceIo(const std::function<void()>& io);
    // What follows device I/O on a worker: RefreshEnded, then a close or a
    // refresh asked for meanwhile.
    void AfterDeviceIo();
    // The device selection with its disk read here, on the window thread
    // (before the window shows, or inside device I/O already running).
    void SelectDeviceNow();
    bool m_bRefreshing = false;        // a refresh's worker runs (window thread)
    bool m_bRefreshAgain = false;      // a device changed meanwhile
    bool m_bCloseAfterRefresh = false; // the window was asked to close meanwhile

    // The job's threads and what only they use.
    std::thread m_hTicker;
    std::mutex m_tickerMutex;
    std::condition_variable m_tickerWake; // ends the ticker's pause when it is stopped
    int m_formatTimerId = 0;              // the running progress timer (window thread), 0: none
    bool m_bConfirmingStart = false;      // Start's warning box is up (window thread)
    bool m_bRefreshAfterConfirm = false;  // a device changed meanwhile
    bool m_bRefreshAfterJob = false;      // a device changed while a job ran
    bool m_bStopping = false;             // a stop is under way (window thread)
    int m_stopResult = 0;                 // what the window ends with once stopped
    int m_stopPollTimerId = 0;            // polls for the worker's end while stopping

    std::unique_ptr<Ui::TarvoDialog> m_ui;
    std::shared_ptr<DeviceEventRelay> m_deviceEvents;
    bool m_initialized = false;
    QSize m_frameMargins{-1, -1};
    QPointer<QWindow> m_watchedWindow; // its Expose events set the outer size
};
