// Every status text the window shows fits its field: rendered in the status
// line, none is cut off, and none is drawn smaller than the smallest size.
#include "app/format_job.h"
#include "app/status_line.h"
#include "app/tarvo_dlg.h"
#include "fake_platform.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <gtest/gtest.h>

namespace {

QStringList EveryStatusText() {
    QStringList texts = {
        "Enumerate Device Success!",
        "No Device",
        job_text::kNoDrive,
        job_text::kGettingFormatInfo,
        job_text::kNoVolumeAfterLayout,
        job_text::kLayoutNotWritten,
        job_text::kGetInfoFailed,
        job_text::kPartitionInfoRefused,
        job_text::kTooManyPartitions,
        job_text::kSectorZeroUnreadable,
        job_text::kSectorZeroUnwritable,
        job_text::kTableNotReRead,
        job_text::kReadyFormatting,
        job_text::kRefreshThenFormat,
        job_text::kFormatSuccess,
        job_text::kFormatFailed,
        CTarvoDlg::kStoppingText,
    };
    for (int dots = 1; dots <= 8; ++dots) {
        texts.append(QStringLiteral("Formatting") + QString(dots, QLatin1Char('.')));
    }
    return texts;
}

// The columns and rows of the field's inside that hold ink (dark pixels).
struct Ink {
    int left = -1, right = -1, top = -1, bottom = -1;
};

Ink InkIn(const QImage& image, const QRect& inside) {
    Ink ink;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            if (qGray(image.pixel(x, y)) >= 128) {
                continue;
            }
            ink.left = ink.left < 0 ? x : std::min(ink.left, x);
            ink.right = std::max(ink.right, x);
            ink.top = ink.top < 0 ? y : std::min(ink.top, y);
            ink.bottom = std::max(ink.bottom, y);
        }
    }
    return ink;
}

TEST(StatusLine, EveryStatusTextIsShownWholeInItsField) {
    apptest::FakeMachine machine;
    CTarvoDlg dialog;
    dialog.show();
    QLabel& field = *dialog.m_stStatus;
    ASSERT_EQ(field.size(), QSize(210, 22));
    const QRect inside = field.contentsRect();
    for (const QString& text : EveryStatusText()) {
        SCOPED_TRACE(text.toStdString());
        dialog.SetStatusText(text);
        ASSERT_EQ(field.text(), text);
        const QFont font = field.font();
        EXPECT_GE(QFontInfo(font).pixelSize(), kMinStatusPixelSize);
        // The text's box in the font it is drawn in lies inside the field.
        const int flags = Qt::AlignCenter | (field.wordWrap() ? Qt::TextWordWrap : 0);
        const QRect needed = QFontMetrics(font).boundingRect(inside, flags, text);
        EXPECT_TRUE(inside.contains(needed))
            << "needs " << needed.width() << "x" << needed.height() << ", has " << inside.width()
            << "x" << inside.height();
        // And as drawn: ink, none of it at the edge of the field's inside.
        const QImage image = field.grab().toImage();
        const Ink ink = InkIn(image, inside);
        ASSERT_GE(ink.left, 0) << "nothing drawn";
        EXPECT_GT(ink.left, inside.left());
        EXPECT_LT(ink.right, inside.right());
        EXPECT_GT(ink.top, inside.top());
        EXPECT_LT(ink.bottom, inside.bottom());
    }
}

TEST(StatusLine, AShortTextKeepsTheWindowsFontAndALongOneGetsSmallerOnly) {
    apptest::FakeMachine machine;
    CTarvoDlg dialog;
    dialog.show();
    const int windowPixels = QFontInfo(dialog.font()).pixelSize();
    dialog.SetStatusText(job_text::kFormatSuccess);
    EXPECT_EQ(QFontInfo(dialog.m_stStatus->font()).pixelSize(), windowPixels);
    dialog.SetStatusText(job_text::kTooManyPartitions);
    EXPECT_LT(QFontInfo(dialog.m_stStatus->font()).pixelSize(), windowPixels);
    EXPECT_EQ(dialog.m_stStatus->text(), QString(job_text::kTooManyPartitions));
    // Back to a short text: back to the window's font.
    dialog.SetStatusText(job_text::kFormatFailed);
    EXPECT_EQ(QFontInfo(dialog.m_stStatus->font()).pixelSize(), windowPixels);
}

} // namespace
