// tarvo format: finds the disk and the volume, refuses what must not be
// written, asks, then runs the window's FormatJob on a worker thread while
// this thread shows its progress and waits for Ctrl-C or SIGTERM.
#include "cli/format_command.h"

#include "app/device_entry.h"
#include "app/format_job.h"
#include "app/format_job_view.h"
#include "app/partition_alignment.h"
#include "app/start_findings.h"
#include "cli/disk_list.h"
#include "cli/progress.h"
#include "cli/stop_signals.h"
#include "drive/drive_context.h"
#include "drive/usb_drive.h"
#include "drive/whole_disk_layout.h"
#include "format/bad_ranges.h"
#include "format/cluster_request.h"
#include "format/fat32_geometry.h"
#include "format/fat32_writer.h"
#include "format/format_runs.h"
#include "format/format_stop.h"
#include "format/volume_prep.h"
#include "platform/platform.h"

#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <istream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kFormattingPhase = "Formatting";
constexpr int kFat32ProgressLimit = 98; // the window's bar stops there until the end
// Longest wait for a signal in one pass of RunJob's loop, and so the pace at which the bar is
// redrawn.
constexpr std::chrono::milliseconds kProgressPeriod{100};

std::string GigabytesText(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f GB",
                  static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
    return text;
}

// The file system names of the window's list: index 0 NTFS, 1 FAT32.
const char* FileSystemName(FileSystem fileSystem) {
    return fileSystem == FileSystem::Fat32 ? "FAT32" : "NTFS";
}

std::string Joined(const std::vector<std::string>& items, const char* separator) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : separator) + item;
    }
    return text;
}

// The window as the command line shows it: the choices given on the command
// line, and everything the job shows, in order, for the thread that follows
// it: each status text (a phase; the format run is the phase "Formatting",
// which the window animates) and each box. The engines' own boxes (the FAT32
// writer's) arrive here too.
class TerminalJobView final : public FormatJobView, public platform::MessageBoxes {
public:
    struct Event {
        bool box = false; // a box; otherwise a phase
        std::string text;
    };

    TerminalJobView(JobChoices choices, bool quick) : choices_(std::move(choices)), quick_(quick) {}

    // These two need no lock: the members they read are const and set before the worker starts.
    JobChoices ReadChoices() override { return choices_; }
    bool ReadQuickFormatBox() override { return quick_; }
    void ShowStatus(const char* text) override {
        const std::lock_guard lock(mutex_);
        status_ = text;
        events_.push_back({false, text});
    }
    // Dropped, because RunJob's loop reads the progress counters itself.
    void ShowProgress(int /*value*/) override {}
    void ShowBox(const char* text) override { AddBox(text); }
    // Adds a phase but leaves status_ alone, so LastStatus still gives the last text that came
    // through ShowStatus.
    void FormatRunBegins() override {
        const std::lock_guard lock(mutex_);
        running_ = true;
        events_.push_back({false, kFormattingPhase});
    }
    void FormatRunEnded() override {
        const std::lock_guard lock(mutex_);
        running_ = false;
    }
    // Answers at once, so the job's thread does not wait for a person: Yes to a yes/no box, Ok to
    // the others. The text is queued and appears through EmitBox; the user's own consent was
    // already taken in Confirmed.
    platform::BoxAnswer Show(std::string_view text, std::string_view /*caption*/,
                             platform::BoxButtons buttons) override {
        AddBox(std::string(text));
        return buttons == platform::BoxButtons::YesNo ? platform::BoxAnswer::Yes
                                                      : platform::BoxAnswer::Ok;
    }

    // What was shown since the last call, in order; whether the run is on.
    std::vector<Event> Take(bool* running) {
        // The events stay stored after they are taken, as Showed searches the whole run. With
        // three stored and taken_ at 1, this returns the second and third and sets taken_ to 3.
        const std::lock_guard lock(mutex_);
        std::vector<Event> taken(events_.begin() + static_cast<std::ptrdiff_t>(taken_),
                                 events_.end());
        taken_ = events_.size();
        *running = running_;
        return taken;
    }
    bool Showed(bool box, std::string_view text) {
        const std::lock_guard lock(mutex_);
        return std::any_of(events_.begin(), events_.end(),
                           [&](const Event& e) { return e.box == box && e.text == text; });
    }
    std::string LastStatus() {
        const std::lock_guard lock(mutex_);
        return status_;
    }

private:
    // Takes the lock itself. A caller that already holds mutex_ would lock it twice, which
    // std::mutex does not allow.
    void AddBox(std::string text) {
        const std::lock_guard lock(mutex_);
        events_.push_back({true, std::move(text)});
    }

