// CTarvoDlg: creation, the face, the data exchange, the enable states and
// closing. The handlers of the lists and buttons are in tarvo_dlg_handlers.cpp.
#include "app/tarvo_dlg.h"

#include "app/combo_lists.h"
#include "app/dialog_units.h"
#include "app/status_line.h"
#include "app/window_thread_call.h"
#include "format/format_stop.h"
#include "platform/platform.h"
#include "ui_tarvo_dialog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QThread>
#include <QWindow>
#include <mutex>

// The pictures are compiled into this library; Q_INIT_RESOURCE must be used
// outside any namespace.
static void InitTarvoResources() {
    Q_INIT_RESOURCE(tarvo);
}

namespace {

QIcon LoadIcon128() {
    InitTarvoResources();
    QIcon icon;
    for (const int pixels : {16, 32, 48}) {
        icon.addFile(QStringLiteral(":/res/icon_128_%1.png").arg(pixels), QSize(pixels, pixels));
    }
    return icon;
}

} // namespace

// Hands device arrivals and removals, reported on any thread, to the window
// thread. The dialog unregisters itself under the mutex before it goes away.
struct CTarvoDlg::DeviceEventRelay {
    std::mutex mutex;
    CTarvoDlg* dialog = nullptr;            // guarded by mutex
    platform::Platform* platform = nullptr; // the platform the listener is installed in
};

