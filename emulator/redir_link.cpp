/*
 * Speaks the device end of usbredir over one socket for one StorageFunction. OnReadable lets the
 * parser pull bytes through Read and call the RedirCallbacks, which consult the function and queue
 * answers in the parser; OnWritable drains that queue through Write. The device is announced only
 * after the peer's hello, so a Connect that comes earlier is remembered and completed by Hello.
 * Bulk answers of a slow device wait in delayed_ until SendDue is called. Once closed_ is set,
 * OnReadable and OnWritable return false.
 */
#include "emulator/redir_link.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <usbredirparser.h>

namespace emu {

// The parser takes plain C function pointers, so these are static and find their link through
// priv, which the constructor sets to the RedirLink.
struct RedirCallbacks {
    static RedirLink& Of(void* priv) { return *static_cast<RedirLink*>(priv); }

    static void Log(void* priv, int level, const char* msg) {
        if (level <= usbredirparser_warning) {
            Of(priv).log_.Line(Of(priv).id_, std::string("usbredir: ") + msg);
        }
    }

    // Completes a Connect that was wanted before the peer could be spoken to. connected_ is
    // cleared first for a peer that says hello again: Connect returns early on a connected link,
    // and the device would not be announced anew.
    static void Hello(void* priv, usb_redir_hello_header* hello) {
        RedirLink& link = Of(priv);
        link.helloDone_ = true;
        link.log_.Line(link.id_, std::string("peer hello \"") + hello->version + "\"");
        if (link.wantConnected_) {
            link.connected_ = false;
            link.Connect();
        }
    }

    static void Reset(void* priv) {
        RedirLink& link = Of(priv);
        link.log_.Line(link.id_, "bus reset");
        link.function_.Reset();
    }

    static void SetConfiguration(void* priv, std::uint64_t id,
                                 usb_redir_set_configuration_header* header) {
        RedirLink& link = Of(priv);
        link.log_.Line(link.id_, "set configuration " + std::to_string(header->configuration));
        link.function_.Reset();
        usb_redir_configuration_status_header status{usb_redir_success, header->configuration};
        usbredirparser_send_configuration_status(link.parser_, id, &status);
    }

    static void GetConfiguration(void* priv, std::uint64_t id) {
        RedirLink& link = Of(priv);
        usb_redir_configuration_status_header status{usb_redir_success, 1};
        usbredirparser_send_configuration_status(link.parser_, id, &status);
    }

    static void SetAltSetting(void* priv, std::uint64_t id,
                              usb_redir_set_alt_setting_header* header) {
        RedirLink& link = Of(priv);
        link.log_.Line(link.id_, "set interface " + std::to_string(header->interface) +
                                     " alternate " + std::to_string(header->alt));
        std::uint8_t status = usb_redir_success;
        // Alternate 0 is accepted for every function, alternate 1 only for one with UAS. A request
        // for 1 without UAS, or for 2 at all, leaves the function's alternate as it was and
        // returns usb_redir_inval with the requested number.
        if (header->alt != 0 && !(header->alt == 1 && link.function_.uas())) {
            status = usb_redir_inval;
        } else {
            link.function_.SetAlternate(header->interface, header->alt);
        }
        usb_redir_alt_setting_status_header reply{status, header->interface, header->alt};
        usbredirparser_send_alt_setting_status(link.parser_, id, &reply);
    }

    static void GetAltSetting(void* priv, std::uint64_t id,
                              usb_redir_get_alt_setting_header* header) {
        RedirLink& link = Of(priv);
        usb_redir_alt_setting_status_header reply{usb_redir_success, header->interface,
                                                  link.function_.alternate()};
        usbredirparser_send_alt_setting_status(link.parser_, id, &reply);
    }

    static void AllocStreams(void* priv, std::uint64_t id,
                             usb_redir_alloc_bulk_streams_header* header) {
        RedirLink& link = Of(priv);
        link.log_.Line(link.id_, "allocate " + std::to_string(header->no_streams) + " streams");
        usb_redir_bulk_streams_status_header status{header->endpoints, header->no_streams,
                                                    usb_redir_success};
        usbredirparser_send_bulk_streams_status(link.parser_, id, &status);
    }

