#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes devices/parts_table.cpp: the table of the megaAVR, AT90 and ATtiny parts the emulator serves.

Every fact a part's Microchip device file (devices/atdf/<part>.atdf) holds comes from it: sizes and
pages, signature and JTAG ID, interfaces, register addresses, the on-chip debug register, fuse and
lock fields with the values the vendor names, factory fuses and lock byte, boot sections, calibration
bytes. devices/datasheet_facts.json adds what no device file holds (clock and brown-out tables,
programming times, datasheet names), each with its source, and the two parts without a device file.
avr-libc's I/O headers are the independent second reader: tests/devices/check_parts_against_headers.py.

    generate_parts.py [--out FILE | --check] [--facts FILE] [--atdf DIR]

--check writes nothing and fails when the checked-in table differs from what it would write.
"""

import argparse
import json
import os
import re
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICES = os.path.dirname(HERE)

# Calibration bytes the simulated parts answer with (a real part's are its own).
SIMULATED_CALIBRATION = [0xAC, 0xB0, 0xB3, 0xB7]
# The descriptor's masks have a bit per I/O location (data 0x20..0x5F), then per extended
# I/O location (data 0x60..0x1FF).
FIRST_EXT_IO = 0x60
LAST_EXT_IO = 0x1FF
FUSE_BYTES = {"LOW": 0, "HIGH": 1, "EXTENDED": 2}
INTERFACES = (("megajtag", "kInterfaceJtag"), ("isp", "kInterfaceIsp"), ("dw", "kInterfaceDebugWire"))


def number(text):
    return int(text, 0)


class DeviceFile:
    """One ATDF file, read into the facts the table needs."""

    def __init__(self, path):
        root = ET.parse(path).getroot()
        device = root.find("devices/device")
        self.name = device.get("name")
        self.spaces = {space.get("id"): space for space in device.find("address-spaces")}
        groups = {group.get("name"): {prop.get("name"): prop.get("value") for prop in group}
                  for group in device.find("property-groups")}
        self.signatures = groups["SIGNATURES"]
        self.ocd = groups.get("OCD", {})
        self.full_page_stream = number(groups.get("JTAG_INTERFACE", {}).get("ALLOWFULLPAGESTREAM", "0"))
        self.isp = groups.get("ISP_INTERFACE")
        self.interfaces = {interface.get("type") for interface in device.find("interfaces")}
        modules = {module.get("name"): module for module in root.find("modules")}
        self.registers = self._registers(device, modules)
        self.fuses = self._fields(modules.get("FUSE"))
        self.lock = self._fields(modules.get("LOCKBIT"))

    def segment(self, space, name=None, kind=None):
        for seg in self.spaces[space].findall("memory-segment"):
            if (name is None or seg.get("name") == name) and (kind is None or seg.get("type") == kind):
                return seg
        return None

    def space_size(self, space):
        return number(self.spaces[space].get("size")) if space in self.spaces else 0

    @staticmethod
    def _registers(device, modules):
        """[(name, data address, size, ocd-rw or None)] of every register in the data space."""
        found = []
        for module in device.find("peripherals"):
            for instance in module.findall("instance"):
                for ref in instance.findall("register-group"):
                    if ref.get("address-space") != "data":
                        continue
                    base = number(ref.get("offset", "0"))
                    for group in modules[module.get("name")].findall("register-group"):
                        if group.get("name") != ref.get("name-in-module"):
                            continue
                        for reg in group.findall("register"):
                            found.append((reg.get("name"), base + number(reg.get("offset")), number(reg.get("size")),
                                          reg.get("ocd-rw")))
        return found

    @staticmethod
    def _fields(module):
        """{"registers": [(name, offset, initval, [(field, mask, caption, [(value, caption)] or None)])]}"""
        if module is None:
            return []
        values = {group.get("name"): [(number(v.get("value")), v.get("caption")) for v in group.findall("value")]
                  for group in module.findall("value-group")}
        registers = []
        for reg in module.find("register-group").findall("register"):
            fields = [(bf.get("name"), number(bf.get("mask")), bf.get("caption") or "",
                       values.get(bf.get("values")) if bf.get("values") else None) for bf in reg.findall("bitfield")]
            registers.append((reg.get("name"), number(reg.get("offset")), number(reg.get("initval", "0xFF")), fields))
        return sorted(registers, key=lambda reg: reg[1])

    def register(self, *names):
        """(data address, size) of the first register of these names, or None."""
        for name in names:
            for reg_name, address, size, _ in self.registers:
                if reg_name == name:
                    return address, size
        return None


def lowest(mask):
    return mask & -mask


def split_clock(name, mask, caption):
    """SUT_CKSEL as the datasheets name its bits: SUT the bits above bit 3 (the top two where
    none is), CKSEL the rest."""
    if name not in ("SUT_CKSEL", "CKSEL_SUT"):
        return [(name, mask, caption)]
    bits = [1 << bit for bit in range(8) if mask & (1 << bit)]
    sut = (mask & ~0x0F) or sum(bits[-2:])
    return [("SUT", sut, "Select start-up time"), ("CKSEL", mask & ~sut, "Select Clock Source")]


def clock_letter(caption):
    """The clock table's letter for a clock source as a device file's caption names it."""
    text = caption.lower()
    for letter, pattern in (("X", r"(ext\.? ?(clock|ck)|external clock)"), ("K", r".*(128 ?khz|wd\.? osc|wd128)"),
                            ("I", r"(int\.? rc|internal rc|rc ?\d|pll)"), ("R", r"(ext\.? rc|external rc)"),
                            ("L", r"(ext\.? |external )low.?freq"),
                            ("C", r"(ext\.? (crystal|ceramic|full)|full swing|xosc|external crystal)")):
        if re.match(pattern, text):
            return letter
    return "?"


def atdf_clock(atdf):
    """{"cksel": letters, "rc_mhz": {...}} from the names the device file gives the CKSEL values."""
    for _, offset, _, fields in atdf.fuses:
        for name, mask, caption, values in fields:
            if offset != 0 or not values or name not in ("SUT_CKSEL", "CKSEL_SUT", "CKSEL"):
                continue
            cksel = next(m for n, m, _ in split_clock(name, mask, caption) if n == "CKSEL")
            shift = lowest(cksel).bit_length() - 1
            letters = ["-"] * (1 << bin(cksel).count("1"))
            speeds = {}
            for value, text in values:
                index = (((value << (lowest(mask).bit_length() - 1)) & cksel) >> shift)
                letter = clock_letter(text)
                letters[index] = letter if letters[index] in ("-", letter) else "?"
                found = re.search(r"(\d+(?:\.\d+)?) ?MHz", text)
                if letter == "I" and found and not text.lower().startswith("pll"):
                    speeds[str(index)] = float(found.group(1))
            return {"source": "the device file's CKSEL value names", "cksel": "".join(letters), "rc_mhz": speeds}
    raise ValueError(atdf.name + ": no CKSEL values")


def atdf_bod(atdf):
    """{"111": "disabled", "110": "1.8 V", ...} from the names the device file gives the BODLEVEL values."""
    for _, _, _, fields in atdf.fuses:
        for name, mask, _, values in fields:
            if name == "BODLEVEL" and values:
                width = bin(mask).count("1")
                levels = {}
                for value, text in values:
                    volts = re.search(r"(\d+(?:\.\d+)?) ?V\b", text)
                    levels[format(value, "0%db" % width)] = "disabled" if "disabled" in text.lower() or not volts \
                        else volts.group(1) + " V"
                return levels
    return {}


def fuse_fields(atdf):
    """[(name, byte, mask, caption)], extended byte first, each byte from its top bit down."""
    result = []
    for reg_name, offset, _, fields in atdf.fuses:
        for name, mask, caption, _ in fields:
            for part_name, part_mask, part_caption in split_clock(name, mask, caption):
                result.append((part_name, offset, part_mask, part_caption))
    return sorted(result, key=lambda field: (-field[1], -field[2]))


def named_fields(registers):
    """[(name, byte, mask, [(value in place, caption)])] of every field whose values the device file names."""
    result = []
    for _, offset, _, fields in registers:
        for name, mask, caption, values in fields:
            if values is not None:
                shift = lowest(mask).bit_length() - 1
                result.append((name, offset, mask, [((value << shift) & mask, text) for value, text in values]))
    return sorted(result, key=lambda field: (-field[1], -field[2]))


def default_conflicts(atdf):
    """[(byte, field)] where the value a device file marks 'default value' is not its initval's."""
    conflicts = []
    for _, offset, initval, fields in atdf.fuses:
        for name, mask, _, values in fields:
            shift = lowest(mask).bit_length() - 1
            marked = [value for value, text in values or [] if "default value" in text.lower()]
            if len(marked) == 1 and ((marked[0] << shift) & mask) != (initval & mask):
                conflicts.append((offset, name))
    return conflicts


