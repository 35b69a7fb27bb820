// The main window's face: the controls of the template with their ids, kinds,
// places and tab order, the pictures, and the state the window opens in.
#include "app/combo_lists.h"
#include "app/dialog_units.h"
#include "app/tarvo_dlg.h"
#include "fake_platform.h"
#include "window_helpers.h"

#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The widget class a template entry must turn into. IsKind tests it with qobject_cast, so a
// derived class passes as well, while PushButton asks for the application's own BitmapButton.
enum class Kind { ComboBox, PushButton, Edit, CheckBox, Static, Progress };

// One expected control. Place and size stay in dialog units here and go through
// dialog_units::ToPixels only in the test.
struct TemplateControl {
    int id;
    Kind kind;
    int x, y, cx, cy; // dialog units
};

// Dialog template 102, in template order.
const std::vector<TemplateControl> kTemplate = {
    {1013, Kind::ComboBox, 9, 27, 125, 30},   {1009, Kind::PushButton, 138, 23, 58, 23},
    {1000, Kind::ComboBox, 66, 81, 120, 93},  {1004, Kind::ComboBox, 66, 102, 120, 49},
    {1006, Kind::Edit, 66, 123, 120, 14},     {1011, Kind::CheckBox, 11, 147, 8, 10},
    {1007, Kind::PushButton, 7, 176, 89, 21}, {1, Kind::PushButton, 101, 176, 90, 21},
    {1001, Kind::Static, 114, 198, 82, 13},   {1010, Kind::Static, 7, 199, 105, 13},
    {1012, Kind::Progress, 11, 159, 177, 14},
};

// A closed drop-down list is one line of the font high; its template height
// is the height of the open list.
constexpr int kClosedComboHeight = 21;

bool IsKind(const QWidget* widget, Kind kind) {
    switch (kind) {
    case Kind::ComboBox:
        return qobject_cast<const QComboBox*>(widget) != nullptr;
    case Kind::PushButton:
        return qobject_cast<const BitmapButton*>(widget) != nullptr;
    case Kind::Edit:
        return qobject_cast<const QLineEdit*>(widget) != nullptr;
    case Kind::CheckBox:
        return qobject_cast<const QCheckBox*>(widget) != nullptr;
    case Kind::Static:
        return qobject_cast<const QLabel*>(widget) != nullptr;
    case Kind::Progress:
        return qobject_cast<const QProgressBar*>(widget) != nullptr;
    }
    // Reached only for a value outside the enumerators, since each case above returns.
    return false;
}

// Reads the control id from the digits after the last underscore, so a name ending in _1013 gives
// 1013. The result is -1 when that part is not a number, when there is no underscore, or when
// nothing stands before it. Controls() relies on -1 to leave out widgets that do not belong to the
// template.
int IdOf(const QObject* object) {
    const QString name = object->objectName();
    const int underscore = static_cast<int>(name.lastIndexOf('_'));
    bool ok = false;
    const int id = name.mid(underscore + 1).toInt(&ok);
    return underscore > 0 && ok ? id : -1;
}

// Opens a new window for each test. The dialog is built in SetUp, after machine has installed its
// platform, and destroyed in TearDown while machine is still there.
class DialogFace : public ::testing::Test {
protected:
    void SetUp() override {
        dialog = std::make_unique<CTarvoDlg>();
        dialog->show();
        // A fatal failure in SetUp keeps the test body from running, so no test measures a window
        // that never came up.
        ASSERT_TRUE(apptest::ProcessUntil([this] { return dialog->isVisible(); }));
    }
    void TearDown() override { dialog.reset(); }

    // The dialog's controls in creation order, which is the template order.
    std::vector<QWidget*> Controls() const {
        std::vector<QWidget*> controls;
        // children() gives direct children only, so the inner widgets of a combo box do not turn
        // up here.
        for (QObject* child : dialog->children()) {
            if (auto* widget = qobject_cast<QWidget*>(child);
                widget != nullptr && IdOf(widget) >= 0) {
                controls.push_back(widget);
            }
        }
        return controls;
    }

    apptest::FakeMachine machine;
    std::unique_ptr<CTarvoDlg> dialog;
};

