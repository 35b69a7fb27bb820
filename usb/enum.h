#pragma once
// The USB topology walk (UsbTree: host controllers, their root hubs, every hub
// below them and every hub port) and the descriptor and string requests it
// sends to each enumerated device through the hub the device is plugged into.
//
// Everything goes through platform::Current(): Storage opens controllers and
// hubs, UsbHost answers the hub driver's requests, DeviceTree and Registry tie
// a port to the USB mass-storage disk the system made of its device.

#include "platform/types.h"
#include "platform/usb_host.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------
// Descriptor and string requests

// A descriptor request block is a 12-byte header (ConnectionIndex, then the
// setup packet bmRequest, bRequest, wValue, wIndex, wLength) followed by the
// data area; the reply overwrites the data area.
inline constexpr std::size_t kDescriptorRequestHeaderSize = 12;

// One fetched string descriptor.
struct UsbStringEntry {
    std::uint8_t index = 0;       // descriptor index it was fetched with (0: language list)
    std::uint16_t languageId = 0; // language it was fetched with (0 for the language list)
    // The descriptor as the device sent it: bLength, bDescriptorType (3), then
    // bString, (bLength − 2) ÷ 2 UTF-16LE characters without terminator.
    // Always bLength bytes, bLength even and at least 2.
    std::vector<std::uint8_t> descriptor;

    std::span<const std::uint8_t> bString() const {
        return std::span<const std::uint8_t>(descriptor).subspan(2);
    }
};

// A device's strings in fetch order. The first entry is always string
// descriptor 0, the device's list of language IDs.
using UsbStringList = std::vector<UsbStringEntry>;

// The whole request block of the configuration request that succeeded: the
// 12-byte header, then the configuration descriptor and every descriptor that
// follows it (interface, endpoint, class descriptors).
using UsbConfigurationBlock = std::vector<std::uint8_t>;

// The configuration descriptor part of a configuration block (empty when the
// block is shorter than its header).
std::span<const std::uint8_t> ConfigurationDescriptorOf(const UsbConfigurationBlock& block);

// Configuration descriptor `configurationIndex` of the device on `port` of the
// hub: a 9-byte request learns wTotalLength, a second request fetches all of
// it. nullopt when either request fails or a reply has the wrong length.
std::optional<UsbConfigurationBlock> GetConfigurationDescriptor(platform::Handle hub,
                                                                std::uint32_t port,
                                                                std::uint8_t configurationIndex);

// The configuration walk: the string indexes (iConfiguration, iInterface) that
// a configuration descriptor names, zeros included, in walk order. The walk
// stays inside both the span and the descriptor's wTotalLength; it stops at a
// descriptor that would run past the end, at a configuration or interface
// descriptor of the wrong length, and at a descriptor of length 0.
std::vector<std::uint8_t> ConfigurationStringIndexes(std::span<const std::uint8_t> configuration);

// True when the device descriptor or the configuration names any string.
bool HasStringDescriptors(const platform::UsbDeviceDescriptor& device,
                          std::span<const std::uint8_t> configuration);

// Checks a string descriptor reply: `block` is the whole request block,
// `returned` the byte count the hub driver reported. The entry, or nullopt
// when fewer than 2 descriptor bytes came, the type is not 3, bLength differs
// from the bytes returned after the header, or bLength is odd.
std::optional<UsbStringEntry> StringEntryFromReply(std::span<const std::uint8_t> block,
                                                   std::size_t returned, std::uint8_t index,
                                                   std::uint16_t languageId);

// String descriptor `index` in `languageId` from the device on `port`.
std::optional<UsbStringEntry> GetStringDescriptor(platform::Handle hub, std::uint32_t port,
                                                  std::uint8_t index, std::uint16_t languageId);

// The language list, then iManufacturer, iProduct and iSerialNumber, then
// every index the configuration walk names (repeats included), each in every
// language of the list in list order. nullopt when the language list cannot
// be read.
std::optional<UsbStringList> GetAllStrings(platform::Handle hub, std::uint32_t port,
                                           const platform::UsbDeviceDescriptor& device,
                                           std::span<const std::uint8_t> configuration);

// ---------------------------------------------------------------------------
// The topology picture

// What one controller or node is. Only the fields of its kind are used.
struct UsbNodeInfo {
    static constexpr std::uint32_t kHostController = 0;
    static constexpr std::uint32_t kRootHub = 1;
    static constexpr std::uint32_t kExternalHub = 2;
    static constexpr std::uint32_t kHubPort = 3;

