#include "app/stop_signals_window.h"

#include "app/stop_signals.h"
#include "app/tarvo_dlg.h"

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

StopSignalWatcher::StopSignalWatcher() {
    const int readEnd = InstallStopSignals();
    if (readEnd < 0) {
        return; // the signals keep their default: they end the process
    }
    notifier_ = new QSocketNotifier(readEnd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { OnSignal(); });
    // A signal that came before the notifier existed.
    if (StopSignalReceived() != 0) {
        QTimer::singleShot(0, this, [this] { OnSignal(); });
    }
}

StopSignalWatcher::~StopSignalWatcher() {
    if (stopping_) {
        qApp->removeEventFilter(this);
    }
}

void StopSignalWatcher::EndWindow(QObject* window) {
    // Queued: a window being shown (inside exec) cannot end before its event
    // loop runs, and a box's answer is read when its loop returns.
    QTimer::singleShot(0, window, [window = QPointer<QObject>(window)] {
        if (auto* dialog = qobject_cast<CTarvoDlg*>(window.data())) {
            dialog->StopAndEnd(QDialog::Rejected);
        } else if (auto* box = qobject_cast<QMessageBox*>(window.data())) {
            box->done(QDialog::Rejected); // read as the refusing answer
        }
    });
}

void StopSignalWatcher::OnSignal() {
    DrainStopSignalPipe();
    if (stopping_) {
        return;
    }
    stopping_ = true;
    // The format stop itself was requested by the handler; the window now
    // takes its stop path, and what it shows from here on ends at once.
    qApp->installEventFilter(this);
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (qobject_cast<CTarvoDlg*>(window) != nullptr ||
            (qobject_cast<QMessageBox*>(window) != nullptr && window->isVisible())) {
            EndWindow(window);
        }
    }
}

bool StopSignalWatcher::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show && (qobject_cast<CTarvoDlg*>(watched) != nullptr ||
                                          qobject_cast<QMessageBox*>(watched) != nullptr)) {
        EndWindow(watched);
    }
    return QObject::eventFilter(watched, event);
}
