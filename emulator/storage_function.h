#pragma once
// One emulated USB mass-storage device as its USB host controller sees it:
// its descriptors (device, configuration, strings in each of the bench's
// languages, BOS at SuperSpeed), the standard and class control requests,
// and the two transports on the bulk endpoints:
//   bulk-only   interface 0 alternate setting 0: command block wrapper,
//               data, command status wrapper; REQUEST SENSE after a failed
//               command reads the sense data (the host's auto-sense);
//   UAS         alternate setting 1 (bench "transport": "uas", SuperSpeed):
//               command IUs on the command pipe, status and data on the
//               stream of the command's tag, sense data in the sense IU.
// Nothing here does I/O: the link (redir_link.h) carries the packets.

#include "emulator/command_log.h"
#include "emulator/scsi_target.h"
#include "platform/sim/bench.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace emu {

// The answer to one data packet of the host (usbredir status codes).
struct PacketReply {
    std::uint64_t id = 0;
    std::uint8_t endpoint = 0;
    std::uint32_t stream = 0;
    std::uint8_t status = 0;        // 0 success, 1 cancelled, 4 stall
    std::vector<std::uint8_t> data; // data in
    std::uint32_t length = 0;       // bytes data out accepted, or data.size() for data in
};

struct EndpointInfo {
    std::uint8_t address = 0;
    std::uint8_t type = 0; // 0 control, 1 isochronous, 2 bulk, 3 interrupt
    std::uint8_t interval = 0;
    std::uint8_t interface = 0;
    std::uint16_t maxPacketSize = 0;
    std::uint32_t maxStreams = 0;
};

struct InterfaceInfo {
    std::uint8_t number = 0;
    std::uint8_t cls = 0, subclass = 0, protocol = 0;
};

// The endpoints and interfaces a configuration descriptor declares
// (alternate settings included), read defensively: a truncated or
// malformed descriptor yields what could be read.
void ParseConfiguration(std::span<const std::uint8_t> descriptor,
                        std::vector<InterfaceInfo>* interfaces,
                        std::vector<EndpointInfo>* endpoints);

// The most data one command moves (bytes), far above what the kernel asks
// of a USB disk: a command asking more fails without anything being
// allocated for it (bulk-only: the data phase passes empty or is dropped and
// the status is "failed"; UAS: CHECK CONDITION), its sense ILLEGAL REQUEST,
// INVALID FIELD IN CDB.
inline constexpr std::uint32_t kMaxTransferBytes = 16u << 20;

class StorageFunction {
public:
    StorageFunction(ScsiTarget& target, const sim::UsbDeviceDesc& device, CommandLog& log);

    bool superSpeed() const;
    bool uas() const { return uas_; }
    const std::vector<std::uint8_t>& deviceDescriptor() const { return deviceDescriptor_; }
    const std::vector<std::uint8_t>& configurationDescriptor() const { return configuration_; }
    const std::vector<InterfaceInfo>& interfaces() const { return interfaces_; }
    const std::vector<EndpointInfo>& endpoints() const { return endpoints_; }

    // A control request; nullopt stalls it.
    std::optional<std::vector<std::uint8_t>> Control(std::uint8_t requestType, std::uint8_t request,
                                                     std::uint16_t value, std::uint16_t index,
                                                     std::uint16_t length,
                                                     std::span<const std::uint8_t> data);
    // A bulk packet: the replies it completes (possibly for earlier packets).
    std::vector<PacketReply> Bulk(std::uint64_t id, std::uint8_t endpoint, std::uint32_t stream,
                                  std::uint32_t length, std::span<const std::uint8_t> data);
    // The host gave up on a packet: its reply, if it was still waiting.
    std::vector<PacketReply> Cancel(std::uint64_t id);
    // How late every answer comes (the bridge's `slow`).
    std::chrono::milliseconds answerDelay() const { return target_.answerDelay(); }
    void SetAlternate(std::uint8_t interface, std::uint8_t alternate);
    std::uint8_t alternate() const { return alternate_; }
    // Bus reset or a new connection: both transports start over.
    void Reset();
    // A command found the device unplugged (the link disconnects it).
    bool unplugged() const { return unplugged_; }
    void ClearUnplugged() { unplugged_ = false; }

private:
    std::vector<PacketReply> BulkOnlyOut(std::uint64_t id, std::uint8_t endpoint,
                                         std::uint32_t length, std::span<const std::uint8_t> data);
    std::vector<PacketReply> BulkOnlyIn(std::uint64_t id, std::uint8_t endpoint,
                                        std::uint32_t length);
    void FinishBulkOnly();

    struct UasTag {
        std::vector<std::uint8_t> cdb;
        std::uint64_t lun = 0;
        bool haveCommand = false;
        std::optional<std::pair<std::uint64_t, std::uint32_t>> statusRequest; // id, length
        std::optional<std::pair<std::uint64_t, std::uint32_t>> dataInRequest;
        std::optional<std::vector<std::uint8_t>> dataOut;
        std::optional<std::vector<std::uint8_t>> statusIu; // built once the command ran
        bool hung = false; // a `hang` bridge's command: its requests wait for a cancel or reset
    };
    std::vector<PacketReply> Uas(std::uint64_t id, std::uint8_t endpoint, std::uint32_t stream,
                                 std::uint32_t length, std::span<const std::uint8_t> data);
    void UasProgress(std::uint16_t tag, std::vector<PacketReply>& replies);
    // Runs a tag's command once its data phase is in: false when the device
    // was unplugged by it.
    bool UasRun(std::uint16_t tag, UasTag& t, platform::DataDirection direction,
                std::vector<PacketReply>& replies);
    void UasRefuse(std::uint16_t tag, UasTag& t, std::vector<PacketReply>& replies);

    ScsiTarget& target_;
    const sim::UsbDeviceDesc& device_;
    CommandLog& log_;
    bool uas_ = false;
    std::vector<std::uint8_t> deviceDescriptor_;
    std::vector<std::uint8_t> configuration_;
    std::vector<std::uint8_t> bos_;
    std::vector<InterfaceInfo> interfaces_;
    std::vector<EndpointInfo> endpoints_;
    std::uint8_t configurationValue_ = 0;
    std::uint8_t alternate_ = 0;
    bool unplugged_ = false;

    // bulk-only state
    // Hung: a command of a `hang` bridge; no answer until a reset or a cancel.
    enum class Phase { Command, DataOut, DataIn, Status, Hung } phase_ = Phase::Command;
    std::optional<std::pair<std::uint64_t, std::uint8_t>> hungIn_; // bulk-in held: id, endpoint
    std::vector<std::uint8_t> cdb_;
    std::uint32_t tag_ = 0;
    std::uint32_t expected_ = 0;
    bool dataIn_ = false;
    std::uint8_t lun_ = 0;
    std::vector<std::uint8_t> buffer_; // data out received, or data in to send
    std::size_t sent_ = 0;
    std::uint8_t cswStatus_ = 0;
    std::uint32_t residue_ = 0;
    bool oversized_ = false;     // the command asked more than kMaxTransferBytes
    std::uint64_t received_ = 0; // data out dropped of such a command

    // UAS state, by tag
    std::map<std::uint16_t, UasTag> tags_;
    std::map<std::uint64_t, std::pair<std::uint8_t, std::uint16_t>> waiting_; // id -> ep, tag
};

} // namespace emu
