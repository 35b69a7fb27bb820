/*
 * Answers control and bulk packets for one emulated USB disk and turns both storage transports
 * into calls of ScsiTarget::Execute. The constructor builds the descriptors once and Control
 * serves them. Bulk then sends each packet either to the bulk-only state machine, which handles
 * one command at a time through phase_, or to the UAS code, which keeps a record per tag because
 * command, data and status requests may arrive in any order. Replies are returned, not sent, and
 * may complete packets that came in earlier. A command that unplugs the device sets unplugged_, a
 * hung one leaves its requests open, and Reset drops the state of both transports.
 */
#include "emulator/storage_function.h"

#include "platform/sim/usb_descriptors.h"
#include "platform/sim/usb_topology.h"

#include <algorithm>
#include <cstring>

namespace emu {
namespace {

constexpr std::uint8_t kStatusSuccess = 0;
constexpr std::uint8_t kStatusCancelled = 1;
constexpr std::uint8_t kStatusStall = 4;

// UAS pipes (alternate setting 1).
constexpr std::uint8_t kUasCommand = 0x04;
constexpr std::uint8_t kUasStatus = 0x83;
constexpr std::uint8_t kUasDataIn = 0x85;
constexpr std::uint8_t kUasDataOut = 0x06;
constexpr std::uint8_t kUasStreamsExponent = 5; // 32 streams
constexpr std::uint8_t kCommandIu = 0x01;
constexpr std::uint8_t kSenseIu = 0x03;
constexpr std::uint8_t kResponseIu = 0x04;
constexpr std::uint8_t kTaskManagementIu = 0x05;

// A wrapper has 15 header bytes and a fixed 16-byte command field, so it is 31 bytes even when the
// command is shorter. The status is a signature, tag and residue of 4 bytes each plus one status
// byte: 13.
constexpr std::size_t kCbwBytes = 31;
constexpr std::size_t kCswBytes = 13;

// Each byte is widened before the shift, so a top byte of 0x80 or more does not shift into the
// sign of an int. The caller must make sure that at + 3 lies inside the span.
std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// Only ever shortens: a host asking 255 bytes of an 18-byte descriptor gets 18, and one asking 8
// gets the first 8.
std::vector<std::uint8_t> Cut(std::vector<std::uint8_t> bytes, std::size_t length) {
    bytes.resize(std::min(bytes.size(), length));
    return bytes;
}

// A sense IU: the command's status and, for CHECK CONDITION, its sense data.
std::vector<std::uint8_t> SenseIu(std::uint16_t tag, std::uint8_t status,
                                  const std::vector<std::uint8_t>& sense) {
    // These 14 bytes and the two length bytes below form the 16-byte header that precedes the
    // sense data. Tag and sense length are big-endian, unlike the little-endian fields of the
    // bulk-only wrappers: tag 0x0102 goes out as 01 02.
    std::vector<std::uint8_t> iu{kSenseIu,
                                 0,
                                 static_cast<std::uint8_t>(tag >> 8),
                                 static_cast<std::uint8_t>(tag & 0xFF),
                                 0,
                                 0,
                                 status,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0};
    iu.push_back(static_cast<std::uint8_t>(sense.size() >> 8));
    iu.push_back(static_cast<std::uint8_t>(sense.size() & 0xFF));
    iu.insert(iu.end(), sense.begin(), sense.end());
    return iu;
}

// Appends 17 bytes: the endpoint, its SuperSpeed companion and the pipe usage descriptor. The
// companion must directly follow its endpoint, since a parser ties it to the endpoint before it.
// The command pipe carries no streams, so its exponent is 0.
void AddUasEndpoint(std::vector<std::uint8_t>& out, std::uint8_t address, std::uint8_t usage,
                    bool streams) {
    out.insert(out.end(), {7, 5, address, 2, 0x00, 0x04, 0}); // bulk, 1024 bytes
    out.insert(out.end(), {6, 0x30, 0, streams ? kUasStreamsExponent : std::uint8_t{0}, 0, 0});
    out.insert(out.end(), {4, 0x24, usage, 0}); // pipe usage
}

} // namespace

// Walks the descriptors by their own length bytes and appends to both vectors without clearing
// them. Types it does not know are stepped over, and a type with fewer bytes than its fields need
// is skipped too.
void ParseConfiguration(std::span<const std::uint8_t> d, std::vector<InterfaceInfo>* interfaces,
                        std::vector<EndpointInfo>* endpoints) {
    std::uint8_t interface = 0;
    EndpointInfo* last = nullptr;
    for (std::size_t at = 0; at + 2 <= d.size();) {
        const std::size_t length = d[at];
        // A length below 2 would keep the walk from getting past the descriptor header, and with 0
        // it would never end. A descriptor running past the end stops the walk, keeping what was
        // read so far.
        if (length < 2 || at + length > d.size()) {
            break;
        }
        const std::uint8_t type = d[at + 1];
        if (type == 4 && length >= 9) {
            interface = d[at + 2];
            const bool known =
                std::any_of(interfaces->begin(), interfaces->end(),
                            [&](const InterfaceInfo& i) { return i.number == interface; });
            // An interface is listed once, with the class codes of its first setting. The UAS
            // alternate setting therefore adds endpoints but no second entry for interface 0.
            if (!known) {
                interfaces->push_back({interface, d[at + 5], d[at + 6], d[at + 7]});
            }
            // A companion descriptor found before the next endpoint must not be credited to an
            // endpoint of the previous setting.
            last = nullptr;
        } else if (type == 5 && length >= 7) {
            EndpointInfo e;
            e.address = d[at + 2];
            e.type = d[at + 3] & 0x03;
            // The low 11 bits hold the packet size and the bits above them have other uses, hence
            // the mask. Bytes 00 04 give 0x400, or 1024.
            e.maxPacketSize = static_cast<std::uint16_t>(d[at + 4] | (d[at + 5] & 0x07) << 8);
            e.interval = d[at + 6];
            e.interface = interface;
            endpoints->push_back(e);
            // The pointer is valid only until the next push_back, which may move the vector. It is
            // replaced right after each one, so the companion branch never sees a stale one.
            last = &endpoints->back();
        } else if (type == 0x30 && length >= 6 && last != nullptr && last->type == 2) {
            // The field is a power of two: 5 gives 1 << 5 = 32 streams, while 0 means no streams,
            // not one. The 5-bit mask also keeps the shift below 32.
            const std::uint8_t exponent = d[at + 3] & 0x1F;
            last->maxStreams = exponent == 0 ? 0 : 1u << exponent;
        }
        at += length;
    }
}

StorageFunction::StorageFunction(ScsiTarget& target, const sim::UsbDeviceDesc& device,
                                 CommandLog& log)
    : target_(target), device_(device), log_(log) {
    sim::usb::DeviceEntry entry;
    entry.desc = &device;
    platform::UsbDeviceDescriptor dd = sim::usb::DeviceDescriptorOf(entry);
    // UAS is offered only on top of a generated configuration. A device whose bench entry brings
    // its own configuration descriptor is shown with exactly those bytes, and Bulk then treats it
    // as bulk-only.
    uas_ = device.transport == "uas" && superSpeed() && !device.configurationDescriptor;
    if (superSpeed() && dd.bcdUSB < 0x0300) {
        dd.bcdUSB = 0x0300; // a SuperSpeed device declares USB 3
    }
    deviceDescriptor_ = sim::usb::DeviceDescriptorBytes(dd);
    configuration_ =
        sim::usb::ConfigurationDescriptorOf(entry, 0).value_or(std::vector<std::uint8_t>{});
    // Without a full 9-byte configuration header there is nothing to extend, and the total length
    // at bytes 2 and 3 could not be patched.
    if (uas_ && configuration_.size() >= 9) {
        // Alternate setting 1 of interface 0: USB Attached SCSI, four pipes.
        configuration_.insert(configuration_.end(), {9, 4, 0, 1, 4, 0x08, 0x06, 0x62, 0});
        AddUasEndpoint(configuration_, kUasCommand, 1, false);
        AddUasEndpoint(configuration_, kUasStatus, 2, true);
        AddUasEndpoint(configuration_, kUasDataIn, 3, true);
        AddUasEndpoint(configuration_, kUasDataOut, 4, true);
        // The total length must count the appended bytes, or a host would read only the old part.
        // The alternate setting adds 9 + 4 * 17 = 77 bytes. The interface count stays as it is,
        // because this is another setting of interface 0.
        configuration_[2] = static_cast<std::uint8_t>(configuration_.size() & 0xFF);
        configuration_[3] = static_cast<std::uint8_t>(configuration_.size() >> 8);
    }
    if (superSpeed()) {
        // USB 2.0 extension (LPM) and the SuperSpeed capability.
        bos_ = {5, 0x0F, 22,   0,    2, 7,    0x10, 0x02, 0x02, 0,    0,
                0, 10,   0x10, 0x03, 0, 0x0E, 0,    1,    10,   0xFF, 0x07};
    }
    // Has to run after the UAS setting is appended, so that endpoints() also lists the four UAS
    // pipes with their stream counts.
    ParseConfiguration(configuration_, &interfaces_, &endpoints_);
}

bool StorageFunction::superSpeed() const {
    return device_.speed >= 3;
}

std::optional<std::vector<std::uint8_t>>
StorageFunction::Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, std::uint16_t length,
                         std::span<const std::uint8_t> /*data*/) {
    if (requestType == 0x80 && request == 6) { // GET_DESCRIPTOR
        // The high byte selects the descriptor type and the low byte its index: 0x0302 asks for
        // string 2, with the language in index.
        const std::uint8_t type = static_cast<std::uint8_t>(value >> 8);
        const std::uint8_t which = static_cast<std::uint8_t>(value & 0xFF);
        sim::usb::DeviceEntry entry;
        entry.desc = &device_;
        switch (type) {
        case 1:
            return Cut(deviceDescriptor_, length);
        case 2:
            if (which != 0) {
                return std::nullopt;
            }
            return Cut(configuration_, length);
        case 3:
            if (auto s = sim::usb::StringDescriptorOf(entry, which, index)) {
                return Cut(*s, length);
            }
            return std::nullopt;
        case 0x0F:
            if (bos_.empty()) {
                return std::nullopt;
            }
            return Cut(bos_, length);
        default:
            return std::nullopt;
        }
    }
    if ((requestType & 0x80) != 0 && request == 0 && (requestType & 0x60) == 0) { // GET_STATUS
        return Cut({0, 0}, length);
    }
    if (requestType == 0x80 && request == 8) { // GET_CONFIGURATION
        return Cut({configurationValue_}, length);
    }
    // Accepted for every recipient without changing anything. A stall here is the status of a
    // single reply and leaves no halted endpoint behind, so clearing a halt has nothing to undo.
    // The empty vector means success, whereas nullopt would stall.
    if ((requestType & 0xE0) == 0 && (request == 1 || request == 3)) { // CLEAR/SET_FEATURE
        return std::vector<std::uint8_t>{};
    }
    if (requestType == 0x00 && (request == 0x30 || request == 0x31)) { // SET_SEL, ISOCH_DELAY
        return std::vector<std::uint8_t>{};
    }
    if (requestType == 0xA1 && request == 0xFE) { // GET MAX LUN: LUN 0 only
        return Cut({0}, length);
    }
    // Returns to waiting for a command wrapper, which is also the way out of Phase::Hung. A held
    // bulk-in is forgotten without a reply. The other bulk-only fields can stay, as the next valid
    // wrapper overwrites them before they are used.
    if (requestType == 0x21 && request == 0xFF) { // bulk-only mass storage reset
        log_.Line(device_.id, "bulk-only reset");
        phase_ = Phase::Command;
        hungIn_.reset();
        return std::vector<std::uint8_t>{};
    }
    return std::nullopt;
}

