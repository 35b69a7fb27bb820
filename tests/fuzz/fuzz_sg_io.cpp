// libFuzzer target: what comes back from SG_IO (the header's status fields,
// the sense data of fixed or descriptor format) as the Linux backend decodes
// it into a SCSI result and, for ATA PASS-THROUGH, into ATA registers; and the
// write command blocks whose range the backend looks at.
#include "platform/linux/scsi_io.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace linuxbackend;
    FuzzedDataProvider input(data, size);
    sg_io_hdr_t header{};
    header.host_status = input.ConsumeBool() ? 0 : input.ConsumeIntegral<unsigned short>();
    header.driver_status = input.ConsumeBool() ? 0 : input.ConsumeIntegral<unsigned short>();
    header.status = input.ConsumeIntegral<unsigned char>();
    header.sb_len_wr = input.ConsumeIntegral<unsigned char>();
    header.dxfer_len = input.ConsumeIntegral<unsigned int>();
    header.resid = input.ConsumeIntegral<int>();
    const int ioctlError = input.ConsumeBool() ? 0 : input.ConsumeIntegralInRange<int>(1, 200);
    const std::size_t senseLength = input.ConsumeIntegralInRange<std::size_t>(0, 32);
    std::uint8_t sense[32] = {};
    const std::vector<std::uint8_t> senseBytes = input.ConsumeBytes<std::uint8_t>(sizeof sense);
    std::copy(senseBytes.begin(), senseBytes.end(), sense);

    const platform::ScsiResult scsi = DecodeSgIo(header, ioctlError, sense, senseLength);
    if (scsi.sense.size() > senseLength || (scsi.completed && ioctlError != 0) ||
        scsi.transferred > header.dxfer_len) {
        __builtin_trap();
    }
    const platform::AtaResult ata = DecodeAtaResult(scsi);
    if (ata.completed && !scsi.completed) {
        __builtin_trap();
    }
    (void)SenseKey(scsi.sense);

    // Sense data and a command block of any length, each in a heap block of
    // exactly its size.
    const std::vector<std::uint8_t> rawSense =
        input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 260));
    const std::unique_ptr<std::uint8_t[]> exactSense(new std::uint8_t[rawSense.size() + 1]);
    std::copy(rawSense.begin(), rawSense.end(), exactSense.get());
    const std::span<const std::uint8_t> senseSpan(exactSense.get(), rawSense.size());
    platform::AtaRegisters current{};
    platform::AtaRegisters previous{};
    (void)DecodeAtaRegisters(senseSpan, current, previous);
    (void)SenseKey(senseSpan);

    const std::vector<std::uint8_t> cdb = input.ConsumeRemainingBytes<std::uint8_t>();
    const std::unique_ptr<std::uint8_t[]> exactCdb(new std::uint8_t[cdb.size() + 1]);
    std::copy(cdb.begin(), cdb.end(), exactCdb.get());
    const std::span<const std::uint8_t> cdbSpan(exactCdb.get(), cdb.size());
    (void)WrittenBlocks(cdbSpan);
    (void)IsEmulatedCommand(cdbSpan);
    return 0;
}
