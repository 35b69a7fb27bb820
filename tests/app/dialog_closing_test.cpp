// Closing the window: Close, Enter, the caption's close box and Escape, with
// and without a running format job; and the window's message boxes from
// other threads.
#include "app/tarvo_dlg.h"
#include "app/window_message_boxes.h"
#include "fake_platform.h"
#include "format/format_stop.h"
#include "window_helpers.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <thread>

namespace {

using platform::BoxAnswer;

enum class Way { CloseButton, EnterInLabel, EnterInDriveList, CloseBox, Escape };

// One parameter set; the name becomes the last part of the test's name, so it must be unique and
// made of letters and digits.
struct WayRow {
    const char* name;
    Way way;
    int endsWith; // QDialog result when the dialog ends
};

const WayRow kWays[] = {
    {"CloseButton", Way::CloseButton, QDialog::Accepted},
    {"EnterInLabel", Way::EnterInLabel, QDialog::Accepted},
    {"EnterInDriveList", Way::EnterInDriveList, QDialog::Accepted},
    {"CloseBox", Way::CloseBox, QDialog::Rejected},
    {"Escape", Way::Escape, QDialog::Rejected},
};

constexpr const char* kQuestion = "Do you really want to stop formatting?";

class DialogClosing : public ::testing::TestWithParam<WayRow> {
protected:
    // The stop request outlives a test, so it is cleared before the dialog exists; otherwise a
    // stop left by an earlier run would already satisfy the checks for it.
    void SetUp() override {
        ClearFormatStop();
        dialog = std::make_unique<CTarvoDlg>();
        dialog->show();
        // Enter and Escape reach controls that a refresh may have disabled.
        dialog->EnterState(CTarvoDlg::WindowState::DevicesListed);
        // Neither Accepted (1) nor Rejected (0), so a result still at -1 later shows that nothing
        // has ended the dialog.
        dialog->setResult(-1);
    }

    // Performs the closing action of the current row through real input events, giving the control
    // the focus first where a key is sent. The two Enter rows differ on purpose: one sends Return,
    // the other the keypad's Enter, which Qt reports as a separate key.
    void Close() {
        switch (GetParam().way) {
        case Way::CloseButton:
            QTest::mouseClick(dialog->m_btnClose, Qt::LeftButton);
            break;
        case Way::EnterInLabel:
            dialog->m_edLabel->setFocus();
            QTest::keyClick(dialog->m_edLabel, Qt::Key_Return);
            break;
        case Way::EnterInDriveList:
            dialog->m_cbDrive->setFocus();
            QTest::keyClick(dialog->m_cbDrive, Qt::Key_Enter, Qt::KeypadModifier);
            break;
        case Way::CloseBox:
            dialog->close();
            break;
        case Way::Escape:
            dialog->m_cbFileSystem->setFocus();
            QTest::keyClick(dialog->m_cbFileSystem, Qt::Key_Escape);
            break;
        }
        // Handles events the action has posted, so the assertions that follow see its full effect.
        QApplication::processEvents();
    }

    // Returns the texts of the boxes shown so far, in order, and checks on the way that each
    // offered Yes and No. Reading does not use the boxes up, so a later call also shows whether a
    // second question was asked.
    std::vector<std::string> Questions() const {
        std::vector<std::string> texts;
        for (const auto& box : machine.boxes->Boxes()) {
            texts.push_back(box.text);
            EXPECT_EQ(box.buttons, platform::BoxButtons::YesNo);
        }
        return texts;
    }

    // Declared before the dialog, so it is built first and destroyed last; the dialog has the fake
    // machine for its whole life.
    apptest::FakeMachine machine;
    std::unique_ptr<CTarvoDlg> dialog;
};

TEST_P(DialogClosing, WithoutAJobTheWindowEndsAtOnceWithoutAQuestion) {
    Close();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), GetParam().endsWith);
    EXPECT_TRUE(machine.boxes->Boxes().empty());
    EXPECT_EQ(dialog->m_bStop.load(), 0);
}

