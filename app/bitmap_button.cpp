/*
 * Paints the whole button in one handler: the style's plain button while no pixmap is set,
 * otherwise the pixmap, then a veil if disabled, then the focus frame on top. SetBitmap stores the
 * pixmap and schedules the repaint.
 */
#include "app/bitmap_button.h"

#include <QPainter>
#include <QStyleOptionFocusRect>

BitmapButton::BitmapButton(QWidget* parent) : QPushButton(parent) {
    // The picture is the whole face; the dialog's face shows through around it.
    setAttribute(Qt::WA_NoSystemBackground);
}

void BitmapButton::SetBitmap(const QPixmap& bitmap) {
    m_bitmap = bitmap;
    update();
}

void BitmapButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setClipRect(rect());
    if (m_bitmap.isNull()) {
        // Without its picture the button still shows as a button.
        QStyleOptionButton option;
        initStyleOption(&option);
        style()->drawControl(QStyle::CE_PushButton, &option, &painter, this);
        return;
    }
    // Logical size, since drawPixmap draws in logical units: 200 device pixels at ratio 2 count as
    // 100.
    const QSize size = m_bitmap.deviceIndependentSize().toSize();
    // A picture larger than the button gets a negative origin, so both sides are cropped.
    QPoint origin((width() - size.width()) / 2, (height() - size.height()) / 2);
    if (isDown()) {
        origin += QPoint(1, 1);
    }
    painter.drawPixmap(origin, m_bitmap);
    if (!isEnabled()) {
        painter.fillRect(rect(), QColor(255, 255, 255, 128));
    }
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = rect().adjusted(4, 4, -4, -4);
        focus.backgroundColor = palette().color(QPalette::Button);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
}
