/*
 * Reads the chosen drive on a worker thread while a local event loop keeps the window painting,
 * then asks the user about what was found. RunStartChecks owns the thread, the loop and the
 * findings; ConfirmStartFindings turns the findings into boxes and a yes or no.
 */
#include "app/start_checks.h"

#include "app/device_entry.h"
#include "app/window_thread_call.h"
#include "platform/platform.h"

#include <QApplication>
#include <QEventLoop>
#include <QWidget>
#include <atomic>
#include <thread>

bool ConfirmStartFindings(const StartFindings& findings, platform::MessageBoxes& boxes) {
    const std::string texts[] = {
        findings.health ? HealthBoxText(*findings.health) : std::string(),
        findings.sectors ? SectorSizeBoxText(*findings.sectors) : std::string(),
    };
    for (const std::string& text : texts) {
        // An empty text means the box is not due. Anything but OK returns at once, so a cancelled
        // health box keeps the sector-size box from appearing.
        if (!text.empty() &&
            boxes.Show(text, {}, platform::BoxButtons::OkCancel) != platform::BoxAnswer::Ok) {
            return false;
        }
    }
    return true;
}

StartChecks RunStartChecks(QWidget& window, const QString& deviceEntry) {
    StartChecks checks;
    const std::optional<int> driveNumber = DriveNumberOfEntry(deviceEntry);
    if (!driveNumber) {
        return checks;
    }
    // The drive may take a while to answer (a disk spinning up): its I/O runs
    // on a thread of its own, and the window keeps painting meanwhile.
    const bool wasVisible = window.isVisible();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QEventLoop loop;
    std::atomic<bool> done{false};
    StartFindings findings;
    std::thread reader([&loop, &done, &findings, number = *driveNumber] {
        findings = ReadStartFindings(number);
        done.store(true);
        window_thread::Post(loop, [&loop] { loop.quit(); });
    });
    // A reader that has already finished needs no waiting, so the loop is skipped.
    if (!done.load()) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // The thread writes to locals of this function by reference; the join must come before
    // findings is used and before any return.
    reader.join();
    QApplication::restoreOverrideCursor();
    checks.findings = std::move(findings);

    // A window that was hidden from the start does not count as gone, hence the comparison with
    // wasVisible.
    if (wasVisible && !window.isVisible()) {
        checks.goOn = false; // the window went away meanwhile
        return checks;
    }
    checks.goOn = ConfirmStartFindings(checks.findings, platform::Current().messageBoxes());
    return checks;
}