void StorageFunction::SetAlternate(std::uint8_t /*interface*/, std::uint8_t alternate) {
    alternate_ = alternate;
    Reset();
}

// Requests still waiting are dropped without replies, so a later Cancel for one of their ids
// returns nothing. unplugged_ is kept until ClearUnplugged is called.
void StorageFunction::Reset() {
    phase_ = Phase::Command;
    hungIn_.reset();
    buffer_.clear();
    tags_.clear();
    waiting_.clear();
}

std::vector<PacketReply> StorageFunction::Bulk(std::uint64_t id, std::uint8_t endpoint,
                                               std::uint32_t stream, std::uint32_t length,
                                               std::span<const std::uint8_t> data) {
    // Both conditions are needed: until the host selects alternate setting 1, a UAS device speaks
    // bulk-only.
    if (uas_ && alternate_ == 1) {
        return Uas(id, endpoint, stream, length, data);
    }
    if ((endpoint & 0x80) != 0) {
        return BulkOnlyIn(id, endpoint, length);
    }
    return BulkOnlyOut(id, endpoint, length, data);
}

// Takes a command wrapper or data out, depending on phase_. A command without data out runs as
// soon as its wrapper arrives; one with data out runs when the last expected byte is in. An
// unplugged or hung device returns no reply from the data phase, leaving the host's packet
// unanswered.
std::vector<PacketReply> StorageFunction::BulkOnlyOut(std::uint64_t id, std::uint8_t endpoint,
                                                      std::uint32_t /*length*/,
                                                      std::span<const std::uint8_t> data) {
    PacketReply reply{id, endpoint, 0, kStatusSuccess, {}, static_cast<std::uint32_t>(data.size())};
    if (phase_ == Phase::Command) {
        // The size is tested first, so the later reads of the signature and of byte 14 stay in
        // bounds. On failure phase_ remains Command, and the next packet is again read as a
        // wrapper.
        if (data.size() != kCbwBytes || std::memcmp(data.data(), "USBC", 4) != 0 ||
            (data[14] & 0x1F) < 1 || (data[14] & 0x1F) > 16) {
            log_.Line(device_.id, "bad command block wrapper " + Hex(data.data(), data.size()));
            reply.status = kStatusStall;
            reply.length = 0;
            return {reply};
        }
        tag_ = Le32(data, 4);
        expected_ = Le32(data, 8);
        dataIn_ = (data[12] & 0x80) != 0;
        lun_ = data[13] & 0x0F;
        cdb_.assign(data.begin() + 15, data.begin() + 15 + (data[14] & 0x1F));
        buffer_.clear();
        sent_ = 0;
        received_ = 0;
        // Exactly 16 MiB (16777216 bytes) still runs; one byte more is refused. For data in, the
        // cleared buffer_ makes BulkOnlyIn send one empty packet and move on to the status.
        oversized_ = expected_ > kMaxTransferBytes;
        if (oversized_) {
            // More than the device moves in one command: nothing is
            // allocated or run; the data phase passes empty (data in) or is
            // taken and dropped (data out), and the command fails.
            log_.Line(device_.id, "data length " + std::to_string(expected_) +
                                      " exceeds the largest transfer (" +
                                      std::to_string(kMaxTransferBytes) + "): command failed");
            target_.RefuseTransfer();
            cswStatus_ = 1;
            residue_ = expected_;
            phase_ = dataIn_ ? Phase::DataIn : Phase::DataOut;
            return {reply};
        }
        if (expected_ != 0 && !dataIn_) {
            buffer_.reserve(expected_);
            phase_ = Phase::DataOut;
            return {reply};
        }
        FinishBulkOnly();
        if (unplugged_) {
            return {};
        }
        // FinishBulkOnly sets the phase itself only for an unplugged or hung device, so the caller
        // picks the next one. A failed read still passes through DataIn, where a buffer cut to
        // nothing yields an empty packet before the status.
        if (phase_ != Phase::Hung) {
            phase_ = expected_ != 0 ? Phase::DataIn : Phase::Status;
        }
        return {reply};
    }
    if (phase_ == Phase::DataOut && oversized_) {
        received_ += data.size();
        if (received_ >= expected_) {
            phase_ = Phase::Status;
        }
        return {reply};
    }
    if (phase_ == Phase::DataOut) {
        // Bytes beyond the announced length are dropped, though the reply accepts the whole
        // packet. With 1024 expected and 1000 held, a 512-byte packet adds only 24. The
        // subtraction cannot wrap, because the phase ends once the buffer is full.
        const std::size_t room = expected_ - buffer_.size();
        buffer_.insert(buffer_.end(), data.begin(),
                       data.begin() + static_cast<std::ptrdiff_t>(std::min(room, data.size())));
        if (buffer_.size() >= expected_) {
            FinishBulkOnly();
            if (unplugged_) {
                return {};
            }
            if (phase_ != Phase::Hung) {
                phase_ = Phase::Status;
            }
        }
        return {reply};
    }
    if (phase_ == Phase::Hung) {
        return {}; // nothing is taken until the reset
    }
    log_.Line(device_.id, "bulk out in the wrong phase: stalled");
    reply.status = kStatusStall;
    reply.length = 0;
    return {reply};
}

