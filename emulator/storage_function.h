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

#include <cstdint>
#include <map>
#include <optional>
#include <span>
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
    };
    std::vector<PacketReply> Uas(std::uint64_t id, std::uint8_t endpoint, std::uint32_t stream,
                                 std::uint32_t length, std::span<const std::uint8_t> data);
    void UasProgress(std::uint16_t tag, std::vector<PacketReply>& replies);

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
    enum class Phase { Command, DataOut, DataIn, Status } phase_ = Phase::Command;
    std::vector<std::uint8_t> cdb_;
    std::uint32_t tag_ = 0;
    std::uint32_t expected_ = 0;
    bool dataIn_ = false;
    std::uint8_t lun_ = 0;
    std::vector<std::uint8_t> buffer_; // data out received, or data in to send
    std::size_t sent_ = 0;
    std::uint8_t cswStatus_ = 0;
    std::uint32_t residue_ = 0;

    // UAS state, by tag
    std::map<std::uint16_t, UasTag> tags_;
    std::map<std::uint64_t, std::pair<std::uint8_t, std::uint16_t>> waiting_; // id -> ep, tag
};

} // namespace emu