    const JobChoices choices_;
    const bool quick_;
    std::mutex mutex_;
    std::string status_;
    std::vector<Event> events_;
    std::size_t taken_ = 0;
    bool running_ = false;
};

// The engines' boxes go to the view while the job runs.
class BoxesInstalled {
public:
    explicit BoxesInstalled(std::shared_ptr<platform::MessageBoxes> boxes) {
        platform::Current().SetMessageBoxes(std::move(boxes));
    }
    // Sets no boxes rather than the ones installed before, so these objects are not to be nested.
    ~BoxesInstalled() { platform::Current().SetMessageBoxes(nullptr); }
    BoxesInstalled(const BoxesInstalled&) = delete;
    BoxesInstalled& operator=(const BoxesInstalled&) = delete;
};

// The cluster size the job's FAT32 run takes, for as long as this lives.
class ClusterRequested {
public:
    explicit ClusterRequested(std::uint32_t bytes) { SetFat32ClusterRequest(bytes); }
    // 0 is also what RunJob passes when no cluster size was given, so the next run starts without
    // a request.
    ~ClusterRequested() { SetFat32ClusterRequest(0); }
    ClusterRequested(const ClusterRequested&) = delete;
    ClusterRequested& operator=(const ClusterRequested&) = delete;
};

// The partition the format will lay out its file system in.
struct Target {
    std::int64_t length = 0;
    std::int64_t startingOffset = 0;
    std::uint32_t sectorBytes = 0;
};

// Carries one format from the listing to the exit code. The options and the console are held by
// reference and have to outlive the object. The progress members below are not reset, so each run
// takes a new object, as RunFormat does.
class FormatCommand {
public:
    FormatCommand(const FormatOptions& options, Console& console) : o_(options), c_(console) {}

    int Run();

private:
    int Message(int code, const std::string& text) {
        c_.err << c_.program << ": " << text << "\n";
        return code;
    }
    std::optional<Target> TargetOf(const ListedDisk& disk, const ListedVolume* volume);
    int CheckFat32Layout(const Target& target);
    std::vector<std::string> UsesOf(const ListedDisk& disk, const ListedVolume* volume);
    void DescribeErasure(const ListedDisk& disk, const ListedVolume* volume);
    bool Confirmed();
    int RunJob(const ListedDisk& disk, const ListedVolume* volume, const Target& target);
    void Emit(const ProgressSample& sample, bool final);
    void EmitBox(const std::string& text);
    void EndBar();

    const FormatOptions& o_;
    Console& c_;
    ProgressMode mode_ = ProgressMode::None;
    // True while the cursor stands at the end of a bar line; EndBar must then come before other
    // text on err.
    bool barShown_ = false;
    int runStartPercent_ = 0;
    // Below zero until the first sample of the format run has been drawn.
    double runStartSeconds_ = -1;
};

// Works out where the new file system will lie, in bytes, without writing. A volume's place comes
// from the listing, while a whole disk's comes from the layout built for its geometry. nullopt
// means that the disk did not open or that its geometry or layout could not be had.
std::optional<Target> FormatCommand::TargetOf(const ListedDisk& disk, const ListedVolume* volume) {
    Target target;
    target.sectorBytes = disk.identity.sectorBytes;
    if (volume != nullptr) {
        target.length = static_cast<std::int64_t>(volume->bytes);
        target.startingOffset = volume->startingOffset;
        // A partition that does not start on a multiple of 8 sectors is moved
        // first and loses the sectors in front of the multiple.
        if (volume->style == platform::PartitionStyle::Mbr && volume->startSector <= 0xFFFFFFFFu &&
            volume->sectors <= 0xFFFFFFFFu) {
            const AlignmentPlan plan =
                PlanAlignment({static_cast<std::uint32_t>(volume->startSector),
                               static_cast<std::uint32_t>(volume->sectors)});
            if (plan.need == AlignmentNeed::Move) {
                // Widened before multiplying, as sectors times bytes can pass 32 bits. A move from
                // sector 63 to 64 puts the offset at 64 * 512 = 32768 instead of 32256.
                target.startingOffset =
                    static_cast<std::int64_t>(std::uint64_t{plan.moved.start} * target.sectorBytes);
                target.length =
                    static_cast<std::int64_t>(std::uint64_t{plan.moved.count} * target.sectorBytes);
            }
        }
        return target;
    }
    platform::Storage& storage = platform::Current().storage();
    platform::OpenOptions readOnly;
    readOnly.write = false;
    const platform::Handle handle =
        storage.Open("\\\\.\\PHYSICALDRIVE" + std::to_string(disk.driveNumber), readOnly);
    if (handle == platform::kNullHandle) {
        return std::nullopt;
    }
    const auto geometry = storage.GetGeometry(handle);
    storage.Close(handle);
    if (!geometry) {
        return std::nullopt;
    }
    const auto layout = BuildWholeDiskLayout(*geometry, 0x0C);
    if (!layout) {
        return std::nullopt;
    }
    target.length = layout->entries[0].length;
    target.startingOffset = layout->entries[0].startingOffset;
    target.sectorBytes = geometry->bytesPerSector;
    return target;
}

