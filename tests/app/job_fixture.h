#pragma once
// The window on a simulated machine, for the tests of the refresh, the
// selection and the format job: the bench is built from BenchDisk
// descriptions, the RecordingPlatform stands in front of the machine, and
// message boxes are answered from a script and recorded.

#include "app/tarvo_dlg.h"
#include "format/format_runs.h"
#include "format/format_stop.h"
#include "job_bench.h"
#include "platform/sim/sim_platform.h"
#include "recording_platform.h"
#include "tests/format/tool_checks.h"
#include "tests/support/sim_fixture.h"
#include "window_helpers.h"

#include <QObject>
#include <QStringList>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace apptest {

// A scripted fault of the simulated machine.
inline sim::FaultDesc MachineFault(std::string target, std::string operation, std::string kind) {
    sim::FaultDesc fault;
    fault.target = std::move(target);
    fault.operation = std::move(operation);
    fault.kind = std::move(kind);
    return fault;
}

// The script's answers, with the recording begun anew when Start's format
// warning shows: Start's checks read the drive before it, and what the tests
// hold against the tables is the job's own doing.
class BoxesThatBeginTheJobRecord final : public platform::MessageBoxes {
public:
    // The recording platform owns these boxes: it is held weakly, or the
    // two would keep each other alive.
    BoxesThatBeginTheJobRecord(std::shared_ptr<sim::ScriptedBoxes> answers,
                               std::weak_ptr<RecordingPlatform> recording)
        : answers_(std::move(answers)), recording_(std::move(recording)) {}
    platform::BoxAnswer Show(std::string_view text, std::string_view caption,
                             platform::BoxButtons buttons) override {
        if (text.rfind("WARNING:\nFormatting", 0) == 0) {
            if (const auto recording = recording_.lock()) {
                recording->Clear();
            }
        }
        return answers_->Show(text, caption, buttons);
    }

private:
    std::shared_ptr<sim::ScriptedBoxes> answers_;
    std::weak_ptr<RecordingPlatform> recording_;
};

class JobTest : public tarvo_test::SimFixture {
protected:
    // Builds the machine and opens the window on it (its first refresh runs).
    void Open(const std::vector<BenchDisk>& disks, const std::string& extraKeys = "",
              double timeScale = 0.001) {
        UseBench(BenchJson(disks, extraKeys), timeScale);
        if (HasFatalFailure()) {
            return;
        }
        recording = std::make_shared<RecordingPlatform>(
            std::shared_ptr<platform::Platform>(&simPlatform(), [](platform::Platform*) {}));
        jobBoxes = std::make_shared<sim::ScriptedBoxes>();
        recording->SetMessageBoxes(
            std::make_shared<BoxesThatBeginTheJobRecord>(jobBoxes, recording));
        platform::Install(recording);
        forget_format_mutex();
        dialog = std::make_unique<CTarvoDlg>();
        QObject::connect(dialog.get(), &CTarvoDlg::StatusTextChanged,
                         [this](const QString& text) { statuses.append(text); });
        dialog->show();
    }

    void TearDown() override {
        if (recording) {
            recording->gate.Release();
        }
        dialog.reset();
        ClearFormatStop();
        forget_format_mutex();
        platform::Install(nullptr);
        recording.reset();
        SimFixture::TearDown();
    }

    // The list steps of a person: choose an entry and let its handler run.
    void ChooseDevice(const QString& entry) {
        const int index = dialog->m_cbDevice->findText(entry);
        ASSERT_GE(index, 0) << entry.toStdString();
        dialog->m_cbDevice->setCurrentIndex(index);
        dialog->OnSelectDevice();
    }
    void ChooseDrive(const QString& entry) {
        const int index = dialog->m_cbDrive->findText(entry);
        ASSERT_GE(index, 0) << entry.toStdString() << " in " << Drives().join(" | ").toStdString();
        dialog->m_cbDrive->setCurrentIndex(index);
        dialog->OnSelectDrive();
    }
    void ChooseFileSystem(const QString& name) {
        dialog->m_cbFileSystem->setCurrentIndex(dialog->m_cbFileSystem->findText(name));
    }

