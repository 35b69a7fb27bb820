/*
 * Turns the words of a command line into an Invocation, or into one error message. ParseInvocation
 * picks a parser by the first word; that parser walks the remaining words, filling its own options
 * and setting the command last. Words that are not options go through TakeDisk, and DiskGiven
 * checks after the loop that one was found. The parsers look only at the text and touch no disk,
 * so whether the named disk exists is not settled here. SubcommandIndex serves callers whose own
 * options come before the subcommand.
 */
#include "cli/cli_options.h"

#include <charconv>

namespace cli {
namespace {

// A decimal number without sign, blanks or suffix that fits 32 bits.
std::optional<std::uint32_t> ParseCount(std::string_view text) {
    // from_chars skips no blanks and accepts no plus sign, and an unsigned target rules out a
    // minus. "4k" stops before the end and 4294967296 is out of range, so both give nullopt.
    std::uint32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [place, failure] = std::from_chars(text.data(), end, value);
    if (text.empty() || failure != std::errc{} || place != end) {
        return std::nullopt;
    }
    return value;
}

// Takes the value of option `name` at arguments[i + 1].
bool TakeValue(const std::vector<std::string>& arguments, std::size_t& i, std::string* value,
               std::string* error) {
    // The next argument is taken whatever it looks like: in "--label --full" the label is
    // "--full". Moving i on keeps the caller's loop from reading the value again as an option.
    if (i + 1 >= arguments.size()) {
        *error = "option " + arguments[i] + " needs a value";
        return false;
    }
    *value = arguments[++i];
    return true;
}

bool IsHelp(std::string_view argument) {
    return argument == "--help" || argument == "-h";
}

// An argument of `subcommand` that none of its options took: an unknown
// option, or its one DISK.
bool TakeDisk(std::string_view subcommand, const std::string& argument,
              std::optional<std::string>& disk, std::string* error) {
    const std::string name(subcommand);
    // Only two leading dashes mark an option here; "#2", a serial or a device node passes on as
    // the DISK.
    if (argument.size() > 1 && argument[0] == '-' && argument[1] == '-') {
        *error = name + ": unknown option '" + argument + "'";
        return false;
    }
    // A second DISK is refused even when it repeats the first, so a command never has to choose
    // between two targets.
    if (disk) {
        *error = name + ": unexpected argument '" + argument + "' (one DISK only)";
        return false;
    }
    disk = argument;
    return true;
}

// The DISK that TakeDisk found; false and a message when there was none.
bool DiskGiven(std::string_view subcommand, const std::optional<std::string>& disk, std::string* to,
               std::string* error) {
    if (!disk) {
        *error = std::string(subcommand) +
                 ": which disk? Give its USB serial, its device node or #N (see list)";
        return false;
    }
    *to = *disk;
    return true;
}

bool ParseList(const std::vector<std::string>& arguments, Invocation* invocation,
               std::string* error) {
    // Index 0 holds the subcommand itself.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--json") {
            invocation->list.json = true;
        } else if (a == "--all") {
            invocation->list.all = true;
        } else if (IsHelp(a)) {
            // Help ends the parse at once. "list --help --bogus" shows the usage, while "list
            // --bogus --help" has already failed on the unknown option.
            invocation->command = Command::Help;
            invocation->topic = "list";
            return true;
        } else {
            *error =
                (a.rfind("-", 0) == 0 ? "list: unknown option '" : "list: unexpected argument '") +
                a + "'";
            return false;
        }
    }
    invocation->command = Command::List;
    return true;
}

