/*
 * Reads a drive's health and sector layout, and words the boxes that report them.
 * ReadStartFindings opens the drive in a context of its own and fills each half of StartFindings
 * separately; ReadHealthOfOpenDrive reuses a caller's open context for the health half alone. The
 * text functions do no device I/O and signal "no box" with an empty string.
 */
#include "app/start_findings.h"

#include "app/identify_attempts.h"
#include "drive/drive_context.h"
#include "platform/platform.h"

#include <array>

namespace {

// The drive of the context's current back-end identified through its
// bridge, then its health through the class that answered.
std::optional<smart::HealthReport> IdentifyThenReadHealth(DriveContext& context,
                                                          bool deviceStatistics) {
    std::array<std::uint8_t, 512> block{};
    if (!IdentifyWithRetries(context, block)) {
        return std::nullopt;
    }
    return smart::ReadHealth(context, block, deviceStatistics);
}

std::string CountLine(const char* what, const std::optional<std::uint64_t>& count) {
    // A count the drive did not give yields no line, whereas a known zero is printed, as in
    // "Pending sectors: 0".
    if (!count) {
        return {};
    }
    return std::string(what) + ": " + std::to_string(*count) + "\n";
}

} // namespace

StartFindings ReadStartFindings(int driveNumber, bool deviceStatistics) {
    StartFindings findings;
    DriveContext context;
    context.current = context.usb.get();
    context.usbCurrent = 1;
    if (context.usb->SelectDrive(driveNumber) != 1) {
        // The context is closed on this early path too, and both findings stay empty.
        context.CloseDrive();
        return findings;
    }
    findings.health = IdentifyThenReadHealth(context, deviceStatistics);
    // The layout is judged whether or not the identification worked, so a drive without a health
    // report can still have a sector finding.
    const platform::Handle disk = context.usb->m_hDevice;
    // The size must be above zero before the cast: a negative one would become a huge unsigned
    // number.
    if (const auto geometry = platform::Current().storage().GetGeometry(disk);
        geometry && geometry->diskSizeBytes > 0) {
        findings.sectors = sector_size::JudgeDisk(
            disk, geometry->bytesPerSector, static_cast<std::uint64_t>(geometry->diskSizeBytes));
    }
    context.CloseDrive();
    return findings;
}

std::string HealthBoxText(const smart::HealthReport& health) {
    if (!health.WarnsBeforeFormat()) {
        return {};
    }
    std::string text = "This drive reports problems of its own.\n";
    if (health.status == smart::OverallStatus::ThresholdExceeded) {
        text += "SMART status: threshold exceeded (the drive predicts its own failure)\n";
    }
    text += CountLine("Pending sectors", health.pendingSectors);
    text += CountLine("Offline uncorrectable sectors", health.offlineUncorrectable);
    // Reallocated sectors are listed for information once the box is due; by the rule in the
    // header they do not make it due.
    text += CountLine("Reallocated sectors", health.reallocatedSectors);
    text += "A format does not repair the drive, and what is written to it may be lost. Copy off "
            "what you need first.\nTo go on to the format, click OK. To quit, click CANCEL.";
    return text;
}

std::string SectorSizeBoxText(const sector_size::Truth& truth) {
    const auto other = truth.OtherSize();
    if (!other) {
        return {};
    }
    const std::string size = std::to_string(*other);
    std::string text = "This disk was written with " + size +
                       "-byte sectors; this enclosure presents " +
                       std::to_string(truth.diskSectorBytes) + "-byte sectors.\n";
    const std::vector<std::string> messages = truth.Messages();
    for (const std::string& message : messages) {
        text += message + ".\n";
    }
    // With no message about a volume, the partition table is the remaining evidence, and the text
    // says so. For a disk written with 4096-byte sectors and presented with 512, size is "4096" in
    // both sentences.
    if (messages.empty()) {
        text += "Its partition table was written with " + size +
                "-byte sectors: its data is intact; read it through an enclosure with " + size +
                "-byte sectors.\n";
    }
    text += "Formatting will erase that data.\nTo format anyway, click OK. To quit, click CANCEL.";
    return text;
}

std::optional<smart::HealthReport> ReadHealthOfOpenDrive(DriveContext& context) {
    // Without a back-end or an open handle there is nothing to identify, so the caller gets
    // nullopt before any I/O.
    if (context.current == nullptr || context.current->m_hDevice == platform::kNullHandle) {
        return std::nullopt;
    }
    return IdentifyThenReadHealth(context, false);
}
