/*
 * Holds what the drive back-ends share: opening and closing the device handle, choosing a drive by
 * its number and timing a request, plus two stand-alone lookups of a volume's disk and the disk
 * count. Opening closes the old handle first, and m_lock is held for each change of m_hDevice made
 * here. For timing, the counter is read before and after a request, and StampTimes then converts
 * both readings into the command.
 */
#include "drive/drive_io.h"

#include "platform/platform.h"

#include <cstdio>

CDriveIO::CDriveIO() {
    m_counterFrequency = platform::Current().system().MonotonicFrequency();
}

CDriveIO::~CDriveIO() = default;

void CDriveIO::CloseHandleLocked() {
    std::lock_guard lock(m_lock);
    if (m_hDevice != platform::kNullHandle) {
        platform::Current().storage().Close(m_hDevice);
        m_hDevice = platform::kNullHandle;
    }
}

int CDriveIO::OpenDevice(const std::string& path) {
    // This has to come before the lock below is taken: CloseHandleLocked takes the same
    // non-recursive mutex and would deadlock.
    CloseHandleLocked();
    platform::OpenOptions options; // read/write, shared read/write, buffered
    const platform::Handle handle = platform::Current().storage().Open(path, options);
    std::lock_guard lock(m_lock);
    m_hDevice = handle;
    return handle != platform::kNullHandle ? 1 : 0;
}

int CDriveIO::OpenPhysicalDrive(int driveNumber) {
    char path[64];
    std::snprintf(path, sizeof path, "\\\\.\\PHYSICALDRIVE%d", driveNumber);
    return OpenDevice(path);
}

int CDriveIO::SelectDrive(int driveNumber) {
    if (m_nDriveCount == 0) {
        char path[260];
        std::snprintf(path, sizeof path, "\\\\.\\PHYSICALDRIVE%d", driveNumber);
        return OpenByName(path);
    }
    // OpenByIndex gets the position in the list, not the drive number: with numbers 0 and 2
    // listed, drive 2 opens index 1. A number not listed returns 0.
    for (int i = 0; i < m_nDriveCount && i < 100; ++i) {
        if (m_driveNumbers[i] == driveNumber) {
            return OpenByIndex(i);
        }
    }
    return 0;
}

std::uint32_t CDriveIO::CounterToMicroseconds(std::uint64_t counter) const {
    const auto frequency = static_cast<std::int64_t>(m_counterFrequency);
    // A frequency of 0 (or one past the signed range) cannot be divided by.
    if (frequency <= 0) {
        return 0;
    }
    // Multiplying first keeps precision: 25 ticks at 10,000,000 per second give 25,000,000 /
    // 10,000,000 = 2 microseconds, where dividing first would give 0.
    const std::uint64_t product = counter * 1000000ULL; // modulo 2^64
    const std::int64_t value = static_cast<std::int64_t>(product) / frequency;
    return static_cast<std::uint32_t>(value);
}

void CDriveIO::ReadCounterBefore() {
    m_counterBefore = platform::Current().system().MonotonicCounter();
}

void CDriveIO::ReadCounterAfter() {
    m_counterAfter = platform::Current().system().MonotonicCounter();
}

void CDriveIO::StampTimes(DriveCommand& command) const {
    command.timesValid = 1;
    command.startTime = CounterToMicroseconds(m_counterBefore);
    command.endTime = CounterToMicroseconds(m_counterAfter);
}

int GetDiskNumberOfVolume(char letter) {
    char path[40];
    // Without a trailing backslash the path names the volume itself, not its root directory.
    std::snprintf(path, sizeof path, "\\\\?\\%c:", letter);
    auto& storage = platform::Current().storage();
    platform::OpenOptions options;
    options.write = false;
    const platform::Handle handle = storage.Open(path, options);
    if (handle == platform::kNullHandle) {
        return -1;
    }
    const auto extents = storage.GetVolumeDiskExtents(handle);
    // Closed before the reply is checked, so neither return below leaks the handle.
    storage.Close(handle);
    // The reply buffer has room for exactly one extent: a volume spanning
    // more than one disk does not fit and counts as a failure.
    if (!extents || extents->size() != 1) {
        return -1;
    }
    return (*extents)[0].diskNumber;
}

int ReadDiskEnumCount(std::uint32_t* count) {
    const auto value = platform::Current().registry().ReadValue(
        "SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum", "Count");
    // Only a 32-bit number counts (REG_DWORD of size 4); the caller's count
    // is left alone otherwise.
    if (!value || value->type != platform::ValueType::Dword || count == nullptr) {
        return 0;
    }
    *count = value->dword;
    return 1;
}
