#!/usr/bin/env python3
"""Gives a linked Windows module and its PDB an identity made from the module's bytes.

    pe_identity.py MODULE.dll MODULE.pdb

lld names a PDB by a hash of the PDB, which holds the build's folders and
command lines, so the module's bytes would change with the folder it was
built in. Here the time stamps (the file header's and the debug directory's)
and the PDB's GUID, which a debugger matches against the PDB's own, are made
from a SHA-256 of the module with those fields zeroed, and written into both
files; the PE checksum is computed last. The mark "debug information stripped"
that a strip sets is cleared: the debug directory names the PDB, and Wine's
debugger only looks for one without that mark.
"""
import hashlib
import struct
import sys

DEBUG_STRIPPED = 0x0200
DEBUG_TYPE_CODEVIEW = 2
PDB_INFO_STREAM = 1
MSF_MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"


class Failure(Exception):
    pass


def pe_layout(data):
    """Offsets of the fields this rewrites: the header's time stamp, the
    characteristics, the checksum, and per debug entry its time stamp and,
    for a CodeView entry, the GUID of its RSDS record."""
    if data[:2] != b"MZ":
        raise Failure("not a PE file")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe : pe + 4] != b"PE\0\0":
        raise Failure("no PE signature")
    coff = pe + 4
    sections, = struct.unpack_from("<H", data, coff + 2)
    optional_size, = struct.unpack_from("<H", data, coff + 16)
    optional = coff + 20
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        raise Failure("not a 64-bit PE file")
    rva_count, = struct.unpack_from("<I", data, optional + 108)
    if rva_count <= 6:
        raise Failure("no debug directory")
    debug_rva, debug_size = struct.unpack_from("<II", data, optional + 112 + 6 * 8)
    table = optional + optional_size

    def file_offset(rva):
        for i in range(sections):
            entry = table + 40 * i
            vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, entry + 8)
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rawptr + (rva - vaddr)
        raise Failure(f"RVA {rva:#x} is in no section")

    layout = {"time": [coff + 4], "characteristics": coff + 18,
              "checksum": optional + 64, "guid": []}
    if debug_size == 0:
        raise Failure("no debug directory")
    directory = file_offset(debug_rva)
    for i in range(debug_size // 28):
        entry = directory + 28 * i
        layout["time"].append(entry + 4)
        kind, size, _, pointer = struct.unpack_from("<IIII", data, entry + 12)
        if kind == DEBUG_TYPE_CODEVIEW and size >= 24 and data[pointer : pointer + 4] == b"RSDS":
            layout["guid"].append(pointer + 4)
    if len(layout["guid"]) != 1:
        raise Failure("no single CodeView record naming a PDB")
    return layout


def pe_checksum(data):
    """The image checksum of a file whose checksum field is zero."""
    total = 0
    for (word,) in struct.iter_unpack("<H", bytes(data) + b"\0" * (len(data) % 2)):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def pdb_info_offsets(pdb):
    """File offsets of the PDB info stream's time stamp and GUID (the first
    block of stream 1: version, time stamp, age, GUID)."""
    if pdb[: len(MSF_MAGIC)] != MSF_MAGIC:
        raise Failure("not an MSF 7.0 PDB")
    block_size, _, _, directory_bytes, _, block_map = struct.unpack_from("<6I", pdb, 32)
    directory_blocks = (directory_bytes + block_size - 1) // block_size
    blocks = struct.unpack_from(f"<{directory_blocks}I", pdb, block_map * block_size)
    directory = b"".join(pdb[b * block_size : (b + 1) * block_size] for b in blocks)
    streams, = struct.unpack_from("<I", directory, 0)
    sizes = struct.unpack_from(f"<{streams}I", directory, 4)
    position = 4 + 4 * streams
    for index, size in enumerate(sizes):
        count = 0 if size == 0xFFFFFFFF else (size + block_size - 1) // block_size
        if index == PDB_INFO_STREAM:
            if size < 28:
                raise Failure("the PDB info stream is too short")
            first, = struct.unpack_from("<I", directory, position)
            base = first * block_size
            return base + 4, base + 12
        position += 4 * count
    raise Failure("the PDB has no info stream")


def main(argv):
    if len(argv) != 3:
        print("usage: pe_identity.py MODULE.dll MODULE.pdb", file=sys.stderr)
        return 2
    module_path, pdb_path = argv[1], argv[2]
    module = bytearray(open(module_path, "rb").read())
    pdb = bytearray(open(pdb_path, "rb").read())
    try:
        layout = pe_layout(module)
        pdb_time, pdb_guid = pdb_info_offsets(pdb)
    except (Failure, struct.error) as failure:
        print(f"pe_identity: {module_path}: {failure}", file=sys.stderr)
        return 1

    flags, = struct.unpack_from("<H", module, layout["characteristics"])
    struct.pack_into("<H", module, layout["characteristics"], flags & ~DEBUG_STRIPPED)
    for offset in layout["time"]:
        struct.pack_into("<I", module, offset, 0)
    struct.pack_into("<I", module, layout["checksum"], 0)
    guid_offset = layout["guid"][0]
    module[guid_offset : guid_offset + 16] = bytes(16)

    digest = hashlib.sha256(module).digest()
    guid, time = digest[:16], digest[16:20]
    for offset in layout["time"]:
        module[offset : offset + 4] = time
    module[guid_offset : guid_offset + 16] = guid
    struct.pack_into("<I", module, layout["checksum"], pe_checksum(module))
    pdb[pdb_time : pdb_time + 4] = time
    pdb[pdb_guid : pdb_guid + 16] = guid

    open(module_path, "wb").write(module)
    open(pdb_path, "wb").write(pdb)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
