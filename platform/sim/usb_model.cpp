// Placeholder until the USB topology lands: an empty USB and device tree.
#include "platform/sim/usb_model.h"

namespace sim {
namespace {
class EmptyUsb final : public UsbModel {
public:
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
    std::optional<std::size_t> DescriptorRequest(platform::Handle,
                                                 std::span<std::uint8_t>) override {
        return {};
    }
    std::optional<std::vector<platform::DiskInterface>> DiskInterfaces() override {
        return std::vector<platform::DiskInterface>{};
    }
    platform::DevNode Root() override { return platform::kNoDevNode; }
    platform::DevNode Parent(platform::DevNode) override { return platform::kNoDevNode; }
    platform::DevNode FirstChild(platform::DevNode) override { return platform::kNoDevNode; }
    platform::DevNode NextSibling(platform::DevNode) override { return platform::kNoDevNode; }
    std::optional<platform::PropertyValue> Property(platform::DevNode,
                                                    platform::DevProperty) override {
        return {};
    }
    std::optional<std::string> InstanceId(platform::DevNode) override { return {}; }
    std::vector<platform::DevNode> UsbClassDevices() override { return {}; }
    bool RemoveDevice(platform::DevNode) override { return false; }
    std::optional<platform::PropertyValue> ReadValue(std::string_view, std::string_view) override {
        return {};
    }
};
} // namespace

std::unique_ptr<UsbModel> UsbModel::Create(Machine&) { return std::make_unique<EmptyUsb>(); }

} // namespace sim