// Plans the volume before anything is written and gives kExitDone when the plan works. Without a
// requested size the volume itself does not suit and the code is failed; with one, another size
// may do, so the code is usage and the sizes that fit are named.
int FormatCommand::CheckFat32Layout(const Target& target) {
    const std::uint32_t asked = o_.clusterBytes.value_or(0);
    const Fat32Plan plan =
        planFat32Volume(target.length, target.startingOffset, target.sectorBytes, asked);
    if (plan.status == Fat32Status::Ok) {
        return kExitDone;
    }
    if (asked == 0) {
        // The writer's own texts for a volume it refuses; nothing is written.
        const bool tooBig =
            plan.status == Fat32Status::TooBig || plan.status == Fat32Status::TooManyClusters;
        std::string text = tooBig ? kFat32TooBigMessage : kFat32TooSmallMessage;
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return Message(kExitFailed, text + " (nothing was written)");
    }
    const std::vector<std::uint32_t> allowed =
        AllowedClusterSizes(target.length, target.startingOffset, target.sectorBytes);
    std::string sizes;
    for (const std::uint32_t size : allowed) {
        sizes += (sizes.empty() ? "" : ", ") + std::to_string(size);
    }
    return Message(kExitUsage,
                   "--cluster-size " + std::to_string(asked) + " does not fit this volume (" +
                       std::to_string(target.length) + " bytes, " +
                       std::to_string(target.sectorBytes) + "-byte sectors): " +
                       (allowed.empty() ? std::string("no cluster size gives a FAT32 volume here")
                                        : "the sizes it takes are " + sizes));
}

// Lists the mounts and holders that stand against formatting; an empty result lets Run go on. For
// the whole disk it takes in each volume and the disk's own node, for one volume just that volume.
// `volume` must point into disk.volumes, because it is recognised by its address.
std::vector<std::string> FormatCommand::UsesOf(const ListedDisk& disk, const ListedVolume* volume) {
    std::vector<std::string> uses;
    auto add = [&uses](const std::string& what, const platform::DeviceUse& use) {
        if (!use.mountPoints.empty()) {
            uses.push_back(what + " is mounted on " + Joined(use.mountPoints, ", "));
        }
        if (!use.holders.empty()) {
            uses.push_back(what + " is held open by " + Joined(use.holders, ", "));
        }
    };
    for (const ListedVolume& v : disk.volumes) {
        if ((volume == nullptr || &v == volume) && v.use) {
            add("volume " + std::to_string(v.partitionNumber) + " (" + v.use->node + ")", *v.use);
        }
    }
    if (volume == nullptr) {
        for (const platform::DeviceUse& use : disk.diskUse) {
            add("the disk (" + use.node + ")", use);
        }
    }
    return uses;
}

