/*
 * Appends timestamped lines to a log stream, flushing after each one, and formats bytes as
 * lowercase hex.
 */
#include "emulator/command_log.h"

namespace emu {

CommandLog::CommandLog(const std::string& path) : start_(std::chrono::steady_clock::now()) {
    if (path.empty()) {
        // Borrowed, so owned_ stays false and the destructor leaves it open.
        file_ = stderr;
        return;
    }
    // Mode "e" keeps the descriptor from programs started by exec. A failed open leaves file_
    // null, which ok() reports and Line ignores.
    file_ = std::fopen(path.c_str(), "ae");
    owned_ = file_ != nullptr;
}

CommandLog::~CommandLog() {
    if (owned_) {
        std::fclose(file_);
    }
}

void CommandLog::Line(const std::string& device, const std::string& text) {
    if (file_ == nullptr) {
        return;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
            .count();
    std::fprintf(file_, "%10.3f %s %s\n", ms, device.c_str(), text.c_str());
    std::fflush(file_);
}

std::string Hex(const unsigned char* data, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0F]);
    }
    return out;
}

} // namespace emu
