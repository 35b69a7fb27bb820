#pragma once
// The emulator's log: one line per SCSI command a device receives (its
// command block, the data length and direction, the status, the bytes moved
// and the sense key/code) and per USB event (connect, disconnect, reset,
// configuration, alternate setting). Lines carry the milliseconds since the
// emulator started and the bench id of the device.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace emu {

class CommandLog {
public:
    // Writes to `path` (appending); to standard error when empty.
    explicit CommandLog(const std::string& path);
    ~CommandLog();
    CommandLog(const CommandLog&) = delete;
    CommandLog& operator=(const CommandLog&) = delete;

    void Line(const std::string& device, const std::string& text);
    bool ok() const { return file_ != nullptr; }

private:
    std::FILE* file_ = nullptr;
    bool owned_ = false;
    std::chrono::steady_clock::time_point start_;
};

std::string Hex(const unsigned char* data, std::size_t size);

} // namespace emu