// Goes to err, which leaves out to results and JSON lines. Run calls it before Confirmed, so it
// also appears with --yes.
void FormatCommand::DescribeErasure(const ListedDisk& disk, const ListedVolume* volume) {
    std::ostream& e = c_.err;
    e << (volume == nullptr ? "This erases ALL data on the disk:\n"
                            : "This erases all data on one volume of the disk:\n");
    e << "  " << disk.entry << "  " << disk.identity.model << ", serial " << disk.identity.serial
      << ", USB serial " << disk.identity.usbSerial << "\n";
    e << "  " << disk.identity.capacityBytes << " bytes (" << disk.capacityText << ")";
    if (!disk.node.empty()) {
        e << ", " << disk.node;
    }
    e << "\n";
    bool any = false;
    for (const ListedVolume& v : disk.volumes) {
        if (volume != nullptr && &v != volume) {
            continue;
        }
        any = true;
        e << "  volume " << v.partitionNumber << " (" << v.letter << ":)  "
          << GigabytesText(v.bytes) << "  " << v.fileSystem.value_or("no file system");
        if (v.label && !v.label->empty()) {
            e << "  label \"" << *v.label << "\"";
        }
        const bool mounted = v.use && !v.use->mountPoints.empty();
        e << "  " << (mounted ? "mounted on " + Joined(v.use->mountPoints, ", ") : "not mounted")
          << "\n";
    }
    if (!any) {
        e << "  (no volumes)\n";
    }
    if (volume == nullptr) {
        e << "It gets one partition from sector 2048 with a new " << FileSystemName(o_.fileSystem)
          << " file system";
    } else {
        e << "Volume " << volume->partitionNumber << " gets a new " << FileSystemName(o_.fileSystem)
          << " file system";
    }
    e << " labelled \"" << o_.label << "\"" << (o_.full ? " (full format)" : " (quick format)")
      << ".\n";
}

// False means that the reason has been printed; Run then returns kExitRefused. --yes is looked at
// first, so it works without a terminal too.
bool FormatCommand::Confirmed() {
    if (o_.yes) {
        return true;
    }
    if (!c_.inTerminal) {
        Message(kExitRefused, "not confirmed: there is no terminal to ask on; give --yes to "
                              "format without the question. Nothing was written.");
        return false;
    }
    c_.err << "Type yes to format: " << std::flush;
    std::string answer;
    std::getline(c_.in, answer);
    // Just the exact word counts: "y", "Yes" and the empty answer left by end of input refuse.
    if (answer != "yes") {
        Message(kExitRefused, "not confirmed. Nothing was written.");
        return false;
    }
    return true;
}

void FormatCommand::EndBar() {
    if (barShown_) {
        c_.err << "\n";
        barShown_ = false;
    }
}

void FormatCommand::Emit(const ProgressSample& sample, bool final) {
    if (mode_ == ProgressMode::Json) {
        c_.out << ProgressJsonLine(sample) << std::endl;
    } else if (mode_ == ProgressMode::Bar) {
        // Remembers where the format run began, so that the phases in front of it can be kept out
        // of the bar's rate. If the run begins 5 s into the job at 0 %, ProgressBarLine gets 0 and
        // 5 with each later sample. Before that, the sample serves as its own start.
        if (runStartSeconds_ < 0 && sample.phase == kFormattingPhase) {
            runStartSeconds_ = sample.seconds;
            runStartPercent_ = sample.percent;
        }
        const bool started = runStartSeconds_ >= 0;
        // Goes back to the start of the line and clears it, so a shorter text leaves no remains of
        // a longer one.
        c_.err << "\r\033[K"
               << ProgressBarLine(sample, o_.full, started ? runStartPercent_ : sample.percent,
                                  started ? runStartSeconds_ : sample.seconds)
               << std::flush;
        barShown_ = true;
        if (final) {
            EndBar();
        }
    }
}

void FormatCommand::EmitBox(const std::string& text) {
    if (mode_ == ProgressMode::Json) {
        nlohmann::ordered_json line;
        line["message"] = text;
        // The replace handler puts a substitute character for bytes that are not valid UTF-8; the
        // default handler would throw.
        c_.out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        return;
    }
    EndBar();
    std::string shown = text;
    while (!shown.empty() && shown.back() == '\n') {
        shown.pop_back();
    }
    c_.err << c_.program << ": " << shown << "\n";
}

