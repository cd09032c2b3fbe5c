#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks devices/parts_table.cpp against avr-libc's I/O headers, read here on their own terms.

The table comes from Microchip's device files (ATDF) and the datasheets; every value the headers
give must be the table's, but for the differences below, each of which must differ from the header
as listed and says why. This reading shares no code with the generator: the
headers' values come from avr-gcc's assembler-mode preprocessor (where an SFR is its address),
the fuse bytes from the header text itself.

    check_parts_against_headers.py TABLE [--avr-gcc PROGRAM]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

ISSUE_877 = "avr-libc issue #877, 'Signature bytes wrong for a number of devices'"
DOC8272 = "ATmega164A/PA/324A/PA/644A/PA/1284/P datasheet, doc8272"
DOC8284 = "ATmega169A/PA/329A/PA/3290A/PA/649A/P/6490A/P datasheet, doc8284"
DOC8285 = "ATmega165A/PA/325A/PA/3250A/PA/645A/P/6450A/P datasheet, doc8285"
SHIPPED_RC = "'Calibrated Internal RC Oscillator': shipped with CKSEL 0010, SUT 10, CKDIV8 programmed (low 0x62)"

ATDF = "the part's device file (ATDF)"
DOC7593 = "AT90USB646/647/1286/1287 datasheet, doc7593"
USB_LOW = ATDF + " initval 0x5E: low-power crystal, SUT 01, CKDIV8 programmed, as " + DOC7593 + ", 'Clock Sources'"
USB_BOOT = ATDF + " initval 0x9B: BOOTSZ 01, the section the factory DFU boot loader takes on a 64K part"
FLASH_REGS = ATDF + ", register list: RAMPZ and EIND as the part has them"
RSTDISBL = ATDF + " and the datasheet's 'Extended Fuse Byte': RSTDISBL in bit 0; the header leaves it out"

