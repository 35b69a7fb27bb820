#pragma once
// What the format job's worker sees of the window: the choices it reads when
// it begins, and the status line, the bar, the boxes and the "Formatting"
// animation it drives. The window implements it; the job knows nothing else
// of the window, and the window nothing of the job's steps.
//
// Threads: every operation is called on the worker thread. Reading the
// choices and showing a box wait for the window thread's answer; the status
// line and the bar are queued to it.

#include <QString>

// The choices of the window, as the worker reads them when the job begins.
struct JobChoices {
    QString deviceEntry; // "%d: %s"
    int driveIndex = -1; // 0: "Whole Hard Disk"; above: a volume "%c:"
    QString driveEntry;
    int fileSystemIndex = 0; // 0: NTFS, any other: FAT32
};

class FormatJobView {
public:
    virtual ~FormatJobView() = default;

    virtual JobChoices ReadChoices() = 0;
    // The quick-format box as it is now (read when the format run begins).
    virtual bool ReadQuickFormatBox() = 0;
    virtual void ShowStatus(const char* text) = 0;
    virtual void ShowProgress(int value) = 0;
    // A box with OK; returns once it was answered.
    virtual void ShowBox(const char* text) = 0;
    // The format run begins and ends: the window animates the status line
    // meanwhile.
    virtual void FormatRunBegins() = 0;
    virtual void FormatRunEnded() = 0;
};
