/*
 * Turns the argument vector into filled options, a help or version request, or a refusal with its
 * reason. ParseCommandLine works in two stages: the loop checks each option by itself and notes
 * which were given, then the block after it checks that the combination suits the command. Those
 * notes are needed because a default in Options looks the same as a typed value. The first problem
 * ends the parse, so one reason is reported at a time, and options is set only when everything has
 * passed.
 */
#include "bench/bench_options.h"

#include <cerrno>
#include <cstdlib>

namespace tarvo_bench {

namespace {

// The largest 32-bit number, 4294967295: an MBR partition entry holds its start and its sector
// count in 32 bits each.
constexpr std::uint64_t kMaxMbrValue = 0xFFFFFFFFull;
constexpr std::uint64_t kMaxRuns = 1000;

// Takes decimal digits with nothing around them. The first character is tested here because
// strtoull would skip blanks and accept a sign, turning "-1" into a huge number. "12x" is refused
// because end then points at the x.
std::optional<std::uint64_t> ParseNumber(const char* text) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return std::nullopt;
    }
    char* end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success, so an older error
    // would otherwise refuse a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

// Leaves options empty, which is how a refusal differs from a parsed command line.
ParsedCommandLine Refuse(std::string why) {
    ParsedCommandLine parsed;
    parsed.error = std::move(why);
    return parsed;
}

} // namespace

const char* UsageText() {
    return "usage: tarvo-bench format --sectors T --start P --sector-bytes B --fs FAT32|NTFS\n"
           "                          [--full] [--image PATH] [--compare] [--runs N]\n"
           "       tarvo-bench format --device /dev/loopN [--fs FAT32|NTFS] [--full]\n"
           "                          [--compare] [--runs N]\n"
           "       tarvo-bench format --device /dev/sdX[N] --emulator-bench BENCH.json\n"
           "                          [--fs FAT32|NTFS] [--full] [--compare] [--runs N]\n"
           "       tarvo-bench verify --device /dev/loopN [--runs N]\n"
           "       tarvo-bench --help | --version\n";
}

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv) {
    if (argc < 2) {
        return {};
    }
    const std::string command = argv[1];
    // Counts only as the sole argument: with more words after it, "--help" goes on to the command
    // test and is refused as unknown.
    if (argc == 2 && (command == "--help" || command == "-h")) {
        ParsedCommandLine parsed;
        parsed.help = true;
        return parsed;
    }
    if (argc == 2 && (command == "--version" || command == "-v")) {
        ParsedCommandLine parsed;
        parsed.version = true;
        return parsed;
    }
    Options o;
    if (command == "format") {
        o.command = Command::Format;
    } else if (command == "verify") {
        o.command = Command::Verify;
    } else {
        return Refuse("unknown command \"" + command + "\"");
    }
    bool haveSectors = false, haveStart = false, haveBytes = false, haveFs = false;
    bool haveRuns = false;
    // An option may be given twice; the later value replaces the earlier one.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option listed here takes the next argument whatever it looks like: in "--image
        // --full" the path is "--full". A new option with a value has to be added here as well, or
        // value is still null in its branch.
        const bool takesValue = arg == "--sectors" || arg == "--start" || arg == "--sector-bytes" ||
                                arg == "--runs" || arg == "--fs" || arg == "--image" ||
                                arg == "--device" || arg == "--emulator-bench";
        const char* value = nullptr;
        if (takesValue) {
            if (i + 1 >= argc) {
                return Refuse(arg + " needs a value");
            }
            value = argv[++i];
        }
        if (arg == "--sectors" || arg == "--start" || arg == "--sector-bytes" || arg == "--runs") {
            const auto n = ParseNumber(value);
            if (!n) {
                return Refuse(arg + " needs a whole number, not \"" + value + "\"");
            }
            if (arg == "--sectors") {
                o.sectors = *n;
                haveSectors = true;
            } else if (arg == "--start") {
                o.start = *n;
                haveStart = true;
            } else if (arg == "--sector-bytes") {
                if (*n != 512 && *n != 4096) {
                    return Refuse("--sector-bytes is 512 or 4096");
                }
                o.sectorBytes = static_cast<std::uint32_t>(*n);
                haveBytes = true;
            } else {
                if (*n < 1 || *n > kMaxRuns) {
                    return Refuse("--runs is 1 to 1000");
                }
                // The range test above leaves 1 to 1000, so the cast to int loses nothing.
                o.runs = static_cast<int>(*n);
                haveRuns = true;
            }
        } else if (arg == "--fs") {
            const std::string name = value;
            if (name != "FAT32" && name != "NTFS") {
                return Refuse("--fs is FAT32 or NTFS");
            }
            o.fat32 = name == "FAT32";
            haveFs = true;
        } else if (arg == "--image") {
            if (*value == '\0') {
                return Refuse("--image needs a path");
            }
            // Resolved against the current directory now, so a later change of directory does not
            // move the image.
            o.image = std::filesystem::absolute(value);
        } else if (arg == "--device") {
            if (*value == '\0') {
                return Refuse("--device needs a loop device");
            }
            o.device = value;
        } else if (arg == "--emulator-bench") {
            if (*value == '\0') {
                return Refuse("--emulator-bench needs the bench file the emulator serves");
            }
            o.emulatorBench = value;
        } else if (arg == "--full") {
            o.full = true;
        } else if (arg == "--compare") {
            o.compare = true;
        } else {
            return Refuse("unknown option \"" + arg + "\"");
        }
    }

    if (o.command == Command::Verify) {
        if (!o.device) {
            return Refuse("verify needs --device /dev/loopN");
        }
        // haveFs is tested and not fat32, since "--fs FAT32" equals the default and would
        // otherwise pass unnoticed.
        if (haveSectors || haveStart || haveBytes || haveFs || o.image || o.full || o.compare ||
            o.emulatorBench) {
            return Refuse("verify takes only --device and --runs");
        }
    } else if (o.device) {
        // --fs is not refused here: it still picks the file system for the device, and without it
        // FAT32 stands.
        if (haveSectors || haveStart || haveBytes || o.image) {
            return Refuse("--device formats the whole device: --sectors, --start, "
                          "--sector-bytes and --image do not apply");
        }
    } else if (o.emulatorBench) {
        // Reached only when no device was given; with one, the branch above has already accepted
        // the bench file.
        return Refuse("--emulator-bench goes with --device");
    } else {
        if (!haveSectors || !haveStart || !haveBytes || !haveFs) {
            return Refuse("format needs --sectors, --start, --sector-bytes and --fs "
                          "(or --device)");
        }
        // Checked after the loop, where a format without a device is known to be meant. 0 is
        // refused for both, 4294967295 is still accepted.
        if (o.sectors == 0 || o.sectors > kMaxMbrValue || o.start == 0 || o.start > kMaxMbrValue) {
            return Refuse("--sectors and --start are 1 to 4294967295");
        }
    }
    // Only a missing --runs becomes 5: "--compare --runs 1" stays at 1, and a plain format keeps
    // the 1 from Options.
    if (!haveRuns && (o.compare || o.command == Command::Verify)) {
        o.runs = 5;
    }
    ParsedCommandLine parsed;
    parsed.options = std::move(o);
    return parsed;
}

} // namespace tarvo_bench