// Works in two stages. The loop collects options in whatever order they come, and a repeated
// option overwrites the earlier value. Rules that involve more than one option, or an option left
// out, wait until the loop is done, so the order of the words does not change the verdict. After a
// failure the invocation may be partly filled and must not be used.
bool ParseFormat(const std::vector<std::string>& arguments, Invocation* invocation,
                 std::string* error) {
    FormatOptions& o = invocation->format;
    // Kept only for the check below. The options carry no such flag: a volume that is not set is
    // what stands for the whole disk.
    bool wholeDisk = false;
    // Optional, so that "not given" can be told from a wrong name and get its own message.
    std::optional<std::string> fileSystem;
    std::optional<std::string> disk;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        std::string value;
        if (IsHelp(a)) {
            invocation->command = Command::Help;
            invocation->topic = "format";
            return true;
        }
        if (a == "--whole-disk") {
            wholeDisk = true;
        } else if (a == "--full") {
            o.full = true;
        } else if (a == "--yes") {
            o.yes = true;
        } else if (a == "--volume") {
            if (!TakeValue(arguments, i, &value, error)) {
                return false;
            }
            o.volume = ParseCount(value);
            // Partition numbers start at 1, so 0 is refused along with text that is not a number.
            // The message quotes value, the text as typed.
            if (!o.volume || *o.volume == 0) {
                *error =
                    "format: --volume takes a partition number (1, 2, ...), not '" + value + "'";
                return false;
            }
        } else if (a == "--fs") {
            if (!TakeValue(arguments, i, &value, error)) {
                return false;
            }
            fileSystem = value;
        } else if (a == "--label") {
            if (!TakeValue(arguments, i, &value, error)) {
                return false;
            }
            o.label = value;
        } else if (a == "--cluster-size") {
            if (!TakeValue(arguments, i, &value, error)) {
                return false;
            }
            o.clusterBytes = ParseCount(value);
            // Only the form of the number is tested here: 1000 passes this line. Whether a cluster
            // size fits the file system at all is asked after the loop, since --fs may still
            // follow.
            if (!o.clusterBytes) {
                *error = "format: --cluster-size takes a size in bytes (512, 1024, ... 65536), "
                         "not '" +
                         value + "'";
                return false;
            }
        } else if (a == "--progress") {
            if (!TakeValue(arguments, i, &value, error)) {
                return false;
            }
            if (value == "auto") {
                o.progress = ProgressMode::Auto;
            } else if (value == "bar") {
                o.progress = ProgressMode::Bar;
            } else if (value == "json") {
                o.progress = ProgressMode::Json;
            } else if (value == "none") {
                o.progress = ProgressMode::None;
            } else {
                *error = "format: --progress is auto, bar, json or none, not '" + value + "'";
                return false;
            }
        } else if (!TakeDisk("format", a, disk, error)) {
            return false;
        }
    }
    if (!DiskGiven("format", disk, &o.disk, error)) {
        return false;
    }
    // Equal means both or neither: with both given it compares true with true, with neither false
    // with false. Exactly one of them gets through, so the whole disk is never chosen by leaving
    // something out.
    if (wholeDisk == o.volume.has_value()) {
        *error = "format: give either --whole-disk or --volume N";
        return false;
    }
    if (!fileSystem) {
        *error = "format: give the file system: --fs fat32 or --fs ntfs";
        return false;
    }
    // Lower case and capitals are accepted, but not a mixture such as "Fat32".
    if (*fileSystem == "fat32" || *fileSystem == "FAT32") {
        o.fileSystem = FileSystem::Fat32;
    } else if (*fileSystem == "ntfs" || *fileSystem == "NTFS") {
        o.fileSystem = FileSystem::Ntfs;
    } else {
        *error = "format: --fs is fat32 or ntfs, not '" + *fileSystem + "'";
        return false;
    }
    // Needs o.fileSystem, so it has to stay below the --fs check.
    if (o.clusterBytes && o.fileSystem != FileSystem::Fat32) {
        *error = "format: --cluster-size goes with --fs fat32 only";
        return false;
    }
    invocation->command = Command::Format;
    return true;
}

// Follows the same pattern as ParseFormat, with --json as its one option besides help.
bool ParseHealth(const std::vector<std::string>& arguments, Invocation* invocation,
                 std::string* error) {
    HealthOptions& o = invocation->health;
    std::optional<std::string> disk;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (IsHelp(a)) {
            invocation->command = Command::Help;
            invocation->topic = "health";
            return true;
        }
        if (a == "--json") {
            o.json = true;
        } else if (!TakeDisk("health", a, disk, error)) {
            return false;
        }
    }
    if (!DiskGiven("health", disk, &o.disk, error)) {
        return false;
    }
    invocation->command = Command::Health;
    return true;
}

} // namespace

