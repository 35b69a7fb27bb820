#pragma once
// A bench disk backed by a sparse image file. Reads past the end of the file
// (a hole at the end) come back as zeros; runs of all-zero sectors are written
// as holes (FALLOC_FL_PUNCH_HOLE), so a disk of terabytes costs only the
// bytes that hold data.

#include "platform/sim/machine.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace sim {

// The process that holds a disk image locked (flock) for a running machine;
// nullopt when nobody holds it.
std::optional<long> ProcessHoldingFile(const std::filesystem::path& path);

// Takes the lock of a running machine on an open file (flock, exclusive,
// without waiting). False when another process (or another machine of this
// one) holds it; *holder then names that process when it can be found.
bool LockForMachine(int fd, std::optional<long>* holder);

class ImageDisk final : public Disk {
public:
    // Opens the image (creating it with the disk's size when `create`) and
    // locks it for this machine: an image in use by another running machine
    // is refused. nullptr and a reason in *error on failure.
    static std::unique_ptr<ImageDisk> Open(const DiskDesc& desc, int physicalNumber,
                                           std::filesystem::path path, bool create,
                                           std::string* error);
    ~ImageDisk() override;

    const DiskDesc& desc() const override { return desc_; }
    int physicalNumber() const override { return number_; }
    bool present() const override { return present_.load(); }
    const std::filesystem::path& imagePath() const override { return path_; }
    bool ReadBlocks(std::uint64_t lba, std::span<std::uint8_t> out) override;
    bool WriteBlocks(std::uint64_t lba, std::span<const std::uint8_t> data) override;
    bool ZeroBlocks(std::uint64_t lba, std::uint64_t count) override;

    void SetPresent(bool present) { present_.store(present); }
    std::uint64_t sizeBytes() const { return desc_.sectors * desc_.sectorBytes; }

    // Byte-granular I/O within the disk, whether present or not (the caller
    // checks presence and bounds). Sets errno on failure.
    bool ReadBytes(std::uint64_t offset, std::span<std::uint8_t> out);
    bool WriteBytes(std::uint64_t offset, std::span<const std::uint8_t> data);
    bool Flush();

private:
    ImageDisk(const DiskDesc& desc, int number, std::filesystem::path path, int fd);

    DiskDesc desc_;
    int number_;
    std::filesystem::path path_;
    int fd_;
    std::atomic<bool> present_{true};
};

} // namespace sim
