// The refresh's device I/O on a worker: while a slow disk is examined the
// window's event loop keeps running, the wait cursor shows, the dialog's
// input is held off and a close waits for the end; the lists, their order
// and the status line are those the refresh always gave.
#include "app/tarvo_dlg.h"
#include "job_fixture.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

namespace apptest {
namespace {

class RefreshWorker : public JobTest {};

TEST_F(RefreshWorker, TheWindowAnswersWhileASlowDiskIsExamined) {
    BenchDisk good = VendorDisk("good");
    BenchDisk other = VendorDisk("other");
    other.model = "ACME USB DISK";
    other.product = "Slow Disk";
    other.dialects = R"([2], "slow": 150)"; // each of its answers 150 ms late
    BenchDisk second = VendorDisk("second");
    second.product = "Desk Drive";
    Open({good, other, second});
    const QStringList listed = {"0: Portable Drive", "2: Desk Drive"};
    EXPECT_EQ(Devices(), listed);

    int ticks = 0;
    bool waitCursor = true;
    bool escapeSent = false;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (!dialog->IsRefreshing()) {
            return;
        }
        ++ticks;
        const QCursor* cursor = QApplication::overrideCursor();
        waitCursor = waitCursor && cursor != nullptr && cursor->shape() == Qt::WaitCursor;
        if (!escapeSent) {
            escapeSent = true;
            QTest::keyClick(dialog->m_cbDevice, Qt::Key_Escape); // held off: the window stays
            dialog->close();                                     // waits for the refresh
        }
    });
    ticker.start();
    statuses.clear();
    dialog->m_btnRefresh->click();
    ticker.stop();

    EXPECT_FALSE(dialog->IsRefreshing());
    // A refresh on the window thread would see none; a loaded machine (the
    // sanitizer builds beside each other) may see only a few.
    EXPECT_GE(ticks, 2) << "the event loop ran during the refresh";
    EXPECT_TRUE(escapeSent);
    EXPECT_TRUE(waitCursor);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the cursor is given back";
    EXPECT_EQ(Devices(), listed);
    EXPECT_EQ(dialog->StatusText(), QString("Enumerate Device Success!"));
    EXPECT_FALSE(dialog->isVisible()) << "the close came after the refresh";
}

} // namespace
} // namespace apptest
