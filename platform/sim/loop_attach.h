#pragma once
// A loop device over a byte range of an image file, for the system tools
// that need a device of a volume alone (fatlabel, ntfslabel). It is made
// with LO_FLAGS_AUTOCLEAR and held open by this object: the kernel detaches
// it when its last user closes it, so none outlives the process, also when
// the process is killed. Needs the right to set up loop devices (root).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace sim {

class LoopAttachment {
public:
    // nullptr (with errno) when no loop device can be had.
    static std::unique_ptr<LoopAttachment> Attach(const std::filesystem::path& image,
                                                  std::uint64_t offset, std::uint64_t length);
    ~LoopAttachment();
    LoopAttachment(const LoopAttachment&) = delete;
    LoopAttachment& operator=(const LoopAttachment&) = delete;

    const std::string& device() const { return device_; }
    // Writes what the tools left in the device's cache through to the image.
    bool Sync();

private:
    LoopAttachment(int fd, std::string device) : fd_(fd), device_(std::move(device)) {}
    int fd_;
    std::string device_;
};

} // namespace sim
