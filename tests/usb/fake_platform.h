/*
 * Test doubles for the platform interfaces keep their state in public containers, which a test
 * fills before it calls the code under test and reads afterwards. InstallFakePlatform creates the
 * set, hands it to platform::Install and returns a reference for the test to edit. Production code
 * then reaches the same objects through the virtual accessors. A descriptor request takes the
 * longest path: its header is decoded and logged, and then a handler or the device table supplies
 * the reply. Lookups that miss give an empty optional or a null value, which callers see as a
 * failed system call.
 */
#pragma once
// A small hand-built platform for the USB and device-tree unit tests: a hub
// port that answers descriptor requests from a table (or from a test's own
// function), a device tree of named nodes, registry values and openable
// names. Only what these tests reach is modelled; everything else fails.

#include "platform/platform.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace usbtest {

// One descriptor request as the device side saw it.
struct SeenRequest {
    // The hub port number, which together with the hub handle selects the fake device.
    std::uint32_t connectionIndex = 0;
    std::uint8_t bmRequest = 0;
    std::uint8_t bRequest = 0;
    std::uint8_t type = 0;  // high byte of wValue
    std::uint8_t index = 0; // low byte of wValue
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
    // Size of the whole block, header included. It is the one field filled in when the block is
    // too short to decode.
    std::size_t blockSize = 0;
};

// Reads the 12-byte header in front of the descriptor data, with multi-byte fields low byte first.
// For example, 01 00 00 00 80 06 02 03 09 04 FF 00 gives port 1, type 3, index 2, wIndex 0x0409
// and wLength 255.
inline SeenRequest DecodeRequest(std::span<const std::uint8_t> block) {
    SeenRequest seen;
    seen.blockSize = block.size();
    // The reads below go up to block[11], so a shorter block returns with the other fields still
    // zero.
    if (block.size() < 12) {
        return seen;
    }
    seen.connectionIndex = static_cast<std::uint32_t>(block[0] | (block[1] << 8) |
                                                      (block[2] << 16) | (block[3] << 24));
    seen.bmRequest = block[4];
    seen.bRequest = block[5];
    // wValue is stored low byte first, so the index comes before the type.
    seen.index = block[6];
    seen.type = block[7];
    seen.wIndex = static_cast<std::uint16_t>(block[8] | (block[9] << 8));
    seen.wLength = static_cast<std::uint16_t>(block[10] | (block[11] << 8));
    return seen;
}