TEST_F(DialogFace, EveryControlOfTheTemplateInOrderWithItsKindPlaceAndSize) {
    const std::vector<QWidget*> controls = Controls();
    // One index serves both lists in the loop, so the counts must agree first or controls could be
    // read past its end.
    ASSERT_EQ(controls.size(), kTemplate.size());
    for (std::size_t i = 0; i < kTemplate.size(); ++i) {
        const TemplateControl& expected = kTemplate[i];
        QWidget* control = controls[i];
        SCOPED_TRACE(control->objectName().toStdString());
        EXPECT_EQ(IdOf(control), expected.id);
        EXPECT_TRUE(IsKind(control, expected.kind));
        // For the edit field 1006, x 66 gives 132, the top 123 gives 199.875 and so 200, and the
        // bottom edge 137 gives 222.625 and so 223: a box of 240 by 23 pixels.
        const QRect pixels =
            dialog_units::ToPixels(expected.x, expected.y, expected.cx, expected.cy);
        EXPECT_EQ(control->pos(), pixels.topLeft());
        EXPECT_EQ(control->width(), pixels.width());
        EXPECT_EQ(control->height(),
                  expected.kind == Kind::ComboBox ? kClosedComboHeight : pixels.height());
    }
}

TEST_F(DialogFace, DialogUnitsConvertWithTheBaseUnitsOfTheDialogFont) {
    // x_px = x_du × 8 / 4 and y_px = y_du × 13 / 8, each corner on its own.
    EXPECT_EQ(dialog_units::ToPixels(9, 27, 125, 30), QRect(18, 44, 250, 49));
    // The top edge, 199 × 13 / 8 = 323.375, goes to 323 and the bottom edge, 212 × 13 / 8 = 344.5,
    // to 345, which makes 22. Converting the height alone, 13 × 13 / 8 = 21.125, would give 21.
    EXPECT_EQ(dialog_units::ToPixels(7, 199, 105, 13), QRect(14, 323, 210, 22));
    EXPECT_EQ(dialog_units::ToPixels(114, 198, 82, 13), QRect(228, 322, 164, 21));
    // Two controls that touch in dialog units touch in pixels.
    const QRect upper = dialog_units::ToPixels(0, 10, 10, 3);
    const QRect lower = dialog_units::ToPixels(0, 13, 10, 3);
    // Both edges come from dialog unit 13, which gives 21.125 and so 21. QRect::bottom() is the
    // last row inside the rectangle, here 20, hence the + 1.
    EXPECT_EQ(upper.bottom() + 1, lower.top());
}

TEST_F(DialogFace, CaptionFontAndModality) {
    EXPECT_EQ(dialog->windowTitle(), QString("Halvern Format Utility V2.3"));
    EXPECT_EQ(dialog->font().family(), QString("Courier"));
    EXPECT_EQ(dialog->font().pointSize(), 8);
    EXPECT_EQ(dialog->font().weight(), QFont::Normal);
    EXPECT_FALSE(dialog->font().italic());
    EXPECT_TRUE(dialog->isModal());
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowMaximizeButtonHint);
}

TEST_F(DialogFace, TabOrderIsTheTemplateOrder) {
    const std::vector<int> expected = {1013, 1009, 1000, 1004, 1006, 1011, 1007, 1};
    std::vector<int> order;
    QWidget* widget = dialog->m_cbDevice;
    // The focus chain is a ring, so the walk ends on coming back to the device list. The limit of
    // 20, well above the eight ids expected, stops a chain that keeps giving controls without
    // passing the start again.
    do {
        // The window itself and inner widgets of the controls can be in the chain too; the parent
        // and id checks drop them.
        if ((widget->focusPolicy() & Qt::TabFocus) != 0 && widget->parentWidget() == dialog.get() &&
            IdOf(widget) >= 0) {
            order.push_back(IdOf(widget));
        }
        widget = widget->nextInFocusChain();
    } while (widget != dialog->m_cbDevice && order.size() < 20);
    EXPECT_EQ(order, expected);
    // The static lines and the progress bar take no focus.
    for (QWidget* control :
         {static_cast<QWidget*>(dialog->m_stStatus), static_cast<QWidget*>(dialog->m_stCapacity),
          static_cast<QWidget*>(dialog->m_progress)}) {
        EXPECT_EQ(control->focusPolicy() & Qt::TabFocus, 0) << control->objectName().toStdString();
    }
}