# (part, field, the table's value, source): where the table differs from the header, and why.
# The table's values come from the device files and the datasheets; the header is the second
# reader, and every place where the two readings part is listed here.
CORRECTIONS = [
    ("ATmega164A", "signature", (0x1E, 0x94, 0x0F), ISSUE_877 + "; " + DOC8272 + ", 'Signature Bytes'"),
    ("ATmega164P", "signature", (0x1E, 0x94, 0x0A), ISSUE_877 + "; " + DOC8272 + ", 'Signature Bytes'"),
    ("ATmega169A", "signature", (0x1E, 0x94, 0x11), ISSUE_877 + "; " + DOC8284 + ", 'Signature Bytes'"),
    ("ATmega329PA", "signature", (0x1E, 0x95, 0x0B), ISSUE_877 + "; " + DOC8284 + ", 'Signature Bytes'"),
    ("ATmega3290P", "signature", (0x1E, 0x95, 0x0C), ISSUE_877 + "; ATmega329P/3290P datasheet, doc8021"),
    ("ATmega6490P", "signature", (0x1E, 0x96, 0x0C), ISSUE_877 + "; " + DOC8284 + ", 'Signature Bytes'"),
    ("ATmega325P", "signature", (0x1E, 0x95, 0x0D), ISSUE_877 + "; ATmega325P/3250P datasheet, doc8023"),
    ("ATmega3250P", "signature", (0x1E, 0x95, 0x0E), ISSUE_877 + "; ATmega325P/3250P datasheet, doc8023"),
    ("ATmega645P", "signature", (0x1E, 0x96, 0x0D), ISSUE_877 + "; " + DOC8285 + ", 'Signature Bytes'"),
    ("ATmega6450P", "signature", (0x1E, 0x96, 0x0E), ISSUE_877 + "; " + DOC8285 + ", 'Signature Bytes'"),
    ("ATmega16A", "lowFuse", 0xE1, "ATmega16A datasheet, doc8154, 'Fuse Low Byte': SUT 10, CKSEL 0001"),
    ("ATmega128RFA1", "lowFuse", 0x62, "ATmega128RFA1 datasheet, doc8266, 'Fuse Low Byte' (unverified)"),
    ("ATmega1284P", "highFuse", 0x99, DOC8272 + ", 'Fuse High Byte': BOOTSZ 00, the largest boot section"),
    ("ATmega16U4", "lowFuse", 0x5E, "ATmega16U4/32U4 datasheet, doc7766, 'Clock Sources'"),
    ("ATmega16U4", "extendedFuse", 0xF3, "ATmega16U4/32U4 datasheet, doc7766, 'Extended Fuse Byte': HWBE, BODLEVEL 011"),
    ("ATmega32U4", "lowFuse", 0x5E, "ATmega16U4/32U4 datasheet, doc7766, 'Clock Sources'"),
    ("ATmega32U4", "highFuse", 0x99, "ATmega16U4/32U4 datasheet, doc7766, 'Fuse High Byte'"),
    ("ATmega32U4", "extendedFuse", 0xF3, "ATmega16U4/32U4 datasheet, doc7766, 'Extended Fuse Byte': HWBE, BODLEVEL 011"),
    ("ATmega164A", "lowFuse", 0x62, DOC8272 + ", " + SHIPPED_RC),
    ("ATmega164P", "lowFuse", 0x62, "ATmega164P/324P/644P datasheet, doc8011, " + SHIPPED_RC),
    ("ATmega644", "lowFuse", 0x62, "ATmega644 datasheet, doc2593, " + SHIPPED_RC),
    ("ATmega324PA", "lowFuse", 0x62, DOC8272 + ", " + SHIPPED_RC),
    ("ATmega644A", "lowFuse", 0x62, DOC8272 + ", " + SHIPPED_RC),
    ("ATmega644PA", "lowFuse", 0x62, DOC8272 + ", " + SHIPPED_RC),
    ("ATmega644P", "lowFuse", 0x62, "ATmega164P/324P/644P datasheet, doc8011, " + SHIPPED_RC),
    ("ATmega1284P", "lowFuse", 0x62, DOC8272 + ", " + SHIPPED_RC),
    ("ATmega48P", "hasBootLockBits", False, ATDF + " and the ATmega48P datasheet: the ATmega48P has no boot section, LB only"),
    ("ATmega48P", "lockFields", [("LB", 3)], ATDF + " and the ATmega48P datasheet: LB only"),
    ("ATmega640", "rampzIoAddress", 0, FLASH_REGS + ": 64 KB of flash need no RAMPZ"),
    ("ATmega1281", "eindIoAddress", 0, FLASH_REGS + ": 128 KB of flash need no EIND"),
    ("ATmega649P", "fuse field RSTDISBL", (2, 1), RSTDISBL),
    ("ATmega649P", "fuse bit RESERVED", None, RSTDISBL),
    ("ATtiny13", "fuse field SELFPRGEN", (1, 0x10), ATDF + " and the ATtiny13 datasheet name the bit SELFPRGEN"),
    ("ATtiny13", "fuse bit SPMEN", None, ATDF + " and the ATtiny13 datasheet name the bit SELFPRGEN"),
    ("ATtiny48", "lowFuse", 0x6E, "ATtiny48/88 datasheet: CKSEL 1110, SUT 10, CKDIV8 (the device file's 'default value')"),
    ("ATtiny88", "lowFuse", 0x6E, "ATtiny48/88 datasheet: CKSEL 1110, SUT 10, CKDIV8 (the device file's 'default value')"),
    ("ATmega8535", "lowFuse", 0xE1, ATDF + " initval: SUT 10, CKSEL 0001, as on the ATmega8515; the header gives SUT 00"),
    ("AT90PWM81", "extendedFuse", 0xFD, ATDF + " initval"),
    ("AT90USB162", "eindIoAddress", 0x3C, FLASH_REGS),
    ("AT90USB162", "fuse field RSTDISBL", (1, 0x40), ATDF + ": RSTDISBL; the header spells it RSTDSBL"),
    ("AT90USB162", "fuse bit RSTDSBL", None, ATDF + ": RSTDISBL; the header spells it RSTDSBL"),
] + [(part, field, value, ATDF + " initval (low 0x62: the calibrated RC, SUT 10, CKDIV8 programmed; extended 0xFF)")
     for part in ("ATmega16M1", "ATmega32M1", "ATmega64M1", "ATmega32C1", "ATmega64C1")
     for field, value in (("lowFuse", 0x62), ("extendedFuse", 0xFF))] + [
    (part, field, value, ATDF + " initval: the shipped DFU boot loader's crystal and HWBE, as on the AT90USB parts")
    for part in ("ATmega8U2", "ATmega16U2", "ATmega32U2") for field, value in (("lowFuse", 0x5E), ("extendedFuse", 0xF4))
] + [(part, "fuse field RSTDISBL", (2, 1), RSTDISBL) for part in ("ATmega165P", "ATmega169A", "ATmega169P")] + [
    (part, "fuse field TA0SEL", (2, 1), ATDF + " and the AT90CAN datasheet (doc7682), 'Extended Fuse Byte': TA0SEL")
    for part in ("AT90CAN32", "AT90CAN64", "AT90CAN128")] + [
    (part, "lowFuse", 0x5E, USB_LOW) for part in ("AT90USB646", "AT90USB647", "AT90USB1286", "AT90USB1287")] + [
    (part, "highFuse", 0x9B, USB_BOOT) for part in ("AT90USB646", "AT90USB647")] + [
    (part, "eindIoAddress", 0x3C, FLASH_REGS) for part in ("AT90USB646", "AT90USB647", "AT90USB1286", "AT90USB1287")] + [
    (part, "rampzIoAddress", 0x3B, FLASH_REGS) for part in ("AT90USB646", "AT90USB647")]