// Runs the collected command and prepares status, residue and data in for BulkOnlyIn. buffer_
// serves both directions: filled by BulkOnlyOut for data out, zeroed to the expected length here
// for the target to fill.
void StorageFunction::FinishBulkOnly() {
    if (dataIn_) {
        buffer_.assign(expected_, 0);
    }
    ScsiCommand command;
    command.cdb = cdb_;
    command.lun = lun_;
    command.direction = expected_ == 0 ? platform::DataDirection::None
                        : dataIn_      ? platform::DataDirection::In
                                       : platform::DataDirection::Out;
    command.data = buffer_;
    const ScsiOutcome outcome = target_.Execute(command);
    if (outcome.unplugged) {
        unplugged_ = true;
        phase_ = Phase::Command;
        return;
    }
    if (outcome.hang) {
        phase_ = Phase::Hung;
        return;
    }
    cswStatus_ = outcome.status == 0 ? 0 : 1;
    if (dataIn_ && outcome.claimsAll) {
        residue_ = 0; // the whole buffer goes out, only the first bytes meant
    } else if (dataIn_) {
        // Only the bytes the target moved are sent, and the residue tells the host what is
        // missing: 255 expected and 36 moved leaves 219.
        buffer_.resize(outcome.transferred);
        residue_ = expected_ - static_cast<std::uint32_t>(buffer_.size());
    } else {
        residue_ = outcome.status == 0 ? 0 : expected_; // data out not taken by a failed command
    }
}

