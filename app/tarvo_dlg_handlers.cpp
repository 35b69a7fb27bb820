// CTarvoDlg: the refresh of the device list and the selection handlers of the
// device and drive lists. Each handler works with a drive context of its
// own; m_context belongs to the format job.
#include "app/combo_lists.h"
#include "app/device_entry.h"
#include "app/drive_identity.h"
#include "app/identify_attempts.h"
#include "app/tarvo_dlg.h"
#include "app/window_thread_call.h"
#include "drive/drive_context.h"
#include "drive/identify.h"
#include "format/volume_prep.h"
#include "platform/platform.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

namespace {

// Closes the drive handle a handler's context opened, on every way out.
class ClosedOnExit {
public:
    explicit ClosedOnExit(DriveContext& context) : context_(context) {}
    ~ClosedOnExit() { context_.CloseDrive(); }
    ClosedOnExit(const ClosedOnExit&) = delete;
    ClosedOnExit& operator=(const ClosedOnExit&) = delete;

private:
    DriveContext& context_;
};

// The size of the whole disk in bytes from its geometry: whole cylinders
// only, computed in 64 bits (a 32-bit product of cylinders, heads and
// sectors wraps on disks of 2 TiB and more). 0 when the geometry is unknown.
std::uint64_t WholeDiskBytes(const std::optional<platform::DiskGeometry>& geometry) {
    if (!geometry || geometry->cylinders < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(geometry->cylinders) * geometry->tracksPerCylinder *
           geometry->sectorsPerTrack * geometry->bytesPerSector;
}

// A volume of the selected disk as the drive list shows it.
struct ListedVolume {
    platform::PartitionStyle style = platform::PartitionStyle::Mbr;
    std::int64_t length = 0;
    std::int64_t startingOffset = 0;
    std::uint32_t number = 0;
};

// Opens "\\.\%c:" and asks its partition information; nullopt when either
// fails (the volume is then left out of the list).
std::optional<ListedVolume> QueryVolume(char letter) {
    char path[16];
    std::snprintf(path, sizeof path, "\\\\.\\%c:", letter);
    platform::Storage& storage = platform::Current().storage();
    const platform::Handle volume = storage.Open(path, platform::OpenOptions{});
    if (volume == platform::kNullHandle) {
        return std::nullopt;
    }
    const auto info = storage.GetPartitionInfo(volume);
    storage.Close(volume);
    if (!info) {
        return std::nullopt;
    }
    return ListedVolume{info->style, info->length, info->startingOffset, info->number};
}

} // namespace

std::vector<CTarvoDlg::FoundDevice> CTarvoDlg::DiscoverDevices(DiscoveryMemory& memory) {
    // A drive context of the refresh's own.
    DriveContext context;
    const ClosedOnExit closeDrive(context);
    std::vector<FoundDevice> found;
    ForEachHalvernDrive(context, &memory, [&](int j, std::span<const std::uint8_t, 512> block) {
        // What the format job compares with the drive it is about to write.
        const CUsbDrive& usb = *context.usb;
        found.push_back({DeviceEntryText(usb.m_driveNumbers[j], usb.m_records[j].usbProduct),
                         IdentityOfOpenDrive(context, usb.m_records[j], block), nullptr});
    });
    context.CloseDrive();
    // What selecting each of them shows, read here too, so that the refresh
    // selects its first entry without device I/O on the window thread.
    for (FoundDevice& device : found) {
        if (const auto number = DriveNumberOfEntry(device.entry)) {
            device.volumes = ReadDeviceVolumes(*number);
        }
    }
    return found;
}

// Holds off the dialog's input (mouse, keys, wheel, shortcuts) while a
// refresh runs: events for the dialog and the widgets in it are dropped.
class CTarvoDlg::InputHold : public QObject {
public:
    explicit InputHold(CTarvoDlg& dialog) : dialog_(dialog) {
        QCoreApplication::instance()->installEventFilter(this);
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }
    ~InputHold() override {
        QApplication::restoreOverrideCursor();
        QCoreApplication::instance()->removeEventFilter(this);
    }
    InputHold(const InputHold&) = delete;
    InputHold& operator=(const InputHold&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride:
        case QEvent::ContextMenu: {
            auto* widget = qobject_cast<QWidget*>(watched);
            return widget != nullptr && widget->window() == &dialog_;
        }
        default:
            return false;
        }
    }

private:
    CTarvoDlg& dialog_;
};

void CTarvoDlg::OnRefresh() {
    if (m_bRunning.load() != 0) {
        platform::Current().messageBoxes().Show("Now Running...", {}, platform::BoxButtons::Ok);
        return;
    }
    if (m_bRefreshing) {
        m_bRefreshAgain = true; // a device changed meanwhile: once more when this one ends
        return;
    }
    // The device I/O runs on a worker while the window keeps painting and
    // answering (its input held off, the wait cursor shown); the lists are
    // filled here, on the window thread, once the worker has ended.
    // The refresh of a window not shown yet (the one at start-up) has
    // nothing to paint: it runs here, so that what start-up posted keeps
    // coming after it.
    std::vector<FoundDevice> found;
    if (!isVisible()) {
        found = DiscoverDevices(m_discoveryMemory);
    } else {
        RunDeviceIo([this, &found] { found = DiscoverDevices(m_discoveryMemory); });
    }

    m_cbDevice->clear();
    m_cbDrive->clear();
    m_listedIdentities.clear();
    m_progress->setValue(0);
    m_progress->hide();
    for (FoundDevice& device : found) {
        AddSortedEntry(*m_cbDevice, device.entry);
        m_listedIdentities[device.entry] = std::move(device.identity);
    }

    if (m_cbDevice->count() == 0) {
        EnterNoDeviceState();
    } else {
        m_cbDevice->setCurrentIndex(0);
        const auto first = std::find_if(found.begin(), found.end(), [this](const FoundDevice& d) {
            return d.entry == m_cbDevice->itemText(0) && d.volumes != nullptr;
        });
        if (first != found.end()) {
            ShowDeviceVolumes(*first->volumes);
        } else {
            SelectDeviceNow();
        }
        SetStatusText(QStringLiteral("Enumerate Device Success!"));
        EnterState(WindowState::DevicesListed);
    }
    AfterDeviceIo();
}

