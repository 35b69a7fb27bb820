#pragma once
// Message boxes shown by the window: a QMessageBox on the window thread.
//
// Show may be called from any thread. On the window thread the box runs at
// once; from another thread the call is queued to the window thread and
// blocks until the user answers. Once the window has been told that the
// program is ending (SetEnding), boxes are no longer shown: the calls return
// at once with the refusing answer (Cancel or No; OK for a box with OK only),
// so that a worker finishing its step never waits on a window that is gone.

#include "platform/message_box.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <atomic>
#include <mutex>

class WindowMessageBoxes final : public platform::MessageBoxes {
public:
    // Must be constructed on the window thread. `defaultCaption` is used for
    // boxes that bring no caption of their own.
    explicit WindowMessageBoxes(QString defaultCaption);
    ~WindowMessageBoxes() override;

    // The window the boxes are shown over (none: centred on the screen).
    void SetParent(QWidget* parent);
    void SetEnding();

    platform::BoxAnswer Show(std::string_view text, std::string_view caption,
                             platform::BoxButtons buttons) override;

private:
    platform::BoxAnswer ShowOnWindowThread(const QString& text, const QString& caption,
                                           platform::BoxButtons buttons);

    QString defaultCaption_;
    QObject windowThreadContext_; // lives on the window thread; receives queued calls
    QPointer<QWidget> parent_;    // window thread only
    std::atomic<bool> ending_{false};
};

// The answer a box gets when nobody can answer it.
platform::BoxAnswer RefusingAnswer(platform::BoxButtons buttons);
