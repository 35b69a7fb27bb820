// The USB topology walk on a simulated machine.
#include "platform/process_locks.h"
#include "tests/support/sim_fixture.h"
#include "usb/device_nodes.h"
#include "usb/enum.h"

#include <gtest/gtest.h>
#include <mutex>

namespace {

// Controllers, in the order the walk meets them:
//   hcA  \\.\HCD0 and the interface class (entered once); its root hub has
//        four ports: a disk, a two-port hub (two disks), an empty port and a
//        device that failed enumeration;
//   hcD  \\.\HCD2 without root hub;
//   hcB  interface class only, a driver key differing from hcA's in case;
//        one port whose hub driver knows only the older connection request,
//        with a device whose serial-number reply is malformed;
//   hcE  interface class only, its root hub cannot be opened.
// hcC (\\.\HCD1) has an empty driver key and is not entered.
const char* kWalkBench = R"json({
  "disks": [
    { "id": "d1", "sectors": 4096 },
    { "id": "d2", "sectors": 4096 },
    { "id": "d3", "sectors": 4096 },
    { "id": "dF", "sectors": 4096 },
    { "id": "dL", "sectors": 4096 }
  ],
  "controllers": [
    { "id": "hcA", "fixedNumber": 0, "interfaceClass": true,
      "driverKey": "{36fc9e60-c465-11cf-8056-444553540000}\\0000",
      "rootHub": { "name": "USB#ROOT_HUB30#4&aa&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
        "ports": [
          { "device": { "id": "u1", "vendorId": "0x3F1A", "productId": "0x0539",
              "driverKey": "{36fc9e60-c465-11cf-8056-444553540000}\\0011",
              "manufacturer": "Halvern", "product": "Portable Drive", "serial": "HV0001",
              "iConfiguration": 4, "iInterface": 5,
              "strings": [ { "index": 4, "text": "Bulk Config" }, { "index": 5, "text": "BOT" } ],
              "bridge": { "vendor": "Halvern", "product": "Portable Drive", "revision": "0100" },
              "disk": "d1" } },
          { "hub": { "name": "USB#VID_2C7D&PID_0610#5&bb&0&2#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
              "device": { "id": "hub1", "vendorId": "0x2C7D", "productId": "0x0610",
                "iManufacturer": 0, "iProduct": 1, "iSerialNumber": 0, "product": "USB 2.0 Hub" },
              "ports": [
                { "device": { "id": "u2", "vendorId": "0x2E5B", "productId": "0x1001",
                    "languages": [ 1031, 1033 ],
                    "manufacturer": "ACME", "product": "USB Disk", "serial": "AB 12",
                    "strings": [ { "index": 2, "language": 1031, "text": "USB-Platte" } ],
                    "bridge": { "vendor": "ACME", "product": "USB DISK", "revision": "1.00" },
                    "disk": "d2" } },
                { "device": { "id": "u3", "vendorId": "0x2E5B", "productId": "0x1002",
                    "iSerialNumber": 0, "manufacturer": "ACME", "product": "No Serial",
                    "configurationDescriptor": [ 9, 2, 8, 0, 1, 1, 0, 128, 50 ],
                    "bridge": { "vendor": "ACME", "product": "NOSERIAL", "revision": "1.00" },
                    "disk": "d3" } }
              ] } },
          { "status": "empty" },
          { "status": "failedEnumeration",
            "device": { "id": "uF", "vendorId": "0x1234", "productId": "0x5678", "serial": "FAIL01",
              "bridge": { "vendor": "Fail", "product": "Disk", "revision": "0001" },
              "disk": "dF" } }
        ] } },
    { "id": "hcC", "fixedNumber": 1, "interfaceClass": false, "driverKey": "",
      "rootHub": { "name": "USB#ROOT_HUB30#4&cc&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
        "ports": [ { "status": "empty" } ] } },
    { "id": "hcD", "fixedNumber": 2, "interfaceClass": false,
      "driverKey": "{36fc9e60-c465-11cf-8056-444553540000}\\0003" },
    { "id": "hcB", "interfaceClass": true,
      "driverKey": "{36FC9E60-C465-11CF-8056-444553540000}\\0000",
      "pciId": "PCI\\VEN_1B21&DEV_1242&SUBSYS_00000000&REV_00",
      "rootHub": { "name": "USB#ROOT_HUB30#4&dd&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
        "ports": [
          { "device": { "id": "uL", "vendorId": "0x0BDA", "productId": "0x0129", "speed": 0,
              "legacyConnectionInfoOnly": true, "serial": "LEGACY1", "product": "Old Disk",
              "manufacturer": "Old", "strings": [ { "index": 3, "raw": [ 5, 3, 65, 0, 66 ] } ],
              "bridge": { "vendor": "Old", "product": "Disk", "revision": "0001" },
              "disk": "dL" } }
        ] } },
    { "id": "hcE", "interfaceClass": true,
      "driverKey": "{36fc9e60-c465-11cf-8056-444553540000}\\0005",
      "rootHub": { "name": "USB#ROOT_HUB30#4&ee&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
        "openFails": true, "ports": [ { "status": "empty" } ] } }
  ]
})json";

