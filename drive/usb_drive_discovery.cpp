// CUsbDrive: construction, the drive list and the opens. (Enumerate is filled
// in by the USB discovery work.)
#include "drive/usb_drive.h"

CUsbDrive::CUsbDrive() : m_usbTree(std::make_unique<UsbTree>()) {}

CUsbDrive::~CUsbDrive() {
    ClearRecords();
    CloseHandleLocked();
}

void CUsbDrive::ClearRecords() {
    for (auto& record : m_records) {
        record.Clear();
    }
}

int CUsbDrive::Enumerate(int) {
    ClearRecords();
    m_nDriveCount = 0;
    return 0;
}

int CUsbDrive::OpenByName(const std::string& path) {
    const int opened = OpenDevice(path);
    m_nCurrentIndex = -1;
    DetectBridgeClass();
    return opened;
}

int CUsbDrive::OpenByIndex(int index) {
    if (index < 0 || index >= m_nDriveCount || index >= kMaxDrives) {
        return 0;
    }
    const int opened = OpenDevice(m_records[index].path);
    if (opened) {
        m_nCurrentIndex = index;
    }
    DetectBridgeClass();
    return opened;
}

int CUsbDrive::Close(int) {
    CloseHandleLocked();
    m_nCurrentIndex = -1;
    return 1;
}
