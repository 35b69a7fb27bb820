// The enable states of the window, and refreshes caused by device arrival
// and removal.
#include "app/tarvo_dlg.h"
#include "fake_platform.h"
#include "window_helpers.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

using State = CTarvoDlg::WindowState;

// What a state does to a control. Unchanged means that EnterState must leave the control as it
// finds it, enabled or disabled.
enum class Enable { On, Off, Unchanged };
enum class Bar { HiddenAtZero, ShownAtZero, ShownAt100 };

// One row of the expected table: the state to enter and how the controls must look afterwards.
struct StateRow {
    const char* name;
    State state;
    Enable choices; // device list, drive list, file-system list, label field
    Enable quick;
    Bar bar;
};

const StateRow kStates[] = {
    {"DevicesListed", State::DevicesListed, Enable::On, Enable::On, Bar::HiddenAtZero},
    {"NoDevice", State::NoDevice, Enable::Off, Enable::Off, Bar::HiddenAtZero},
    {"Formatting", State::Formatting, Enable::Off, Enable::Unchanged, Bar::ShownAtZero},
    {"FormatEnded", State::FormatEnded, Enable::On, Enable::Unchanged, Bar::ShownAt100},
};

// Each row of kStates runs as a test of its own, with a new window.
class DialogStates : public ::testing::TestWithParam<StateRow> {
protected:
    void SetUp() override {
        dialog = std::make_unique<CTarvoDlg>();
        dialog->show();
    }
    apptest::FakeMachine machine;
    std::unique_ptr<CTarvoDlg> dialog;
};

TEST_P(DialogStates, ControlsFollowTheStateTable) {
    const StateRow& row = GetParam();
    // From each of the two quick-box states, so that "unchanged" shows.
    for (const bool quickBefore : {true, false}) {
        SCOPED_TRACE(quickBefore ? "quick box enabled before" : "quick box disabled before");
        dialog->m_chkQuick->setEnabled(quickBefore);
        // 57 is neither of the values a state sets, so a state that left the bar's value alone
        // would be noticed.
        dialog->m_progress->setValue(57);
        dialog->EnterState(row.state);

        const bool choices = row.choices == Enable::On;
        EXPECT_EQ(dialog->m_cbDevice->isEnabled(), choices);
        EXPECT_EQ(dialog->m_cbDrive->isEnabled(), choices);
        EXPECT_EQ(dialog->m_cbFileSystem->isEnabled(), choices);
        EXPECT_EQ(dialog->m_edLabel->isEnabled(), choices);
        // Formatting with the box disabled before expects it still disabled; DevicesListed expects
        // it enabled on both passes.
        const bool quick = row.quick == Enable::Unchanged ? quickBefore : row.quick == Enable::On;
        EXPECT_EQ(dialog->m_chkQuick->isEnabled(), quick);
        EXPECT_EQ(dialog->m_progress->isHidden(), row.bar == Bar::HiddenAtZero);
        EXPECT_EQ(dialog->m_progress->value(), row.bar == Bar::ShownAt100 ? 100 : 0);
        // Refresh, Start and Close stay enabled in every state.
        EXPECT_TRUE(dialog->m_btnRefresh->isEnabled());
        EXPECT_TRUE(dialog->m_btnStart->isEnabled());
        EXPECT_TRUE(dialog->m_btnClose->isEnabled());
    }
}

// The row's name becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(StateTable, DialogStates, ::testing::ValuesIn(kStates),
                         [](const auto& row) { return std::string(row.param.name); });

// Starts from a window whose opening refresh has run and then marks it with a status text and a
// stale entry. The device list therefore has two entries until a refresh brings it back to the
// placeholder alone.
class DialogRefresh : public ::testing::Test {
protected:
    void SetUp() override {
        dialog = std::make_unique<CTarvoDlg>();
        dialog->show();
        ASSERT_EQ(dialog->StatusText(), QString("No Device"));
        // Marks that show whether a refresh ran since.
        dialog->SetStatusText("before");
        dialog->m_cbDevice->addItem("stale entry");
    }

    // Means something only after the status text was set to something else, as SetUp does.
    bool Refreshed() const { return dialog->StatusText() == QString("No Device"); }

    apptest::FakeMachine machine;
    std::unique_ptr<CTarvoDlg> dialog;
};

TEST_F(DialogRefresh, DeviceArrivalOrRemovalFromAnotherThreadRefreshesOnTheWindowThread) {
    for (const auto change :
         {platform::DeviceChange::Arrival, platform::DeviceChange::RemoveComplete}) {
        // The first round's refresh wiped the mark, so the second round needs it again.
        dialog->SetStatusText("before");
        std::thread sender([this, change] { machine.platform->SendDeviceChange(change); });
        // After join() the listener call has returned on the other thread, so a status text still
        // unchanged shows that the refresh was put off and not run there.
        sender.join();
        // Nothing happens on the sending thread; the window thread refreshes.
        EXPECT_EQ(dialog->StatusText(), QString("before"));
        EXPECT_TRUE(apptest::ProcessUntil([this] { return Refreshed(); }));
        EXPECT_EQ(dialog->m_cbDevice->count(), 1);
        EXPECT_EQ(dialog->m_cbDevice->itemText(0), QString("---- No Device Attached ----"));
    }
}