std::vector<const UsbTreeNode*> NodesOf(const UsbTreeController* controller) {
    std::vector<const UsbTreeNode*> nodes;
    for (const UsbTreeNode* node = controller->nodes.get(); node != nullptr;
         node = node->next.get()) {
        nodes.push_back(node);
    }
    return nodes;
}

class TopologyWalk : public tarvo_test::SimFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(UseBench(kWalkBench));
        std::lock_guard lock(g_usbTreeLock);
        tree.Rebuild();
    }
    std::vector<const UsbTreeController*> Controllers() const {
        std::vector<const UsbTreeController*> controllers;
        for (const UsbTreeController* c = tree.FirstController(); c != nullptr; c = c->next.get()) {
            controllers.push_back(c);
        }
        return controllers;
    }

    UsbTree tree;
};

TEST_F(TopologyWalk, EntersEachControllerOncePerDriverKey) {
    const auto controllers = Controllers();
    std::vector<std::string> keys;
    for (const auto* c : controllers) {
        EXPECT_EQ(c->info.kind, UsbNodeInfo::kHostController);
        keys.push_back(c->info.driverKey);
    }
    // Fixed numbers first (hcA, hcD; hcC has no key), then the interface
    // class (hcA again: skipped; hcB differs only in letter case; hcE).
    EXPECT_EQ(keys, (std::vector<std::string>{"{36fc9e60-c465-11cf-8056-444553540000}\\0000",
                                              "{36fc9e60-c465-11cf-8056-444553540000}\\0003",
                                              "{36FC9E60-C465-11CF-8056-444553540000}\\0000",
                                              "{36fc9e60-c465-11cf-8056-444553540000}\\0005"}));
    ASSERT_EQ(controllers.size(), 4u);
    EXPECT_EQ(controllers[1]->nodes, nullptr); // no root hub name
    EXPECT_EQ(controllers[3]->nodes, nullptr); // root hub cannot be opened
}

TEST_F(TopologyWalk, NumbersPortsAcrossHubsDepthFirst) {
    const auto nodes = NodesOf(tree.FirstController());
    std::vector<int> numbers;
    std::vector<std::uint32_t> kinds;
    std::vector<int> connected;
    for (const auto* node : nodes) {
        numbers.push_back(node->deviceNumber);
        kinds.push_back(node->info.kind);
        connected.push_back(node->connected);
    }
    EXPECT_EQ(numbers, (std::vector<int>{-1, 0, -1, 1, 2, 3, 4}));
    EXPECT_EQ(kinds, (std::vector<std::uint32_t>{1, 3, 2, 3, 3, 3, 3}));
    EXPECT_EQ(connected, (std::vector<int>{0, 1, 0, 1, 1, 0, 0}));
    ASSERT_EQ(nodes.size(), 7u);

    // The external hub carries the connection, configuration and strings of
    // the port it is plugged into, and no storage key.
    const UsbTreeNode& hub = *nodes[2];
    ASSERT_TRUE(hub.info.connection);
    EXPECT_TRUE(hub.info.connection->deviceIsHub);
    EXPECT_EQ(hub.info.connection->deviceDescriptor.idVendor, 0x2C7D);
    EXPECT_TRUE(hub.info.configuration);
    EXPECT_EQ(tree.StringOf(&hub, UsbTree::kProduct), "USB 2.0 Hub");
    EXPECT_EQ(hub.info.nodeInformation->numberOfPorts, 2);
    EXPECT_FALSE(hub.storageKey);
    EXPECT_EQ(tree.GetString(nodes[0], UsbTree::kProduct, nullptr), 0u); // root hub
}

