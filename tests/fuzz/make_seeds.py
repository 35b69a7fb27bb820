#!/usr/bin/env python3
"""Writes the hand-made seeds of each fuzz target (corpus/<target>/): small,
valid inputs that get a fuzzer past the first checks of its parser. Files of
the same name are replaced; other files in the folders (inputs merged in from
fuzzing runs) stay. mkntfs output samples are taken from files given with
--mkntfs."""
import argparse
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def mbr_entry(boot, ptype, start, count):
    return struct.pack("<B3sB3sII", boot, b"\xfe\xff\xff", ptype, b"\xfe\xff\xff", start, count)


def mbr(entries, sector=512, signature=0x1234ABCD):
    s = bytearray(sector)
    s[440:444] = struct.pack("<I", signature)
    for i, e in enumerate(entries):
        s[446 + 16 * i:446 + 16 * (i + 1)] = mbr_entry(*e)
    s[510] = 0x55
    s[511] = 0xAA
    return bytes(s)


def gpt_disk(sector, sectors, parts):
    entries = bytearray(128 * 128)
    basic = bytes.fromhex("a2a0d0ebe5b9334487c068b6b72699c7")
    for i, (first, last) in enumerate(parts):
        e = bytearray(128)
        e[0:16] = basic
        e[16:32] = bytes(range(16))
        e[32:48] = struct.pack("<QQ", first, last)
        entries[128 * i:128 * (i + 1)] = e
    header = bytearray(92)
    header[0:8] = b"EFI PART"
    struct.pack_into("<IIIIQQQQ16sQIII", header, 8, 0x00010000, 92, 0, 0, 1, sectors - 1,
                     34, sectors - 34, bytes(16), 2, 128, 128, zlib.crc32(entries))
    struct.pack_into("<I", header, 16, zlib.crc32(header))
    disk = bytearray(mbr([(0, 0xEE, 1, min(sectors - 1, 0xFFFFFFFF))], sector))
    disk += bytes(header) + bytes(sector - 92)
    disk += entries
    return bytes(disk)


def sealed(block):
    block = bytearray(block)
    block[511] = (-sum(block[:511])) & 0xFF
    return bytes(block)


def smart_blocks(attributes):
    """READ DATA and READ THRESHOLDS of (id, flags, current, worst, raw, threshold)."""
    data = bytearray(512)
    thresholds = bytearray(512)
    data[0] = thresholds[0] = 0x10
    for i, (aid, flags, current, worst, raw, threshold) in enumerate(attributes):
        at = 2 + 12 * i
        data[at:at + 11] = struct.pack("<BHBB", aid, flags, current, worst) + raw.to_bytes(6, "little")
        thresholds[at:at + 2] = bytes([aid, threshold])
    return sealed(data), sealed(thresholds)


def fat_boot(bytes_per_sector):
    s = bytearray(512)
    s[0:3] = b"\xeb\x58\x90"
    s[3:11] = b"MSDOS5.0"
    struct.pack_into("<HBHB", s, 11, bytes_per_sector, 8, 32, 2)
    s[21] = 0xF8
    s[510:512] = b"\x55\xaa"
    return bytes(s)