TEST_F(DialogFace, DropDownListsAreReadOnlyAndOnlyTheDeviceListIsSorted) {
    for (QComboBox* list : {dialog->m_cbDevice, dialog->m_cbDrive, dialog->m_cbFileSystem}) {
        EXPECT_FALSE(list->isEditable()) << list->objectName().toStdString();
    }
    // The device list keeps text order: drive 10 comes before drive 2.
    QComboBox devices;
    // The two entries that differ only in case compare as equal and must keep the order in which
    // they were added.
    for (const char* entry : {"2: Halvern Disk", "10: Halvern Disk", "1: halvern", "1: Halvern"}) {
        AddSortedEntry(devices, entry);
    }
    // Compared without regard to case, code unit by code unit (':' sorts after '0').
    EXPECT_EQ(Entries(devices),
              QStringList({"10: Halvern Disk", "1: halvern", "1: Halvern", "2: Halvern Disk"}));
    // The return value is the index where the entry went in; '0' sorts before '1', so that is the
    // front.
    EXPECT_EQ(AddSortedEntry(devices, "0: first"), 0);
    // The drive list keeps the order of adding.
    QComboBox drives;
    for (const char* entry : {"Whole Hard Disk", "F:", "D:"}) {
        AddEntry(drives, entry);
    }
    EXPECT_EQ(Entries(drives), QStringList({"Whole Hard Disk", "F:", "D:"}));
}

TEST_F(DialogFace, OpensInTheStateItsFirstRefreshGivesWithTheDefaults) {
    EXPECT_EQ(dialog->m_edLabel->text(), QString("HALVERN"));
    EXPECT_EQ(Entries(*dialog->m_cbFileSystem), QStringList({"NTFS", "FAT32"}));
    EXPECT_EQ(dialog->m_cbFileSystem->currentIndex(), 0);
    EXPECT_TRUE(dialog->m_chkQuick->isChecked());
    EXPECT_EQ(dialog->m_progress->value(), 0);
    EXPECT_EQ(dialog->m_progress->minimum(), 0);
    EXPECT_EQ(dialog->m_progress->maximum(), 100);
    // isHidden() tells whether the bar itself is hidden, whatever the state of the window around
    // it.
    EXPECT_TRUE(dialog->m_progress->isHidden());
    // Nothing attached: the no-device state.
    EXPECT_EQ(Entries(*dialog->m_cbDevice), QStringList({"---- No Device Attached ----"}));
    EXPECT_EQ(dialog->m_cbDevice->currentIndex(), 0);
    EXPECT_EQ(dialog->m_cbDrive->count(), 0);
    EXPECT_EQ(dialog->StatusText(), QString("No Device"));
    EXPECT_EQ(dialog->m_stCapacity->text(), QString("Capacity : -- GB"));
    for (QWidget* control :
         {static_cast<QWidget*>(dialog->m_cbDevice), static_cast<QWidget*>(dialog->m_cbDrive),
          static_cast<QWidget*>(dialog->m_cbFileSystem), static_cast<QWidget*>(dialog->m_edLabel),
          static_cast<QWidget*>(dialog->m_chkQuick)}) {
        EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
    }
    for (QWidget* button :
         {static_cast<QWidget*>(dialog->m_btnRefresh), static_cast<QWidget*>(dialog->m_btnStart),
          static_cast<QWidget*>(dialog->m_btnClose)}) {
        EXPECT_TRUE(button->isEnabled()) << button->objectName().toStdString();
    }
    // No format is under way: both flags are down and there is no worker thread to join.
    EXPECT_EQ(dialog->m_bRunning.load(), 0);
    EXPECT_EQ(dialog->m_bTicker.load(), 0);
    EXPECT_FALSE(dialog->m_hWorker.joinable());
    EXPECT_TRUE(dialog->m_pCapacityMiB.empty());
    for (const int style : dialog->m_partitionStyle) {
        EXPECT_EQ(style, 0);
    }
}