# Values the header does not give, so nothing to compare: (part, field, source).
NOT_IN_HEADER = [
    ("ATmega32A", "ocdrIoAddress", ATDF + ", OCD_DATAREG; ATmega32A datasheet, doc8155, Register Summary: OCDR shares $31 with OSCCAL"),
    ("ATmega165A", "lowFuse", ATDF + ", initval; " + DOC8285 + ", fuse tables"),
    ("ATmega165A", "highFuse", ATDF + ", initval; " + DOC8285 + ", fuse tables"),
    ("ATmega165A", "extendedFuse", ATDF + ", initval; " + DOC8285 + ", fuse tables"),
]

QUERIES = {
    "SIG0": "SIGNATURE_0", "SIG1": "SIGNATURE_1", "SIG2": "SIGNATURE_2", "FLASHEND": "FLASHEND",
    "SPM_PAGESIZE": "SPM_PAGESIZE", "E2END": "E2END", "E2PAGESIZE": "E2PAGESIZE", "RAMSTART": "RAMSTART",
    "RAMEND": "RAMEND", "FUSES": "FUSE_MEMORY_SIZE", "LFUSE": "LFUSE_DEFAULT", "HFUSE": "HFUSE_DEFAULT",
    "EFUSE": "EFUSE_DEFAULT", "LOCK": "LOCKBITS_DEFAULT", "OCDR": "OCDR", "SPMCSR": "SPMCSR", "SPMCR": "SPMCR",
    "RAMPZ": "RAMPZ", "EIND": "EIND", "EECR": "EECR", "SPH": "SPH", "SPL": "SPL", "LB3": "LB_MODE_3",
    "BLB03": "BLB0_MODE_3", "BLB13": "BLB1_MODE_3", "JTD": "JTD", "DWDR": "DWDR",
}


def header_values(avr_gcc, mcu, scratch):
    """The part's header values by query name; a macro the header lacks is absent."""
    source = os.path.join(scratch, "values.S")
    with open(source, "w") as stream:
        stream.write("#include <avr/io.h>\n")
        for key, macro in QUERIES.items():
            stream.write("#ifdef %s\n@query_%s@ %s\n#endif\n" % (macro, key.lower(), macro))
    upper = {key.lower(): key for key in QUERIES}
    values = {}
    # As assembler an SFR is its data address; avr/lock.h's defaults are C-only.
    for language in ("assembler-with-cpp", "c"):
        # Some headers poison a retired name (the ATmega128's SPMCR): its query fails alone.
        text = subprocess.run([avr_gcc, "-mmcu=" + mcu, "-E", "-P", "-x", language, source], capture_output=True,
                              text=True).stdout
        for query, expression in re.findall(r"^@query_(\w+)@\s*(.*)$", text, re.M):
            expression = re.sub(r"\(\s*unsigned char\s*\)", "", expression)
            expression = re.sub(r"\b(0x[0-9A-Fa-f]+|\d+)[UL]+\b", r"\1", expression)
            expression = expression.replace("0X", "0x")
            if re.fullmatch(r"[0-9A-Fa-fx()+\-~&|<> ]*", expression):
                values.setdefault(upper[query], eval(expression, {"__builtins__": {}}))  # integers only
    return values


def header_fuse_bits(avr_gcc, mcu, scratch):
    """{(byte, bit name): bit} from the header text the part includes, by its byte headings."""
    source = os.path.join(scratch, "files.c")
    with open(source, "w") as stream:
        stream.write("#include <avr/io.h>\n")
    text = subprocess.run([avr_gcc, "-mmcu=" + mcu, "-E", source], capture_output=True, text=True, check=True).stdout
    bits = {}
    for path in sorted(set(re.findall(r'^# \d+ "([^"]*/avr/io\w+\.h)"', text, re.M))):
        if os.path.basename(path) == "io.h":
            continue
        byte = None
        with open(path, encoding="latin-1") as stream:
            for line in stream:
                heading = re.search(r"/\*\s*(Low|High|Extended|L|H|E)\s*FUSE Byte", line, re.I)
                if heading:
                    byte = {"l": 0, "h": 1, "e": 2}[heading.group(1)[0].lower()]
                found = re.match(r"\s*#define\s+FUSE_(\w+)\s+\(?(?:unsigned char\))?\s*~_BV\((\d)\)", line)
                if found and byte is not None:
                    bits[(byte, found.group(1))] = int(found.group(2))
    return bits