std::vector<PacketReply> StorageFunction::BulkOnlyIn(std::uint64_t id, std::uint8_t endpoint,
                                                     std::uint32_t length) {
    PacketReply reply{id, endpoint, 0, kStatusSuccess, {}, 0};
    if (phase_ == Phase::Hung) {
        hungIn_ = std::make_pair(id, endpoint);
        return {};
    }
    if (phase_ == Phase::DataIn) {
        // Data may leave in several pieces, with sent_ marking the position: 100000 bytes read in
        // requests of 65536 go out as 65536 and then 34464. A short piece or the end of the buffer
        // closes the data phase.
        const std::size_t n = std::min<std::size_t>(length, buffer_.size() - sent_);
        reply.data.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(sent_),
                          buffer_.begin() + static_cast<std::ptrdiff_t>(sent_ + n));
        sent_ += n;
        if (n < length || sent_ == buffer_.size()) {
            phase_ = Phase::Status;
        }
        reply.length = static_cast<std::uint32_t>(reply.data.size());
        return {reply};
    }
    // A request too small for the 13 bytes is stalled below with phase_ unchanged, so the status
    // can still be fetched. Sending it makes room for the next command.
    if (phase_ == Phase::Status && length >= kCswBytes) {
        reply.data = {'U', 'S', 'B', 'S'};
        PutLe32(reply.data, tag_);
        PutLe32(reply.data, residue_);
        reply.data.push_back(cswStatus_);
        reply.length = static_cast<std::uint32_t>(reply.data.size());
        phase_ = Phase::Command;
        return {reply};
    }
    log_.Line(device_.id, "bulk in in the wrong phase: stalled");
    reply.status = kStatusStall;
    return {reply};
}

