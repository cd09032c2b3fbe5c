#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes devices/parts_table.cpp: the table of the megaAVR, AT90 and ATtiny parts the emulator serves.

The JTAG parts are every part avr-libc knows with a JTAG interface; the parts without one (ISP and
debugWIRE only) are those devices/datasheet_facts.json names.

Everything the part's avr-libc I/O header knows comes from avr-gcc's preprocessor
(avr-gcc -mmcu=<part> -E -dM on a file that includes <avr/io.h>) and from the header's
fuse section; what the headers lack comes from devices/datasheet_facts.json.

    generate_parts.py [--out FILE | --check] [--facts FILE] [--avr-gcc PROGRAM]

--check writes nothing and fails when the checked-in table differs from what it would write.
It also fails when an I/O header that defines JTD is included by no part of the table and is
not excluded (with its reason) in the facts: no JTAG part is left out without a word.
"""

import argparse
import ast
import json
import operator
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICES = os.path.dirname(HERE)

# The register whose presence marks a JTAG interface: JTD, the "JTAG Interface Disable"
# bit of MCUCR/MCUCSR, exists exactly on the parts that have one.
JTAG_MARK = "JTD"
# Calibration bytes the simulated parts answer with (a real part's are its own).
SIMULATED_CALIBRATION = [0xAC, 0xB0, 0xB3, 0xB7]
# The descriptor's masks have a bit per I/O location (data 0x20..0x5F), then per extended
# I/O location (data 0x60..0x1FF); the table keeps the read mask and the read shadow mask.
FIRST_EXT_IO = 0x60
LAST_EXT_IO = 0x1FF


def run_preprocessor(avr_gcc, mcu, source, only_macros):
    # -dD -C keeps the active #defines in order with the comments that head each fuse byte.
    args = [avr_gcc, "-mmcu=" + mcu, "-E"] + (["-dM"] if only_macros else ["-dD", "-C"]) + [source]
    done = subprocess.run(args, capture_output=True, text=True)
    return done.stdout if done.returncode == 0 else None


class Macros:
    """The preprocessor's macro table with a small integer evaluator."""

    _OPS = {ast.BitAnd: operator.and_, ast.BitOr: operator.or_, ast.Add: operator.add, ast.Sub: operator.sub,
            ast.LShift: operator.lshift, ast.Mult: operator.mul, ast.RShift: operator.rshift}

    def __init__(self, text):
        self.raw = {}
        for line in text.splitlines():
            found = re.match(r"#define (\w+)(?:\s+(.*))?$", line)
            if found and "(" not in found.group(1):
                self.raw[found.group(1)] = (found.group(2) or "").strip()

    def has(self, name):
        return name in self.raw

    def register(self, name):
        """(data-space address, width) of an SFR macro, or None."""
        text = self.raw.get(name, "")
        while re.fullmatch(r"[A-Za-z_]\w*", text) and text in self.raw:  # OCDR is OSCCAL on some parts
            text = self.raw[text]
        found = re.fullmatch(r"_SFR_(IO|MEM)(8|16)\s*\((0[xX][0-9A-Fa-f]+|\d+)\)", text)
        if not found:
            return None
        address = int(found.group(3), 0) + (0x20 if found.group(1) == "IO" else 0)
        return address, int(found.group(2)) // 8

    def registers(self):
        return {name: reg for name in self.raw if (reg := self.register(name))}

    def value(self, name, depth=0):
        text = self.raw[name]
        text = re.sub(r"\(\s*unsigned char\s*\)", "", text)
        text = re.sub(r"_BV\((\d+)\)", lambda m: str(1 << int(m.group(1))), text)
        text = re.sub(r"\b(0[xX][0-9A-Fa-f]+|\d+)[UL]+\b", r"\1", text)

        def resolve(match):
            word = match.group(0)
            if re.fullmatch(r"0[xX][0-9A-Fa-f]+|\d+", word):
                return word
            if depth > 8 or word not in self.raw:
                raise KeyError(word)
            return str(self.value(word, depth + 1))

        text = re.sub(r"\b\w+\b", resolve, text)
        return self._eval(ast.parse(text, mode="eval").body)

    def _eval(self, node):
        if isinstance(node, ast.Constant):
            return node.value
        if isinstance(node, ast.BinOp) and type(node.op) in self._OPS:
            return self._OPS[type(node.op)](self._eval(node.left), self._eval(node.right))
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Invert):
            return ~self._eval(node.operand)
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub):
            return -self._eval(node.operand)
        raise ValueError("unexpected expression")


BYTE_OF_SECTION = {"low": 0, "high": 1, "extended": 2, "l": 0, "h": 1, "e": 2}