def table_parts(path):
    """The generated table: {name: {field: value}} with its fuse and lock fields."""
    text = open(path, encoding="utf-8").read()
    arrays = {}
    for name, body in re.findall(r"constexpr FuseFieldInfo (\w+)\[\] = \{\n(.*?)\n\};", text, re.S):
        arrays[name] = [(field, int(byte), int(mask, 16))
                        for field, byte, mask in re.findall(r'\{"(\w+)", (\d), (0x[0-9A-F]+),', body)]
    parts = {}
    for entry in text.split("kProfiles[] = {")[1].split("    {.name = ")[1:]:
        entry = ".name = " + entry
        fields = dict(re.findall(r"\.(\w+) = ([^\n]*?),?\n", entry + "\n"))
        part = {key: value.strip('"') for key, value in fields.items()}
        signature = re.search(r"\.signature = \{(.*?)\}", entry).group(1)
        part["signature"] = tuple(int(byte, 16) for byte in signature.split(", "))
        part["fuseFields"] = arrays[fields["fuseFields"]]
        part["lockFields"] = arrays[fields["lockFields"]]
        parts[part["name"]] = part
    return parts


def number(text):
    return int(text, 0)


def compare(name, part, header, fuse_bits):
    """[(field, table, header)] where the two differ."""
    got = {
        "signature": part["signature"],
        "flashSize": number(part["flashSize"]),
        "flashPageSize": number(part["flashPageSize"]),
        "eepromSize": number(part["eepromSize"]),
        "eepromPageSize": number(part["eepromPageSize"]),
        "sramStart": number(part["sramStart"]),
        "sramSize": number(part["sramSize"]),
        "lowFuse": number(part["lowFuse"]),
        "highFuse": number(part["highFuse"]),
        "extendedFuse": number(part["extendedFuse"]),
        "hasExtendedFuse": part["hasExtendedFuse"] == "true",
        "lockByte": number(part["lockByte"]),
        "ocdrIoAddress": number(part["ocdrIoAddress"]),
        "spmcrDataAddress": number(part["spmcrDataAddress"]),
        "rampzIoAddress": number(part["rampzIoAddress"]),
        "eindIoAddress": number(part["eindIoAddress"]),
        "eecrDataAddress": number(part["eecrDataAddress"]),
        "sphDataAddress": number(part["sphDataAddress"]),
        "splDataAddress": number(part["splDataAddress"]),
        "hasBootLockBits": part["hasBootLockBits"] == "true",
        "lockFields": sorted((field, mask) for field, _, mask in part["lockFields"]),
        "interfaces": set(part["interfaces"].split(" | ")),
        "jtagId": part["jtagId"],
        "dwdrIoAddress": number(part["dwdrIoAddress"]),
    }
    want = {
        "signature": (header["SIG0"], header["SIG1"], header["SIG2"]),
        "flashSize": header["FLASHEND"] + 1,
        "flashPageSize": header["SPM_PAGESIZE"],
        "eepromSize": header["E2END"] + 1,
        "eepromPageSize": header["E2PAGESIZE"],
        "sramStart": header["RAMSTART"],
        "sramSize": header["RAMEND"] + 1 - header["RAMSTART"],
        "hasExtendedFuse": header["FUSES"] > 2,
        "lockByte": header["LOCK"] & 0xFF,
        "ocdrIoAddress": header["OCDR"] - 0x20 if "OCDR" in header else (None if "JTD" in header else 0),
        "spmcrDataAddress": header.get("SPMCSR", header.get("SPMCR")),
        "rampzIoAddress": header["RAMPZ"] - 0x20 if "RAMPZ" in header else 0,
        "eindIoAddress": header["EIND"] - 0x20 if "EIND" in header else 0,
        "eecrDataAddress": header["EECR"],
        "sphDataAddress": header.get("SPH", 0),  # the smallest ATtiny parts have no SPH
        "splDataAddress": header["SPL"],
        "hasBootLockBits": "BLB03" in header and "BLB13" in header,
        "lockFields": sorted((field, ~header[key] & 0xFF) for field, key in (("LB", "LB3"), ("BLB0", "BLB03"),
                                                                              ("BLB1", "BLB13")) if key in header),
    }
    # Each interface by the fuse that enables it; JTAG also by its disable bit, JTD.
    header_bits = {bit_name for _, bit_name in fuse_bits}
    want["interfaces"] = {interface for interface, present in (
        ("kInterfaceJtag", "JTD" in header and "JTAGEN" in header_bits), ("kInterfaceIsp", "SPIEN" in header_bits),
        ("kInterfaceDebugWire", "DWEN" in header_bits)) if present}
    want["jtagId"] = got["jtagId"] if "kInterfaceJtag" in want["interfaces"] else "0"
    if "kInterfaceJtag" in want["interfaces"] and got["jtagId"] == "0":
        want["jtagId"] = "a JTAG ID"
    if "DWDR" in header:
        want["dwdrIoAddress"] = header["DWDR"] - 0x20
    elif "kInterfaceDebugWire" not in want["interfaces"]:
        want["dwdrIoAddress"] = 0
    else:
        want["dwdrIoAddress"] = None
    for field, key in (("lowFuse", "LFUSE"), ("highFuse", "HFUSE"), ("extendedFuse", "EFUSE")):
        if key in header:
            want[field] = header[key] & 0xFF
        elif field == "extendedFuse" and header["FUSES"] < 3:
            want[field] = 0xFF
        else:
            want[field] = None
    differences = [(field, got[field], want[field]) for field in got if field in want and got[field] != want[field]]
    differences += fuse_field_differences(name, part["fuseFields"], fuse_bits)
    return differences


