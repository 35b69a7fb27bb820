#pragma once
// System services on Linux: clocks, error texts, volume recognition by
// libblkid, labels through fatlabel/ntfslabel, the named mutex as a lock file
// and the NTFS format library as mkntfs.

#include "platform/linux/backend.h"
#include "platform/system.h"

#include <string>

namespace linuxbackend {

class LinuxSystem final : public platform::System {
public:
    // `lockDirectory` holds the named mutexes' lock files ("/run/tarvo").
    LinuxSystem(Backend& backend, std::string lockDirectory)
        : backend_(backend), lockDirectory_(std::move(lockDirectory)) {}

    platform::LocalTime Now() override;
    std::uint64_t MonotonicCounter() override;
    std::uint64_t MonotonicFrequency() override { return 1000000000ULL; }
    void Sleep(std::uint32_t milliseconds) override;
    std::optional<std::string> ErrorMessage(std::uint32_t code) override;
    std::optional<platform::VolumeInformation>
    GetVolumeInformation(std::string_view rootPath) override;
    bool SetVolumeLabel(std::string_view driveText, std::string_view label) override;
    // There is no system directory whose letter names a volume here: "".
    std::string SystemDirectory() override { return {}; }
    std::unique_ptr<platform::NamedMutex> OpenNamedMutex(std::string_view name) override;
    std::unique_ptr<platform::NamedMutex> CreateNamedMutex(std::string_view name) override;
    std::shared_ptr<platform::FormatLibrary> LoadFormatLibrary() override;
    // From the usb-storage module's quirks parameter; nullopt when the
    // module is not loaded.
    std::optional<std::string> UsbStorageQuirks(std::uint16_t vendorId,
                                                std::uint16_t productId) override;

private:
    Backend& backend_;
    std::string lockDirectory_;
};

// What libblkid finds on a block device: the file system as the engines name
// it ("FAT32", "FAT", "NTFS", "exFAT"), label and serial number. nullopt when
// it finds nothing it recognises (errno-style code in *error).
std::optional<platform::VolumeInformation> ProbeVolume(const std::string& devicePath, int* error);

// The flags a usb-storage quirk list ("VID:PID:FLAGS,…", hex as the kernel
// takes it, any case) gives a device: the last entry that names it wins, as
// the kernel applies them; "" when none does. Malformed entries are skipped.
std::string QuirkFlagsOf(std::string_view list, std::uint16_t vendorId, std::uint16_t productId);

// The lock file of a named mutex: "<dir>/<name>.lock"; characters other than
// letters, digits, '.', '-' and '_' are written as '_' so a name never leaves
// the directory. nullopt for an empty name.
std::optional<std::string> MutexLockPath(const std::string& directory, std::string_view name);

} // namespace linuxbackend