def bit_descriptions(preprocessed):
    """The comment after each FUSE_ bit in the headers the part includes."""
    descriptions = {}
    for path in dict.fromkeys(re.findall(r'^# \d+ "([^"]*/avr/io[^"/]*\.h)"', preprocessed, re.M)):
        with open(path, encoding="latin-1") as stream:
            for found in re.finditer(r"#define FUSE_(\w+)\s+(?:\(\s*unsigned char\s*\))?\s*~\s*_BV\(\d\)\s*/\*\s*(.*?)\s*\*/", stream.read()):
                descriptions.setdefault(found.group(1), found.group(2))
    return descriptions


def fuse_fields(preprocessed):
    """The part's fuse bits grouped into fields: [(name, byte, mask, description)]."""
    descriptions = bit_descriptions(preprocessed)
    fields = {}
    byte = None
    for line in preprocessed.splitlines():
        if line.startswith("#define __LOCK_BITS_EXIST"):
            break
        section = re.search(r"/\*\s*(Low|High|Extended|L|H|E)\s*FUSE Byte", line, re.I)
        if section:
            byte = BYTE_OF_SECTION[section.group(1).lower()]
            continue
        found = re.match(r"#define FUSE_(\w+)\s+(?:\(\s*unsigned char\s*\))?\s*~\s*_BV\((\d)\)", line)
        if not found or byte is None:
            continue
        bit_name, bit = found.group(1), int(found.group(2))
        description = descriptions.get(bit_name, "")
        # CKSEL0..3 form the field CKSEL; a lone CKDIV8 keeps its name.
        key = (byte, re.sub(r"(?<=[A-Z])\d+$", "", bit_name))
        bits, first_description = fields.get(key, ([], description))
        fields[key] = (bits + [(bit_name, bit)], first_description)
    result = []
    for (byte, name), (bits, description) in fields.items():
        mask = sum(1 << bit for _, bit in bits)
        if len(bits) == 1:
            name = bits[0][0]
        # SUT_CKSEL and CKSEL_SUT: the datasheets name the same bits SUT1..0 (5..4) and CKSEL3..0.
        if name in ("SUT_CKSEL", "CKSEL_SUT") and mask == 0x3F:
            result.append(("SUT", byte, 0x30, "Select start-up time"))
            result.append(("CKSEL", byte, 0x0F, "Select Clock Source"))
            continue
        result.append((name, byte, mask, description))
    # Extended byte first, then high, then low; within a byte from the top bit down.
    result.sort(key=lambda field: (-field[1], -field[2]))
    return result


# The lock byte's fields as avr/lock.h gives them: each field's mode 3 programs all its bits.
LOCK_FIELDS = (("LB", "LB_MODE_3", "Memory lock"), ("BLB0", "BLB0_MODE_3", "Application section protection"),
               ("BLB1", "BLB1_MODE_3", "Boot loader section protection"))


def lock_fields(macros):
    """[(name, byte, mask, description)] of the lock byte, from the top field down."""
    fields = [(name, 0, ~macros.value(mode) & 0xFF, description)
              for name, mode, description in LOCK_FIELDS if macros.has(mode)]
    return sorted(fields, key=lambda field: -field[2])


def short_id(name):
    for prefix, short in (("ATmega", "m"), ("ATtiny", "t"), ("AT90CAN", "c"), ("AT90USB", "usb")):
        if name.startswith(prefix):
            return short + name[len(prefix):].lower()
    raise ValueError(name)