TEST_F(DialogFace, PicturesHaveTheirSizesAndTheWindowIsThePictureSize) {
    EXPECT_EQ(dialog->m_bmpBackground.size(), QSize(402, 386));
    EXPECT_EQ(dialog->m_bmpRefresh.size(), QSize(110, 42));
    EXPECT_EQ(dialog->m_bmpStart.size(), QSize(175, 32));
    EXPECT_EQ(dialog->m_bmpClose.size(), QSize(175, 32));
    // Pixmaps have equal cache keys only when they share their contents, so each button must hold
    // the dialog's own picture and not just one of the same size.
    EXPECT_EQ(dialog->m_btnRefresh->Bitmap().cacheKey(), dialog->m_bmpRefresh.cacheKey());
    EXPECT_EQ(dialog->m_btnStart->Bitmap().cacheKey(), dialog->m_bmpStart.cacheKey());
    EXPECT_EQ(dialog->m_btnClose->Bitmap().cacheKey(), dialog->m_bmpClose.cacheKey());
    const QList<QSize> iconSizes = dialog->m_hIcon.availableSizes();
    for (const int pixels : {16, 32, 48}) {
        EXPECT_TRUE(iconSizes.contains(QSize(pixels, pixels))) << pixels;
    }
    EXPECT_FALSE(dialog->windowIcon().isNull());
    // The offscreen platform draws no frame: the outer size is the client size.
    EXPECT_EQ(dialog->frameGeometry().size(), QSize(402, 386));
    // Equal minimum and maximum sizes keep the window from being resized.
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
}

TEST_F(DialogFace, FaceIsPaintedFromThePictureAndTheButtonsShowTheirPictures) {
    // The whole window, frame included, is the picture's size.
    const QImage whole = dialog->WholeWindowImage();
    EXPECT_EQ(whole.size(), QSize(402, 386));
    // Both images are brought to RGB32 so that their pixel values can be compared directly.
    const QImage shot = dialog->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(shot.size(), dialog->size());
    const QImage face = dialog->m_bmpBackground.toImage().convertToFormat(QImage::Format_RGB32);
    // Wherever no control lies, the window shows the picture pixel for pixel.
    int compared = 0;
    // Every third pixel is sampled in both directions: at 402 by 386 that is 134 columns by 129
    // rows, 17286 points before those on controls are left out.
    for (int y = 0; y < shot.height(); y += 3) {
        for (int x = 0; x < shot.width(); x += 3) {
            // childAt() finds visible children only. The progress bar is hidden in the opening
            // state, so the area under it is compared as well.
            if (dialog->childAt(x, y) != nullptr) {
                continue;
            }
            ASSERT_EQ(shot.pixel(x, y), face.pixel(x, y)) << "at " << x << "," << y;
            ++compared;
        }
    }
    // Keeps the test from passing when the loop skipped most of the points.
    EXPECT_GT(compared, 10000);
    // The middle of each button shows the middle of its picture.
    for (BitmapButton* button : {dialog->m_btnRefresh, dialog->m_btnStart, dialog->m_btnClose}) {
        const QImage picture = button->Bitmap().toImage().convertToFormat(QImage::Format_RGB32);
        // The top left corner of the picture centred in its button, in window coordinates. The
        // offset can be negative: a 110 by 42 picture in a button of 116 by 38 starts at (3, -2),
        // so its outermost rows are cut off.
        const QPoint centre =
            button->geometry().topLeft() + QPoint((button->width() - picture.width()) / 2,
                                                  (button->height() - picture.height()) / 2);
        const QPoint inPicture(picture.width() / 2, picture.height() / 2 + 8);
        EXPECT_EQ(shot.pixel(centre + inPicture), picture.pixel(inPicture))
            << button->objectName().toStdString();
    }
    const QString file = QDir(TARVO_APP_TEST_OUTPUT_DIR).filePath("window.png");
    EXPECT_TRUE(whole.save(file, "PNG")) << file.toStdString();
}

