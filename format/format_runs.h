#pragma once
// The two format runs: the system format (NTFS through the platform's format
// library, followed through format_callback) and the FAT32 run (the FAT32
// writer under the named mutex "VAZODOzovozArava", then the system's
// recognition of the new volume). Both run on the format worker thread; the
// progress values are read by the window's timer on the window thread.

#include <atomic>
#include <cstdint>
#include <string_view>

// Percentage of the FAT32 run (the writer raises it to 8 … 93).
extern std::atomic<int> g_nFat32Progress;
// Percentage of the system format, from the library's callback.
extern std::atomic<int> g_nFormatPercent;
// The library has not yet sent its done command.
extern std::atomic<bool> g_bFormatBusy;
// Success flag of the done command.
extern std::atomic<bool> g_bFormatResult;
// Quick flag of the system format in progress.
extern std::atomic<bool> g_bQuickFormat;

inline constexpr const char* kFormatMutexName = "VAZODOzovozArava";

// Results of run_fat32_format.
inline constexpr int kFat32RunOk = 0;
inline constexpr int kFat32RunWriterFailed = -1;
inline constexpr int kFat32RunBadRootPath = -2; // not "<letter>:\", nothing written
inline constexpr int kFat32RunNotRecognised = -3;

// NTFS through the format library: nonzero on success, 0 on failure (library
// missing, a drive type other than fixed or removable, the library's done
// command reporting failure or never arriving, or a stop requested).
int run_system_format(char driveLetter, bool quick);

// The callback handed to the format library: command 0 sets the percentage,
// 11 ends the wait with the one-byte success flag, 15 adds 5 during a quick
// format. True to go on; false once a stop was requested (RequestFormatStop),
// which asks the library to end its run.
bool format_callback(std::uint32_t command, std::uint32_t subAction, void* data);

// FAT32 on the volume under a root path "E:\" (letter, colon, backslash).
int run_fat32_format(std::string_view rootPath, bool quick);

// Drops the process's handle of the named mutex; the next FAT32 run opens it
// again. For a process that replaces its platform (tests do, per test).
void forget_format_mutex();
