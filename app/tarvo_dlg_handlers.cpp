// CTarvoDlg: the handlers of the device and drive lists, the Refresh and Start
// buttons and the format job's tick and timer.
#include "app/combo_lists.h"
#include "app/tarvo_dlg.h"
#include "drive/drive_context.h"
#include "platform/platform.h"

void CTarvoDlg::OnRefresh() {
    if (m_bRunning.load() != 0) {
        platform::Current().messageBoxes().Show("Now Running...", {}, platform::BoxButtons::Ok);
        return;
    }
    // A drive context of the refresh's own; m_context belongs to the format job.
    DriveContext context;
    context.current = context.usb.get();
    context.usbCurrent = 1;
    context.usb->Enumerate(0);

    m_cbDevice->clear();
    m_cbDrive->clear();
    m_progress->setValue(0);
    m_progress->hide();

    // A drive is listed only once its IDENTIFY model text has been read
    // through its bridge and carries the vendor word; until a drive has been
    // identified that way, none qualifies and the window shows no device.
    EnterNoDeviceState();
    context.CloseDrive();
}

void CTarvoDlg::EnterNoDeviceState() {
    m_cbDevice->setCurrentIndex(AddSortedEntry(*m_cbDevice, QString::fromLatin1(kNoDeviceEntry)));
    SetStatusText(QStringLiteral("No Device"));
    m_strCapacity = QStringLiteral("Capacity : -- GB");
    UpdateData(false);
    EnterState(WindowState::NoDevice);
}

void CTarvoDlg::OnSelectDevice() {
    // Lists the selected device's volumes; arrives with the device listing.
}

void CTarvoDlg::OnSelectDrive() {
    // Shows the capacity of the selected drive-list entry; arrives with the
    // device listing.
}

void CTarvoDlg::OnStart() {
    // Starts the format job; arrives with the format job.
}

void CTarvoDlg::OnFormatTick() {
    // Animates the status line while the format runs; arrives with the format job.
}

void CTarvoDlg::OnTimer(int) {
    // Moves the progress bar while the format runs; arrives with the format job.
}