TEST_P(DialogClosing, DuringAJobNoKeepsEverythingRunning) {
    // Only the flag says that a job runs; there is no thread behind it, so the test itself has to
    // reset it at the end.
    dialog->m_bRunning.store(1);
    machine.boxes->QueueAnswer(BoxAnswer::No);
    Close();
    EXPECT_EQ(Questions(), std::vector<std::string>({kQuestion}));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), -1);
    EXPECT_EQ(dialog->m_bRunning.load(), 1);
    EXPECT_EQ(dialog->m_bStop.load(), 0);
    dialog->m_bRunning.store(0);
}

TEST_P(DialogClosing, DuringAJobYesStopsTheWorkerAndEndsTheWindowOnceItHasStopped) {
    // A stand-in worker: works in steps and checks the stop request between
    // them; it is let go only when the test says so.
    dialog->m_bRunning.store(1);
    std::atomic<bool> mayEnd{false};
    CTarvoDlg* window = dialog.get();
    dialog->m_hWorker = std::thread([window, &mayEnd] {
        // The loop goes on while either condition is missing: with the stop requested but mayEnd
        // false it keeps spinning, which holds the window in its stopping state for as long as the
        // checks need.
        while (!FormatStopRequested() || !mayEnd.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        window->m_bRunning.store(0);
    });
    // Queued before the action, because the question is asked and answered inside Close().
    machine.boxes->QueueAnswer(BoxAnswer::Yes);
    Close();
    EXPECT_EQ(Questions(), std::vector<std::string>({kQuestion}));
    EXPECT_EQ(dialog->m_bStop.load(), 1);
    EXPECT_TRUE(FormatStopRequested());
    // The window stays, every control disabled, until the worker has stopped.
    QTest::qWait(50);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), -1);
    EXPECT_EQ(dialog->StatusText(), QString("Stopping the format..."));
    for (QWidget* control : std::initializer_list<QWidget*>{
             dialog->m_cbDevice, dialog->m_btnRefresh, dialog->m_cbDrive, dialog->m_cbFileSystem,
             dialog->m_edLabel, dialog->m_chkQuick, dialog->m_btnStart, dialog->m_btnClose}) {
        EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
    }
    // From here the worker can leave its loop and clear m_bRunning; events must be processed
    // meanwhile, as the window closes itself from its own event loop.
    mayEnd.store(true);
    EXPECT_TRUE(apptest::ProcessUntil([this] { return !dialog->isVisible(); }));
    EXPECT_EQ(dialog->result(), GetParam().endsWith);
    // Still exactly one question: the delayed end of the window does not ask again.
    EXPECT_EQ(Questions(), std::vector<std::string>({kQuestion}));
    // The worker refers to the local mayEnd, so it must be joined before this test returns;
    // joinable() being false confirms that.
    dialog->WaitForWorker();
    EXPECT_FALSE(dialog->m_hWorker.joinable());
    EXPECT_EQ(dialog->m_bRunning.load(), 0);
    ClearFormatStop();
}

INSTANTIATE_TEST_SUITE_P(Ways, DialogClosing, ::testing::ValuesIn(kWays),
                         [](const auto& row) { return std::string(row.param.name); });

// With m_bRunning set, the two outcomes can be told apart: Enter taken as closing would bring up
// the stop question, while Enter taken as a click on Refresh gives the "Now Running..." box and
// leaves the window open.
TEST(DialogEnter, EnterOnAFocusedPushButtonPressesThatButton) {
    apptest::FakeMachine machine;
    CTarvoDlg dialog;
    dialog.show();
    dialog.m_bRunning.store(1);
    // Refresh with the focus takes Enter as its own click ("Now Running...").
    dialog.m_btnRefresh->setFocus();
    QTest::keyClick(dialog.m_btnRefresh, Qt::Key_Return);
    const auto boxes = machine.boxes->Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Now Running...");
    EXPECT_TRUE(dialog.isVisible());
    dialog.m_bRunning.store(0);
}

