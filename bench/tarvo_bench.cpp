// tarvo-bench: formats one volume through the same format runs the window
// uses and prints what it cost (the command line: bench_options.h; the
// lines printed: format_bench.h and device_bench.h; docs/performance.md).
//
// Without --device the volume is the partition of T sectors at sector P of a
// one-disk simulated bench (a fresh sparse image of P + T sectors in a
// temporary state folder, or at PATH, which is then kept; an existing
// regular file there is replaced), and the peer — mkfs.fat (FAT32; -F 32
// -S B -s <our sectors per cluster> -h P) or mkntfs (NTFS; -F -c 4096 -s B
// -p P, -Q when quick) — formats a fresh sparse image of the volume's size.
// With --device the target is a loop device through the Linux backend
// (device_bench.h).

#include "bench/bench_measure.h"
#include "bench/bench_options.h"
#include "bench/counting_platform.h"
#include "bench/format_bench.h"
#include "format/fat32_geometry.h"
#include "platform/platform.h"
#include "platform/sim/bench.h"
#include "platform/sim/image_disk.h"
#include "platform/sim/sim_platform.h"

#ifdef TARVO_HAVE_LINUX
#include "bench/device_bench.h"
#endif

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tarvo_bench::Options;

constexpr char kLetter = 'E';

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// What one simulated run formats: the machine (counting device commands) in
// its temporary state folder and the image that backs the disk.
struct SimTarget {
    std::unique_ptr<tarvo_bench::TempFolder> state;
    std::shared_ptr<tarvo_bench::CountingPlatform> platform;
    fs::path image;
};

// A one-disk simulated machine whose only volume is the partition of T
// sectors at P, with the letter E.
std::optional<SimTarget> PrepareSimTarget(const Options& o, std::string* error) {
    // The previous run's machine is still the installed platform and holds
    // its image locked: it ends here, so that a run on the same --image finds
    // the image free (and another process holding it is still refused).
    platform::Install(nullptr);
    SimTarget target;
    target.state = std::make_unique<tarvo_bench::TempFolder>();
    if (target.state->path().empty()) {
        *error = "cannot create a temporary folder";
        return std::nullopt;
    }
    target.image = o.image ? *o.image : target.state->path() / "bench-disk.img";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target.image, ec))) {
        if (!fs::is_regular_file(fs::symlink_status(target.image, ec))) {
            *error = target.image.string() + " exists and is not a regular file";
            return std::nullopt;
        }
        if (const auto holder = sim::ProcessHoldingFile(target.image)) {
            *error = target.image.string() + " is in use by process " + std::to_string(*holder);
            return std::nullopt;
        }
        fs::remove(target.image, ec);
    }
    const std::string bench =
        std::string("{\"letterDelayMs\":0,\"disks\":[{\"id\":\"bench\",\"image\":") +
        JsonString(target.image.string()) + ",\"sectors\":" + std::to_string(o.start + o.sectors) +
        ",\"sectorBytes\":" + std::to_string(o.sectorBytes) +
        ",\"partitions\":[{\"start\":" + std::to_string(o.start) +
        ",\"sectors\":" + std::to_string(o.sectors) +
        ",\"type\":" + std::to_string(o.fat32 ? 0x0C : 0x07) + ",\"letter\":\"" + kLetter +
        "\"}]}]}";
    const sim::BenchLoad load =
        sim::LoadBenchText(bench, "tarvo-bench", sim::BenchProgram::Simulator);
    if (!load.bench) {
        *error = load.error;
        return std::nullopt;
    }
    sim::MachineOptions options;
    options.stateDir = target.state->path() / "state";
    options.timeScale = 1.0;
    std::shared_ptr<sim::SimPlatform> sim = sim::SimPlatform::Create(*load.bench, options, error);
    if (!sim) {
        return std::nullopt;
    }
    if (!sim->machine().VolumeByLetter(kLetter)) {
        *error = "the bench volume got no drive letter";
        return std::nullopt;
    }
    target.platform = std::make_shared<tarvo_bench::CountingPlatform>(sim);
    return target;
}

std::optional<tarvo_bench::FormatRun> RunOurs(const Options& o, std::string* error) {
    std::optional<SimTarget> target = PrepareSimTarget(o, error);
    if (!target) {
        return std::nullopt;
    }
    tarvo_bench::FormatRun run =
        tarvo_bench::FormatThroughPlatform(target->platform, kLetter, o.fat32, !o.full);
    run.allocatedKib = tarvo_bench::AllocatedKib(target->image);
    // The platform stays installed until the next run ends it.
    return run;
}

// The peer tool on a fresh sparse image of the volume's size.
tarvo_bench::PeerFormatRun RunPeer(const Options& o) {
    tarvo_bench::PeerFormatRun run;
    tarvo_bench::TempFolder folder;
    const fs::path image = folder.path() / "peer.img";
    {
        const int fd = ::open(image.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
            return run;
        }
        const bool sized = ::ftruncate(fd, static_cast<off_t>(o.sectors * o.sectorBytes)) == 0;
        ::close(fd);
        if (!sized) {
            return run;
        }
    }
    std::vector<std::string> args;
    if (o.fat32) {
        const auto length = static_cast<std::int64_t>(o.sectors * o.sectorBytes);
        args = {tarvo_bench::FindTool({"/usr/sbin/mkfs.fat", "/sbin/mkfs.fat"}),
                "-F",
                "32",
                "-S",
                std::to_string(o.sectorBytes),
                "-s",
                std::to_string(getSectorsPerCluster(length, o.sectorBytes)),
                "-h",
                std::to_string(o.start),
                image.string()};
    } else {
        args = {tarvo_bench::FindTool({"/usr/sbin/mkntfs", "/sbin/mkntfs"}),
                "-F",
                "-c",
                "4096",
                "-s",
                std::to_string(o.sectorBytes),
                "-p",
                std::to_string(o.start)};
        if (!o.full) {
            args.push_back("-Q");
        }
        args.push_back(image.string());
    }
    const tarvo_bench::ToolRun tool = tarvo_bench::RunTool(std::move(args));
    run.ok = tool.ok;
    run.seconds = tool.seconds;
    run.peakRssKib = tool.peakRssKib;
    run.allocatedKib = tarvo_bench::AllocatedKib(image);
    return run;
}

int RunSimFormat(const Options& o) {
    return tarvo_bench::RunFormatBench(
        o, [&o](std::string* error) { return RunOurs(o, error); }, [&o] { return RunPeer(o); });
}

} // namespace

int main(int argc, char** argv) {
    const tarvo_bench::ParsedCommandLine parsed = tarvo_bench::ParseCommandLine(argc, argv);
    if (parsed.help) {
        std::fputs(tarvo_bench::UsageText(), stdout);
        return 0;
    }
    if (parsed.version) {
        std::puts("tarvo-bench " TARVO_VERSION);
        return 0;
    }
    if (!parsed.options) {
        if (!parsed.error.empty()) {
            std::fprintf(stderr, "tarvo-bench: %s\n", parsed.error.c_str());
        }
        std::fputs(tarvo_bench::UsageText(), stderr);
        return 2;
    }
    const Options& o = *parsed.options;
    if (!o.device) {
        return RunSimFormat(o);
    }
#ifdef TARVO_HAVE_LINUX
    return o.command == tarvo_bench::Command::Verify ? tarvo_bench::RunDeviceVerify(o)
                                                     : tarvo_bench::RunDeviceFormat(o);
#else
    std::fputs("tarvo-bench: --device is not available: this build has no Linux backend\n", stderr);
    return 2;
#endif
}
