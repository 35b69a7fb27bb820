// Start-up: the warning at every start, before the window; the window after
// it; every way of closing the window ends the program.
#include "app/tarvo_app.h"
#include "app/tarvo_dlg.h"
#include "fake_platform.h"
#include "window_helpers.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Checks the order of a start by running CTarvoApp::InitInstance on a fake machine: the warning
// box, then the window, then a return of 0. InitInstance does not return before the window closes,
// so each test queues its timers first; they fire while it runs and act on the window or the box.
// With false the warning is read back from machine.boxes; with true a real QMessageBox opens and a
// timer has to press its OK.
constexpr const char* kWarning = "WARNING:\nThis program supports only Halvern's external HDD.";

// Runs `action` on the main window as soon as it is up.
void OnWindow(const std::function<void(CTarvoDlg&)>& action) {
    // Looks again every 5 ms until the window is visible, so an action queued before InitInstance
    // waits through the warning. The lambda holds its own copy of action, which stays valid after
    // this call has returned.
    QTimer::singleShot(5, [action] {
        if (CTarvoDlg* dialog = apptest::VisibleTopLevel<CTarvoDlg>()) {
            action(*dialog);
        } else {
            OnWindow(action);
        }
    });
}

TEST(Startup, TheWarningComesFirstAndTheWindowOnlyAfterIt) {
    apptest::FakeMachine machine;
    bool windowSeen = false;
    std::size_t boxesWhenWindowSeen = 0;
    OnWindow([&](CTarvoDlg& dialog) {
        windowSeen = true;
        boxesWhenWindowSeen = machine.boxes->Boxes().size();
        dialog.m_btnClose->click();
    });
    EXPECT_EQ(CTarvoApp().InitInstance(false), 0);
    const auto boxes = machine.boxes->Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kWarning);
    EXPECT_EQ(boxes[0].buttons, platform::BoxButtons::Ok);
    EXPECT_FALSE(boxes[0].windowVisible);
    EXPECT_TRUE(windowSeen);
    EXPECT_EQ(boxesWhenWindowSeen, 1u);
    EXPECT_EQ(apptest::VisibleTopLevel<CTarvoDlg>(), nullptr);
}

TEST(Startup, EveryWayOfClosingTheWindowEndsTheProgram) {
    const std::vector<std::pair<const char*, std::function<void(CTarvoDlg&)>>> ways = {
        {"Close", [](CTarvoDlg& dialog) { dialog.m_btnClose->click(); }},
        {"Escape", [](CTarvoDlg& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); }},
        {"close box", [](CTarvoDlg& dialog) { dialog.close(); }},
    };
    for (const auto& [name, way] : ways) {
        SCOPED_TRACE(name);
        // A new machine for each way, so that the one box counted below belongs to this start
        // alone.
        apptest::FakeMachine machine;
        OnWindow(way);
        EXPECT_EQ(CTarvoApp().InitInstance(false), 0);
        EXPECT_EQ(apptest::VisibleTopLevel<CTarvoDlg>(), nullptr);
        // The warning again, at this start too.
        ASSERT_EQ(machine.boxes->Boxes().size(), 1u);
        EXPECT_EQ(machine.boxes->Boxes()[0].text, kWarning);
    }
}

TEST(Startup, OnTheWindowTheWarningIsARealBoxDismissedBeforeTheWindowOpens) {
    apptest::FakeMachine machine;
    bool warningSeen = false;
    // Both flags start at the value that fails, so a run in which the box is never found cannot
    // pass.
    bool windowDuringWarning = true;
    std::function<void()> answerWarning = [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            warningSeen =
                box->text() == QString(kWarning) && box->standardButtons() == QMessageBox::Ok;
            windowDuringWarning = apptest::VisibleTopLevel<CTarvoDlg>() != nullptr;
            box->button(QMessageBox::Ok)->click();
        } else {
            QTimer::singleShot(5, answerWarning);
        }
    };
    QTimer::singleShot(5, answerWarning);
    OnWindow([](CTarvoDlg& dialog) { dialog.m_btnClose->click(); });
    EXPECT_EQ(CTarvoApp().InitInstance(true), 0);
    EXPECT_TRUE(warningSeen);
    EXPECT_FALSE(windowDuringWarning);
}

} // namespace