std::vector<PacketReply> StorageFunction::Uas(std::uint64_t id, std::uint8_t endpoint,
                                              std::uint32_t stream, std::uint32_t length,
                                              std::span<const std::uint8_t> data) {
    std::vector<PacketReply> replies;
    if (endpoint == kUasCommand) {
        replies.push_back(
            {id, endpoint, stream, kStatusSuccess, {}, static_cast<std::uint32_t>(data.size())});
        if (data.size() >= 32 && data[0] == kCommandIu) {
            const auto tag = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
            UasTag& t = tags_[tag];
            // The packet has at least 32 bytes here, so this is never below 16 and the copy below
            // takes exactly 16 bytes. Longer commands lose their additional bytes.
            const std::size_t cdbLength =
                std::min<std::size_t>(16 + (data[6] & 0xFC), data.size() - 16);
            t.cdb.assign(data.begin() + 16,
                         data.begin() + 16 +
                             static_cast<std::ptrdiff_t>(std::min<std::size_t>(cdbLength, 16)));
            t.lun = 0;
            for (int i = 0; i < 8; ++i) {
                t.lun = t.lun << 8 | data[8 + static_cast<std::size_t>(i)];
            }
            t.haveCommand = true;
            t.statusIu.reset();
            UasProgress(tag, replies);
        } else if (data.size() >= 16 && data[0] == kTaskManagementIu) {
            // Abort task, LUN reset, …: answered "function complete".
            const auto tag = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
            log_.Line(device_.id, "uas task management function " + std::to_string(data[4]));
            UasTag& t = tags_[tag];
            // Having the status IU ready makes UasProgress skip running a command and only wait
            // for the status request on this tag.
            t.statusIu = std::vector<std::uint8_t>{kResponseIu, 0, data[2], data[3], 0, 0, 0, 0};
            t.haveCommand = true;
            UasProgress(tag, replies);
        } else {
            log_.Line(device_.id, "uas information unit ignored: " +
                                      Hex(data.data(), std::min<std::size_t>(data.size(), 16)));
        }
        return replies;
    }
    // On the status and data pipes the stream number is the tag. The record is created here if the
    // host queues these requests before the command IU arrives.
    const auto tag = static_cast<std::uint16_t>(stream);
    UasTag& t = tags_[tag];
    if (endpoint == kUasStatus) {
        t.statusRequest = std::make_pair(id, length);
        waiting_[id] = {endpoint, tag};
    } else if (endpoint == kUasDataIn) {
        t.dataInRequest = std::make_pair(id, length);
        waiting_[id] = {endpoint, tag};
    } else if (endpoint == kUasDataOut) {
        // One data-out packet counts as the whole data phase of its tag, and its size becomes the
        // transfer length. It is acknowledged at once, before the command runs.
        t.dataOut = std::vector<std::uint8_t>(data.begin(), data.end());
        replies.push_back(
            {id, endpoint, stream, kStatusSuccess, {}, static_cast<std::uint32_t>(data.size())});
    } else {
        replies.push_back({id, endpoint, stream, kStatusStall, {}, 0});
        return replies;
    }
    UasProgress(tag, replies);
    return replies;
}