TEST_F(DialogRefresh, DeviceChangesDuringAFormatChangeNothing) {
    // Only the flag is raised; no worker thread runs behind it, so the test has to lower it again
    // itself.
    dialog->m_bRunning.store(1);
    std::thread sender(
        [this] { machine.platform->SendDeviceChange(platform::DeviceChange::Arrival); });
    sender.join();
    // This wait is expected to run out: a refresh that was merely late would still be noticed.
    EXPECT_FALSE(apptest::ProcessUntil([this] { return Refreshed(); }, 200));
    // The placeholder and the stale entry are both still there.
    EXPECT_EQ(dialog->m_cbDevice->count(), 2);
    // No "Now Running..." box either: the change is simply ignored.
    EXPECT_TRUE(machine.boxes->Boxes().empty());
    dialog->m_bRunning.store(0);
}

TEST_F(DialogRefresh, RefreshWhileAFormatRunsOnlySaysSo) {
    dialog->m_bRunning.store(1);
    // Unlike a device change, a click is answered with a box. No answer is queued, so the fake box
    // returns Ok at once and the click does not block.
    dialog->m_btnRefresh->click();
    const auto boxes = machine.boxes->Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Now Running...");
    EXPECT_EQ(boxes[0].buttons, platform::BoxButtons::Ok);
    EXPECT_EQ(dialog->StatusText(), QString("before"));
    EXPECT_EQ(dialog->m_cbDevice->count(), 2);
    // Lowering the flag is all it takes for the same click to refresh.
    dialog->m_bRunning.store(0);
    dialog->m_btnRefresh->click();
    EXPECT_TRUE(Refreshed());
    EXPECT_EQ(dialog->m_cbDevice->count(), 1);
}

TEST_F(DialogRefresh, ARefreshPutsBackTheLastLabelUsedAndEmptiesTheDriveList) {
    dialog->m_edLabel->setEnabled(true);
    dialog->m_edLabel->setText("TYPED");
    dialog->m_cbDrive->addItem("Whole Hard Disk");
    // The bar is shown and full, as the FormatEnded state leaves it.
    dialog->m_progress->show();
    dialog->m_progress->setValue(100);
    dialog->OnRefresh();
    // The typed text was never used for a format, so it is not the one that comes back.
    EXPECT_EQ(dialog->m_edLabel->text(), QString("HALVERN"));
    EXPECT_EQ(dialog->m_cbDrive->count(), 0);
    EXPECT_TRUE(dialog->m_progress->isHidden());
    EXPECT_EQ(dialog->m_progress->value(), 0);
    EXPECT_EQ(dialog->m_stCapacity->text(), QString("Capacity : -- GB"));
}

TEST(DialogDeviceEvents, TheListenerGoesAwayWithTheWindow) {
    apptest::FakeMachine machine;
    {
        CTarvoDlg dialog;
        EXPECT_TRUE(machine.platform->HasDeviceListener());
        // A change queued just before the window goes away is dropped with it.
        machine.platform->SendDeviceChange(platform::DeviceChange::Arrival);
    }
    EXPECT_FALSE(machine.platform->HasDeviceListener());
    // With no listener this must do nothing, and processEvents() would run a queued refresh that
    // had outlived the window.
    machine.platform->SendDeviceChange(platform::DeviceChange::Arrival);
    QApplication::processEvents();
}

TEST(DialogLabel, TheFieldTakesNoLongerALabelThanTheChosenFileSystemKeeps) {
    apptest::FakeMachine machine;
    CTarvoDlg dialog;
    dialog.show();
    // The window opens with the label field disabled, and a disabled field takes no key presses.
    dialog.EnterState(CTarvoDlg::WindowState::DevicesListed);
    const QString twelve = "ABCDEFGHIJKL";
    ASSERT_EQ(dialog.m_cbFileSystem->currentText(), QString("NTFS"));
    dialog.m_edLabel->setText(twelve);
    EXPECT_EQ(dialog.m_edLabel->text(), twelve);
    // FAT32 keeps 11 characters: the field shows what the volume will get.
    dialog.m_cbFileSystem->setCurrentIndex(1);
    EXPECT_EQ(dialog.m_edLabel->text(), QString("ABCDEFGHIJK"));
    dialog.m_edLabel->clear();
    dialog.m_edLabel->setFocus();
    // Typing takes another way into the field than setText(), so it is checked separately from an
    // empty field.
    QTest::keyClicks(dialog.m_edLabel, twelve);
    EXPECT_EQ(dialog.m_edLabel->text(), QString("ABCDEFGHIJK"));
    // NTFS keeps 128.
    dialog.m_cbFileSystem->setCurrentIndex(0);
    // Two characters over the limit, so that the cut shows.
    dialog.m_edLabel->setText(QString(130, QLatin1Char('N')));
    EXPECT_EQ(dialog.m_edLabel->text().size(), 128);
}

} // namespace
