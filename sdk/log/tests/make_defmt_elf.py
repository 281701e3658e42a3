#!/usr/bin/env python3
"""Writes a small ELF image carrying a deferred-format (defmt, wire version 4, rzCOBS) table.

Firmware puts one symbol per log site into the `.defmt` section: its name is a JSON object
(package, tag, data = format string, disambiguator, crate_name) and its address is the index the
frames carry. The table reader also wants the `_defmt_version_ = N` and `_defmt_encoding_ = ...`
symbols. Usage: make_defmt_elf.py OUT [--no-table | --all-forms | HOSTILE] [--elf32]

--all-forms adds a site for every argument form the decoder knows, the nested formats they refer
to and a timestamp (one u8 after the site index of every frame). --elf32 writes a 32-bit image,
as firmware for a microcontroller is (the default is a 64-bit one).

HOSTILE files cost a naive reader far more than their size: --shared-name=N,LEN adds N symbols
that all name one LEN-byte site; --sections=S,N spreads N sites over S `.defmt` sections;
--long-format=LEN adds two sites (6 and 7) whose format strings are LEN bytes long.
"""
import json
import struct
import sys

# The frames of these sites, as a device sends them: tests/sim/kova_sim/device_log.py.

# index -> (tag, format string); kept in step with the tests.
SITES = {
    1: ("defmt_info", "msg"),
    2: ("defmt_warn", "value={=u8}"),
    3: ("defmt_println", "plain"),
    4: ("defmt_error", "bell\x07 line\nforged"),
    5: ("defmt_debug", "count={=u32}"),
}

# --all-forms: index -> (tag, format string); derived/str entries are nested formats (no level).
ALL_FORMS = {
    9: ("defmt_timestamp", "{=u8}"),
    10: ("defmt_info", "fmt={=?}"),
    11: ("defmt_info", "slice={=[?]}"),
    12: ("defmt_info", "arr={=[?;3]}"),
    13: ("defmt_info", "str={=str} istr={=istr}"),
    14: ("defmt_info", "bytes={=[u8]} arr={=[u8;4]}"),
    15: ("defmt_info", "b={=bool} c={=char} f={=f32} d={=f64}"),
    16: ("defmt_info", "i={=i8} {=i16} {=i32} {=i64} {=i128} {=isize} u={=u16} {=u64} {=u128} {=usize}"),
    17: ("defmt_info", "bits={0=0..4} {0=4..12}"),
    18: ("defmt_info", "dbg={=__internal_Debug} disp={=__internal_Display}"),
    19: ("defmt_info", "seq={=__internal_FormatSequence}"),
    20: ("defmt_info", "huge={=[?;4000000000]}"),
    21: ("defmt_info", "hex={=u8:x} {{braces}} pad={=u16:05} dbg={:?}"),
    22: ("defmt_info", "idx={4000000000=u8}"),
    23: ("defmt_info", "rtc={=u64:iso8601ms}"),
    24: ("defmt_info", "pad={=u8:070000}"),
    25: ("defmt_info", "ascii={=[?]:a}"),
    26: ("defmt_info", "r={0=str}|{0=str}|"),
    27: ("defmt_info", "r=" + "{0=str}|" * 10),
    28: ("defmt_info", "p={0=u8:065535}|{0=u8:065535}"),
    30: ("defmt_derived", "S(a={=u8})"),
    31: ("defmt_derived", "Unit"),
    32: ("defmt_derived", "N({=?})"),
    33: ("defmt_derived", "A|B({=u8})|C"),
    34: ("defmt_str", "interned"),
    35: ("defmt_derived", "L({=[?]})"),
    36: ("defmt_derived", "W({0=?}, {0=?:x})"),
    37: ("defmt_derived", "T({0=?}, {0=?:x}, {0=?:b})"),
    38: ("defmt_derived", "{=u8}|X"),
}


def site_name(tag, fmt, idx):
    return json.dumps({"package": "kova-fw", "tag": tag, "data": fmt, "disambiguator": str(1000 + idx),
                       "crate_name": "kova_fw"}, separators=(",", ":"))