    // Presses Start and serves the window until the worker has ended.
    bool RunJob(int timeoutMs = 60000) {
        statuses.clear();
        dialog->OnStart();
        return ProcessUntil([this] { return dialog->m_bRunning.load() == 0; }, timeoutMs);
    }
    // ... and until the progress timer's last tick has run.
    bool RunJobToIdle(int timeoutMs = 60000) {
        return RunJob(timeoutMs) && ProcessUntil([this] { return dialog->IsIdle(); }, 5000);
    }

    // Serves the window (the worker's calls to it) until the gate holds the worker.
    bool WaitUntilHeld() {
        return ProcessUntil([this] { return recording->gate.IsHeld(); }, 10000);
    }

    QStringList Devices() const { return Entries(*dialog->m_cbDevice); }
    QStringList Drives() const { return Entries(*dialog->m_cbDrive); }
    static QStringList Entries(const QComboBox& list) {
        QStringList texts;
        for (int i = 0; i < list.count(); ++i) {
            texts.append(list.itemText(i));
        }
        return texts;
    }
    std::vector<std::string> BoxTexts() const { return jobBoxes->Texts(); }
    // The boxes shown after the format warning of the last Start.
    std::vector<std::string> JobBoxes() const {
        std::vector<std::string> texts = jobBoxes->Texts();
        for (std::size_t i = texts.size(); i-- > 0;) {
            if (texts[i].rfind("WARNING:\nFormatting", 0) == 0) {
                return {texts.begin() + static_cast<std::ptrdiff_t>(i) + 1, texts.end()};
            }
        }
        return texts;
    }

    // The window as a failed or finished job leaves it.
    void ExpectJobEnded() {
        EXPECT_EQ(dialog->m_bRunning.load(), 0);
        EXPECT_TRUE(dialog->m_cbDevice->isEnabled());
        EXPECT_TRUE(dialog->m_cbDrive->isEnabled());
        EXPECT_TRUE(dialog->m_cbFileSystem->isEnabled());
        EXPECT_TRUE(dialog->m_edLabel->isEnabled());
        EXPECT_TRUE(dialog->m_progress->isVisible());
        EXPECT_EQ(dialog->m_progress->value(), 100);
    }

    // Tools nobody here wrote, on the image of a disk.
    std::filesystem::path Image(const std::string& diskId) {
        return machine().FindDisk(diskId)->imagePath();
    }
    std::string Blkid(const std::string& diskId, std::uint64_t offset) {
        return format_test::RunTool(
                   {"blkid", "-p", "-O", std::to_string(offset), Image(diskId).string()})
            .output;
    }
    // fsck.fat -n on a sparse copy of the volume; its exit status and output.
    format_test::ToolOutput FsckFat(const std::string& diskId, std::uint64_t offset,
                                    std::uint64_t length) {
        const std::filesystem::path copy = stateDir() / "fsck-copy.img";
        EXPECT_TRUE(format_test::SparseCopy(Image(diskId), offset, length, copy));
        auto result = format_test::RunTool({"fsck.fat", "-n", copy.string()});
        std::filesystem::remove(copy);
        return result;
    }
    // Start and count of MBR entry k, as the image holds it.
    std::pair<std::uint32_t, std::uint32_t> MbrEntry(const std::string& diskId, int k) {
        sim::Disk* disk = machine().FindDisk(diskId);
        std::vector<std::uint8_t> sector(disk->sectorBytes());
        EXPECT_TRUE(disk->ReadBlocks(0, sector));
        const auto le32 = [&sector](std::size_t at) {
            return std::uint32_t{sector[at]} | std::uint32_t{sector[at + 1]} << 8 |
                   std::uint32_t{sector[at + 2]} << 16 | std::uint32_t{sector[at + 3]} << 24;
        };
        const std::size_t entry = 446 + 16 * static_cast<std::size_t>(k);
        return {le32(entry + 8), le32(entry + 12)};
    }

    std::shared_ptr<RecordingPlatform> recording;
    std::shared_ptr<sim::ScriptedBoxes> jobBoxes;
    std::unique_ptr<CTarvoDlg> dialog;
    QStringList statuses; // every status text shown, in order
};

} // namespace apptest