// A string descriptor (bLength, 3, UTF-16LE) of an ASCII or UTF-16 text.
inline std::vector<std::uint8_t> StringDescriptor(const std::u16string& text) {
    // The length byte counts itself and the type byte: "Disk" gives 2 + 2 * 4 = 10. It has to fit
    // in one byte, so a text may have at most 126 units.
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (const char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return bytes;
}

// A language list has the same layout as a string descriptor, with language codes in place of
// characters: {0x0409} becomes 04 03 09 04. Tests store it under the index and language that the
// code asks for.
inline std::vector<std::uint8_t> LanguageList(const std::vector<std::uint16_t>& languages) {
    std::u16string units;
    for (const auto language : languages) {
        units.push_back(static_cast<char16_t>(language));
    }
    return StringDescriptor(units);
}

// What a device on a hub port answers: its configuration descriptor and
// string descriptors by (index, language). A reply override gives the exact
// descriptor bytes and, optionally, the byte count the hub driver reports.
struct FakeDevice {
    // The full descriptor; a request with a smaller wLength receives just its beginning.
    std::vector<std::uint8_t> configuration;
    // Both parts of the key must match exactly, so a string stored for one language is not found
    // under another.
    std::map<std::pair<std::uint8_t, std::uint16_t>, std::vector<std::uint8_t>> strings;
    struct Override {
        std::vector<std::uint8_t> bytes;
        // When set, this count is reported as it stands, even if it disagrees with the bytes
        // copied. It includes the 12-byte header, as the default count does.
        std::optional<std::size_t> returned;
    };
    // Looked up before `strings`, so an entry here hides a normal one with the same key.
    std::map<std::pair<std::uint8_t, std::uint16_t>, Override> stringOverrides;
    // Configuration replies in order (first request, second request); when
    // set they replace `configuration` for that request.
    std::vector<Override> configurationReplies;
};

class FakeStorage final : public platform::Storage {
public:
    // Paths are compared exactly, including letter case. Two paths may share one handle.
    std::map<std::string, platform::Handle> names; // openable paths
    std::map<platform::Handle, int> deviceNumbers;
    // Holds one entry for each successful Open that has not been closed, so an empty list at the
    // end of a test shows that handles were released.
    std::vector<platform::Handle> open;

    // The options are ignored. Opening a path twice returns the same handle and records it twice.
    platform::Handle Open(std::string_view path, const platform::OpenOptions&) override {
        const auto found = names.find(std::string(path));
        if (found == names.end()) {
            return platform::kNullHandle;
        }
        open.push_back(found->second);
        return found->second;
    }
    // Removes a single entry, so a handle opened twice needs two calls. A handle that is not in
    // the list is ignored.
    void Close(platform::Handle handle) override {
        const auto at = std::find(open.begin(), open.end(), handle);
        if (at != open.end()) {
            open.erase(at);
        }
    }
    // Disk reads and writes report failure rather than zero bytes, so code that reaches them by
    // mistake does not take the result for an empty transfer.
    std::optional<std::size_t> ReadAt(platform::Handle, std::uint64_t,
                                      std::span<std::uint8_t>) override {
        return {};
    }
    std::optional<std::size_t> WriteAt(platform::Handle, std::uint64_t,
                                       std::span<const std::uint8_t>) override {
        return {};
    }
    bool Flush(platform::Handle) override { return false; }
    std::optional<platform::DiskGeometry> GetGeometry(platform::Handle) override { return {}; }
    std::optional<platform::PartitionInfo> GetPartitionInfo(platform::Handle) override {
        return {};
    }
    bool SetDriveLayout(platform::Handle, const platform::DriveLayout&) override { return false; }
    bool UpdateProperties(platform::Handle) override { return false; }
    // The answer depends on the table alone; the handle need not be open.
    std::optional<int> GetDeviceNumber(platform::Handle handle) override {
        const auto found = deviceNumbers.find(handle);
        if (found == deviceNumbers.end()) {
            return {};
        }
        return found->second;
    }
    std::optional<std::vector<platform::DiskExtent>>
    GetVolumeDiskExtents(platform::Handle) override {
        return {};
    }
    bool Verify(platform::Handle, std::uint64_t, std::uint64_t) override { return false; }
    bool LockVolume(platform::Handle) override { return false; }
    bool UnlockVolume(platform::Handle) override { return false; }
    bool DismountVolume(platform::Handle) override { return false; }
    bool SetPartitionType(platform::Handle, std::uint8_t) override { return false; }
    platform::DriveType GetDriveType(std::string_view) override {
        return platform::DriveType::NoRootDir;
    }
    std::optional<platform::DiskInstance> GetDiskInstance(platform::Handle) override {
        return std::nullopt;
    }
};

class FakeUsbHost final : public platform::UsbHost {
public:
    // Devices by (hub handle, port).
    std::map<std::pair<platform::Handle, std::uint32_t>, FakeDevice> devices;
    // When set, answers every descriptor request instead of `devices`.
    std::function<std::optional<std::size_t>(platform::Handle, std::span<std::uint8_t>)> handler;
    // Every request is logged before any check, including those that are too short, that match no
    // device or that go to the handler.
    std::vector<SeenRequest> seen;

    // Controllers, hubs and connections are not listed, so a walk of the USB topology finds
    // nothing. Tests address a port directly by hub handle and connection index.
    std::vector<std::string> HostControllerPaths() override { return {}; }
    std::optional<std::string> ControllerDriverKey(platform::Handle) override { return {}; }
    std::optional<std::string> RootHubName(platform::Handle) override { return {}; }
    std::optional<platform::UsbHubInformation> HubInformation(platform::Handle) override {
        return {};
    }
    std::optional<platform::UsbConnectionInfoEx> ConnectionInfoEx(platform::Handle,
                                                                  std::uint32_t) override {
        return {};
    }
    std::optional<platform::UsbConnectionInfo> ConnectionInfo(platform::Handle,
                                                              std::uint32_t) override {
        return {};
    }
    std::optional<std::string> ConnectionDriverKey(platform::Handle, std::uint32_t) override {
        return {};
    }
    std::optional<std::string> ConnectionHubName(platform::Handle, std::uint32_t) override {
        return {};
    }

    // Picks a reply by descriptor type, index and language and writes it into the caller's block
    // behind the header. The result is a byte count with the header included, or empty when the
    // request fails.
    std::optional<std::size_t> DescriptorRequest(platform::Handle hub,
                                                 std::span<std::uint8_t> block) override {
        seen.push_back(DecodeRequest(block));
        // The handler receives the raw block and its result is returned unchanged, so it must do
        // its own size checks.
        if (handler) {
            return handler(hub, block);
        }
        if (block.size() < 12) {
            return {};
        }
        const SeenRequest request = seen.back();
        const auto device = devices.find({hub, request.connectionIndex});
        if (device == devices.end()) {
            return {};
        }
        // The reply goes behind the header, which stays as the caller wrote it. The size check
        // above keeps this offset inside the block.
        const std::span<std::uint8_t> data = block.subspan(12);
        auto reply = [&](const std::vector<std::uint8_t>& bytes,
                         std::optional<std::size_t> returned) -> std::optional<std::size_t> {
            // The copy is limited by the descriptor, the room in the block and wLength. A 32-byte
            // configuration asked for with wLength 9 copies 9 bytes and reports 12 + 9 = 21.
            const std::size_t n =
                std::min({bytes.size(), data.size(), static_cast<std::size_t>(request.wLength)});
            std::copy_n(bytes.begin(), n, data.begin());
            return returned ? *returned : 12 + n;
        };
        if (request.type == 2) {
            // The counter starts at 0 for a new hub and port, so the first request takes reply 0
            // and the second reply 1. Once the list is used up, later requests get
            // `configuration`.
            const std::size_t nth = configurationRequests_[{hub, request.connectionIndex}]++;
            if (nth < device->second.configurationReplies.size()) {
                const auto& override = device->second.configurationReplies[nth];
                return reply(override.bytes, override.returned);
            }
            return reply(device->second.configuration, std::nullopt);
        }
        // The language of a string request travels in wIndex, so it forms the second half of the
        // key.
        if (request.type == 3) {
            const std::pair<std::uint8_t, std::uint16_t> key{request.index, request.wIndex};
            if (const auto o = device->second.stringOverrides.find(key);
                o != device->second.stringOverrides.end()) {
                return reply(o->second.bytes, o->second.returned);
            }
            if (const auto s = device->second.strings.find(key);
                s != device->second.strings.end()) {
                return reply(s->second, std::nullopt);
            }
        }
        // Reached for other descriptor types and for strings the device does not have.
        return {};
    }

private:
    // Counts for the life of the host object. A test that replaces a device on the same port goes
    // on from the old count.
    std::map<std::pair<platform::Handle, std::uint32_t>, std::size_t> configurationRequests_;
};

// A device tree of nodes 1, 2, 3, … with parents, properties and instance IDs.
class FakeDeviceTree final : public platform::DeviceTree {
public:
    struct Node {
        // A top node keeps this value, which is what ends a walk upwards.
        platform::DevNode parent = platform::kNoDevNode;
        // Kept in the order of adding, which is also the order that FirstChild and NextSibling
        // follow.
        std::vector<platform::DevNode> children;
        std::map<platform::DevProperty, platform::PropertyValue> properties;
        std::optional<std::string> instanceId;
    };
    std::map<platform::DevNode, Node> nodes;
    platform::DevNode root = platform::kNoDevNode;
    // Starts as an empty but valid list; resetting the optional makes the system refuse the set.
    std::optional<std::vector<platform::DiskInterface>> disks =
        std::vector<platform::DiskInterface>{};
    // Filled by the test separately from the tree: Add does not put nodes here, and the order is
    // the order of enumeration.
    std::vector<platform::DevNode> usbClass;
    std::vector<platform::DevNode> removed;

    // Numbers come from the map's size, so nodes must not be erased or a number could be given out
    // twice. The parent must already exist, because operator[] would otherwise create a blank node
    // for it. Adding a second node without a parent moves `root` to that node.
    platform::DevNode Add(platform::DevNode parent, std::optional<std::string> instanceId = {}) {
        const platform::DevNode id = nodes.size() + 1;
        nodes[id].parent = parent;
        nodes[id].instanceId = std::move(instanceId);
        if (parent == platform::kNoDevNode) {
            root = id;
        } else {
            nodes[parent].children.push_back(id);
        }
        return id;
    }
    // Replaces any earlier value of the property. The node must exist already, since operator[]
    // would create one that has no parent.
    void SetText(platform::DevNode node, platform::DevProperty property, std::string text,
                 platform::ValueType type = platform::ValueType::String) {
        platform::PropertyValue value;
        value.type = type;
        value.text = text;
        // A multi-string gets a second, longer entry, so a reader that handles the list wrongly is
        // noticed. "PCI\X" is stored as "PCI\X" and "PCI\X_GENERIC", while `text` holds the first.
        if (type == platform::ValueType::MultiString) {
            value.texts = {text, text + "_GENERIC"};
        }
        nodes[node].properties[property] = value;
    }

    std::optional<std::vector<platform::DiskInterface>> DiskInterfaces() override { return disks; }
    platform::DevNode Root() override { return root; }
    platform::DevNode Parent(platform::DevNode node) override {
        const auto found = nodes.find(node);
        return found == nodes.end() ? platform::kNoDevNode : found->second.parent;
    }
    platform::DevNode FirstChild(platform::DevNode node) override {
        const auto found = nodes.find(node);
        if (found == nodes.end() || found->second.children.empty()) {
            return platform::kNoDevNode;
        }
        return found->second.children.front();
    }
    // Siblings are found through the parent's child list, so a top node has none.
    platform::DevNode NextSibling(platform::DevNode node) override {
        const platform::DevNode parent = Parent(node);
        if (parent == platform::kNoDevNode) {
            return platform::kNoDevNode;
        }
        const auto& siblings = nodes[parent].children;
        const auto at = std::find(siblings.begin(), siblings.end(), node);
        // The first test must come first: for a node that is not in the list, `at + 1` would go
        // past the end.
        if (at == siblings.end() || at + 1 == siblings.end()) {
            return platform::kNoDevNode;
        }
        return *(at + 1);
    }
    // An unknown node and a missing property look the same to the caller.
    std::optional<platform::PropertyValue> Property(platform::DevNode node,
                                                    platform::DevProperty property) override {
        const auto found = nodes.find(node);
        if (found == nodes.end()) {
            return {};
        }
        const auto value = found->second.properties.find(property);
        if (value == found->second.properties.end()) {
            return {};
        }
        return value->second;
    }
    std::optional<std::string> InstanceId(platform::DevNode node) override {
        const auto found = nodes.find(node);
        return found == nodes.end() ? std::nullopt : found->second.instanceId;
    }
    std::vector<platform::DevNode> UsbClassDevices() override { return usbClass; }
    // Records the request and reports success, but leaves the node in the tree and in `usbClass`,
    // so later queries still find it.
    bool RemoveDevice(platform::DevNode node) override {
        removed.push_back(node);
        return true;
    }
};

class FakeRegistry final : public platform::Registry {
public:
    std::map<std::pair<std::string, std::string>, platform::PropertyValue> values;
    // The value keeps the default type of PropertyValue. Key and name are matched by exact
    // spelling, whereas the Windows registry ignores letter case.
    void SetText(const std::string& key, const std::string& name, const std::string& text) {
        platform::PropertyValue value;
        value.text = text;
        values[{key, name}] = value;
    }
    std::optional<platform::PropertyValue> ReadValue(std::string_view key,
                                                     std::string_view valueName) override {
        const auto found = values.find({std::string(key), std::string(valueName)});
        if (found == values.end()) {
            return {};
        }
        return found->second;
    }
};

class FakePlatform final : public platform::Platform {
public:
    // These members are public with their concrete types, so a test can edit the same objects that
    // the accessors below return as interfaces.
    FakeStorage storage_;
    FakeUsbHost usb_;
    FakeDeviceTree tree_;
    FakeRegistry registry_;

    platform::Storage& storage() override { return storage_; }
    platform::PassThrough& passThrough() override { return passThrough_; }
    platform::DeviceTree& deviceTree() override { return tree_; }
    platform::UsbHost& usbHost() override { return usb_; }
    platform::Registry& registry() override { return registry_; }
    platform::System& system() override { return system_; }
    platform::DeviceEvents& deviceEvents() override { return events_; }

private:
    // Both calls return default-constructed results, whatever the request holds.
    class NoPassThrough final : public platform::PassThrough {
    public:
        platform::ScsiResult Scsi(platform::Handle, const platform::ScsiRequest&) override {
            return {};
        }
        platform::AtaResult Ata(platform::Handle, const platform::AtaRequest&) override {
            return {};
        }
    } passThrough_;
    class StillSystem final : public platform::System {
    public:
        platform::LocalTime Now() override { return {}; }
        // Time stands still: two readings differ by 0, so a timeout measured with this counter
        // does not run out. The frequency stays nonzero so that it can be used as a divisor.
        std::uint64_t MonotonicCounter() override { return 0; }
        std::uint64_t MonotonicFrequency() override { return 1000000; }
        // Returns at once, so waiting code does not slow the tests down.
        void Sleep(std::uint32_t) override {}
        std::optional<std::string> ErrorMessage(std::uint32_t) override { return {}; }
        std::optional<platform::VolumeInformation> GetVolumeInformation(std::string_view) override {
            return {};
        }
        bool SetVolumeLabel(std::string_view, std::string_view) override { return false; }
        std::string SystemDirectory() override { return {}; }
        std::unique_ptr<platform::NamedMutex> OpenNamedMutex(std::string_view) override {
            return nullptr;
        }
        std::unique_ptr<platform::NamedMutex> CreateNamedMutex(std::string_view) override {
            return nullptr;
        }
        std::shared_ptr<platform::FormatLibrary> LoadFormatLibrary() override { return nullptr; }
    } system_;
    class NoEvents final : public platform::DeviceEvents {
    public:
        // The listener is dropped, so no device event reaches the code under test.
        void SetListener(Listener) override {}
    } events_;
};

// Installs a fresh fake platform and returns it.
inline FakePlatform& InstallFakePlatform() {
    auto fake = std::make_shared<FakePlatform>();
    // Taken before the move, which leaves `fake` empty. The reference does not own the platform,
    // so it is valid as long as the installed object is kept.
    FakePlatform& ref = *fake;
    platform::Install(std::move(fake));
    return ref;
}

} // namespace usbtest