// Runs the job on a worker thread while this thread turns its events and counters into output and
// passes a stop request on. The job's result is read from the texts it showed, once the worker has
// been joined. `volume` is null for the whole disk; otherwise it points into disk.volumes.
int FormatCommand::RunJob(const ListedDisk& disk, const ListedVolume* volume,
                          const Target& target) {
    JobChoices choices;
    choices.deviceEntry = QString::fromStdString(disk.entry);
    choices.fileSystemIndex = o_.fileSystem == FileSystem::Fat32 ? 1 : 0;
    if (volume == nullptr) {
        choices.driveIndex = 0;
        choices.driveEntry = QStringLiteral("Whole Hard Disk");
    } else {
        // Index 0 is the whole disk, so volumes count from 1: the third one has a pointer
        // difference of 2 and gets index 3.
        choices.driveIndex = static_cast<int>(volume - disk.volumes.data()) + 1;
        choices.driveEntry = VolumeEntryText(volume->letter);
    }
    JobSetup setup;
    setup.label = o_.label;
    setup.partitionStyle = disk.partitionStyle;
    setup.listedIdentity = disk.identity;
    // The counts a full FAT32 format reports before and after, read as the
    // window's Start reads them; other jobs do not use them.
    if (o_.full && o_.fileSystem == FileSystem::Fat32) {
        setup.healthAtStart = ReadStartFindings(disk.driveNumber).health;
    }

    auto view = std::make_shared<TerminalJobView>(choices, !o_.full);
    const BoxesInstalled boxes(view);
    const ClusterRequested cluster(o_.clusterBytes.value_or(0));
    // The counters and the stop request outlast a run, so they are cleared before the worker
    // starts. Clearing them later could wipe out the new run's values.
    g_nFat32Progress = 0;
    g_nFormatPercent = 0;
    ClearFormatStop();
    DriveContext context;
    StopSignals stopSignals;

    std::atomic<bool> ended{false};
    const Clock::time_point begun = Clock::now();
    // The worker uses locals of this function by reference, which is why the join has to come
    // before they go.
    std::thread worker([&] {
        FormatJob job(*view, context, setup);
        job.FormatDrive();
        // Set after the job returns, so the events it showed are already stored when the loop sees
        // this.
        ended.store(true);
    });

    const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(target.length, 0));
    ProgressSample sample;
    ProgressSample last{"", -1, 0, 0};
    bool stopAsked = false;
    auto emitIfChanged = [&](bool final) {
        // Divided first, so the product cannot pass `total` or overflow. The rest of the division
        // is dropped: 1050 bytes at 50 % give 500.
        sample.bytesDone = total / 100 * static_cast<std::uint64_t>(sample.percent);
        sample.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
        const bool changed = sample.phase != last.phase || sample.percent != last.percent;
        // The bar is redrawn each period (its rate and time left move); a
        // JSON line is written when the phase or the percentage changes.
        if (changed ||
            (mode_ == ProgressMode::Bar && !final && !stopAsked && sample.percent < 100)) {
            Emit(sample, final);
            last = sample;
        }
    };
    for (;;) {
        // Read before Take, so a pass that sees the end still fetches what the job showed last.
        // Read after it, events added in between would be lost when the loop breaks.
        const bool done = ended.load();
        const bool signalled =
            stopSignals.Wait(done ? std::chrono::milliseconds(0) : kProgressPeriod);
        if (signalled && !stopAsked) {
            stopAsked = true;
            RequestFormatStop();
            EndBar();
            c_.err << c_.program << ": stopping the format (signal " << stopSignals.FirstSignal()
                   << ")..." << std::endl;
        }
        bool running = false;
        for (const TerminalJobView::Event& event : view->Take(&running)) {
            if (event.box) {
                EmitBox(event.text);
                continue;
            }
            sample.phase = event.text;
            if (event.text == job_text::kFormatSuccess) {
                // The FAT32 count is held at 98, so the success text brings the last step.
                sample.percent = 100;
            }
            // Called for each phase, so a phase that was followed by another within one pass is
            // still shown.
            emitIfChanged(false);
        }
        if (running) {
            // FAT32 runs count in one global and other runs in another, and the job's context
            // tells which one applies. The maximum below keeps the shown value from falling: 35
            // after 40 stays 40.
            const int now = context.formatKind.load() == kFormatKindFat32
                                ? std::clamp(g_nFat32Progress.load(), 0, kFat32ProgressLimit)
                                : std::clamp(g_nFormatPercent.load(), 0, 100);
            sample.percent = std::max(sample.percent, now);
        }
        if (!sample.phase.empty()) {
            emitIfChanged(done);
        }
        if (done) {
            break;
        }
    }
    // Once joined, the worker no longer writes what the lines below read.
    worker.join();
    EndBar();

    const bool succeeded = view->Showed(false, job_text::kFormatSuccess);
    int code = kExitFailed;
    std::string result = "failed";
    // A stop that came too late to matter is left out here: a job that showed success is reported
    // as such.
    if (stopAsked && !succeeded) {
        code = kExitStopped;
        result = "stopped";
        c_.err << c_.program
               << ": stopped; the volume holds no file system, or the complete new one "
                  "(docs/stopping.md)\n";
    } else if (succeeded) {
        // The file system is there, but without its label the run does not count as done: the
        // success text still appears and the exit code says failed.
        code = view->Showed(true, job_text::kLabelNotSet) ? kExitFailed : kExitDone;
        result = code == kExitDone ? "done" : "failed";
        if (mode_ != ProgressMode::Json) {
            c_.out << job_text::kFormatSuccess << "\n";
        }
        if (o_.full && o_.fileSystem == FileSystem::Fat32 && LastFormatBadRanges().ranges.empty()) {
            const std::string clean = "The verification found no unreadable sectors.";
            if (mode_ == ProgressMode::Json) {
                EmitBox(clean);
            } else {
                c_.out << clean << "\n";
            }
        }
    } else if (view->Showed(true, job_text::kLetterChanged)) {
        code = kExitRefused;
        result = "refused";
        Message(code, "the disk is not the one that was listed: nothing more was written");
    } else {
        Message(code, "the format failed: " + view->LastStatus());
    }
    if (mode_ == ProgressMode::Json) {
        nlohmann::ordered_json line;
        line["result"] = result;
        line["exit"] = code;
        c_.out << line.dump() << std::endl;
    }
    return code;
}