CTarvoDlg::CTarvoDlg(QWidget* parent)
    : QDialog(parent), m_hIcon(LoadIcon128()), m_ui(std::make_unique<Ui::TarvoDialog>()) {
    m_ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    // "Courier" is served by whichever monospace font the system has.
    QFont dialogFont = font();
    dialogFont.setStyleHint(QFont::TypeWriter);
    setFont(dialogFont);

    m_cbDevice = m_ui->cbDevice_1013;
    m_cbDrive = m_ui->cbDrive_1000;
    m_cbFileSystem = m_ui->cbFileSystem_1004;
    m_stStatus = m_ui->stStatus_1010;
    m_btnStart = m_ui->btnStart_1007;
    m_btnClose = m_ui->btnClose_1;
    m_edLabel = m_ui->edLabel_1006;
    m_btnRefresh = m_ui->btnRefresh_1009;
    m_chkQuick = m_ui->chkQuick_1011;
    m_progress = m_ui->progress_1012;
    m_stCapacity = m_ui->stCapacity_1001;

    connect(m_btnStart, &QPushButton::clicked, this, [this] { OnStart(); });
    connect(m_btnRefresh, &QPushButton::clicked, this, [this] { OnRefresh(); });
    connect(m_cbDrive, &QComboBox::activated, this, [this] { OnSelectDrive(); });
    connect(m_cbDevice, &QComboBox::activated, this, [this] { OnSelectDevice(); });
    connect(m_btnClose, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(m_cbFileSystem, &QComboBox::currentIndexChanged, this,
            [this] { LimitLabelToFileSystem(); });

    m_deviceEvents = std::make_shared<DeviceEventRelay>();
    m_deviceEvents->dialog = this;
    if (platform::IsInstalled()) {
        platform::Platform& current = platform::Current();
        m_deviceEvents->platform = &current;
        current.deviceEvents().SetListener([relay = m_deviceEvents](platform::DeviceChange change) {
            if (change != platform::DeviceChange::Arrival &&
                change != platform::DeviceChange::RemoveComplete) {
                return;
            }
            std::lock_guard lock(relay->mutex);
            if (relay->dialog != nullptr) {
                window_thread::Post(*relay->dialog,
                                    [dialog = relay->dialog] { dialog->OnDeviceChange(); });
            }
        });
    }
}

CTarvoDlg::~CTarvoDlg() {
    emit Ending();
    platform::Platform* listened = nullptr;
    {
        std::lock_guard lock(m_deviceEvents->mutex);
        m_deviceEvents->dialog = nullptr;
        listened = m_deviceEvents->platform;
    }
    // Only the platform still installed is known to be alive.
    if (listened != nullptr && platform::IsInstalled() && &platform::Current() == listened) {
        listened->deviceEvents().SetListener({});
    }
    WaitForWorker();
}

void CTarvoDlg::setVisible(bool visible) {
    if (visible && !m_initialized) {
        m_initialized = true;
        OnInitDialog();
    }
    QDialog::setVisible(visible);
}

bool CTarvoDlg::OnInitDialog() {
    // The pictures of the three buttons.
    m_bmpRefresh.load(QStringLiteral(":/res/bitmap_130_refresh.png"));
    m_btnRefresh->SetBitmap(m_bmpRefresh);
    m_bmpStart.load(QStringLiteral(":/res/bitmap_131_start.png"));
    m_btnStart->SetBitmap(m_bmpStart);
    m_bmpClose.load(QStringLiteral(":/res/bitmap_132_close.png"));
    m_btnClose->SetBitmap(m_bmpClose);

    setWindowIcon(m_hIcon);

    m_strLabel = QString::fromLatin1(kDefaultLabel);
    UpdateData(false);

    OnRefresh();

    // Index 0 is always NTFS and index 1 FAT32.
    AddEntry(*m_cbFileSystem, QStringLiteral("NTFS"));
    AddEntry(*m_cbFileSystem, QStringLiteral("FAT32"));
    m_cbFileSystem->setCurrentIndex(0);

    m_bmpBackground.load(QStringLiteral(":/res/bitmap_129_face.png"));

    m_chkQuick->setChecked(true);

    m_progress->setValue(0);
    m_progress->hide();

    // The window's outer size is the face picture's size; the window system
    // centres the dialog when it is shown.
    ApplyOuterSize();
    m_cbDevice->setFocus();
    return true;
}

void CTarvoDlg::LimitLabelToFileSystem() {
    // A label longer than the chosen file system keeps cannot be typed: the
    // field holds at most as many characters as the label the format sets.
    m_edLabel->setMaxLength(m_cbFileSystem->currentIndex() == 0 ? kNtfsLabelMax : kFat32LabelMax);
}

void CTarvoDlg::UpdateData(bool saveAndValidate) {
    if (saveAndValidate) {
        m_strLabel = m_edLabel->text();
        m_strCapacity = m_stCapacity->text();
        return;
    }
    m_edLabel->setText(m_strLabel);
    if (m_stCapacity->text() != m_strCapacity) {
        m_stCapacity->setText(m_strCapacity);
        emit CapacityTextChanged(m_strCapacity);
    }
    // The capacity line has no room for more words: what a whole-disk format
    // of a disk past the partition table's reach leaves unused is its tooltip
    // (and what a screen reader says of it).
    const bool wholeDisk = m_cbDrive->currentIndex() == 0 &&
                           m_cbDrive->currentText() == QLatin1String(kWholeDiskEntry);
    const QString note = wholeDisk ? m_strWholeDiskNote : QString();
    m_stCapacity->setToolTip(note);
    m_stCapacity->setAccessibleDescription(note);
}

void CTarvoDlg::SetStatusText(const QString& text) {
    if (m_stStatus->text() == text) {
        return;
    }
    SetFittedText(*m_stStatus, text, font());
    emit StatusTextChanged(text);
}

QString CTarvoDlg::StatusText() const {
    return m_stStatus->text();
}

void CTarvoDlg::EnterState(WindowState state) {
    const auto enableChoices = [this](bool enable) {
        m_cbDevice->setEnabled(enable);
        m_cbDrive->setEnabled(enable);
        m_cbFileSystem->setEnabled(enable);
        m_edLabel->setEnabled(enable);
    };
    switch (state) {
    case WindowState::DevicesListed:
    case WindowState::NoDevice: {
        const bool listed = state == WindowState::DevicesListed;
        enableChoices(listed);
        m_chkQuick->setEnabled(listed);
        m_progress->setValue(0);
        m_progress->hide();
        break;
    }
    case WindowState::Formatting:
        enableChoices(false);
        m_progress->setValue(0);
        m_progress->show();
        break;
    case WindowState::FormatEnded:
        enableChoices(true);
        m_progress->show();
        m_progress->setValue(100);
        break;
    }
}

bool CTarvoDlg::IsIdle() const {
    return m_bRunning.load() == 0 && m_formatTimerId == 0;
}

QImage CTarvoDlg::WholeWindowImage() {
    const QImage client = grab().toImage();
    const QRect outer = frameGeometry();
    const QPoint offset = geometry().topLeft() - outer.topLeft();
    const qreal ratio = client.devicePixelRatio();
    QImage image((QSizeF(outer.size()) * ratio).toSize(), QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    QPainter painter(&image);
    painter.fillRect(QRect(QPoint(0, 0), outer.size()), palette().color(QPalette::Dark));
    if (offset.y() >= 16) {
        painter.setPen(palette().color(QPalette::BrightText));
        painter.drawText(QRect(offset.x() + 4, 0, outer.width() - 8, offset.y()),
                         Qt::AlignVCenter | Qt::AlignLeft, windowTitle());
    }
    painter.drawImage(offset, client);
    return image;
}

void CTarvoDlg::paintEvent(QPaintEvent*) {
    // The face: the picture from its point 0,0 at the window's client point
    // 0,0; what lies beyond the client area is not shown. The controls paint
    // themselves over it.
    QPainter painter(this);
    painter.setClipRect(rect());
    painter.drawPixmap(0, 0, m_bmpBackground);
}

void CTarvoDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The frame a window manager puts around the window is known once it has
    // taken the window, which is before the window is first exposed: the
    // outer size is set again then, before the first frame is drawn.
    if (QWindow* window = windowHandle(); window != nullptr && window != m_watchedWindow) {
        window->installEventFilter(this);
        m_watchedWindow = window;
    }
    ApplyOuterSize();
}

bool CTarvoDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_watchedWindow && event->type() == QEvent::Expose) {
        ApplyOuterSize();
    }
    return QDialog::eventFilter(watched, event);
}

