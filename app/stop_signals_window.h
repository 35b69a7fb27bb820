#pragma once
// The stop signals (app/stop_signals.h) in a program with the window: they
// take the window's own stop path. Created once after the QApplication, on
// the window thread, for the life of the program.
//
// On SIGTERM, SIGINT or SIGHUP the window is stopped as after Yes to "Do you
// really want to stop formatting?" (CTarvoDlg::StopAndEnd): every control is
// disabled, "Stopping the format...", the job ends at its next boundary, the
// window closes and the program ends. A box that is open (the start-up
// warning, the format warning, the stop question, a job's box) is closed
// with its refusing answer, and any box or window shown afterwards is ended
// as soon as it appears, so nothing waits for a person.

#include <QObject>

class QSocketNotifier;

class StopSignalWatcher final : public QObject {
public:
    StopSignalWatcher();
    ~StopSignalWatcher() override;
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnSignal();
    static void EndWindow(QObject* window);

    QSocketNotifier* notifier_ = nullptr;
    bool stopping_ = false;
};
