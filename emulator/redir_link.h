#pragma once
// One usbredir connection: QEMU's usb-redir device on one side, one emulated
// device (StorageFunction) on the other. libusbredirparser carries the
// protocol; the link answers its callbacks, connects and disconnects the
// device (plug and unplug), and reads and writes the socket without
// blocking, driven by the emulator's poll loop.

#include "emulator/command_log.h"
#include "emulator/storage_function.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

struct usbredirparser;

namespace emu {

class RedirLink {
public:
    RedirLink(int socket, StorageFunction& function, const std::string& deviceId, bool present,
              CommandLog& log);
    ~RedirLink();
    RedirLink(const RedirLink&) = delete;
    RedirLink& operator=(const RedirLink&) = delete;

    int socket() const { return socket_; }
    bool wantsWrite() const;
    // Reads what the socket holds and handles it; false when the peer is gone.
    bool OnReadable();
    // Writes what is queued; false when the peer is gone.
    bool OnWritable();

    // Plug and unplug (a no-op when already so).
    void Connect();
    void Disconnect();
    bool connected() const { return connected_; }

    // Answers held back by a `slow` bridge: sends those due by `now`; the
    // time the next one is due (nullopt: none held).
    void SendDue(std::chrono::steady_clock::time_point now);
    std::optional<std::chrono::steady_clock::time_point> nextDue() const;

private:
    static int Read(void* priv, std::uint8_t* data, int count);
    static int Write(void* priv, std::uint8_t* data, int count);
    void SendPackets(const std::vector<PacketReply>& replies);
    void SendNow(const PacketReply& reply);
    void AfterCommand();
    friend struct RedirCallbacks;

    int socket_;
    StorageFunction& function_;
    std::string id_;
    CommandLog& log_;
    usbredirparser* parser_ = nullptr;
    bool helloDone_ = false;
    bool wantConnected_;
    bool connected_ = false;
    bool closed_ = false;
    std::deque<std::pair<std::chrono::steady_clock::time_point, PacketReply>> delayed_;
};

} // namespace emu
