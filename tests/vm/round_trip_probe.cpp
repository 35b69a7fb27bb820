// tarvo-vm-round-trip: in the guest, the time one SCSI command takes through
// the kernel's USB stack to the emulated bridge and back: TEST UNIT READY and
// a one-block READ (10) through SG_IO on each USB disk, N times each; prints
// the median and the 90th percentile per disk with its transport. Run by
// hand in the rig (docs/vm-rig.md); not a test.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <scsi/sg.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Takes just the first line, at most 255 characters. A file that is absent or empty gives an empty
// string, so a missing attribute prints as nothing and the probe goes on.
std::string Text(const fs::path& file) {
    std::string out;
    if (FILE* f = std::fopen(file.c_str(), "re")) {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, f) != nullptr) {
            out = buffer;
        }
        std::fclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

// SG_IO returns when the command has completed, so a clock around this call covers the full trip.
// True needs an accepted ioctl, a zero SCSI status and no host error: a disk that answers CHECK
// CONDITION fails here although the ioctl itself returned 0.
bool Command(int fd, const unsigned char* cdb, unsigned char cdbLength, void* data,
             unsigned length) {
    unsigned char sense[32];
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmdp = const_cast<unsigned char*>(cdb);
    io.cmd_len = cdbLength;
    // A length of 0 means a command without a data phase, for which data may be null.
    io.dxfer_direction = length != 0 ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
    io.dxferp = data;
    io.dxfer_len = length;
    io.sbp = sense;
    io.mx_sb_len = sizeof sense;
    // In milliseconds, so a stuck command gives up after 10 seconds.
    io.timeout = 10000;
    return ::ioctl(fd, SG_IO, &io) == 0 && io.status == 0 && io.host_status == 0;
}

} // namespace

int main(int argc, char** argv) {
    // Without an argument 200 runs; "5" is raised to 10, and so is text that is not a number,
    // which atoi reads as 0.
    const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    for (const auto& entry : fs::directory_iterator("/sys/block")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("sd", 0) != 0) {
            continue;
        }
        // The entries of /sys/block are symbolic links; only the resolved path has the hardware
        // chain as its parent folders.
        fs::path usb = fs::canonical(entry.path());
        std::string driver;
        for (fs::path at = usb; at != at.root_path(); at = at.parent_path()) {
            if (fs::exists(at / "driver") && fs::exists(at / "bInterfaceClass")) {
                driver = fs::read_symlink(at / "driver").filename().string();
            }
            // The first folder with idVendor on the way up is the disk's own USB device; climbing
            // on would reach the hub above it.
            if (fs::exists(at / "idVendor")) {
                usb = at;
                break;
            }
        }
        const int fd = ::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const unsigned char tur[6] = {};
        // Reads one block from address 0: bytes 2 to 5 hold the address, bytes 7 and 8 the block
        // count, high byte first.
        const unsigned char read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
        std::vector<unsigned char> block(512);
        for (int which = 0; which < 2; ++which) {
            std::vector<double> ms;
            for (int i = 0; i < n; ++i) {
                const auto t = std::chrono::steady_clock::now();
                const bool ok = which == 0 ? Command(fd, tur, 6, nullptr, 0)
                                           : Command(fd, read10, 10, block.data(), 512);
                // The first failure ends the series; the printed n tells how many samples were
                // kept.
                if (!ok) {
                    break;
                }
                ms.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t)
                        .count());
            }
            std::sort(ms.begin(), ms.end());
            // With no samples the index expressions below would read from an empty vector.
            if (ms.empty()) {
                continue;
            }
            // Picks from the sorted samples: of 200, element 100 is the median and element 180 the
            // 90th percentile.
            std::printf("%s serial=%s speed=%s driver=%s %s: n=%zu median %.2f ms, p90 %.2f ms\n",
                        name.c_str(), Text(usb / "serial").c_str(), Text(usb / "speed").c_str(),
                        driver.c_str(), which == 0 ? "TEST UNIT READY" : "READ (10) 1 block",
                        ms.size(), ms[ms.size() / 2], ms[ms.size() * 9 / 10]);
        }
        ::close(fd);
    }
    return 0;
}