void CTarvoDlg::moveEvent(QMoveEvent* event) {
    QDialog::moveEvent(event);
    ApplyOuterSize();
}

void CTarvoDlg::ApplyOuterSize() {
    QSize outer = m_bmpBackground.deviceIndependentSize().toSize();
    if (outer.isEmpty()) {
        // Without its picture the window keeps the template's size (461 × 327).
        outer = QSize(dialog_units::ToPixelsX(461), dialog_units::ToPixelsY(327));
    }
    // The window frame, once the window system has put one around the
    // window, is part of the outer size.
    const QSize margins = isVisible() ? frameGeometry().size() - geometry().size() : QSize(0, 0);
    if (margins == m_frameMargins && size() == outer - margins) {
        return;
    }
    m_frameMargins = margins;
    setFixedSize(outer - margins);
}

void CTarvoDlg::keyPressEvent(QKeyEvent* event) {
    // Enter from any control that is not a push button closes as the Close
    // button does (a focused push button takes Enter as its own click).
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        OnOK();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CTarvoDlg::EndOrStop(int result) {
    if (m_bStopping) {
        return; // the window ends once the worker has stopped
    }
    if (m_bRunning.load() == 0) {
        if (result == QDialog::Accepted) {
            UpdateData(true);
        }
        QDialog::done(result);
        return;
    }
    const platform::BoxAnswer answer =
        platform::Current().messageBoxes().Show(kStopQuestion, {}, platform::BoxButtons::YesNo);
    if (answer != platform::BoxAnswer::Yes) {
        return;
    }
    BeginStop(result);
}

void CTarvoDlg::StopAndEnd(int result) {
    if (m_bStopping) {
        return;
    }
    if (m_bRunning.load() == 0) {
        QDialog::done(result);
        return;
    }
    BeginStop(result);
}

void CTarvoDlg::BeginStop(int result) {
    // The window stays, every control disabled, until the worker has
    // reached its next stopping point; then it ends.
    m_bStopping = true;
    m_stopResult = result;
    m_bStop.store(1);
    RequestFormatStop();
    for (QWidget* control :
         std::initializer_list<QWidget*>{m_cbDevice, m_btnRefresh, m_cbDrive, m_cbFileSystem,
                                         m_edLabel, m_chkQuick, m_btnStart, m_btnClose}) {
        control->setEnabled(false);
    }
    SetStatusText(QString::fromLatin1(kStoppingText));
    if (m_stopPollTimerId == 0) {
        m_stopPollTimerId = startTimer(kStopPollMs);
    }
    CheckStopped();
}

void CTarvoDlg::CheckStopped() {
    // A worker that has ended, or none at all.
    if (m_bRunning.load() != 0 && m_hWorker.joinable()) {
        return;
    }
    if (m_stopPollTimerId != 0) {
        killTimer(m_stopPollTimerId);
        m_stopPollTimerId = 0;
    }
    if (m_stopResult == QDialog::Accepted) {
        UpdateData(true);
    }
    QDialog::done(m_stopResult);
}

void CTarvoDlg::OnOK() {
    EndOrStop(QDialog::Accepted);
}

bool CTarvoDlg::OnClose() {
    EndOrStop(QDialog::Rejected);
    return !isVisible();
}

void CTarvoDlg::accept() {
    OnOK();
}

void CTarvoDlg::reject() {
    // Escape. A running format is not abandoned without the question; on Yes
    // it is stopped as from Close.
    EndOrStop(QDialog::Rejected);
}

void CTarvoDlg::closeEvent(QCloseEvent* event) {
    // OnClose ends the dialog itself when it may; during a refresh, once it
    // has ended.
    event->ignore();
    if (m_bRefreshing) {
        m_bCloseAfterRefresh = true;
        return;
    }
    OnClose();
}

void CTarvoDlg::OnDeviceChange() {
    // During a format the lists stay as they are; once the job has ended they
    // are built anew, so that a device removed meanwhile is gone.
    if (m_bRunning.load() != 0 || m_formatTimerId != 0) {
        m_bRefreshAfterJob = true;
        return;
    }
    if (m_bStopping) {
        return;
    }
    if (m_bRefreshing) {
        m_bRefreshAgain = true; // once the running refresh has ended
        return;
    }
    // While Start asks for confirmation the lists must keep the choice the
    // user is confirming; the refresh follows if no job is started.
    if (m_bConfirmingStart) {
        m_bRefreshAfterConfirm = true;
        return;
    }
    OnRefresh();
}

void CTarvoDlg::WaitForWorker() {
    if (!m_hWorker.joinable()) {
        return;
    }
    m_bStop.store(1);
    RequestFormatStop();
    // The worker reaches the window through queued calls; keep serving them
    // until it has finished, so that it never waits on this thread.
    while (m_bRunning.load() != 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    m_hWorker.join();
    QCoreApplication::processEvents();
}
