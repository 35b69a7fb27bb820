#pragma once
// What Start's checks read of the chosen disk, without the window: the
// drive's own health (SMART) and the sector-size truth of its layout, and
// the texts of the boxes the window shows for them (app/start_checks.h).
// No Qt: the command line uses the same reading.

#include "drive/sector_size_truth.h"
#include "drive/smart.h"

#include <optional>
#include <string>

class DriveContext;

// What the checks found; a part is missing when the drive could not be
// opened, identified or measured.
struct StartFindings {
    std::optional<smart::HealthReport> health;
    std::optional<sector_size::Truth> sectors;
};

// Opens physical drive `driveNumber` through a drive context of its own,
// identifies it through its bridge (with the usual retries), reads its
// health through the class that answered, and judges its layout; closes it
// again. Blocks on device I/O; any thread. With `deviceStatistics` the
// health also holds the drive's Device Statistics log (`tarvo health`; Start
// does not read it).
StartFindings ReadStartFindings(int driveNumber, bool deviceStatistics = false);

// The texts of the two boxes; empty when the box is not due: the health box
// when the drive reports threshold exceeded or any pending or offline
// uncorrectable sectors, the sector-size box when the layout makes sense
// only with the other logical sector size.
std::string HealthBoxText(const smart::HealthReport& health);
std::string SectorSizeBoxText(const sector_size::Truth& truth);

// The drive's health again, for the report after a format: the context's
// current back-end must have the drive open; it is identified again (with
// the usual retries) and its health read through the class that answered.
// nullopt when it cannot be identified.
std::optional<smart::HealthReport> ReadHealthOfOpenDrive(DriveContext& context);