// Called after every event on a tag and does whatever has become possible. For a read, the command
// alone returns early; the data-in request then runs it and gets the data; the status goes out now
// if its request is already waiting, otherwise on a later call.
void StorageFunction::UasProgress(std::uint16_t tag, std::vector<PacketReply>& replies) {
    auto it = tags_.find(tag);
    if (it == tags_.end() || !it->second.haveCommand) {
        return;
    }
    UasTag& t = it->second;
    if (t.hung) {
        return; // its requests wait for a cancel or a reset
    }
    if (!t.statusIu) {
        const platform::DataDirection direction = ScsiTarget::DirectionOf(t.cdb);
        if ((direction == platform::DataDirection::In && !t.dataInRequest) ||
            (direction == platform::DataDirection::Out && !t.dataOut)) {
            return; // the data phase of this tag has not come in yet
        }
        const std::size_t length = direction == platform::DataDirection::In
                                       ? t.dataInRequest->second
                                   : direction == platform::DataDirection::Out ? t.dataOut->size()
                                                                               : 0;
        if (length > kMaxTransferBytes) {
            log_.Line(device_.id, "data length " + std::to_string(length) +
                                      " exceeds the largest transfer (" +
                                      std::to_string(kMaxTransferBytes) + "): command failed");
            UasRefuse(tag, t, replies);
        } else if (!UasRun(tag, t, direction, replies)) {
            return;
        }
    }
    if (t.statusRequest) {
        // The pair is copied, because erasing the tag destroys the request. The erase comes last,
        // as it and t are invalid afterwards, and it frees the tag for a new command.
        const auto [id, length] = *t.statusRequest;
        waiting_.erase(id);
        replies.push_back({id, kUasStatus, tag, kStatusSuccess, Cut(*t.statusIu, length), 0});
        replies.back().length = static_cast<std::uint32_t>(replies.back().data.size());
        tags_.erase(it);
    }
}

