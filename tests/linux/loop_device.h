#pragma once
// A loop device over a sparse file in a temporary folder, with partition
// scanning, detached and deleted with its owner. Creating one fails (with the
// reason) where loop devices cannot be made: not root, no /dev/loop-control.

#include <cstdint>
#include <memory>
#include <string>

namespace looptest {

class LoopDevice {
public:
    static std::unique_ptr<LoopDevice> Create(std::uint64_t bytes, std::string* why,
                                              std::uint32_t blockSize = 512);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& Path() const { return path_; }       // "/dev/loop3"
    const std::string& Name() const { return name_; }       // "loop3"
    const std::string& Backing() const { return backing_; } // the sparse file
    std::string PartitionPath(int number) const { return path_ + "p" + std::to_string(number); }

private:
    LoopDevice() = default;
    int fd_ = -1;
    std::string path_;
    std::string name_;
    std::string backing_;
    std::string folder_;
};

// A temporary folder removed with its owner.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

} // namespace looptest
