#!/usr/bin/env python3
"""Reads velmo.exe's own properties from the file and checks them: 64-bit, graphical subsystem,
the manifest's common-controls dependency, the version record and the icon group's six sizes.
Prints one line per check ("ok"/"FAIL") and ends with status 1 when any failed.
usage: check_pe.py <velmo.exe>"""
import struct
import sys

import pefile

pe = pefile.PE(sys.argv[1])
failures = 0


def check(what, condition, seen=""):
    global failures
    print(("  ok   " if condition else "  FAIL ") + what + (f" ({seen})" if seen else ""))
    if not condition:
        failures += 1


def resources(type_id):
    """The data of every resource of one type, as (id, bytes)."""
    found = []
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for entry in directory.entries if directory else []:
        if entry.id != type_id:
            continue
        for named in entry.directory.entries:
            for language in named.directory.entries:
                data = language.data.struct
                found.append((named.id, pe.get_data(data.OffsetToData, data.Size)))
    return found


check("x86-64 machine", pe.FILE_HEADER.Machine == 0x8664, hex(pe.FILE_HEADER.Machine))
check("graphical subsystem (no console)", pe.OPTIONAL_HEADER.Subsystem == 2,
      str(pe.OPTIONAL_HEADER.Subsystem))

manifests = resources(pefile.RESOURCE_TYPE["RT_MANIFEST"])
manifest = manifests[0][1].decode("utf-8", "replace") if manifests else ""
check("a manifest", bool(manifests))
check("common controls version 6 in the manifest",
      "Microsoft.Windows.Common-Controls" in manifest and 'version="6.0.0.0"' in manifest)
check("per-monitor DPI awareness", "PerMonitorV2" in manifest)
check("UTF-8 code page", ">UTF-8</activeCodePage>" in manifest)

strings = {}
for info in getattr(pe, "FileInfo", []):
    for block in info:
        for table in getattr(block, "StringTable", []):
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
expected = {"ProductName": "velmo", "FileDescription": "velmo", "CompanyName": "ruvalo",
            "FileVersion": "2.0.0", "ProductVersion": "2.0.0"}
for key, value in expected.items():
    check(f"version record {key} = {value}", strings.get(key) == value, strings.get(key, "-"))
check("numeric file and product version 2.0.0",
      fixed is not None and (fixed.FileVersionMS, fixed.FileVersionLS,
                             fixed.ProductVersionMS, fixed.ProductVersionLS) == (2 << 16, 0, 2 << 16, 0))

groups = resources(pefile.RESOURCE_TYPE["RT_GROUP_ICON"])
sizes, depths = [], []
if groups:
    data = groups[0][1]
    count = struct.unpack_from("<HHH", data, 0)[2]
    for i in range(count):
        width, height, _, _, planes, bits, _, _ = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
        sizes.append(width or 256)
        depths.append(bits)
check("an icon group", bool(groups))
check("icon sizes 16, 24, 32, 48, 64, 256", sorted(sizes) == [16, 24, 32, 48, 64, 256], str(sizes))
check("every icon in 32-bit colour", depths and all(bits == 32 for bits in depths), str(depths))
sys.exit(1 if failures else 0)