// The typed X follows the label already in the field, HALVERN, so m_strLabel must hold HALVERNX
// once Enter has closed the window. A close that skipped reading the field back would leave the
// old text there.
TEST(DialogEnter, EnterReadsTheLabelBackAsCloseDoes) {
    apptest::FakeMachine machine;
    CTarvoDlg dialog;
    dialog.show();
    dialog.EnterState(CTarvoDlg::WindowState::DevicesListed);
    dialog.m_edLabel->setFocus();
    QTest::keyClicks(dialog.m_edLabel, "X");
    QTest::keyClick(dialog.m_edLabel, Qt::Key_Enter);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.m_strLabel, QString("HALVERNX"));
}

// Clicks `button` of the next message box that comes up, after checking its text.
void AnswerNextBox(const QString& expectedText, QMessageBox::StandardButton button, bool* seen) {
    // Has to be called before the box opens, since the box blocks its caller; the timer then fires
    // inside the box's own event loop. When no message box is active yet, the function arms itself
    // again and looks every 10 ms. The pointer is copied into the timer, so the flag behind it
    // must live until the box has been answered.
    QTimer::singleShot(10, [=] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            *seen = box->text() == expectedText;
            // Clicked even when the text differs, so a wrong text fails the test through the flag
            // instead of leaving the box open.
            box->button(button)->click();
        } else {
            AnswerNextBox(expectedText, button, seen);
        }
    });
}

TEST(WindowBoxes, AWorkerThreadsBoxIsShownOnTheWindowThreadAndWaitsForTheAnswer) {
    apptest::FakeMachine machine;
    WindowMessageBoxes boxes("Caption");
    bool seen = false;
    AnswerNextBox("Formatting cannot be completed.", QMessageBox::Ok, &seen);
    // 0 stands for "not answered yet"; the wait below ends at the first other value.
    std::atomic<int> answer{0};
    std::thread worker([&] {
        answer.store(static_cast<int>(
            boxes.Show("Formatting cannot be completed.", {}, platform::BoxButtons::Ok)));
    });
    // The window thread must process events before it joins: the box is shown on this thread, so
    // joining first would leave both threads waiting for each other.
    EXPECT_TRUE(apptest::ProcessUntil([&] { return answer.load() != 0; }));
    worker.join();
    EXPECT_TRUE(seen);
    EXPECT_EQ(answer.load(), static_cast<int>(BoxAnswer::Ok));

    // Both the flag and the answer are reset, or the results of the first box would satisfy the
    // second round.
    seen = false;
    AnswerNextBox("Stop?", QMessageBox::No, &seen);
    answer.store(0);
    std::thread asker([&] {
        answer.store(static_cast<int>(boxes.Show("Stop?", {}, platform::BoxButtons::YesNo)));
    });
    EXPECT_TRUE(apptest::ProcessUntil([&] { return answer.load() != 0; }));
    asker.join();
    EXPECT_TRUE(seen);
    EXPECT_EQ(answer.load(), static_cast<int>(BoxAnswer::No));
}

// Each button set gets its declining answer after SetEnding: Cancel for OkCancel, No for YesNo,
// and Ok where it is the only button. The worker can be joined directly because Show returns
// without needing the window thread.
TEST(WindowBoxes, OnceTheProgramEndsBoxesAreRefusedWithoutBeingShown) {
    apptest::FakeMachine machine;
    WindowMessageBoxes boxes("Caption");
    boxes.SetEnding();
    // No event loop runs here: a box that tried to show would hang the test.
    std::thread worker([&] {
        EXPECT_EQ(boxes.Show("Go on?", {}, platform::BoxButtons::OkCancel), BoxAnswer::Cancel);
        EXPECT_EQ(boxes.Show("Stop?", {}, platform::BoxButtons::YesNo), BoxAnswer::No);
        EXPECT_EQ(boxes.Show("Note", {}, platform::BoxButtons::Ok), BoxAnswer::Ok);
    });
    worker.join();
    // The same refusal holds on the window thread itself, where no hand-over between threads is
    // involved.
    EXPECT_EQ(boxes.Show("Stop?", {}, platform::BoxButtons::YesNo), BoxAnswer::No);
}

} // namespace
