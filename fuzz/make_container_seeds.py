#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the small seeds of the container fuzz targets into fuzz/seeds/.

A FAT12 volume of 64 KB with a file in a folder (mkfs.fat and mcopy), the
same volume as FDI, D88 and NHD with a PC-98 partition table, and small LZH,
ZIP and tar archives. Run from anywhere: python3 fuzz/make_container_seeds.py
"""

import io
import os
import struct
import subprocess
import tarfile
import tempfile
import zipfile

here = os.path.dirname(os.path.abspath(__file__))
env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin", MTOOLS_SKIP_CHECK="1")


def volume(work):
    path = os.path.join(work, "vol.img")
    with open(path, "wb") as f:
        f.truncate(8 * 2 * 8 * 512)
    subprocess.run(["mkfs.fat", "-F", "12", "-S", "512", "-s", "1", "-R", "1", "-f", "2", "-r", "16",
                    "-M", "0xF0", "-g", "2/8", "--invariant", path], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    member = os.path.join(work, "m")
    with open(member, "wb") as f:
        f.write(bytes(range(256)) * 3)
    subprocess.run(["mmd", "-i", path, "::SUB"], check=True, env=env)
    subprocess.run(["mcopy", "-i", path, member, "::SUB/A.KU"], check=True, env=env)
    subprocess.run(["mcopy", "-i", path, member, "::B.KU"], check=True, env=env)
    with open(path, "rb") as f:
        return f.read()


def fdi(raw):
    return struct.pack("<8I", 0, 0x30, 4096, len(raw), 512, 8, 2, 8) + bytes(4096 - 32) + raw


def d88(raw):
    out = bytearray(0x2B0)
    out[0x1B] = 0x20
    for t in range(16):
        struct.pack_into("<I", out, 0x20 + 4 * t, len(out))
        for s in range(8):
            out += bytes([t // 2, t % 2, s + 1, 2]) + struct.pack("<H", 8) + bytes(8) + struct.pack("<H", 512)
            out += raw[(t * 8 + s) * 512:(t * 8 + s + 1) * 512]
    struct.pack_into("<I", out, 0x1C, len(out))
    return bytes(out)


def nhd(raw):
    # 2 heads of 8 sectors of 512 bytes; the volume at cylinder 1.
    disk = bytearray(8 * 1024)
    disk[4:8] = b"IPL1"
    disk[510:512] = b"\x55\xAA"
    entry = bytes([0xA0, 0x81, 0, 0, 0, 0]) + struct.pack("<H", 1) + bytes([0, 0]) + struct.pack("<H", 1)
    entry += bytes([0, 0]) + struct.pack("<H", 8) + b"MS-DOS          "
    disk[512:512 + 32] = entry
    disk += raw
    header = bytearray(512)
    header[0:15] = b"T98HDDIMAGE.R0\0"
    struct.pack_into("<IIHHH", header, 0x110, 512, len(disk) // (2 * 8 * 512), 2, 8, 512)
    return bytes(header) + bytes(disk)


def lzh():
    data = b"Ku" + bytes(30)
    name = b"\x8e\xca\x90\x5e\\A.KU"
    h = bytearray(22) + name
    h[2:7] = b"-lh0-"
    struct.pack_into("<IIIBBB", h, 7, len(data), len(data), 0x22210800, 0x20, 0, len(name))
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    h += struct.pack("<H", crc)
    h[0] = len(h) - 2
    h[1] = sum(h[2:]) & 0xFF
    return bytes(h) + data + b"\0"


def archives():
    z = io.BytesIO()
    with zipfile.ZipFile(z, "w", zipfile.ZIP_DEFLATED) as f:
        f.writestr("SUB/A.KU", b"Ku" + bytes(200))
    t = io.BytesIO()
    with tarfile.open(fileobj=t, mode="w:gz") as f:
        info = tarfile.TarInfo("SUB/A.KU")
        info.size = 40
        f.addfile(info, io.BytesIO(b"Ku" + bytes(38)))
    return {"lzh": lzh(), "zip": z.getvalue(), "tgz": t.getvalue()}


def write(target, name, data):
    folder = os.path.join(here, "seeds", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    with tempfile.TemporaryDirectory() as work:
        raw = volume(work)
    write("fat_volume", "floppy", raw)
    for name, data in {"floppy": raw, "fdi": fdi(raw), "d88": d88(raw), "nhd": nhd(raw)}.items():
        write("containers", name, data)
    for name, data in archives().items():
        write("archive", name, data)
        write("containers", name, data)


if __name__ == "__main__":
    main()