def identify_block(model, serial, firmware, sector_words=None, vendor=False):
    words = [0] * 256
    def text(at, value, length):
        value = value.ljust(length)[:length].encode()
        for i in range(0, length, 2):
            words[at + i // 2] = value[i] << 8 | value[i + 1]
    text(10, serial, 20)
    text(23, firmware, 8)
    text(27, model, 40)
    if sector_words:
        words[106] = 0x5000 | 0x1000
        words[117] = sector_words & 0xFFFF
        words[118] = sector_words >> 16
    if vendor:
        words[140] = 0x4c48
        words[142] = 0x0100
        text(143, "HALVERN EXT", 12)
    return struct.pack("<256H", *words)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mkntfs", nargs="*", default=[])
    args = parser.parse_args()

    # Bench files: the examples of the tree, and a few small ones.
    benches = os.path.join(ROOT, "tests", "benches")
    for name in sorted(os.listdir(benches)):
        with open(os.path.join(benches, name), "rb") as f:
            put("fuzz_bench_json", name, f.read())
    put("fuzz_bench_json", "numbers.json",
        '{"comment": [1e3, -0.5, 18446744073709551615, "0x10"], "disks": []}')

    # IDENTIFY data (first byte: blocks to decode).
    put("fuzz_identify", "plain", b"\x01" + identify_block("HALVERN HDD 2000", "S3R14L", "1.00"))
    put("fuzz_identify", "vendor-4k",
        b"\x02" + identify_block("HALVERN", "XYZ", "2.1", 2048, True) + bytes(512))
    put("fuzz_identify", "empty", b"\x00")

    # SMART: flags, LBA mid and high after RETURN STATUS, READ DATA, READ THRESHOLDS.
    healthy = smart_blocks([(1, 0x0F, 117, 99, 12345, 6), (5, 0x33, 100, 100, 0, 36),
                            (9, 0x32, 88, 88, 11000, 0), (194, 0x22, 36, 45, 0x160012002A, 0),
                            (197, 0x12, 100, 100, 0, 0), (198, 0x10, 100, 100, 0, 0)])
    failing = smart_blocks([(5, 0x33, 20, 20, 1900, 36), (197, 0x12, 100, 100, 24, 0)])
    put("fuzz_smart", "passed", b"\x07\x4f\xc2" + healthy[0] + healthy[1])
    put("fuzz_smart", "exceeded", b"\x07\xf4\x2c" + failing[0] + failing[1])
    put("fuzz_smart", "no-registers", b"\x13\x00\x00" + failing[0] + failing[1])
    put("fuzz_smart", "truncated", b"\x07\x4f\xc2" + healthy[0][:300])
    # Device Statistics pages 0 to 5 after the two structures: the list, then
    # power-on hours, reallocated/pending sectors and temperatures.
    log = bytearray(6 * 512)
    for page in (0, 1, 3, 5):
        log[512 * page] = 1
        log[512 * page + 2] = page
    log[8:12] = bytes([3, 1, 3, 5])
    valid = 0xC0 << 56
    for page, offset, value in ((1, 0x10, 11000), (3, 0x20, 12), (3, 0x38, 4),
                                (5, 0x08, 35), (5, 0x20, 51), (5, 0x28, 0xF6)):
        struct.pack_into("<Q", log, 512 * page + offset, valid | value)
    put("fuzz_smart", "statistics", b"\x07\x4f\xc2" + healthy[0] + healthy[1] + bytes(log))

    # Sector-size truth: flags (bit 0: 4096-byte sectors; bit 1: disk as long
    # as the input), then the disk's first bytes.
    disk4k = bytearray(mbr([(0, 0x0C, 2, 1000)]) + bytes(8192 - 512)) + fat_boot(4096)
    put("fuzz_sector_size_truth", "mbr-from-4096", b"\x00" + bytes(disk4k))
    disk512 = bytearray(mbr([(0, 0x07, 16, 100000)]) + bytes(16 * 512 - 512)) + fat_boot(512)
    put("fuzz_sector_size_truth", "mbr-512-at-4096", b"\x01" + bytes(disk512))
    put("fuzz_sector_size_truth", "gpt-4096", b"\x00" + gpt_disk(4096, 1 << 16, [(256, 4000)]))
    put("fuzz_sector_size_truth", "volume-at-0", b"\x02" + fat_boot(4096))

    # Partition tables, simulated machine: sector size bit, 8-byte sector
    # count, then the disk's first sectors.
    put("fuzz_sim_partition_table", "mbr",
        b"\x00" + struct.pack("<Q", 1 << 20) + mbr([(0x80, 0x07, 2048, 100000), (0, 0x0C, 102048, 2000)]))
    put("fuzz_sim_partition_table", "gpt",
        b"\x00" + struct.pack("<Q", 1 << 20) + gpt_disk(512, 1 << 20, [(2048, 4095), (4096, 9999)]))
    put("fuzz_sim_partition_table", "mbr-4k",
        b"\x01" + struct.pack("<Q", 1 << 18) + mbr([(0, 0x07, 256, 1000)], 4096))

    # Partition tables, Linux backend: sector size choice, 6-byte sector count.
    def size48(n):
        return struct.pack("<Q", n)[:6]
    ext = mbr([(0, 0x83, 1, 3), (0, 0x05, 4, 20)])
    ebr1 = mbr([(0, 0x83, 1, 4), (0, 0x05, 6, 8)], signature=0)
    ebr2 = mbr([(0, 0x07, 1, 5)], signature=0)
    disk = bytearray(ext + bytes(512 * 3) + ebr1 + bytes(512 * 5) + ebr2 + bytes(512 * 4))
    put("fuzz_linux_mbr", "extended", b"\x00" + size48(64) + bytes(disk))
    put("fuzz_linux_mbr", "primaries",
        b"\x00" + size48(1 << 21) + mbr([(0x80, 0x07, 63, 100000), (0, 0x0B, 100063, 5000)]))
    put("fuzz_linux_mbr", "gpt", b"\x00" + size48(1 << 20) + gpt_disk(512, 1 << 20, [(2048, 4095)])[:1024])
    put("fuzz_linux_mbr", "4k", b"\x03" + size48(1 << 18) + mbr([(0, 0x07, 8, 1000)], 4096))

    # Partition alignment: entry, IDENTIFY block, sector 0.
    put("fuzz_partition_alignment", "start63",
        b"\x00" + identify_block("HALVERN", "1", "1") + mbr([(0, 0x07, 63, 1000000)]))
    put("fuzz_partition_alignment", "aligned-4k",
        b"\x01" + identify_block("HALVERN", "1", "1", 2048) +
        mbr([(0, 0x07, 8, 10), (0, 0x07, 21, 5)], 4096))

    # USB descriptors: first byte = string reply size - 12, then a
    # configuration (configuration, interface, endpoints).
    config = bytearray(struct.pack("<BBHBBBBB", 9, 2, 32, 1, 1, 4, 0x80, 50))
    config += struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 2, 8, 6, 0x50, 5)
    config += struct.pack("<BBBBHB", 7, 5, 0x81, 2, 512, 0)
    config += struct.pack("<BBBBHB", 7, 5, 0x02, 2, 512, 0)
    string = bytes([12, 3]) + "Halv1".encode("utf-16-le")
    put("fuzz_descriptors", "config", bytes([len(string)]) + bytes(config))
    put("fuzz_descriptors", "string", bytes([0]) + string)
    device = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0210, 0, 0, 0, 64, 0x1234, 0x5678, 0x0100, 1, 2, 3, 1)
    put("fuzz_usb_descriptor_cache", "one-config", b"\x00" + device + bytes(config))
    put("fuzz_usb_descriptor_cache", "two-configs", b"\x01" + device + bytes(config) + bytes(config))

    guid = "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"
    put("fuzz_disk_path", "path", "\\\\?\\usbstor#disk&ven_halvern&prod_ext_hdd&rev_0100#a1b2c3&0" + guid)
    put("fuzz_disk_path", "hwid", "USB\\VID_1234&PID_5678&REV_0100")

    # Command lines and --run steps.
    put("fuzz_run_script", "session",
        "device 0; fs FAT32; label HALVERN; quick on; start; answer Yes; wait; shot a.png; close")
    put("fuzz_run_script", "devices", "plug usb-1;refresh;drive X: (Disk 1);unplug disk-2;answer Cancel")
    put("fuzz_sim_options", "all",
        b"--bench\0bench.json\0--state\0/tmp/s\0--time-scale\0" b"0.5\0--run\0device 0; start; wait")
    put("fuzz_sim_options", "help", b"--help")
    put("fuzz_tarvo_options", "run", b"--run\0device 0; fs NTFS; start; wait; close")
    put("fuzz_tarvo_options", "diagnose", b"--diagnose\0--bench-out\0/tmp/b.json\0--keep-serials")
    put("fuzz_tarvo_options", "version", b"--version")
    put("fuzz_bench_options", "format",
        b"format\0--sectors\0" b"1000000\0--start\0" b"2048\0--sector-bytes\0" b"512\0--fs\0FAT32\0--runs\0" b"3")
    put("fuzz_bench_options", "device", b"format\0--device\0/dev/loop0\0--fs\0NTFS\0--full\0--compare")
    put("fuzz_bench_options", "verify", b"verify\0--device\0/dev/loop1")

    # sysfs attribute texts.
    for name, text in [("hex", "0x1a2B\n"), ("decimal", "  976773168\n"), ("speed", "480\n"),
                       ("inquiry", "HALVERN EXT HDD  \n"), ("serial", "57442D5743& #,/\n"),
                       ("utf8", "Halv\xe9rn \u2603 \U0001F600")]:
        put("fuzz_sysfs_text", name, text)

    # mountinfo lines.
    put("fuzz_mountinfo", "lines",
        "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
        "101 30 7:0 / /media/with\\040space rw,relatime shared:55 - fuseblk /dev/loop0 rw\n"
        "102 30 8:17 / /mnt/x rw - vfat /dev/sdb1 rw,fmask=0022\n")

    # SG_IO replies: header fields, then sense data, then a command block.
    fixed = bytes([0x70, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0, 0, 0, 0, 0])
    desc = bytes([0x72, 1, 0, 0x1D, 0, 0, 0, 14, 0x09, 12, 0, 0x04, 0, 1, 0, 2, 0, 3, 0, 4, 0xE0, 0x51])
    put("fuzz_sg_io", "fixed", bytes(16) + fixed + bytes([18]) + fixed + bytes([0x2A, 0, 0, 0, 0, 8, 0, 0, 1, 0]))
    put("fuzz_sg_io", "descriptor", bytes(16) + desc + bytes([22]) + desc + bytes([0x8A]) + bytes(15))

    # mkntfs output (first byte: piece size).
    for i, path in enumerate(args.mkntfs):
        with open(path, "rb") as f:
            output = f.read()
        put("fuzz_mkntfs_output", "mkntfs-%d" % i, b"\x00" + output)
        put("fuzz_mkntfs_output", "mkntfs-%d-pieces" % i, b"\x03" + output)


if __name__ == "__main__":
    main()
