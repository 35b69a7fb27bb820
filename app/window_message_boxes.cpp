/*
 * Shows message boxes for callers on any thread and returns the answer. Show converts the texts
 * and then calls ShowOnWindowThread, directly when it is already on the thread of
 * windowThreadContext_, otherwise through CallAndWait. Once SetEnding has set the shared flag,
 * both methods return the refusing answer instead of opening a box.
 */
#include "app/window_message_boxes.h"

#include "app/window_thread_call.h"

#include <QMessageBox>
#include <QThread>

// The answer that agrees to nothing: Cancel or No where the box offers it. A box with only Ok has
// no way to refuse, so it yields Ok.
platform::BoxAnswer RefusingAnswer(platform::BoxButtons buttons) {
    switch (buttons) {
    case platform::BoxButtons::OkCancel:
        return platform::BoxAnswer::Cancel;
    case platform::BoxButtons::YesNo:
        return platform::BoxAnswer::No;
    case platform::BoxButtons::Ok:
        break;
    }
    return platform::BoxAnswer::Ok;
}

WindowMessageBoxes::WindowMessageBoxes(QString defaultCaption)
    : defaultCaption_(std::move(defaultCaption)) {}

WindowMessageBoxes::~WindowMessageBoxes() = default;

void WindowMessageBoxes::SetParent(QWidget* parent) {
    parent_ = parent;
}

void WindowMessageBoxes::SetEnding() {
    ending_.store(true);
}

platform::BoxAnswer WindowMessageBoxes::Show(std::string_view text, std::string_view caption,
                                             platform::BoxButtons buttons) {
    // A string_view need not end in a null character, so its length is passed along.
    const QString boxText = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    const QString boxCaption =
        caption.empty() ? defaultCaption_
                        : QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size()));
    if (ending_.load()) {
        return RefusingAnswer(buttons);
    }
    // The window thread shows the box itself; waiting for a call queued to its own thread would
    // never end.
    if (QThread::currentThread() == windowThreadContext_.thread()) {
        return ShowOnWindowThread(boxText, boxCaption, buttons);
    }
    // Starts as a refusal, so the answer is defined even if the lambda does not run. The lambda
    // can use these locals by reference because this thread waits for it.
    platform::BoxAnswer answer = RefusingAnswer(buttons);
    window_thread::CallAndWait(windowThreadContext_,
                               [&] { answer = ShowOnWindowThread(boxText, boxCaption, buttons); });
    return answer;
}

platform::BoxAnswer WindowMessageBoxes::ShowOnWindowThread(const QString& text,
                                                           const QString& caption,
                                                           platform::BoxButtons buttons) {
    // Checked again here: the program may have begun to end while the call
    // was queued.
    if (ending_.load()) {
        return RefusingAnswer(buttons);
    }
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::NoButton, parent_.data());
    // Otherwise Qt guesses the format, and a text that looks like HTML would be rendered as
    // markup.
    box.setTextFormat(Qt::PlainText);
    switch (buttons) {
    case platform::BoxButtons::Ok:
        box.setStandardButtons(QMessageBox::Ok);
        box.setDefaultButton(QMessageBox::Ok);
        box.setEscapeButton(QMessageBox::Ok);
        break;
    // Enter agrees and Escape cancels, which matches RefusingAnswer for the same buttons.
    case platform::BoxButtons::OkCancel:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Ok);
        box.setEscapeButton(QMessageBox::Cancel);
        break;
    case platform::BoxButtons::YesNo:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
        break;
    }
    switch (box.exec()) {
    case QMessageBox::Ok:
        return platform::BoxAnswer::Ok;
    case QMessageBox::Cancel:
        return platform::BoxAnswer::Cancel;
    case QMessageBox::Yes:
        return platform::BoxAnswer::Yes;
    case QMessageBox::No:
        return platform::BoxAnswer::No;
    // A result that is none of the offered buttons counts as a refusal, not as consent.
    default:
        return RefusingAnswer(buttons);
    }
}