TEST_F(TopologyWalk, PortsCarryWhatTheirDevicesTell) {
    const auto nodes = NodesOf(tree.FirstController());
    ASSERT_EQ(nodes.size(), 7u);

    // A mass-storage device: configuration, strings in fetch order, storage key.
    const UsbTreeNode& disk = *nodes[1];
    ASSERT_TRUE(disk.info.configuration);
    const auto configuration = ConfigurationDescriptorOf(*disk.info.configuration);
    ASSERT_GE(configuration.size(), 18u);
    EXPECT_EQ(configuration[9 + 1], 4);    // interface descriptor
    EXPECT_EQ(configuration[9 + 5], 8);    // mass storage
    EXPECT_EQ(configuration[9 + 6], 6);    // SCSI
    EXPECT_EQ(configuration[9 + 7], 0x50); // bulk-only
    EXPECT_EQ(ConfigurationStringIndexes(configuration), (std::vector<std::uint8_t>{4, 5}));
    ASSERT_TRUE(disk.info.strings);
    std::vector<int> indexes;
    for (const auto& entry : *disk.info.strings) {
        indexes.push_back(entry.index);
    }
    EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(tree.StringOf(&disk, UsbTree::kManufacturer), "Halvern");
    EXPECT_EQ(tree.StringOf(&disk, UsbTree::kSerialNumber), "HV0001");
    EXPECT_EQ(disk.storageKey, "usbstor#disk&ven_halvern&prod_portable_drive&rev_0100#hv0001&0");

    // Two languages: the first listed one wins.
    EXPECT_EQ(tree.StringOf(nodes[3], UsbTree::kProduct), "USB-Platte");
    EXPECT_EQ(tree.StringOf(nodes[3], UsbTree::kSerialNumber), "AB 12");
    EXPECT_EQ(nodes[3]->storageKey, "usbstor#disk&ven_acme&prod_usb_disk&rev_1.00#ab_12&0");

    // No serial: found through the device's ParentIdPrefix. Its configuration
    // descriptor claims a wTotalLength of 8, so it has no configuration block
    // and no strings were asked for.
    EXPECT_FALSE(nodes[4]->info.configuration);
    EXPECT_FALSE(nodes[4]->info.strings);
    ASSERT_TRUE(nodes[4]->storageKey);
    EXPECT_EQ(nodes[4]->storageKey->rfind("usbstor#disk&ven_acme&prod_noserial&rev_1.00#7&", 0),
              0u);
    EXPECT_EQ(tree.GetString(nodes[4], UsbTree::kSerialNumber, nullptr), 0u);
    const auto paths = platform::Current().deviceTree().DiskInterfaces();
    ASSERT_TRUE(paths);
    bool found = false;
    for (const auto& path : *paths) {
        found = found || path.path.find(*nodes[4]->storageKey) != std::string::npos;
    }
    EXPECT_TRUE(found);

    // An empty port: nothing but the node.
    const UsbTreeNode& empty = *nodes[5];
    EXPECT_EQ(empty.info.connection->connectionStatus,
              platform::UsbConnectionStatus::NoDeviceConnected);
    EXPECT_FALSE(empty.storageKey);
    EXPECT_FALSE(empty.info.configuration);
    EXPECT_FALSE(empty.info.strings);

    // Failed enumeration: not connected, no descriptors, but its driver key
    // was asked for and led to a storage key.
    const UsbTreeNode& failed = *nodes[6];
    EXPECT_EQ(failed.info.connection->connectionStatus,
              platform::UsbConnectionStatus::DeviceFailedEnumeration);
    EXPECT_FALSE(failed.info.configuration);
    EXPECT_FALSE(failed.info.strings);
    EXPECT_EQ(failed.storageKey, "usbstor#disk&ven_fail&prod_disk&rev_0001#fail01&0");
}

TEST_F(TopologyWalk, FallsBackToTheOlderConnectionRequest) {
    const auto controllers = Controllers();
    ASSERT_EQ(controllers.size(), 4u);
    const auto nodes = NodesOf(controllers[2]);
    ASSERT_EQ(nodes.size(), 2u);
    const UsbTreeNode& port = *nodes[1];
    EXPECT_EQ(port.deviceNumber, 0); // numbering starts again for each controller
    EXPECT_EQ(port.connected, 1);
    ASSERT_TRUE(port.info.connection);
    EXPECT_EQ(port.info.connection->speed, 0); // low speed
    EXPECT_EQ(port.info.connection->deviceDescriptor.idProduct, 0x0129);
    EXPECT_EQ(port.info.connection->numberOfOpenPipes, 2u);
    EXPECT_EQ(tree.StringOf(&port, UsbTree::kProduct), "Old Disk");
    // The odd-length serial-number reply was dropped.
    EXPECT_EQ(tree.GetString(&port, UsbTree::kSerialNumber, nullptr), 0u);
    ASSERT_TRUE(port.info.strings);
    for (const auto& entry : *port.info.strings) {
        EXPECT_NE(entry.index, 3);
    }
}