// Needs the data phase to be present, since it dereferences the request or data without a check.
// False means no status may be sent, for a hung command as well as an unplugged device; a hung tag
// keeps its requests so that Cancel can find them.
bool StorageFunction::UasRun(std::uint16_t tag, UasTag& t, platform::DataDirection direction,
                             std::vector<PacketReply>& replies) {
    std::vector<std::uint8_t> buffer;
    if (direction == platform::DataDirection::In) {
        buffer.assign(t.dataInRequest->second, 0);
    } else if (direction == platform::DataDirection::Out) {
        buffer = *t.dataOut;
    }
    ScsiCommand command;
    command.cdb = t.cdb;
    command.lun = t.lun;
    command.direction = direction;
    command.data = buffer;
    const ScsiOutcome outcome = target_.Execute(command);
    if (outcome.unplugged) {
        unplugged_ = true;
        return false;
    }
    if (outcome.hang) {
        t.hung = true;
        return false;
    }
    if (direction == platform::DataDirection::In) {
        if (!outcome.claimsAll) {
            buffer.resize(outcome.transferred);
        }
        const std::uint64_t id = t.dataInRequest->first;
        waiting_.erase(id);
        // The data reply is queued here, ahead of the status that UasProgress adds, so the host
        // gets them in that order.
        replies.push_back({id, kUasDataIn, tag, kStatusSuccess, buffer,
                           static_cast<std::uint32_t>(buffer.size())});
        t.dataInRequest.reset();
    }
    t.statusIu = SenseIu(tag, outcome.status,
                         outcome.status != 0 ? outcome.sense : std::vector<std::uint8_t>{});
    return true;
}

// Completes a waiting data-in request with no bytes, then leaves a CHECK CONDITION for UasProgress
// to deliver. No buffer of the requested size is allocated.
void StorageFunction::UasRefuse(std::uint16_t tag, UasTag& t, std::vector<PacketReply>& replies) {
    if (t.dataInRequest) {
        const std::uint64_t id = t.dataInRequest->first;
        waiting_.erase(id);
        replies.push_back({id, kUasDataIn, tag, kStatusSuccess, {}, 0});
        t.dataInRequest.reset();
    }
    t.dataOut.reset();
    t.statusIu = SenseIu(tag, 2, target_.RefuseTransfer());
}

std::vector<PacketReply> StorageFunction::Cancel(std::uint64_t id) {
    // Only the held request is released. phase_ stays Hung, so the next bulk-in is held as well
    // until a reset.
    if (hungIn_ && hungIn_->first == id) {
        const std::uint8_t endpoint = hungIn_->second;
        hungIn_.reset();
        return {{id, endpoint, 0, kStatusCancelled, {}, 0}};
    }
    const auto it = waiting_.find(id);
    // An id that was already answered, or dropped by a reset, gets no second reply.
    if (it == waiting_.end()) {
        return {};
    }
    const auto [endpoint, tag] = it->second;
    waiting_.erase(it);
    auto t = tags_.find(tag);
    if (t != tags_.end()) {
        // Only the request is withdrawn and the tag's command and result remain, so a new request
        // on the same stream can still collect them. Leaving the old id in place would let
        // UasProgress answer a cancelled packet.
        if (t->second.statusRequest && t->second.statusRequest->first == id) {
            t->second.statusRequest.reset();
        }
        if (t->second.dataInRequest && t->second.dataInRequest->first == id) {
            t->second.dataInRequest.reset();
        }
    }
    return {{id, endpoint, tag, kStatusCancelled, {}, 0}};
}

} // namespace emu
