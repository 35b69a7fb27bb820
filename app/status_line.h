#pragma once
// The status line's text fitted to its field. The field is as wide as the
// window's face gives it (210 pixels), and some texts are longer than one
// line of the window's font there ("There are too many partitions in one
// drive"): such a text is shown in the largest smaller size at which it fits
// on one line, and only when none down to the smallest readable size does,
// on two lines. A text is never cut off.

#include <QFont>
#include <QString>

class QLabel;

// The smallest pixel size a status text is shown in.
inline constexpr int kMinStatusPixelSize = 8;

// Sets `text` on the label in the font that fits it (from `base` down).
void SetFittedText(QLabel& label, const QString& text, const QFont& base);
