// The built-in bench of tarvo-sim (the same text as tests/benches/default.json;
// a test holds the two together).
#include "platform/sim/bench.h"

namespace sim {

// Hands out a fixed JSON description of a whole simulated machine. Disks are declared once under
// "disks" with their image, size and partitions, and a USB device is tied to one by giving its id
// in "disk"; the system disk instead carries its drive under "sata". The controller's tree nests
// root hub, ports, devices and one external hub, so a device's place in the topology is its place
// in the text. An id changed in one spot must be changed in the other as well.
const std::string& DefaultBenchText() {
    // Built on the first call, which the language makes safe against concurrent callers, and kept
    // until the program ends, so the returned reference stays good and later calls copy nothing.
    // In the raw literal backslashes reach the JSON parser as written: the doubled ones are JSON
    // escapes, and "C:\\Windows" is read as a path with one backslash. The text must not contain a
    // closing parenthesis followed by json and a quote, which would end the literal early. It
    // starts at the brace and ends with a line break, and both count when it is compared byte for
    // byte.
    static const std::string text = R"json({
  "$schema": "bench.schema.json",
  "comment": "The built-in bench of tarvo-sim: a system SATA disk and one USB controller with two vendor disks, a foreign USB disk, an external hub, an empty port and a device that failed enumeration.",
  "systemDirectory": "C:\\Windows",
  "letterDelayMs": 2000,
  "disks": [
    {
      "id": "system",
      "image": "system.img",
      "sectors": 500118192,
      "sectorBytes": 512,
      "systemDisk": true,
      "partitions": [{ "start": 2048, "sectors": 500116144, "type": "0x07", "boot": true, "letter": "C" }],
      "sata": {
        "service": "iaStor",
        "pciId": "PCI\\VEN_8086&DEV_2922&SUBSYS_00000000&REV_02",
        "drive": { "model": "ACME SSD 256", "serial": "AC0000000001", "firmware": "1.00" }
      }
    },
    {
      "id": "halvern500",
      "image": "halvern500.img",
      "sectors": 976773168,
      "sectorBytes": 512,
      "partitions": [{ "start": 2048, "sectors": 976771120, "type": "0x07" }]
    },
    {
      "id": "acmeusb",
      "image": "acmeusb.img",
      "sectors": 125045424,
      "sectorBytes": 512,
      "partitions": [{ "start": 2048, "sectors": 125043376, "type": "0x0C" }]
    },
    {
      "id": "halvern2tb",
      "image": "halvern2tb.img",
      "comment": "4096-byte sectors; the partition starts at sector 63, not a multiple of 8, so a format first moves it to sector 64.",
      "sectors": 488378646,
      "sectorBytes": 4096,
      "partitions": [{ "start": 63, "sectors": 488378583, "type": "0x0C" }]
    }
  ],
  "controllers": [
    {
      "id": "xhci0",
      "fixedNumber": 0,
      "interfaceClass": true,
      "driverKey": "{36fc9e60-c465-11cf-8056-444553540000}\\0000",
      "pciId": "PCI\\VEN_8086&DEV_1E31&SUBSYS_00000000&REV_04",
      "rootHub": {
        "name": "USB#ROOT_HUB30#4&1a2b3c4d&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
        "driverKey": "{36fc9e60-c465-11cf-8056-444553540000}\\0001",
        "ports": [
          {
            "status": "connected",
            "device": {
              "id": "vendor1",
              "vendorId": "0x3F1A",
              "productId": "0x0539",
              "bcdDevice": "0x0100",
              "bcdUsb": "0x0300",
              "speed": 3,
              "driverKey": "{36fc9e60-c465-11cf-8056-444553540000}\\0007",
              "instanceId": "USB\\VID_3F1A&PID_0539\\HV0001",
              "manufacturer": "Halvern",
              "product": "Portable Drive",
              "serial": "HV0001",
              "bridge": { "chipTag": "j339", "dialects": [2], "vendor": "Halvern", "product": "Portable Drive", "revision": "0100" },
              "drive": { "model": "HALVERN HDD 500GB", "serial": "HV5000000001", "firmware": "HV01", "logicalSectorBytes": 512 },
              "disk": "halvern500"
            }
          },
          {
            "status": "connected",
            "hub": {
              "name": "USB#VID_2C7D&PID_0610#5&2b3c4d5e&0&2#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
              "driverKey": "{36fc9e60-c465-11cf-8056-444553540000}\\0002",
              "device": {
                "id": "hub1",
                "vendorId": "0x2C7D",
                "productId": "0x0610",
                "bcdDevice": "0x0100",
                "driverKey": "{36fc9e60-c465-11cf-8056-444553540000}\\0002",
                "instanceId": "USB\\VID_2C7D&PID_0610\\5&2B3C4D5E&0&2",
                "parentIdPrefix": "6&3c4d5e6f&0",
                "iManufacturer": 0,
                "iProduct": 1,
                "iSerialNumber": 0,
                "product": "USB 2.0 Hub"
              },
              "ports": [
                {
                  "status": "connected",
                  "device": {
                    "id": "foreign1",
                    "vendorId": "0x2E5B",
                    "productId": "0x1001",
                    "driverKey": "{36fc9e60-c465-11cf-8056-444553540000}\\0008",
                    "instanceId": "USB\\VID_2E5B&PID_1001\\6&3C4D5E6F&0&1",
                    "parentIdPrefix": "7&4d5e6f70&0",
                    "iSerialNumber": 0,
                    "manufacturer": "ACME",
                    "product": "USB Disk",
                    "bridge": { "chipTag": "j339", "dialects": [2], "vendor": "ACME", "product": "USB DISK", "revision": "1.00" },
                    "drive": { "model": "ACME USB DISK", "serial": "AU0000000042", "firmware": "A1" },
                    "disk": "acmeusb"
                  }
                },
                {
                  "status": "connected",
                  "device": {
                    "id": "vendor2",
                    "vendorId": "0x3F1A",
                    "productId": "0x0536",
                    "bcdDevice": "0x0100",
                    "driverKey": "{36fc9e60-c465-11cf-8056-444553540000}\\0009",
                    "instanceId": "USB\\VID_3F1A&PID_0536\\HV0002",
                    "manufacturer": "Halvern",
                    "product": "Desk Drive",
                    "serial": "HV0002",
                    "bridge": { "chipTag": "j336", "dialects": [1], "vendor": "Halvern", "product": "Desk Drive", "revision": "0100" },
                    "drive": { "model": "HALVERN HDD 2TB", "serial": "HV2000000002", "firmware": "HV02", "logicalSectorBytes": 4096 },
                    "disk": "halvern2tb"
                  }
                }
              ]
            }
          },
          { "status": "empty" },
          { "status": "failedEnumeration" }
        ]
      }
    }
  ]
}
)json";
    // When sizes are edited, keep each partition inside its disk. As they stand, start plus length
    // equals the disk's sector count every time: 2048 + 500116144 = 500118192 on the system disk
    // and 63 + 488378583 = 488378646 on the one with 4096-byte sectors. That disk's "sectorBytes"
    // and its drive's "logicalSectorBytes" agree at 4096, so IDENTIFY reports the same number of
    // sectors as the image has.
    return text;
}

} // namespace sim
