#pragma once
// Start's checks of the chosen disk, before the format warning: the drive's
// own health (SMART) and the sector-size truth of its layout
// (app/start_findings.h). Each has a box of its own, shown only when
// something is wrong:
//   - the drive reports threshold exceeded, or any pending or offline
//     uncorrectable sectors (the box names the counts);
//   - the layout makes sense only with the other logical sector size (the
//     box names the size and the volumes).
// Each box has OK (go on to the usual warning) and Cancel (end Start as
// Cancel on the warning does). A healthy disk with a consistent layout shows
// no box: Start goes on to the warning as before.

#include "app/start_findings.h"

#include <QString>

class QWidget;

namespace platform {
class MessageBoxes;
}

// Shows the boxes that are due, health first; true when each was answered
// OK (or none was due).
bool ConfirmStartFindings(const StartFindings& findings, platform::MessageBoxes& boxes);

// Start's checks on the window thread: the device entry's drive is read on a
// thread of its own while the window's event loop runs with user input held
// back and the wait cursor shown; then the boxes that are due. `goOn` is
// false when a box was cancelled or the window went away meanwhile. An entry
// without a drive number is not checked (goOn true).
struct StartChecks {
    bool goOn = true;
    StartFindings findings;
};
StartChecks RunStartChecks(QWidget& window, const QString& deviceEntry);