TEST_F(TopologyWalk, UnpluggedDevicesVanishFromTheWalk) {
    ASSERT_TRUE(machine().Unplug("hub1"));
    {
        std::lock_guard lock(g_usbTreeLock);
        tree.Rebuild();
    }
    const auto nodes = NodesOf(tree.FirstController());
    std::vector<int> numbers;
    for (const auto* node : nodes) {
        numbers.push_back(node->deviceNumber);
    }
    // The hub's port now reads empty: a plain port node, no hub below it.
    EXPECT_EQ(numbers, (std::vector<int>{-1, 0, 1, 2, 3}));
    ASSERT_EQ(nodes.size(), 5u);
    EXPECT_EQ(nodes[2]->info.kind, UsbNodeInfo::kHubPort);
    EXPECT_EQ(nodes[2]->connected, 0);

    // Rebuilding drops the previous picture whole.
    tree.Clear();
    EXPECT_EQ(tree.FirstController(), nullptr);
}

TEST_F(TopologyWalk, DeviceNodeQueriesOnTheMachine) {
    int count = 0;
    auto set = OpenDiskInterfaceSet(&count);
    ASSERT_TRUE(set);
    ASSERT_EQ(count, 5);
    EXPECT_EQ(QueryDiskMember(0, kQueryStorageService, set.get()).text, "USBSTOR");
    EXPECT_EQ(QueryDiskMember(0, kQueryUsbId, set.get()).text, "USB\\VID_3F1A&PID_0539&REV_0100");
    EXPECT_EQ(QueryDiskMember(0, kQueryPciId, set.get()).text,
              "PCI\\VEN_8086&DEV_1E31&SUBSYS_00000000&REV_04");
    EXPECT_EQ(QueryDiskMember(4, kQueryPciId, set.get()).text,
              "PCI\\VEN_1B21&DEV_1242&SUBSYS_00000000&REV_00");

    // Removal unplugs the USB device; its disk leaves the set.
    const std::string path = *QueryDiskMember(1, kQueryInterfacePath, set.get()).text;
    EXPECT_EQ(QueryDiskByPath(path, kQueryRemoveUsbDevice).result, 1);
    EXPECT_FALSE(machine().IsPresent("u2"));
    EXPECT_FALSE(QueryDiskByPath(path, kQueryStorageService).text);
    int after = 0;
    OpenDiskInterfaceSet(&after);
    EXPECT_EQ(after, 4);
}

// A hub whose port names a hub already walked (here its parent, under a name
// that differs only in letter case, which the system's lookup ignores) would
// make the walk recurse until the stack runs out. The walk stops at the
// deepest tier USB allows: the root hub and seven tiers of hubs below it.
TEST(TopologyWalkDepth, StopsBelowTheSeventhTierOfHubs) {
    const char* json = R"json({
      "disks": [ { "id": "d1", "sectors": 4096 } ],
      "controllers": [ { "id": "hc", "fixedNumber": 0,
        "rootHub": { "name": "ROOT", "ports": [
          { "hub": { "name": "HUBA", "ports": [
              { "hub": { "name": "HUBB", "ports": [ { "status": "empty" } ] } },
              { "device": { "id": "u1", "vendorId": 1, "productId": 2, "serial": "HV0001",
                  "disk": "d1" } } ] } } ] } } ]
    })json";
    sim::BenchLoad load = sim::LoadBenchText(json, "loop bench");
    ASSERT_TRUE(load.bench) << load.error;
    // The loader refuses hub names that differ only in case; the platform
    // built straight from the bench shows what a driver could still report.
    auto& rootPorts = load.bench->controllers[0].rootHub->ports;
    rootPorts[0].hub->ports[0].hub->name = "huba";
    tarvo_test::TempDir dir;
    sim::MachineOptions options;
    options.stateDir = dir.path() / "state";
    std::string error;
    const auto platform = sim::SimPlatform::Create(*load.bench, options, &error);
    ASSERT_TRUE(platform) << error;
    platform::Install(platform);

    UsbTree tree;
    {
        std::lock_guard lock(g_usbTreeLock);
        tree.Rebuild();
    }
    ASSERT_NE(tree.FirstController(), nullptr);
    const auto nodes = NodesOf(tree.FirstController());
    int hubs = 0;
    int disks = 0;
    for (const auto* node : nodes) {
        hubs += node->info.kind == UsbNodeInfo::kRootHub ||
                node->info.kind == UsbNodeInfo::kExternalHub;
        disks += node->info.kind == UsbNodeInfo::kHubPort && node->connected == 1;
    }
    EXPECT_EQ(hubs, 1 + kMaxHubTiers);
    EXPECT_EQ(disks, kMaxHubTiers); // the disk beside each walked copy of HUBA
}

} // namespace
