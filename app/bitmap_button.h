#pragma once
// A push button whose face is a picture: the picture is drawn centred on the
// button and clipped to it, pressed buttons shift it by one pixel, and the
// keyboard focus shows as a dotted rectangle inside the button.

#include <QPixmap>
#include <QPushButton>

class BitmapButton : public QPushButton {
    Q_OBJECT

public:
    explicit BitmapButton(QWidget* parent = nullptr);

    void SetBitmap(const QPixmap& bitmap);
    const QPixmap& Bitmap() const { return m_bitmap; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_bitmap;
};