    static void FreeStreams(void* priv, std::uint64_t id,
                            usb_redir_free_bulk_streams_header* header) {
        RedirLink& link = Of(priv);
        usb_redir_bulk_streams_status_header status{header->endpoints, 0, usb_redir_success};
        usbredirparser_send_bulk_streams_status(link.parser_, id, &status);
    }

    // The answer may already be made and waiting in delayed_, or still be owed by the function.
    // The queue is searched first, and a hit goes back at once as cancelled with no data, without
    // asking the function, so the packet is not answered twice.
    static void Cancel(void* priv, std::uint64_t id) {
        RedirLink& link = Of(priv);
        for (auto it = link.delayed_.begin(); it != link.delayed_.end(); ++it) {
            if (it->second.id == id) { // a slow answer not sent yet
                PacketReply cancelled = it->second;
                link.delayed_.erase(it);
                cancelled.status = usb_redir_cancelled;
                cancelled.data.clear();
                cancelled.length = 0;
                link.SendNow(cancelled);
                return;
            }
        }
        link.SendPackets(link.function_.Cancel(id));
    }

    static void Control(void* priv, std::uint64_t id, usb_redir_control_packet_header* header,
                        std::uint8_t* data, int dataLength) {
        RedirLink& link = Of(priv);
        const auto reply = link.function_.Control(
            header->requesttype, header->request, header->value, header->index, header->length,
            std::span<const std::uint8_t>(
                data, data != nullptr ? static_cast<std::size_t>(dataLength) : 0));
        // Copying the header returns the request fields as they came. A successful OUT keeps the
        // requested length, while IN reports the bytes really returned: a request for 255 bytes
        // answered with 18 goes back with length 18.
        usb_redir_control_packet_header answer = *header;
        std::vector<std::uint8_t> in;
        if (!reply) {
            answer.status = usb_redir_stall;
            answer.length = 0;
        } else {
            answer.status = usb_redir_success;
            if ((header->endpoint & 0x80) != 0) {
                in = *reply;
                answer.length = static_cast<std::uint16_t>(in.size());
            }
        }
        // The parser hands ownership of data to this callback, so it is freed here. The function
        // was given a span into it, so freeing has to wait until that call has returned.
        if (data != nullptr) {
            usbredirparser_free_packet_data(link.parser_, data);
        }
        usbredirparser_send_control_packet(link.parser_, id, &answer,
                                           in.empty() ? nullptr : in.data(),
                                           static_cast<int>(in.size()));
    }

