#pragma once
// Small helpers for driving the window in tests.

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QWidget>
#include <functional>

namespace apptest {

// Processes events until `done` holds or `timeoutMs` passes; returns done().
inline bool ProcessUntil(const std::function<bool()>& done, int timeoutMs = 3000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qWait(1);
    }
    return true;
}

// The first visible top-level widget of type T, or nullptr.
template <typename T> T* VisibleTopLevel() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* typed = qobject_cast<T*>(widget); typed != nullptr && widget->isVisible()) {
            return typed;
        }
    }
    return nullptr;
}

} // namespace apptest
