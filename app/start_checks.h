#pragma once
// Start's checks of the chosen disk, before the format warning: the drive's
// own health (SMART) and the sector-size truth of its layout. Each has a box
// of its own, shown only when something is wrong:
//   - the drive reports threshold exceeded, or any pending or offline
//     uncorrectable sectors (the box names the counts);
//   - the layout makes sense only with the other logical sector size (the
//     box names the size and the volumes).
// Each box has OK (go on to the usual warning) and Cancel (end Start as
// Cancel on the warning does). A healthy disk with a consistent layout shows
// no box: Start goes on to the warning as before.

#include "drive/sector_size_truth.h"
#include "drive/smart.h"

#include <QString>
#include <optional>
#include <string>

class DriveContext;
class QWidget;

namespace platform {
class MessageBoxes;
}

// What the checks found; a part is missing when the drive could not be
// opened, identified or measured.
struct StartFindings {
    std::optional<smart::HealthReport> health;
    std::optional<sector_size::Truth> sectors;
};

// Opens physical drive `driveNumber` through a drive context of its own,
// identifies it through its bridge (with the usual retries), reads its
// health through the class that answered, and judges its layout; closes it
// again. Blocks on device I/O; any thread.
StartFindings ReadStartFindings(int driveNumber);

// The texts of the two boxes; empty when the box is not due.
std::string HealthBoxText(const smart::HealthReport& health);
std::string SectorSizeBoxText(const sector_size::Truth& truth);

// Shows the boxes that are due, health first; true when each was answered
// OK (or none was due).
bool ConfirmStartFindings(const StartFindings& findings, platform::MessageBoxes& boxes);

// Start's checks on the window thread: the device entry's drive is read on a
// thread of its own while the window's event loop runs with user input held
// back and the wait cursor shown; then the boxes that are due. `goOn` is
// false when a box was cancelled. An entry without a drive number is not
// checked (goOn true).
struct StartChecks {
    bool goOn = true;
    StartFindings findings;
};
StartChecks RunStartChecks(QWidget& window, const QString& deviceEntry);

// The drive's health again, for the report after a format: the context's
// current back-end must have the drive open; it is identified again (with
// the usual retries) and its health read through the class that answered.
// nullopt when it cannot be identified.
std::optional<smart::HealthReport> ReadHealthOfOpenDrive(DriveContext& context);