def fuse_field_differences(name, fields, fuse_bits):
    """Each header bit in exactly one table field of its byte, named by the bit or its group."""
    differences = []
    claimed = set()
    for field, byte, mask in fields:
        bits = {key: bit for key, bit in fuse_bits.items()
                if key[0] == byte and (key[1] == field or re.fullmatch(field + r"\d", key[1]))}
        if field in ("SUT", "CKSEL") and not bits:  # the SUT_CKSEL0..5 headers
            bits = {key: bit for key, bit in fuse_bits.items() if key[0] == byte and re.fullmatch(r"(SUT_CKSEL|CKSEL_SUT)\d", key[1])
                    and (bit >= 4) == (field == "SUT")}
        claimed |= set(bits)
        if sum(1 << bit for bit in bits.values()) != mask:
            differences.append(("fuse field " + field, (byte, mask), sorted(bits)))
    for key in sorted(set(fuse_bits) - claimed):
        differences.append(("fuse bit " + key[1], None, key))
    return differences


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("table")
    parser.add_argument("--avr-gcc", default="avr-gcc")
    args = parser.parse_args()
    parts = table_parts(args.table)
    corrections = {(part, field): (value, source) for part, field, value, source in CORRECTIONS}
    skipped = {(part, field) for part, field, _ in NOT_IN_HEADER}
    failures = []
    unknown_to_libc = []
    with tempfile.TemporaryDirectory() as scratch:
        for name, part in sorted(parts.items()):
            header = header_values(args.avr_gcc, name.lower(), scratch)
            if "SIG0" not in header:  # a part this avr-libc does not know: nothing to compare
                unknown_to_libc.append(name)
                continue
            found = compare(name, part, header, header_fuse_bits(args.avr_gcc, name.lower(), scratch))
            differing = {field for field, _, _ in found}
            for field, table, headers in found:
                # DWDR: few headers define it; the device file's OCD_DATAREG is the source.
                if headers is None and ((name, field) in skipped or field == "dwdrIoAddress"):
                    continue
                if (name, field) not in corrections:
                    failures.append("%s %s: the table has %s, the header %s" % (name, field, table, headers))
                elif corrections[(name, field)][0] != table:
                    failures.append("%s %s: the table has %s, the datasheet %s" % (name, field, table,
                                                                                 corrections[(name, field)][0]))
            for (part_name, field), (value, source) in corrections.items():
                if part_name == name and field not in differing:
                    failures.append("%s %s: listed as corrected (%s) but the table agrees with the header" %
                                    (name, field, source))
    unknown = sorted({part for part, _ in list(corrections) + list(skipped)} - set(parts))
    failures += ["%s: a correction for a part the table does not hold" % part for part in unknown]
    if failures:
        sys.exit("\n".join(failures))
    print("%d parts agree with their headers, %d corrections held; no header for %s" %
          (len(parts) - len(unknown_to_libc), len(CORRECTIONS), ", ".join(unknown_to_libc) or "none"))


if __name__ == "__main__":
    main()
