// CUsbDrive: the bridge command set. (Filled in by the bridge command work.)
#include "drive/usb_drive.h"

int CUsbDrive::Command(DriveCommand*) { return 0; }

void CUsbDrive::DetectBridgeClass() {}
