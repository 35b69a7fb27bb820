#pragma once
// The command line's subcommands, shared by tarvo and tarvo-sim:
//   list [--json] [--all]
//   format DISK (--whole-disk | --volume N) --fs fat32|ntfs [--label TEXT] [--full]
//          [--cluster-size BYTES] [--yes] [--progress auto|bar|json|none]
//   health DISK [--json]
// and the exit codes they end with.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Exit codes of every subcommand.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;  // the operation failed; the message says why
inline constexpr int kExitUsage = 2;   // the command line is wrong
inline constexpr int kExitRefused = 3; // refused for safety, nothing written
inline constexpr int kExitStopped = 130;

enum class Command { List, Format, Health, Help };
enum class FileSystem { Fat32, Ntfs };
enum class ProgressMode { Auto, Bar, Json, None };

struct ListOptions {
    bool json = false;
    bool all = false;
};

struct FormatOptions {
    std::string disk;                    // USB serial, device node or "#N"
    std::optional<std::uint32_t> volume; // partition number; nullopt: the whole disk
    FileSystem fileSystem = FileSystem::Fat32;
    std::string label = "HALVERN"; // the window's default label
    bool full = false;
    std::optional<std::uint32_t> clusterBytes;
    bool yes = false;
    ProgressMode progress = ProgressMode::Auto;
};

struct HealthOptions {
    std::string disk; // as format takes it
    bool json = false;
};

struct Invocation {
    Command command = Command::Help;
    std::string topic; // for Help: the subcommand asked about ("" for all)
    ListOptions list;
    FormatOptions format;
    HealthOptions health;
};

// Whether a word names a subcommand ("list", "format", "health").
bool IsSubcommand(std::string_view word);

// Where the subcommand begins in a program's arguments: the first argument
// that names one and is not the value of an option of the program's own
// (`optionsWithValue`). arguments.size() when there is none.
std::size_t SubcommandIndex(const std::vector<std::string>& arguments,
                            const std::vector<std::string_view>& optionsWithValue);

// Parses the subcommand and its arguments (arguments[0] is the subcommand).
// false and a message on a mistake.
bool ParseInvocation(const std::vector<std::string>& arguments, Invocation* invocation,
                     std::string* error);

// The usage text of the subcommands for `program` ("tarvo" or
// "tarvo-sim [--bench FILE] ..."), with the exit codes.
std::string SubcommandUsage(std::string_view program);

} // namespace cli
