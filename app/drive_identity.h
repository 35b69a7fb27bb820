#pragma once
// The identity of a listed disk: what tells one disk from another when the
// system gives a freed drive number to the next disk plugged in. The window
// keeps it for every disk it lists; the format job reads it again from the
// drive it is about to write, and writes nothing when the two differ.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

class DriveContext;
struct UsbDiskRecord;

struct DriveIdentity {
    std::string usbSerial; // the USB device's serial-number string
    std::string model;     // IDENTIFY DEVICE model text
    std::string serial;    // IDENTIFY DEVICE serial number
    std::uint64_t capacityBytes = 0;
    std::uint32_t sectorBytes = 0; // the disk's logical sector size

    bool operator==(const DriveIdentity&) const = default;
};

// The identity of the drive the context's USB back-end has open, given its
// drive record and the IDENTIFY block just read from it; the size comes
// from the open drive's geometry.
DriveIdentity IdentityOfOpenDrive(DriveContext& context, const UsbDiskRecord& record,
                                  std::span<const std::uint8_t, 512> identifyBlock);

// What reading a drive's identity again found.
struct IdentityReading {
    std::optional<DriveIdentity> identity; // the identity, when it could be read
    // The drive is a listed USB disk under the number, but answered none of
    // the IDENTIFY attempts: a drive that stopped answering, not another one.
    bool unanswered = false;
};

// Reads the identity of physical drive `driveNumber` again, through the
// drive handle the context's USB back-end has open on it: the USB disks are
// listed anew (by a back-end of its own: the context's drive table is left
// as it is) for its USB serial, the drive is identified (with the usual
// retries) and its geometry read. No identity when the drive is no longer a
// listed USB disk, cannot be identified or has no geometry. Leaves the open
// handle as it is.
IdentityReading ReadDriveIdentity(DriveContext& context, int driveNumber);