def lock_fields(atdf):
    return sorted(((name, 0, mask, caption) for name, mask, caption, _ in atdf.lock[0][3]), key=lambda f: -f[2])


def short_id(name):
    for prefix, short in (("ATmega", "m"), ("ATtiny", "t"), ("AT90CAN", "c"), ("AT90USB", "usb"), ("AT90PWM", "pwm")):
        if name.startswith(prefix):
            return short + name[len(prefix):].lower()
    raise ValueError(name)


def io_masks(atdf):
    """The descriptor's I/O masks, by the rule the vendor's IDE follows for the ATmega32 (descriptor_notes)."""
    masks = {kind: [0] * 60 for kind in ("read", "read_shadow", "write", "write_shadow")}

    def mark(table, address):
        if 0x20 <= address < 0x60:
            index = address - 0x20
        elif FIRST_EXT_IO <= address <= LAST_EXT_IO:
            index = 64 + address - FIRST_EXT_IO
        else:
            return
        table[index // 8] |= 1 << (index % 8)

    holders = {}
    for name, address, size, ocd_rw in atdf.registers:
        for offset in range(size):
            holders.setdefault(address + offset, {})[name] = ocd_rw  # a register some modules list twice
    debug_register = number(atdf.ocd.get("OCD_DATAREG", "0")) + 0x20
    for address, access in holders.items():
        if address == debug_register:
            continue  # OCDR (DWDR): the debugger's own channel, neither read nor shadowed
        rights = list(access.values())
        # Two registers at one address (UBRRH and UCSRC): the emulator keeps a shadow copy.
        shared = len(rights) > 1
        # ocd-rw="" marks a register whose read or write has side effects (UDR, SPDR): not
        # touched; "R" one that may be read but not written back (flags cleared by a one).
        if shared or all(rw is None or "R" in rw for rw in rights):
            mark(masks["read"], address)
        if shared or all(rw is None or "W" in rw for rw in rights):
            mark(masks["write"], address)
        if shared:
            mark(masks["read_shadow"], address)
            mark(masks["write_shadow"], address)
    return masks


def clock_rc_khz(clock):
    """The calibrated RC oscillator's speed for each CKSEL value the clock table marks 'I'."""
    speeds = clock.get("rc_mhz", {})
    default = clock.get("rc_default_mhz", 8)
    return [int(round(1000 * float(speeds.get(str(value), default)))) if letter == "I" else 0
            for value, letter in enumerate(clock["cksel"].ljust(16, "-"))]


def part_record(atdf, name, facts, family):
    part = family["parts"][name]
    interfaces = [cxx for kind, cxx in INTERFACES if kind in atdf.interfaces]
    flash = atdf.segment("prog", "FLASH")
    eeprom = atdf.segment("eeprom", kind="eeprom")
    sram = atdf.segment("data", kind="ram")
    sram_start = number(sram.get("start"))
    boot = atdf.segment("prog", "BOOT_SECTION_1")
    signature = [number(atdf.signatures["SIGNATURE%d" % i]) for i in range(3)]
    jtag_id = number(atdf.signatures["JTAGID"]) if "kInterfaceJtag" in interfaces else None
    fuse_count = len(atdf.fuses)
    fuses = [0xFF] * 3
    for _, offset, initval, reg_fields in atdf.fuses:
        # Bits no field occupies read as 1 (the datasheets' '-'); the ATmega324PB's initval has them 0.
        fuses[offset] = initval | (~sum(mask for _, mask, _, _ in reg_fields) & 0xFF)
    conflicts = default_conflicts(atdf)
    for index, value in enumerate(part.get("factory_fuses", [])):
        if value is not None:
            fuses[index] = int(value, 16)
            conflicts = [c for c in conflicts if c[0] != index]
    if conflicts:
        raise ValueError("%s: the device file's initval and its 'default value' disagree in %s; the facts must "
                         "say which the part ships with" % (name, ", ".join(c[1] for c in conflicts)))
    for key, value in part.get("override", {}).items():
        if key == "signature":
            signature = [int(byte, 16) for byte in value]
        elif key == "jtag_id":
            jtag_id = int(value, 16)
    flash_size = number(part.get("override", {}).get("flash_size", flash.get("size")))
    dropped = set(part.get("override", {}).get("drop_fuse_fields", []))

    def io(*names):
        reg = atdf.register(*names)
        return reg[0] - 0x20 if reg else 0

    def data(*names, high=False):
        reg = atdf.register(*names)
        return 0 if reg is None else reg[0] + (1 if high else 0)

    sp = atdf.register("SP")
    sph = sp[0] + 1 if sp and sp[1] == 2 else data("SPH")
    spl = sp[0] if sp else data("SPL")
    ocd_reg = number(atdf.ocd.get("OCD_DATAREG", "0"))
    fields = [field for field in fuse_fields(atdf) if field[0] not in dropped]
    named_fuses = [field for field in named_fields(atdf.fuses) if field[0] not in dropped]
    # The value a part ships with is one it knows, named or not (the ATtiny441's BODLEVEL 111).
    for field_name, byte, mask, values in named_fuses:
        if byte < fuse_count and (fuses[byte] & mask) not in [value for value, _ in values]:
            values.append((fuses[byte] & mask, "the factory setting"))
    bod = []
    if family.get("bod") == "atdf":
        field = next(field for field in fields if field[0] == "BODLEVEL")
        shift = lowest(field[2]).bit_length() - 1
        bod = [(int(key, 2) << shift, text) for key, text in atdf_bod(atdf).items()]
        factory = fuses[field[1]] & field[2]
        if factory not in [value for value, _ in bod]:
            bod.append((factory, "the factory setting, a level the device file does not name"))
    elif family.get("bod"):
        field = next(field for field in fields if field[0] == "BODLEVEL")
        shift = lowest(field[2]).bit_length() - 1
        # The family's coding whose width is the part's BODLEVEL width.
        tables = [facts["bod_tables"][table]["levels"] for table in family["bod"]]
        levels = next(levels for levels in tables if all(len(key) == bin(field[2]).count("1") for key in levels))
        bod = [(int(key, 2) << shift, text) for key, text in levels.items()]
    times = part.get("times", family["times"])
    return {
        "name": name,
        "short": short_id(name),
        "signature": signature,
        "jtag_id": jtag_id,
        "interfaces": interfaces,
        "dwdr": ocd_reg if "kInterfaceDebugWire" in interfaces else 0,
        "flash": flash_size,
        "flash_page": number(flash.get("pagesize")),
        "eeprom": number(eeprom.get("size")),
        "eeprom_page": number(eeprom.get("pagesize")),
        "sram_start": sram_start,
        "sram_size": number(sram.get("size")),
        "fuses": fuses,
        "fuse_count": fuse_count,
        "lock": atdf.lock[0][2],
        "boot_lock_bits": {"BLB0", "BLB1"} <= {field[0] for field in lock_fields(atdf)},
        "times": times,
        "full_page_bitstream": atdf.full_page_stream != 0,
        "software_breakpoints": part.get("software_breakpoints", True),
        "detected_as": part.get("detected_as", ""),
        # Where the device file has no calibration space (ATmega406), the datasheet's count.
        "calibration": min(atdf.space_size("osccal") or family["calibration_bytes"], 4),
        "ocdr": ocd_reg if "kInterfaceJtag" in interfaces else 0,
        "spmcr": data("SPMCSR", "SPMCR"),
        "rampz": io("RAMPZ"),
        "eind": io("EIND"),
        "eecr": data("EECR"),
        "sph": sph,
        "spl": spl,
        "upper_ext_io": sram_start - 1,
        "boot_words": number(boot.get("size")) // 2 if boot is not None else 0,
        "fields": fields,
        "named_fuses": named_fuses,
        "lock_fields": lock_fields(atdf),
        "named_lock": named_fields(atdf.lock),
        "bod": bod,
        "family": family,
        "masks": io_masks(atdf),
        "isp": isp_values(atdf),
        "clock": atdf_clock(atdf) if family["clock"] == "atdf" else facts["clock_tables"][family["clock"]],
    }


# The ISP_INTERFACE properties in the order of IspParameters (device_profiles.h).
ISP_ENTER = ("IspEnterProgMode_timeout", "IspEnterProgMode_stabDelay", "IspEnterProgMode_cmdexeDelay",
             "IspEnterProgMode_synchLoops", "IspEnterProgMode_byteDelay", "IspEnterProgMode_pollValue",
             "IspEnterProgMode_pollIndex", "IspChipErase_eraseDelay", "IspChipErase_pollMethod")
ISP_READS = ("IspReadFuse_pollIndex", "IspReadLock_pollIndex", "IspReadSign_pollIndex", "IspReadOsccal_pollIndex")


def isp_values(atdf):
    """The part's serial programming values, or None without ISP."""
    if "isp" not in atdf.interfaces:
        return None
    if atdf.isp is None:
        raise ValueError(atdf.name + ": ISP without an ISP_INTERFACE group")
    values = {name: number(value) for name, value in atdf.isp.items()}

    def program(memory):
        prefix = "IspProgram" + memory + "_"
        return [values[prefix + key] for key in ("mode", "delay", "cmd1", "cmd2", "cmd3", "pollVal1", "pollVal2")]

    return {"enter": [values[name] for name in ISP_ENTER], "flash": program("Flash"),
            "eeprom": program("Eeprom"), "reads": [values[name] for name in ISP_READS]}


def emit_isp(out, ident, isp):
    def program(values):
        mode, delay, cmd1, cmd2, cmd3, poll1, poll2 = values
        return "{0x%02X, %d, {0x%02X, 0x%02X, 0x%02X}, {0x%02X, 0x%02X}}" % (mode, delay, cmd1, cmd2, cmd3, poll1, poll2)

    enter = ", ".join(("0x%02X" if name.endswith("pollValue") else "%d") % value
                      for name, value in zip(ISP_ENTER, isp["enter"]))
    out.append("constexpr IspParameters k%sIsp = {%s," % (ident, enter))
    out.append("    %s," % program(isp["flash"]))
    out.append("    %s," % program(isp["eeprom"]))
    out.append("    %s};" % ", ".join(str(v) for v in isp["reads"]))


def hex_list(values, per_line=16, indent="    "):
    lines = []
    for start in range(0, len(values), per_line):
        lines.append(indent + ", ".join("0x%02X" % v for v in values[start:start + per_line]) + ",")
    return "\n".join(lines)


def cxx_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def cxx_bool(value):
    return "true" if value else "false"


def emit_named(out, ident, kind, named):
    for name, _, _, values in named:
        out.append("constexpr FieldChoiceInfo k%s%s%sValues[] = {" % (ident, kind, name))
        out.extend("    {0x%02X, %s}," % (value, cxx_string(text)) for value, text in values)
        out.append("};")
    out.append("constexpr NamedFieldInfo k%s%sNamed[] = {" % (ident, kind))
    for name, byte, mask, _ in named:
        out.append("    {%s, %d, 0x%02X, k%s%s%sValues}," % (cxx_string(name), byte, mask, ident, kind, name))
    out.append("};")


def emit(parts, facts):
    out = ["// SPDX-License-Identifier: GPL-3.0-or-later",
           "// Generated by devices/generate/generate_parts.py from Microchip's device files (devices/atdf) and",
           "// devices/datasheet_facts.json. Do not edit: change the generator or the facts and run it again.",
           "// clang-format off",
           '#include "devices/device_profiles.h"',
           "",
           "namespace mkii {",
           "namespace {",
           ""]
    for part in parts:
        ident = re.sub(r"\W", "_", part["name"])
        out.append("constexpr FuseFieldInfo k%sFuses[] = {" % ident)
        for name, byte, mask, description in part["fields"]:
            out.append("    {%s, %d, 0x%02X, %s}," % (cxx_string(name), byte, mask, cxx_string(description)))
        out.append("};")
        out.append("constexpr FuseFieldInfo k%sLock[] = {" % ident)
        for name, byte, mask, description in part["lock_fields"]:
            out.append("    {%s, %d, 0x%02X, %s}," % (cxx_string(name), byte, mask, cxx_string(description)))
        out.append("};")
        emit_named(out, ident, "Fuse", part["named_fuses"])
        emit_named(out, ident, "Lock", part["named_lock"])
        out.append("constexpr IoMasks k%sMasks = {{" % ident)
        masks = part["masks"]
        out.append(hex_list(masks["read"] + masks["read_shadow"] + masks["write"] + masks["write_shadow"]))
        out.append("}};")
        if part["isp"]:
            emit_isp(out, ident, part["isp"])
        if part["bod"]:
            out.append("constexpr FieldChoiceInfo k%sBod[] = {" % ident)
            out.extend("    {0x%02X, %s}," % (value, cxx_string(text)) for value, text in part["bod"])
            out.append("};")
        out.append("")
    out.append("constexpr DeviceProfile kProfiles[] = {")
    for part in parts:
        ident = re.sub(r"\W", "_", part["name"])
        family = part["family"]
        times = facts["programming_times"][part["times"]]
        clock = part["clock"]
        fuses = part["fuses"]
        calibration = SIMULATED_CALIBRATION[:part["calibration"]] + [0] * (4 - part["calibration"])
        boot_byte_address = part["flash"] - 8 * 2 * part["boot_words"]
        out += [
            "    {.name = %s," % cxx_string(part["name"]),
            "     .signature = {0x%02X, 0x%02X, 0x%02X}," % tuple(part["signature"]),
            "     .jtagId = %s," % ("0" if part["jtag_id"] is None else "0x%08X" % part["jtag_id"]),
            "     .flashSize = 0x%X," % part["flash"],
            "     .flashPageSize = %d," % part["flash_page"],
            "     .eepromSize = %d," % part["eeprom"],
            "     .eepromPageSize = %d," % part["eeprom_page"],
            "     .sramStart = 0x%X," % part["sram_start"],
            "     .sramSize = %d," % part["sram_size"],
            "     .lowFuse = 0x%02X," % fuses[0],
            "     .highFuse = 0x%02X," % fuses[1],
            "     .extendedFuse = 0x%02X," % (fuses[2] if part["fuse_count"] > 2 else 0xFF),
            "     .hasExtendedFuse = %s," % ("true" if part["fuse_count"] > 2 else "false"),
            "     .lockByte = 0x%02X," % part["lock"],
            "     .osccal = {%s}," % ", ".join("0x%02X" % v for v in calibration),
            "     .osccalCount = %d," % part["calibration"],
            "     .ocdrIoAddress = 0x%02X," % part["ocdr"],
            "     .spmcrDataAddress = 0x%02X," % part["spmcr"],
            "     .rampzIoAddress = 0x%02X," % part["rampz"],
            "     .eindIoAddress = 0x%02X," % part["eind"],
            "     .eecrDataAddress = 0x%02X," % part["eecr"],
            "     .sphDataAddress = 0x%02X," % part["sph"],
            "     .splDataAddress = 0x%02X," % part["spl"],
            "     .upperExtIoLocation = 0x%X," % part["upper_ext_io"],
            "     .bootByteAddress = 0x%X," % boot_byte_address,
            "     .times = {%d, %d, %d, %d}," % (times["flash_page_us"], times["eeprom_page_us"],
                                              times["chip_erase_us"], times["fuse_us"]),
            "     .shortId = %s," % cxx_string(part["short"]),
            "     .fuseFields = k%sFuses," % ident,
            "     .lockFields = k%sLock," % ident,
            "     .bodLevels = %s," % ("k%sBod" % ident if part["bod"] else "{}"),
            "     .smallestBootWords = %d," % part["boot_words"],
            "     .clockSources = %s," % cxx_string(clock["cksel"]),
            "     .clockStyle = %s," % cxx_string(family["clock"]),
            "     .hasBootLockBits = %s," % ("true" if part["boot_lock_bits"] else "false"),
            "     .cacheType = %d," % family.get("cache_type", 0),
            "     .fullPageBitstream = %s," % cxx_bool(part["full_page_bitstream"]),
            "     .softwareBreakpoints = %s," % cxx_bool(part["software_breakpoints"]),
            "     .detectedAs = %s," % cxx_string(part["detected_as"]),
            "     .ioMasks = &k%sMasks," % ident,
            "     .interfaces = %s," % " | ".join(part["interfaces"]),
            "     .dwdrIoAddress = 0x%02X," % part["dwdr"],
            "     .datasheet = %s," % cxx_string(family["datasheet"]),
            "     .namedFuseFields = k%sFuseNamed," % ident,
            "     .namedLockFields = k%sLockNamed," % ident,
            "     .rcKhz = {%s}," % ", ".join(str(v) for v in clock_rc_khz(clock)),
            "     .isp = %s}," % ("&k%sIsp" % ident if part["isp"] else "nullptr"),
        ]
    out.append("};")
    out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append("std::span<const DeviceProfile> GeneratedDeviceProfiles() { return kProfiles; }")
    out.append("")
    out.append("}  // namespace mkii")
    out.append("// clang-format on")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join(DEVICES, "parts_table.cpp"))
    parser.add_argument("--facts", default=os.path.join(DEVICES, "datasheet_facts.json"))
    parser.add_argument("--atdf", default=os.path.join(DEVICES, "atdf"))
    parser.add_argument("--check", action="store_true", help="fail when --out is not what would be written")
    args = parser.parse_args()
    with open(args.facts, encoding="utf-8") as stream:
        facts = json.load(stream)
    parts = []
    for family in facts["families"]:
        for name, part in family["parts"].items():
            # A part without a device file of its own reads its sibling's, with the datasheet's differences.
            file_name = part.get("device_file_of", name)
            path = os.path.join(args.atdf, file_name + ".atdf")
            if not os.path.exists(path):
                sys.exit("%s: no device file %s" % (name, path))
            parts.append(part_record(DeviceFile(path), name, facts, family))
    names = {part["name"] for part in parts}
    strays = sorted(part["name"] for part in parts if part["detected_as"] and part["detected_as"] not in names)
    if strays:
        sys.exit("detected_as names a part the table does not hold: " + ", ".join(strays))
    unused = sorted(set(f[:-5] for f in os.listdir(args.atdf) if f.endswith(".atdf")) -
                    {part["family"]["parts"][part["name"]].get("device_file_of", part["name"]) for part in parts})
    if unused:
        sys.exit("device files no part of the table reads: " + ", ".join(unused))
    # The ATmega128 leads: it is the default part.
    parts.sort(key=lambda part: (part["name"] != "ATmega128", part["name"].lower()))
    text = emit(parts, facts)
    if args.check:
        with open(args.out, encoding="utf-8") as stream:
            if stream.read() != text:
                sys.exit(args.out + " is stale: run devices/generate/generate_parts.py")
        return
    with open(args.out, "w", encoding="utf-8") as stream:
        stream.write(text)


if __name__ == "__main__":
    main()
