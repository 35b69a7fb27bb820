#include "app/status_line.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>

namespace {

// The part of the field the text may use: inside the frame, one pixel clear
// of it on the left and right.
QRect TextArea(const QLabel& label) {
    return label.contentsRect().adjusted(1, 0, -1, 0);
}

bool FitsOnOneLine(const QFont& font, const QString& text, const QRect& area) {
    const QFontMetrics metrics(font);
    return metrics.horizontalAdvance(text) <= area.width() && metrics.height() <= area.height();
}

bool FitsWrapped(const QFont& font, const QString& text, const QRect& area) {
    const QRect needed =
        QFontMetrics(font).boundingRect(area, Qt::AlignCenter | Qt::TextWordWrap, text);
    return needed.width() <= area.width() && needed.height() <= area.height();
}

} // namespace

void SetFittedText(QLabel& label, const QString& text, const QFont& base) {
    const QRect area = TextArea(label);
    const int basePixels = QFontInfo(base).pixelSize();
    QFont font = base;
    bool wrap = false;
    if (!FitsOnOneLine(base, text, area)) {
        bool found = false;
        for (int pixels = basePixels - 1; pixels >= kMinStatusPixelSize && !found; --pixels) {
            font.setPixelSize(pixels);
            found = FitsOnOneLine(font, text, area);
        }
        for (int pixels = basePixels; pixels >= kMinStatusPixelSize && !found; --pixels) {
            font.setPixelSize(pixels);
            found = wrap = FitsWrapped(font, text, area);
        }
        if (!found) {
            // Longer than any text of the program: as small as it goes, wrapped.
            font.setPixelSize(kMinStatusPixelSize);
            wrap = true;
        }
    }
    label.setWordWrap(wrap);
    label.setFont(font);
    label.setText(text);
}