void CTarvoDlg::RunDeviceIo(const std::function<void()>& io) {
    m_bRefreshing = true;
    const InputHold hold(*this);
    QEventLoop loop;
    std::thread worker([&io, &loop] {
        io();
        window_thread::Post(loop, [&loop] { loop.quit(); });
    });
    loop.exec();
    worker.join();
    m_bRefreshing = false;
}

void CTarvoDlg::AfterDeviceIo() {
    emit RefreshEnded();
    if (m_bCloseAfterRefresh) {
        m_bCloseAfterRefresh = false;
        OnClose();
    } else if (m_bRefreshAgain) {
        m_bRefreshAgain = false;
        QTimer::singleShot(0, this, [this] { OnDeviceChange(); });
    }
}

void CTarvoDlg::EnterNoDeviceState() {
    m_cbDevice->setCurrentIndex(AddSortedEntry(*m_cbDevice, QString::fromLatin1(kNoDeviceEntry)));
    SetStatusText(QStringLiteral("No Device"));
    m_strCapacity = QStringLiteral("Capacity : -- GB");
    m_strWholeDiskNote.clear();
    UpdateData(false);
    EnterState(WindowState::NoDevice);
}

struct CTarvoDlg::DeviceVolumes {
    std::optional<platform::DiskGeometry> geometry;
    std::vector<std::pair<char, ListedVolume>> volumes; // those that answered, in letter order
};

std::shared_ptr<const CTarvoDlg::DeviceVolumes> CTarvoDlg::ReadDeviceVolumes(int driveNumber) {
    DriveContext context;
    const ClosedOnExit closeDrive(context);
    context.current = context.usb.get();
    context.usbCurrent = 1;
    context.usb->SelectDrive(driveNumber);

    char letters[kMaxVolumeLetters] = {};
    const int letterCount = find_disk_volume_letters(driveNumber, letters);
    auto read = std::make_shared<DeviceVolumes>();
    read->geometry = platform::Current().storage().GetGeometry(context.usb->m_hDevice);
    for (int i = 0; i < letterCount; ++i) {
        if (const auto volume = QueryVolume(letters[i])) {
            read->volumes.emplace_back(letters[i], *volume);
        }
    }
    return read;
}

void CTarvoDlg::OnSelectDevice() {
    const std::optional<int> driveNumber = DriveNumberOfEntry(m_cbDevice->currentText());
    if (!driveNumber) {
        // No device is listed: there is no disk whose volumes could be shown
        // (reading a number out of the text would name drive 0, the system disk).
        return;
    }
    if (!isVisible() || m_bRefreshing) {
        SelectDeviceNow();
        return;
    }
    // A person's choice: the disk is read on a worker, as a refresh reads
    // the disks, so that a slow bridge does not stop the window.
    std::shared_ptr<const DeviceVolumes> read;
    RunDeviceIo([&read, number = *driveNumber] { read = ReadDeviceVolumes(number); });
    ShowDeviceVolumes(*read);
    AfterDeviceIo();
}

void CTarvoDlg::SelectDeviceNow() {
    if (const std::optional<int> driveNumber = DriveNumberOfEntry(m_cbDevice->currentText())) {
        ShowDeviceVolumes(*ReadDeviceVolumes(*driveNumber));
    }
}

void CTarvoDlg::ShowDeviceVolumes(const DeviceVolumes& read) {
    m_cbDrive->clear();
    AddEntry(*m_cbDrive, QString::fromLatin1(kWholeDiskEntry));
    m_pCapacityMiB.assign(read.volumes.size() + 1, 0);

    std::uint64_t wholeDiskBytes = WholeDiskBytes(read.geometry);
    m_strWholeDiskNote = read.geometry ? WholeDiskUnusedNote(*read.geometry) : QString();
    for (const auto& [letter, volume] : read.volumes) {
        const int entry = AddEntry(*m_cbDrive, VolumeEntryText(letter));
        m_partitionStyle[static_cast<std::size_t>(letter - 'A')] = static_cast<int>(volume.style);
        m_pCapacityMiB[static_cast<std::size_t>(entry)] = volume.length / 1024 / 1024;
        if (volume.number == 1 && volume.startingOffset > 0) {
            // The space in front of the first partition does not count; the
            // size never goes below 0 (an unknown geometry starts from 0).
            const auto offset = static_cast<std::uint64_t>(volume.startingOffset);
            wholeDiskBytes = wholeDiskBytes > offset ? wholeDiskBytes - offset : 0;
        }
    }
    m_pCapacityMiB[0] = static_cast<std::int64_t>(wholeDiskBytes >> 20);
    m_strCapacity = CapacityText(m_pCapacityMiB[0]);
    m_cbDrive->setCurrentIndex(0);
    UpdateData(false);
}

void CTarvoDlg::OnSelectDrive() {
    const int index = m_cbDrive->currentIndex();
    if (index >= 0 && static_cast<std::size_t>(index) < m_pCapacityMiB.size()) {
        m_strCapacity = CapacityText(m_pCapacityMiB[static_cast<std::size_t>(index)]);
    }
    UpdateData(false);
}