def io_masks(registers, names, shadow_names):
    read = [0] * 8 + [0] * 52
    shadow = [0] * 8 + [0] * 52

    def mark(table, address):
        if 0x20 <= address < 0x60:
            index = address - 0x20
        elif FIRST_EXT_IO <= address <= LAST_EXT_IO:
            index = 64 + address - FIRST_EXT_IO
        else:
            return
        table[index // 8] |= 1 << (index % 8)

    for name in names:
        address, width = registers[name]
        for offset in range(width):
            mark(read, address + offset)
            if name in shadow_names:
                mark(shadow, address + offset)
    return read, shadow


def interfaces(macros, fields, name):
    """The part's programming and debug interfaces, each marked by its enabling fuse."""
    names = {field[0] for field in fields}
    has_jtag = macros.has(JTAG_MARK)
    if has_jtag != ("JTAGEN" in names):
        raise ValueError(name + ": JTD and the JTAGEN fuse disagree in its header")
    if not has_jtag and "SPIEN" not in names:
        raise ValueError(name + ": neither JTAG nor an SPIEN fuse in its header")
    return [interface for interface, present in (("kInterfaceJtag", has_jtag), ("kInterfaceIsp", "SPIEN" in names),
                                                   ("kInterfaceDebugWire", "DWEN" in names))
            if present]


def part_record(macros, preprocessed, name, facts, family):
    fields = fuse_fields(preprocessed)
    part_interfaces = interfaces(macros, fields, name)
    if not macros.has("LB_MODE_3"):
        raise ValueError(name + ": its header gives no lock bits")
    part = family["parts"][name]
    overrides = {**family.get("registers", {}), **part.get("registers", {})}
    registers = macros.registers()
    for register, address in overrides.items():
        registers[register] = (address, 1)

    def io(register):
        return registers[register][0] - 0x20 if register in registers else 0

    def data(register):
        return registers[register][0] if register in registers else 0

    spm = "SPMCSR" if "SPMCSR" in registers else "SPMCR"
    flash_size = macros.value("FLASHEND") + 1
    sram_start = macros.value("RAMSTART")
    fuse_count = macros.value("FUSE_MEMORY_SIZE")
    defaults = [macros.value(key) & 0xFF if macros.has(key) else 0xFF
                for key in ("LFUSE_DEFAULT", "HFUSE_DEFAULT", "EFUSE_DEFAULT")]
    # Where a header's default contradicts the datasheet, the facts give the datasheet's value.
    for overrides in (family.get("factory_fuses", []), part.get("factory_fuses", [])):
        for index, value in enumerate(overrides):
            if value is not None:
                defaults[index] = int(value, 16)
    overridden = {index for overrides in (family.get("factory_fuses", []), part.get("factory_fuses", []))
                  for index, value in enumerate(overrides) if value is not None}
    missing = [key for index, key in enumerate(("LFUSE_DEFAULT", "HFUSE_DEFAULT", "EFUSE_DEFAULT")[:fuse_count])
               if not macros.has(key) and index not in overridden]
    if missing:
        raise ValueError(name + ": the header has no " + ", ".join(missing) + " and the facts give no factory fuses")
    boot_words = part["boot_words"]
    sig = [int(byte, 16) for byte in part["signature"]] if "signature" in part else \
        [macros.value("SIGNATURE_%d" % i) for i in range(3)]
    read, shadow = io_masks(registers, list(registers), set(facts["read_shadowed_registers"]["names"]))
    bod = []
    if family.get("bod"):
        field = next(field for field in fields if field[0] == "BODLEVEL")
        shift = (field[2] & -field[2]).bit_length() - 1
        # The family's coding whose width is the part's BODLEVEL width.
        tables = [facts["bod_tables"][table]["levels"] for table in family["bod"]]
        levels = next(levels for levels in tables if all(len(key) == bin(field[2]).count("1") for key in levels))
        bod = [(int(key, 2) << shift, text) for key, text in levels.items()]
    return {
        "name": name,
        "short": short_id(name),
        "signature": sig,
        "jtag_part": part.get("jtag_part_number", (sig[1] << 8) | sig[2]) if "kInterfaceJtag" in part_interfaces else None,
        "interfaces": part_interfaces,
        "dwdr": io("DWDR") if "kInterfaceDebugWire" in part_interfaces else 0,
        "flash": flash_size,
        "flash_page": macros.value("SPM_PAGESIZE"),
        "eeprom": macros.value("E2END") + 1,
        "eeprom_page": macros.value("E2PAGESIZE"),
        "sram_start": sram_start,
        "sram_size": macros.value("RAMEND") + 1 - sram_start,
        "fuses": defaults,
        "fuse_count": fuse_count,
        "lock": macros.value("LOCKBITS_DEFAULT") & 0xFF,
        "boot_lock_bits": macros.has("__BOOT_LOCK_BITS_0_EXIST") and macros.has("__BOOT_LOCK_BITS_1_EXIST"),
        "times": part.get("times", family["times"]),
        "full_page_bitstream": part.get("full_page_bitstream", False),
        "software_breakpoints": part.get("software_breakpoints", True),
        "detected_as": part.get("detected_as", ""),
        "calibration": family["calibration_bytes"],
        "ocdr": io("OCDR"),
        "spmcr": data(spm),
        "rampz": io("RAMPZ"),
        "eind": io("EIND"),
        "eecr": data("EECR"),
        "sph": data("SPH"),
        "spl": data("SPL"),
        "upper_ext_io": sram_start - 1,
        "boot_words": boot_words,
        "fields": fields,
        "lock_fields": lock_fields(macros),
        "bod": bod,
        "family": family,
        "masks": read + shadow,
    }


def include_part(macros_text):
    return macros_text is not None and f"#define {JTAG_MARK} " in macros_text and "__AVR_XMEGA__" not in macros_text


def hex_list(values, per_line=16, indent="    "):
    lines = []
    for start in range(0, len(values), per_line):
        lines.append(indent + ", ".join("0x%02X" % v for v in values[start:start + per_line]) + ",")
    return "\n".join(lines)


def cxx_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def cxx_bool(value):
    return "true" if value else "false"


def emit(parts, facts):
    out = ["// SPDX-License-Identifier: GPL-3.0-or-later",
           "// Generated by devices/generate/generate_parts.py from avr-libc's I/O headers and",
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
        out.append("constexpr IoMasks k%sMasks = {{" % ident)
        out.append(hex_list(part["masks"]))
        out.append("}};")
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
        clock = facts["clock_tables"][family["clock"]]
        fuses = part["fuses"]
        calibration = SIMULATED_CALIBRATION[:part["calibration"]] + [0] * (4 - part["calibration"])
        boot_byte_address = part["flash"] - 8 * 2 * part["boot_words"]
        out += [
            "    {.name = %s," % cxx_string(part["name"]),
            "     .signature = {0x%02X, 0x%02X, 0x%02X}," % tuple(part["signature"]),
            "     .jtagId = %s," % ("0" if part["jtag_part"] is None else "JtagIdFor(0x%04X)" % part["jtag_part"]),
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
            "     .datasheet = %s}," % cxx_string(family["datasheet"]),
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


def included_headers(preprocessed):
    """The avr/io*.h files a preprocessed part includes, by file name."""
    return {os.path.basename(path) for path in re.findall(r'^# \d+ "([^"]*/avr/io[^"/]*\.h)"', preprocessed, re.M)}


def jtag_headers(include_dir):
    """The I/O headers that define the JTAG mark."""
    mark = re.compile(r"^\s*#\s*define\s+%s\s" % JTAG_MARK, re.M)
    for file_name in sorted(os.listdir(include_dir)):
        if re.fullmatch(r"io\w*\.h", file_name):
            with open(os.path.join(include_dir, file_name), encoding="latin-1") as stream:
                if mark.search(stream.read()):
                    yield file_name


def io_h_names(avr_gcc, source):
    """The part names avr/io.h dispatches on (__AVR_ATmega128__ gives ATmega128), and its folder."""
    preprocessed = run_preprocessor(avr_gcc, "atmega128", source, False) or ""
    found = re.search(r'^# \d+ "([^"]*/avr/io\.h)"', preprocessed, re.M)
    if not found:
        sys.exit("avr-gcc could not preprocess <avr/io.h>: is avr-libc installed?")
    with open(found.group(1), encoding="latin-1") as stream:
        text = stream.read()
    # avr/io.h writes both "defined (__AVR_X__)" and "(defined __AVR_X__)".
    return list(dict.fromkeys(re.findall(r"defined\s*\(?\s*__AVR_(AT[A-Za-z0-9]+)__", text))), os.path.dirname(found.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join(DEVICES, "parts_table.cpp"))
    parser.add_argument("--facts", default=os.path.join(DEVICES, "datasheet_facts.json"))
    parser.add_argument("--avr-gcc", default="avr-gcc")
    parser.add_argument("--check", action="store_true", help="fail when --out is not what would be written")
    args = parser.parse_args()
    with open(args.facts, encoding="utf-8") as stream:
        facts = json.load(stream)
    family_of = {part: family for family in facts["families"] for part in family["parts"]}
    excluded = facts["excluded"]
    parts = []
    missing = []
    covered = set()  # the I/O headers the table's and the excluded parts include
    with tempfile.TemporaryDirectory() as scratch:
        source = os.path.join(scratch, "part.c")
        with open(source, "w") as stream:
            stream.write("#include <avr/io.h>\n")
        names, include_dir = io_h_names(args.avr_gcc, source)
        for name in names:
            macros_text = run_preprocessor(args.avr_gcc, name.lower(), source, True)
            if name not in excluded and not include_part(macros_text) and name not in family_of:
                continue
            preprocessed = run_preprocessor(args.avr_gcc, name.lower(), source, False) or ""
            covered |= included_headers(preprocessed)
            if name in excluded:
                continue
            if name not in family_of:
                missing.append(name)
                continue
            parts.append(part_record(Macros(macros_text), preprocessed, name, facts, family_of[name]))
    unmapped = sorted(set(jtag_headers(include_dir)) - covered - set(facts["excluded_headers"]))
    if unmapped:
        sys.exit("I/O headers with a JTAG interface that no part of the table or exclusion includes: " +
                 ", ".join(unmapped))
    if missing:
        sys.exit("parts with a JTAG interface but no datasheet facts: " + ", ".join(missing))
    names = {part["name"] for part in parts}
    strays = sorted(part["name"] for part in parts if part["detected_as"] and part["detected_as"] not in names)
    if strays:
        sys.exit("detected_as names a part the table does not hold: " + ", ".join(strays))
    unknown = sorted(set(family_of) - names)
    if unknown:
        sys.exit("datasheet facts for parts avr-libc does not know: " + ", ".join(unknown))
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