    std::uint32_t kind = kHostController;
    std::string driverKey;                                      // kind 0
    std::optional<platform::UsbHubInformation> nodeInformation; // kinds 1, 2
    std::string hubName;                                        // kinds 1, 2
    // Kinds 2 and 3: the port's connection information (for a hub, of the port
    // it is plugged into), its configuration block and its device's strings.
    std::optional<platform::UsbConnectionInfoEx> connection;
    std::optional<UsbConfigurationBlock> configuration;
    std::optional<UsbStringList> strings;
};

// One hub, or one hub port that does not lead to a hub.
struct UsbTreeNode {
    UsbTreeNode() = default;
    ~UsbTreeNode(); // frees the rest of the list without recursion
    UsbTreeNode(const UsbTreeNode&) = delete;
    UsbTreeNode& operator=(const UsbTreeNode&) = delete;

    // −1 for hubs; port nodes are numbered 0, 1, 2, … across all hubs of one
    // controller, in walk order.
    int deviceNumber = -1;
    UsbNodeInfo info;
    // The instance text of the USB mass-storage device on this port, lower
    // case with "#" for "\" (the middle part of its disk's interface path).
    std::optional<std::string> storageKey;
    // 1 for a port node whose device is attached and enumerated.
    int connected = 0;
    std::unique_ptr<UsbTreeNode> next; // next node under the same controller
};

struct UsbTreeController {
    UsbTreeController() = default;
    ~UsbTreeController(); // frees the rest of the list without recursion
    UsbTreeController(const UsbTreeController&) = delete;
    UsbTreeController& operator=(const UsbTreeController&) = delete;

    int nextDeviceNumber = 0;
    UsbNodeInfo info; // kind 0
    std::unique_ptr<UsbTreeController> next;
    // The root hub's node first, then each hub's ports 1 to N, a port that
    // leads to a hub replaced by that hub's node and its ports (depth first).
    std::unique_ptr<UsbTreeNode> nodes;

    // Appends at the end of `nodes`.
    UsbTreeNode& Append(std::unique_ptr<UsbTreeNode> node);

private:
    UsbTreeNode* lastNode_ = nullptr;
};

// USB allows a root hub and at most seven tiers of hubs below it; the walk
// enters no hub deeper than that.
inline constexpr int kMaxHubTiers = 7;

class UsbTree {
public:
    // String kinds of GetString.
    static constexpr int kManufacturer = 0;
    static constexpr int kProduct = 1;
    static constexpr int kSerialNumber = 2;

    UsbTree();
    ~UsbTree();
    UsbTree(const UsbTree&) = delete;
    UsbTree& operator=(const UsbTree&) = delete;

    // Frees every controller and node; the tree is empty afterwards.
    void Clear();
    // Clear, then walk every host controller, hub and port again. The caller
    // holds g_usbTreeLock.
    void Rebuild();
    UsbTreeController* FirstController() const;

    // The device's string of that kind (kManufacturer, kProduct,
    // kSerialNumber) in its first listed language, as UTF-8, up to its first
    // NUL character. Returns the
    // number of bytes the text needs including its terminator, or 0 when the
    // node has no such string. Called without a buffer to learn that count n,
    // then with a buffer of n bytes, which it fills with the whole text and a
    // terminating 0 (nothing is cut, nothing written past n).
    std::size_t GetString(const UsbTreeNode* node, int stringKind, char* buffer) const;
    // The same text as a string; nullopt when GetString gives 0.
    std::optional<std::string> StringOf(const UsbTreeNode* node, int stringKind) const;

private:
    void EnumerateHostControllers();
    void EnumerateHostController(platform::Handle controller);
    // tier: 0 for the root hub, 1 … kMaxHubTiers for the external hubs below.
    void EnumerateHub(UsbTreeController& controller, const std::string& hubName, int tier,
                      std::optional<platform::UsbConnectionInfoEx> connection,
                      std::optional<UsbConfigurationBlock> configuration,
                      std::optional<UsbStringList> strings);
    void EnumeratePorts(UsbTreeController& controller, platform::Handle hub,
                        std::uint32_t portCount, int tier);
    UsbTreeController& AppendController(std::unique_ptr<UsbTreeController> controller);

    std::unique_ptr<UsbTreeController> controllers;
    UsbTreeController* lastController_ = nullptr;
};

// The connection information of the older request in the newer layout:
// every field copied, speed 0 (low) when lowSpeed is set, else 1 (full).
platform::UsbConnectionInfoEx ConnectionInfoFromLegacy(const platform::UsbConnectionInfo& legacy);

// The storage key of the USB device with this driver key name: the instance
// ID, lower case with "#" for "\", of the first USB mass-storage device node
// ("USBSTOR…") whose lower-cased ID contains the device's "ParentIdPrefix"
// (or, without one, the last part of the device's instance ID). nullopt when
// the device, its instance ID or such a node cannot be found.
std::optional<std::string> GetStorageKey(std::string_view driverKey);
