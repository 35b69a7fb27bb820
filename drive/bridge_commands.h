#pragma once
// The command blocks (CDBs) that carry ATA requests through USB–ATA bridges,
// and the decoding of the bridges' replies. Pure functions of their inputs:
// CUsbDrive sends what they build.
//
// Bridge classes (dialects):
//   0  vendor task-file command 0xFE; status reply "TASKFILE" (64 bytes)
//   1  ATA PASS-THROUGH (16), length in blocks through the sector count; a
//      successful command is always followed by a status read
//   2  ATA PASS-THROUGH (16), length in bytes through the transfer length
//   3  vendor short command 0xDF, 28-bit registers only; no status reply
// Classes 1 and 2 read status as the 14-byte ATA Status Return descriptor.

#include "drive/drive_io.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace bridge {

inline constexpr std::uint8_t kClassTaskFile = 0;
inline constexpr std::uint8_t kClassPassThroughBlocks = 1;
inline constexpr std::uint8_t kClassPassThroughBytes = 2;
inline constexpr std::uint8_t kClassShort = 3;

inline constexpr std::size_t kTaskFileReplyBytes = 64;
inline constexpr std::size_t kDescriptorReplyBytes = 14;
inline constexpr std::size_t kSataRegisterReplyBytes = 64;
inline constexpr std::size_t kInquiryBytes = 40;

// A command block: `length` 0 means none was built (nothing is to be sent).
struct Cdb {
    std::array<std::uint8_t, 16> bytes{};
    std::uint8_t length = 0;
    std::span<const std::uint8_t> view() const { return {bytes.data(), length}; }
};

// Byte 1 of an ATA PASS-THROUGH (16) execute block (classes 1 and 2): the
// protocol field shifted left by one, with the extend bit.
std::uint8_t ProtocolByte(std::uint8_t flags);
// Byte 2 of an ATA PASS-THROUGH (16) execute block for class 1 or 2.
std::uint8_t PassThroughFlagsByte(std::uint8_t bridgeClass, std::uint8_t flags);
// Byte 14 of a class-0 execute block: 2 no data, 0 PIO, 1 DMA, else 0.
std::uint8_t TaskFileProtocol(std::uint8_t flags);

// The execute block (request kind 2) of `bridgeClass` for the command's flags
// and input registers, `transferLength` bytes moving (class 3 carries it).
// Length 0 for a class above 3.
Cdb BuildExecuteCdb(std::uint8_t bridgeClass, const DriveCommand& command,
                    std::uint32_t transferLength);
// The status read (kinds 1, 2 and 5). Class 3 gets the bytes of classes 1 and
// 2 although it never sends them.
Cdb BuildStatusReadCdb(std::uint8_t bridgeClass);
// Reply length of the status read: 64 (class 0), 14 (classes 1, 2), 0 (none).
std::size_t StatusReplyLength(std::uint8_t bridgeClass);
// The soft reset (kind 4).
Cdb BuildSoftResetCdb(std::uint8_t bridgeClass);
// The SATA register access (kind 9): classes 0 and 2 only; length 0 otherwise.
Cdb BuildSataRegisterCdb(std::uint8_t bridgeClass, const DriveCommand& command);
// The standard INQUIRY with an allocation length of 40, in a 16-byte block.
Cdb BuildInquiryCdb();

// Bridge class from the chip tag at bytes 36-39 of INQUIRY data; class 2 for
// an unlisted tag or data too short to hold one.
std::uint8_t BridgeClassFromInquiry(std::span<const std::uint8_t> inquiry);

// SCSI pass-through time-out: (ms + 500) / 1000 seconds, 3 when ms is 0.
std::uint32_t ScsiTimeoutSeconds(std::uint32_t timeoutMs);

// Registers decoded from a status reply, in the order of the kind-5 reply area.
struct StatusReply {
    std::uint8_t status = 0;
    std::uint8_t error = 0;
    std::uint8_t sectorCount = 0;
    std::uint8_t lbaLow = 0;
    std::uint8_t lbaMid = 0;
    std::uint8_t lbaHigh = 0;
    std::uint8_t device = 0;
    std::uint8_t prevSectorCount = 0;
    std::uint8_t prevLbaLow = 0;
    std::uint8_t prevLbaMid = 0;
    std::uint8_t prevLbaHigh = 0;
};

// Status and error as the class's reply holds them, without judging the
// signature (the execute failure path reads them that way). Classes above 2
// have no reply: nullopt.
std::optional<StatusReply> ReadStatusReply(std::uint8_t bridgeClass,
                                           std::span<const std::uint8_t> reply);
// A reply that carries its class's signature: "TASKFILE" for class 0, the
// descriptor code 0x09 at byte 0 for classes 1 and 2.
bool IsValidStatusReply(std::uint8_t bridgeClass, std::span<const std::uint8_t> reply);
// The SATA register value of a "SSTATUS" or "SCONTROL" reply (bytes 16-19,
// least significant first); nullopt for any other reply.
std::optional<std::uint32_t> ReadSataRegisterReply(std::span<const std::uint8_t> reply);

} // namespace bridge
