#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks every part's device descriptor against its device file (ATDF), read here on its own.

Each field follows the rule the vendor's IDE shows in its descriptor for the ATmega32, sent to a
real emulator (firmware 4.33) in a public USB capture: SPH, SPL and EECR as I/O addresses, the
smallest boot section's word address at 246 and 0 at 286, no upper extended I/O without extended
I/O, the PC mask's high byte 0, the full-page flag from ALLOWFULLPAGESTREAM, a read mask without the
registers the debugger must not read (ocd-rw="", the debug register), shadows only where two
registers share an address.

    check_descriptors_against_atdf.py PRINT_DESCRIPTORS ATDF_DIR
"""

import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET


def le(block, offset, width):
    return int.from_bytes(block[offset:offset + width], "little")


def expected(path):
    root = ET.parse(path).getroot()
    device = root.find("devices/device")
    props = {p.get("name"): p.get("value") for g in device.find("property-groups") for p in g}
    segments = {s.get("name"): s for s in device.iter("memory-segment")}
    data = {}  # address -> {register name: ocd-rw}
    for reg in root.find("modules").iter("register"):
        group = None
        for module in root.find("modules"):
            if reg in list(module.iter("register")):
                group = module.get("name")
                break
        if group in ("FUSE", "LOCKBIT"):
            continue
        for offset in range(int(reg.get("size"))):
            data.setdefault(int(reg.get("offset"), 0) + offset, {})[reg.get("name")] = reg.get("ocd-rw")
    ram = next(s for s in device.iter("memory-segment") if s.get("type") == "ram")
    flash = segments["FLASH"]
    boot = segments.get("BOOT_SECTION_1")
    words = int(flash.get("size"), 0) // 2

    def io(*names):
        for address, regs in data.items():
            for name in names:
                if name in regs:
                    return address - 0x20 + (1 if name == "SP" and len(names) == 2 else 0)
        return None

    return {
        "ram": int(ram.get("start"), 0),
        "boot": words - int(boot.get("size"), 0) // 2 if boot is not None else 0,
        "words": words,
        "full_page": int(props.get("ALLOWFULLPAGESTREAM", "0"), 0),
        "ocd": int(props.get("OCD_DATAREG", "0"), 0),
        "interfaces": {interface.get("type") for interface in device.find("interfaces")},
        "data": data,
        "sp": [address for address, regs in data.items() if "SP" in regs or "SPL" in regs or "SPH" in regs],
        "eecr": [address for address, regs in data.items() if "EECR" in regs],
    }


def bit(block, io_offset, ext_offset, address):
    index = address - 0x20 if address < 0x60 else 64 + address - 0x60
    base = io_offset if address < 0x60 else ext_offset - 8
    return (block[base + index // 8] >> (index % 8)) & 1


def check(name, block, want):
    wrong = []

    def expect(what, got, value):
        if got != value:
            wrong.append("%s %s: %s, the rule gives %s" % (name, what, got, value))

    expect("offset 246 (smallest boot section)", le(block, 246, 4), want["boot"])
    expect("offset 286", le(block, 286, 2), 0)
    expect("offset 250 (upper extended I/O)", le(block, 250, 2), 0 if want["ram"] == 0x60 else want["ram"] - 1)
    expect("offset 294 (PC mask high)", block[294], 0)
    expect("offset 293 (PC mask extended)", block[293], (want["words"] - 1) >> 16)
    expect("offset 240 (OCDR, I/O)", block[240], want["ocd"] if "megajtag" in want["interfaces"] else 0)
    expect("offset 283 (DWDR, I/O)", block[283], want["ocd"] if "dw" in want["interfaces"] else 0)
    expect("offset 285 (full-page flag)", block[285], want["full_page"])
    sp = sorted(want["sp"])
    expect("offset 280 (SPL, I/O)", block[280], sp[0] - 0x20)
    expect("offset 279 (SPH, I/O)", block[279], sp[1] - 0x20 if len(sp) > 1 else 0)
    expect("offset 296 (EECR, I/O)", le(block, 296, 2), want["eecr"][0] - 0x20)
    for address in range(0x20, 0x200):
        regs = want["data"].get(address, {})
        shared = len(regs) > 1 and address != want["ocd"] + 0x20
        readable = bool(regs) and address != want["ocd"] + 0x20 and (
            shared or all(rw is None or "R" in rw for rw in regs.values()))
        expect("read mask at 0x%X" % address, bit(block, 0, 32, address), int(readable))
        expect("read shadow at 0x%X" % address, bit(block, 8, 84, address), int(shared))
        expect("write shadow at 0x%X" % address, bit(block, 24, 188, address), int(shared))
    return wrong


def files_of_parts_without_their_own(facts_path):
    """The parts the facts give a sibling's device file (the ATmega165 reads the ATmega165P's)."""
    with open(facts_path, encoding="utf-8") as stream:
        families = json.load(stream)["families"]
    return {name: part["device_file_of"] for family in families for name, part in family["parts"].items()
            if "device_file_of" in part}


def main():
    printer, atdf_dir = sys.argv[1:3]
    lines = subprocess.run([printer], capture_output=True, text=True, check=True).stdout.splitlines()
    failures = []
    files = {}
    borrowed = files_of_parts_without_their_own(os.path.join(atdf_dir, os.pardir, "datasheet_facts.json"))
    for line in lines:
        name, text = line.split()
        path = os.path.join(atdf_dir, borrowed.get(name, name) + ".atdf")
        files[name] = path
        failures += check(name, bytes.fromhex(text), expected(path))
    if failures:
        sys.exit("\n".join(failures[:60]))
    print("%d descriptors follow the rule against their device files" % len(lines))


if __name__ == "__main__":
    main()