def build(with_table=True, sites=SITES, elf32=False, shared_name=None, sections=1, spread=0):
    """shared_name=(n, length): n symbols naming one site of that length; spread: sites over
    `sections` .defmt sections."""
    strtab = bytearray(b"\0")

    def name(s):
        off = len(strtab)
        strtab.extend(s.encode() + b"\0")
        return off

    if elf32:
        sym = lambda n, info, shndx, value: struct.pack("<IIIBBH", n, value, 0, info, 0, shndx)
    else:
        sym = lambda n, info, shndx, value: struct.pack("<IBBHQQ", n, info, 0, shndx, value, 0)
    syms = [sym(0, 0, 0, 0)]
    SHN_ABS = 0xFFF1
    GLOBAL_NOTYPE, GLOBAL_OBJECT = 0x10, 0x11
    defmt_index = 1
    if with_table:
        syms.append(sym(name("_defmt_version_ = 4"), GLOBAL_NOTYPE, SHN_ABS, 1))
        syms.append(sym(name("_defmt_encoding_ = rzcobs"), GLOBAL_NOTYPE, SHN_ABS, 1))
        for idx, (tag, fmt) in sites.items():
            syms.append(sym(name(site_name(tag, fmt, idx)), GLOBAL_OBJECT, defmt_index, idx))
        if shared_name:
            n, length = shared_name
            off = name(site_name("defmt_info", "x" * length, 100))
            syms.extend(sym(off, GLOBAL_OBJECT, defmt_index, 100 + i % 60000) for i in range(n))
        for i in range(spread):
            syms.append(sym(name(site_name("defmt_info", "s", 200 + i)), GLOBAL_OBJECT,
                            defmt_index + i % sections, 200 + i % 60000))
    else:
        syms.append(sym(name("main"), GLOBAL_NOTYPE, SHN_ABS, 0))

    shstr = bytearray(b"\0")

    def shname(s):
        off = len(shstr)
        shstr.extend(s.encode() + b"\0")
        return off

    sec_defmt = b"\0" * (max(sites) + 1)
    symtab = b"".join(syms)
    defmt_names = [shname(".defmt" if with_table else ".text")]
    defmt_names += [shname(f".defmt.{i}") for i in range(1, sections)]
    names = [shname(".symtab"), shname(".strtab"), shname(".shstrtab")]
    body = bytearray()
    off = 64
    offs = []
    for blob in (sec_defmt, symtab, bytes(strtab), None):
        if blob is None:
            blob = bytes(shstr)
        offs.append((off + len(body), len(blob)))
        body.extend(blob)
        while len(body) % 8:
            body.append(0)
    shoff = 64 + len(body)
    sh = lambda n, t, flags, addr, o, size, link, info, align, ent: struct.pack(
        "<IIIIIIIIII" if elf32 else "<IIQQQQIIQQ", n, t, flags, addr, o, size, link, info, align, ent)
    symtab_at = 1 + sections
    shdrs = [sh(0, 0, 0, 0, 0, 0, 0, 0, 0, 0)]
    shdrs += [sh(n, 1, 0, 0, offs[0][0], offs[0][1], 0, 0, 1, 0) for n in defmt_names]
    shdrs += [sh(names[0], 2, 0, 0, offs[1][0], offs[1][1], symtab_at + 1, 1, 8, 16 if elf32 else 24),
              sh(names[1], 3, 0, 0, offs[2][0], offs[2][1], 0, 0, 1, 0),
              sh(names[2], 3, 0, 0, offs[3][0], offs[3][1], 0, 0, 1, 0)]
    ident = b"\x7fELF" + bytes([1 if elf32 else 2, 1, 1, 0]) + b"\0" * 8
    if elf32:  # ARM; the header is padded to the 64 bytes the offsets above start from
        hdr = ident + struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, 0, 0, shoff, 0, 52,
                                  0, 0, 40, len(shdrs), len(shdrs) - 1) + b"\0" * 12
    else:
        hdr = ident + struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0, 0, shoff, 0, 64,
                                  0, 0, 64, len(shdrs), len(shdrs) - 1)
    return hdr + bytes(body) + b"".join(shdrs)


def numbers(flags, key):
    for f in flags:
        if f.startswith(key + "="):
            return [int(x) for x in f.split("=", 1)[1].split(",")]
    return None


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        flags = sys.argv[2:]
        sites = {**SITES, **ALL_FORMS} if "--all-forms" in flags else dict(SITES)
        if (long := numbers(flags, "--long-format")):
            sites[6] = ("defmt_info", "a" * long[0] + "{=u8}")
            sites[7] = ("defmt_info", "{=u8}" + "b" * long[0])
        spread = numbers(flags, "--sections") or [1, 0]
        f.write(build("--no-table" not in flags, sites, "--elf32" in flags,
                      shared_name=numbers(flags, "--shared-name"), sections=spread[0], spread=spread[1]))