// The checks come in the order of what they need: disk, volume, target, FAT32 plan, uses. The
// question follows, and the job that writes starts after it. Each refusal here returns before
// RunJob.
int FormatCommand::Run() {
    mode_ = o_.progress == ProgressMode::Auto
                ? (c_.errTerminal ? ProgressMode::Bar : ProgressMode::None)
                : o_.progress;
    // `disk` and `volume` below point into this vector, so it must stay unchanged until RunJob
    // returns.
    const std::vector<ListedDisk> disks = ListHalvernDisks();
    const ListedDisk* disk = FindListedDisk(disks, o_.disk);
    if (disk == nullptr) {
        return ReportUnknownDisk(disks, o_.disk, c_.program, c_.err);
    }
    const ListedVolume* volume = nullptr;
    if (o_.volume) {
        for (const ListedVolume& v : disk->volumes) {
            if (v.partitionNumber == *o_.volume) {
                volume = &v;
            }
        }
        if (volume == nullptr) {
            return Message(kExitFailed, disk->entry + " has no volume " +
                                            std::to_string(*o_.volume) + " (" + c_.program +
                                            " list shows its volumes)");
        }
    }
    const std::optional<Target> target = TargetOf(*disk, volume);
    if (!target) {
        return Message(kExitFailed, "cannot read the geometry of " + disk->entry);
    }
    if (o_.fileSystem == FileSystem::Fat32) {
        // Checked ahead of the question, so nobody confirms a format whose plan already fails.
        if (const int refused = CheckFat32Layout(*target); refused != kExitDone) {
            return refused;
        }
    }
    if (const auto uses = UsesOf(*disk, volume); !uses.empty()) {
        for (const std::string& use : uses) {
            Message(kExitRefused, use);
        }
        return Message(kExitRefused, "refused: " + std::string(volume ? "the volume" : "the disk") +
                                         " is in use (unmount it and end what holds it, then "
                                         "try again). Nothing was written.");
    }
    DescribeErasure(*disk, volume);
    if (!Confirmed()) {
        return kExitRefused;
    }
    return RunJob(*disk, volume, *target);
}

} // namespace

// Tries sizes by doubling from the smallest to the largest, so the result is in rising order. A
// size must suit the sector size and also give a plan that works for this volume; an empty result
// means none does.
std::vector<std::uint32_t> AllowedClusterSizes(std::int64_t length, std::int64_t startingOffset,
                                               std::uint32_t bytesPerSector) {
    std::vector<std::uint32_t> sizes;
    for (std::uint32_t size = kFat32MinClusterBytes; size <= kFat32MaxClusterBytes; size *= 2) {
        if (isValidFat32ClusterSize(size, bytesPerSector) &&
            planFat32Volume(length, startingOffset, bytesPerSector, size).status ==
                Fat32Status::Ok) {
            sizes.push_back(size);
        }
    }
    return sizes;
}

int RunFormat(const FormatOptions& options, Console& console) {
    return FormatCommand(options, console).Run();
}

} // namespace cli