    static void Bulk(void* priv, std::uint64_t id, usb_redir_bulk_packet_header* header,
                     std::uint8_t* data, int dataLength) {
        RedirLink& link = Of(priv);
        // The length comes in two 16-bit halves: length 0x0000 with length_high 0x0002 means
        // 131072 bytes.
        const std::uint32_t length =
            header->length | static_cast<std::uint32_t>(header->length_high) << 16;
        const auto replies = link.function_.Bulk(
            id, header->endpoint, header->stream_id, length,
            std::span<const std::uint8_t>(
                data, data != nullptr ? static_cast<std::size_t>(dataLength) : 0));
        if (data != nullptr) {
            usbredirparser_free_packet_data(link.parser_, data);
        }
        // The command may have unplugged the device, so replies go first: those sent at once are
        // queued ahead of the disconnect, while Disconnect drops the delayed ones.
        link.SendPackets(replies);
        link.AfterCommand();
    }
};

// Takes over the socket, which the destructor closes, but only refers to the function and the log,
// so both must outlive the link. `present` announces nothing yet; Hello acts on it.
RedirLink::RedirLink(int socket, StorageFunction& function, const std::string& deviceId,
                     bool present, CommandLog& log)
    : socket_(socket), function_(function), id_(deviceId), log_(log), wantConnected_(present) {
    parser_ = usbredirparser_create();
    parser_->priv = this;
    parser_->log_func = RedirCallbacks::Log;
    parser_->read_func = Read;
    parser_->write_func = Write;
    parser_->hello_func = RedirCallbacks::Hello;
    parser_->reset_func = RedirCallbacks::Reset;
    parser_->set_configuration_func = RedirCallbacks::SetConfiguration;
    parser_->get_configuration_func = RedirCallbacks::GetConfiguration;
    parser_->set_alt_setting_func = RedirCallbacks::SetAltSetting;
    parser_->get_alt_setting_func = RedirCallbacks::GetAltSetting;
    parser_->alloc_bulk_streams_func = RedirCallbacks::AllocStreams;
    parser_->free_bulk_streams_func = RedirCallbacks::FreeStreams;
    parser_->cancel_data_packet_func = RedirCallbacks::Cancel;
    parser_->control_packet_func = RedirCallbacks::Control;
    parser_->bulk_packet_func = RedirCallbacks::Bulk;
    std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    // QEMU's xHCI needs the packet sizes, 64-bit ids and 32-bit bulk lengths.
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
    if (function_.uas()) {
        usbredirparser_caps_set_cap(caps, usb_redir_cap_bulk_streams);
    }
    // Comes last because it queues our own hello, which carries the capabilities set above. The
    // flag marks this side as the one that has the USB device.
    usbredirparser_init(parser_, "tarvo-usb-emu", caps, USB_REDIR_CAPS_SIZE,
                        usbredirparser_fl_usb_host);
}

RedirLink::~RedirLink() {
    usbredirparser_destroy(parser_);
    ::close(socket_);
}

int RedirLink::Read(void* priv, std::uint8_t* data, int count) {
    auto& link = *static_cast<RedirLink*>(priv);
    const ssize_t n = ::recv(link.socket_, data, static_cast<std::size_t>(count), MSG_DONTWAIT);
    if (n > 0) {
        return static_cast<int>(n);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return 0;
    }
    // Reached on a real error and also when recv returns 0, which means the peer closed the
    // connection. Passing that 0 on would tell the parser to try again later, and the link would
    // never end.
    link.closed_ = true;
    return -1;
}

int RedirLink::Write(void* priv, std::uint8_t* data, int count) {
    auto& link = *static_cast<RedirLink*>(priv);
    // MSG_NOSIGNAL turns a write to a departed peer into an error return; otherwise SIGPIPE could
    // end the whole process.
    const ssize_t n =
        ::send(link.socket_, data, static_cast<std::size_t>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
        return static_cast<int>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return 0;
    }
    link.closed_ = true;
    return -1;
}

bool RedirLink::wantsWrite() const {
    return usbredirparser_has_data_to_write(parser_) > 0;
}

bool RedirLink::OnReadable() {
    const int r = usbredirparser_do_read(parser_);
    if (r == usbredirparser_read_io_error || closed_) {
        return false;
    }
    return OnWritable();
}

bool RedirLink::OnWritable() {
    // One do_write call goes on until the queue is empty or Write returns 0, so a single pass is
    // enough. Repeating it on a full socket would spin instead of returning to the poll loop.
    while (usbredirparser_has_data_to_write(parser_) > 0) {
        if (usbredirparser_do_write(parser_) != 0) {
            return !closed_;
        }
        if (closed_) {
            return false;
        }
        break; // the rest when the socket takes more
    }
    return !closed_;
}

void RedirLink::Connect() {
    wantConnected_ = true;
    if (connected_ || !helloDone_) {
        return;
    }
    // Both must happen before the device is announced. AfterCommand disconnects whenever
    // unplugged() is set, so a mark left from the last unplug would drop the device again after
    // its first bulk packet.
    function_.Reset();
    function_.ClearUnplugged();
    usb_redir_interface_info_header interfaces{};
    for (const InterfaceInfo& i : function_.interfaces()) {
        // The usbredir header has room for 32 interfaces; further ones are left out rather than
        // written past its arrays.
        if (interfaces.interface_count >= 32) {
            break;
        }
        const std::uint32_t n = interfaces.interface_count++;
        interfaces.interface[n] = i.number;
        interfaces.interface_class[n] = i.cls;
        interfaces.interface_subclass[n] = i.subclass;
        interfaces.interface_protocol[n] = i.protocol;
    }
    usbredirparser_send_interface_info(parser_, &interfaces);

    usb_redir_ep_info_header endpoints{};
    std::memset(endpoints.type, usb_redir_type_invalid, sizeof endpoints.type);
    const std::uint16_t packet0 = function_.superSpeed() ? 512 : 64;
    endpoints.type[0] = endpoints.type[16] = usb_redir_type_control;
    endpoints.max_packet_size[0] = endpoints.max_packet_size[16] = packet0;
    for (const EndpointInfo& e : function_.endpoints()) {
        // The table holds OUT endpoints at 0 to 15 and IN endpoints at 16 to 31: address 0x02
        // gives 2, and 0x81 gives 0x10 | 1 = 17.
        const int i = ((e.address & 0x80) >> 3) | (e.address & 0x0F);
        endpoints.type[i] = e.type;
        endpoints.interval[i] = e.interval;
        endpoints.interface[i] = e.interface;
        endpoints.max_packet_size[i] = e.maxPacketSize;
        endpoints.max_streams[i] = e.maxStreams;
    }
    usbredirparser_send_ep_info(parser_, &endpoints);

    const auto& d = function_.deviceDescriptor();
    // The connect message goes last, because the usbredir protocol wants interface and endpoint
    // information to be with the peer before the device appears.
    usb_redir_device_connect_header connect{};
    connect.speed = function_.superSpeed() ? usb_redir_speed_super : usb_redir_speed_high;
    connect.device_class = d[4];
    connect.device_subclass = d[5];
    connect.device_protocol = d[6];
    connect.vendor_id = static_cast<std::uint16_t>(d[8] | d[9] << 8);
    connect.product_id = static_cast<std::uint16_t>(d[10] | d[11] << 8);
    connect.device_version_bcd = static_cast<std::uint16_t>(d[12] | d[13] << 8);
    usbredirparser_send_device_connect(parser_, &connect);
    connected_ = true;
    log_.Line(id_, "connected");
}

void RedirLink::Disconnect() {
    // Dropped even when nothing is connected, so that a hello arriving later does not bring an
    // unplugged device back.
    wantConnected_ = false;
    if (!connected_) {
        return;
    }
    usbredirparser_send_device_disconnect(parser_);
    connected_ = false;
    function_.Reset();
    delayed_.clear(); // a device that left sends nothing more
    log_.Line(id_, "disconnected");
}

void RedirLink::SendPackets(const std::vector<PacketReply>& replies) {
    const auto delay = function_.answerDelay();
    for (const PacketReply& r : replies) {
        // Cancelled replies skip the delay, since the peer has given up on the transfer and waits
        // only for the confirmation.
        if (delay.count() > 0 && r.status != usb_redir_cancelled) {
            delayed_.emplace_back(std::chrono::steady_clock::now() + delay, r);
        } else {
            SendNow(r);
        }
    }
}

// Looking only at the front relies on delayed_ being in due order, which holds while the
// function's delay stays the same. With 200 ms, replies made at 0 and 50 are due at 200 and 250; a
// call at 220 sends the first, and nextDue then gives 250.
void RedirLink::SendDue(std::chrono::steady_clock::time_point now) {
    while (!delayed_.empty() && delayed_.front().first <= now) {
        const PacketReply reply = std::move(delayed_.front().second);
        delayed_.pop_front();
        SendNow(reply);
    }
}

std::optional<std::chrono::steady_clock::time_point> RedirLink::nextDue() const {
    if (delayed_.empty()) {
        return std::nullopt;
    }
    return delayed_.front().first;
}

void RedirLink::SendNow(const PacketReply& r) {
    usb_redir_bulk_packet_header header{};
    header.endpoint = r.endpoint;
    header.status = r.status;
    // The length is taken from the reply and not from the data, so a reply without data can still
    // report a byte count. It is split as Bulk joins it: 0x20010 becomes 0x0010 and 0x0002.
    header.length = static_cast<std::uint16_t>(r.length & 0xFFFF);
    header.length_high = static_cast<std::uint16_t>(r.length >> 16);
    header.stream_id = r.stream;
    std::vector<std::uint8_t> data = r.data;
    usbredirparser_send_bulk_packet(parser_, r.id, &header, data.empty() ? nullptr : data.data(),
                                    static_cast<int>(data.size()));
}

void RedirLink::AfterCommand() {
    if (function_.unplugged() && connected_) {
        Disconnect();
    }
}

} // namespace emu