TEST_F(DialogFace, ControlsLieInsideTheWindowWithoutOverlapping) {
    // This state shows the progress bar, so it takes real space in the saved picture. Entering the
    // state sets the bar to zero, so the value has to be set afterwards.
    dialog->EnterState(CTarvoDlg::WindowState::Formatting);
    dialog->m_progress->setValue(40);
    const std::vector<QWidget*> controls = Controls();
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const QRect box = controls[i]->geometry();
        EXPECT_TRUE(dialog->rect().contains(box)) << controls[i]->objectName().toStdString();
        // Starting at i + 1 takes each pair once. Controls that merely touch do not intersect.
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            EXPECT_FALSE(box.intersects(controls[j]->geometry()))
                << controls[i]->objectName().toStdString() << " and "
                << controls[j]->objectName().toStdString();
        }
    }
    const QString file = QDir(TARVO_APP_TEST_OUTPUT_DIR).filePath("window-formatting.png");
    EXPECT_TRUE(dialog->WholeWindowImage().save(file, "PNG")) << file.toStdString();
}

// The rows of the face that carry label ink (anything darker than the light
// background) between x0 and x1.
std::pair<int, int> InkRows(const QImage& face, int x0, int x1, int y0, int y1) {
    // Both stay -1 when there is no ink, which callers use to notice a missing label. The four
    // bounds are inclusive and must lie within the picture, as nothing is clipped here.
    int first = -1;
    int last = -1;
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            if (qGray(face.pixel(x, y)) < 140) {
                if (first < 0) {
                    first = y;
                }
                // Later rows overwrite this, so gaps do not matter: ink in rows 12 and 15 gives
                // {12, 15}.
                last = y;
                break;
            }
        }
    }
    return {first, last};
}

TEST_F(DialogFace, LabelsOfTheFaceAreInLineWithTheirControls) {
    const QImage face = dialog->m_bmpBackground.toImage().convertToFormat(QImage::Format_RGB32);
    // Left of the three controls of the lower panel: the label's ink is
    // centred on the control's middle and does not reach into the control.
    for (QWidget* control :
         {static_cast<QWidget*>(dialog->m_cbDrive), static_cast<QWidget*>(dialog->m_cbFileSystem),
          static_cast<QWidget*>(dialog->m_edLabel)}) {
        SCOPED_TRACE(control->objectName().toStdString());
        const QRect box = control->geometry();
        // Looks four rows past the control on both sides, so that a label sticking out is noticed.
        // For the label field, rows 200 to 222, this scans rows 196 to 226 and columns 10 to 131.
        const auto [top, bottom] =
            InkRows(face, 10, box.left() - 1, box.top() - 4, box.bottom() + 4);
        // Fails for a missing label too, because -1 lies above the control's top row.
        ASSERT_GE(top, box.top());
        ASSERT_LE(bottom, box.bottom());
        EXPECT_NEAR((top + bottom) / 2.0, box.center().y(), 2.0);
        // Nothing of the label under the control itself.
        const auto [under, underEnd] =
            InkRows(face, box.left(), box.right(), box.top(), box.bottom());
        EXPECT_EQ(under, -1);
        (void)underEnd;
    }
    // "Quick Format" right of the check box.
    const QRect check = dialog->m_chkQuick->geometry();
    // The check box covers columns 22 to 37 and rows 239 to 254, so this scans columns 39 to 127
    // and rows 235 to 258.
    const auto [top, bottom] =
        InkRows(face, check.right() + 2, check.right() + 90, check.top() - 4, check.bottom() + 4);
    ASSERT_GE(top, check.top() - 1);
    EXPECT_NEAR((top + bottom) / 2.0, check.center().y(), 2.0);
    // "Device" above the device list, "Setting" above the lower panel.
    const QRect device = dialog->m_cbDevice->geometry();
    // The scan begins at row 8, so any ink found passes and the -1 of a missing label fails.
    EXPECT_GE(InkRows(face, device.left(), device.left() + 60, 8, device.top() - 1).first, 8);
    const QRect drive = dialog->m_cbDrive->geometry();
    const int settingInk =
        InkRows(face, device.left(), device.left() + 60, device.bottom() + 1, drive.top() - 1)
            .first;
    // Here too any ink passes, as the scan starts just below the device list, and -1 fails.
    EXPECT_GT(settingInk, device.bottom());
}

} // namespace