// ParseInvocation relies on this list: a word accepted here that has no branch of its own there is
// parsed as format.
bool IsSubcommand(std::string_view word) {
    return word == "list" || word == "format" || word == "health";
}

// Finds the first subcommand word that is not the value of an earlier option. If "--opt" is in
// optionsWithValue, then "--opt list format" gives 2, because "list" is skipped as its value.
// Without a subcommand the result is arguments.size(), so compare before indexing.
std::size_t SubcommandIndex(const std::vector<std::string>& arguments,
                            const std::vector<std::string_view>& optionsWithValue) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (IsSubcommand(arguments[i])) {
            return i;
        }
        for (const std::string_view option : optionsWithValue) {
            if (arguments[i] == option) {
                ++i; // its value
                break;
            }
        }
    }
    return arguments.size();
}

bool ParseInvocation(const std::vector<std::string>& arguments, Invocation* invocation,
                     std::string* error) {
    *invocation = Invocation{};
    // The empty test must come first, because arguments[0] does not exist in an empty list.
    if (arguments.empty() || !IsSubcommand(arguments[0])) {
        *error = "no subcommand";
        return false;
    }
    if (arguments[0] == "list") {
        return ParseList(arguments, invocation, error);
    }
    if (arguments[0] == "health") {
        return ParseHealth(arguments, invocation, error);
    }
    // Only "format" is left at this point, since IsSubcommand has turned away other words.
    return ParseFormat(arguments, invocation, error);
}

// One text covers all the subcommands, whichever of them was asked about. It is written by hand,
// so a change to an option in the parsers above has to be made here too.
std::string SubcommandUsage(std::string_view program) {
    const std::string p(program);
    return "usage: " + p + " list [--json] [--all]\n" + "       " + p +
           " format DISK (--whole-disk | --volume N) --fs fat32|ntfs [--label TEXT]\n"
           "                [--full] [--cluster-size BYTES] [--yes] [--progress "
           "auto|bar|json|none]\n" +
           "       " + p +
           " health DISK [--json]\n"
           "list: the Halvern disks the window lists, in its order, with their volumes.\n"
           "  --json              one JSON document (schema: docs/cli.md)\n"
           "  --all               also the USB disks that are not listed, with the reason\n"
           "format: formats a volume or the whole disk as the window does.\n"
           "  DISK                the USB serial, the device node, or #N for the window's\n"
           "                      entry \"N: ...\" (list shows all three)\n"
           "  --whole-disk        one partition from sector 2048 over the whole disk\n"
           "  --volume N          the volume of partition N\n"
           "  --fs fat32|ntfs     the file system\n"
           "  --label TEXT        the volume label (default HALVERN)\n"
           "  --full              a full format (FAT32: every sector read first; unreadable\n"
           "                      ranges are kept out of use and reported)\n"
           "  --cluster-size B    FAT32 only: the cluster size in bytes, a power of two from\n"
           "                      512 to 65536 and at least the sector size\n"
           "  --yes               do not ask; needed when there is no terminal to ask on\n"
           "  --progress MODE     auto (a bar when stderr is a terminal), bar, json (one\n"
           "                      object per line on stdout) or none\n"
           "health: the drive's own health (SMART: overall status, every attribute, the\n"
           "  counts of reallocated, pending and offline uncorrectable sectors, power-on\n"
           "  hours, temperature) and whether its volumes were written with the other\n"
           "  logical sector size. A failing disk is a result: exit status 0.\n"
           "  DISK                as for format\n"
           "  --json              one JSON document (schema: docs/cli.md)\n"
           "exit status: 0 done; 1 the operation failed; 2 usage; 3 refused for safety\n"
           "(not a Halvern disk, a volume in use, the disk changed, not confirmed), nothing\n"
           "written; 130 stopped by Ctrl-C or SIGTERM.\n";
}

} // namespace cli
