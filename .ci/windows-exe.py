#!/usr/bin/env python3
"""Reads the application manifest, the version information and the security
flags back out of a Windows executable and checks them against the sources
they come from: the version and description in CMakeLists.txt's project()
and the copyright line of LICENSE. Reads the PE file itself, so it needs
nothing beyond Python.

    .ci/windows-exe.py EXE...

Prints one line per executable that passes; on the first fault it says what
differs and exits with status 1.
"""
import re
import struct
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

RT_VERSION = 16
RT_MANIFEST = 24
# A program's own manifest is RT_MANIFEST resource 1.
CREATEPROCESS_MANIFEST_RESOURCE_ID = 1

IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA = 0x0020
IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040
IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100

SUPPORTED_OS = {
    "e2011457-1546-43c5-a5fe-008deee3d3f0": "Windows Vista",
    "35138b9a-5d96-4fbd-8e2d-a2440225f93a": "Windows 7",
    "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38": "Windows 8",
    "1f676c76-80e1-4239-95bb-83d0f6d0da78": "Windows 8.1",
    "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a": "Windows 10 and 11",
}
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
WINDOWS_SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"


class Fault(Exception):
    pass


def expected_values():
    cmake = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    project = re.search(r'^project\(quorvane VERSION ([0-9.]+) DESCRIPTION "([^"]*)"', cmake, re.M)
    if not project:
        raise Fault("CMakeLists.txt's project() names no version and description")
    copyright_lines = [line for line in (ROOT / "LICENSE").read_text(encoding="utf-8").splitlines()
                       if line.startswith("Copyright ")]
    if not copyright_lines:
        raise Fault("LICENSE has no copyright line")
    # Each program's description, as CMakeLists.txt hands it to
    # quorvane_windows_resources: the tool's is project()'s own.
    descriptions = {}
    for name, description in re.findall(r'quorvane_windows_resources\(\S+ (\S+)\s+"([^"]*)"\)', cmake):
        descriptions[name] = project.group(2) if description == "${PROJECT_DESCRIPTION}" else description
    if "quorvane" not in descriptions:
        raise Fault("CMakeLists.txt gives quorvane.exe no resources")
    return project.group(1), descriptions, copyright_lines[0]


class PeFile:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise Fault("not an MZ executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise Fault("no PE signature")
        coff = pe + 4
        _, section_count, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, coff)
        optional = coff + 20
        self.magic = struct.unpack_from("<H", data, optional)[0]
        if self.magic not in (0x10B, 0x20B):
            raise Fault(f"unknown optional header magic {self.magic:#x}")
        self.dll_characteristics = struct.unpack_from("<H", data, optional + 70)[0]
        directories = optional + (96 if self.magic == 0x10B else 112)
        directory_count = struct.unpack_from("<I", data, directories - 4)[0]
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i)
                            for i in range(directory_count)]
        self.sections = []
        table = optional + optional_size
        for i in range(section_count):
            _, virtual_size, address, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((address, max(virtual_size, raw_size), raw_offset, raw_size))

    def offset(self, rva):
        for address, size, raw_offset, raw_size in self.sections:
            if address <= rva < address + size and rva - address < raw_size:
                return raw_offset + rva - address
        raise Fault(f"address {rva:#x} lies in no section's data")

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def resources(self):
        """Every resource as {(type, name): [(language, bytes)]}, numeric ids only."""
        rva, size = self.directory(2)
        if size == 0:
            return {}
        base = self.offset(rva)

        def entries(offset):
            named, numbered = struct.unpack_from("<HH", self.data, base + offset + 12)
            for i in range(named + numbered):
                ident, target = struct.unpack_from("<II", self.data, base + offset + 16 + 8 * i)
                yield ident, target

        found = {}
        for type_id, type_target in entries(0):
            for name_id, name_target in entries(type_target & 0x7FFFFFFF):
                for language, leaf in entries(name_target & 0x7FFFFFFF):
                    data_rva, data_size = struct.unpack_from("<II", self.data, base + leaf)
                    start = self.offset(data_rva)
                    found.setdefault((type_id, name_id), []).append(
                        (language, self.data[start:start + data_size]))
        return found


def version_nodes(data, offset=0):
    """The VS_VERSIONINFO tree as (key, type, value bytes, children), lengths checked."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
    if length < 6 or offset + length > len(data):
        raise Fault(f"version information node at {offset} has length {length}")
    end = offset + length
    key_start = offset + 6
    key_end = key_start
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_start:key_end].decode("utf-16-le")
    value_start = (key_end + 2 + 3) & ~3
    # A text value's length counts UTF-16 units, a binary one's bytes.
    value_bytes = value_length * 2 if value_type == 1 else value_length
    value = data[value_start:value_start + value_bytes]
    children = []
    child = (value_start + value_bytes + 3) & ~3
    while child < end:
        node = version_nodes(data, child)
        children.append(node[0])
        child = (child + node[1] + 3) & ~3
    return (key, value_type, value, children), length


def check_version_info(pe_resources, version, description, copyright_line, program="quorvane"):
    blocks = pe_resources.get((RT_VERSION, 1))
    if not blocks or len(blocks) != 1:
        raise Fault(f"expected one version information resource 1, found {len(blocks or [])}")
    root, _ = version_nodes(blocks[0][1])
    key, _, fixed, children = root
    if key != "VS_VERSION_INFO":
        raise Fault(f"version information is keyed {key!r}")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIIIII", fixed)
    if signature != 0xFEEF04BD:
        raise Fault("version information has no VS_FIXEDFILEINFO")
    numbers = [int(part) for part in version.split(".")] + [0] * (4 - len(version.split(".")))
    expected_ms, expected_ls = numbers[0] << 16 | numbers[1], numbers[2] << 16 | numbers[3]
    for what, ms, ls in (("FILEVERSION", file_ms, file_ls), ("PRODUCTVERSION", product_ms, product_ls)):
        if (ms, ls) != (expected_ms, expected_ls):
            shown = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
            raise Fault(f"{what} is {shown}, expected {'.'.join(map(str, numbers))}")

    strings = {}
    translations = []
    for child_key, _, _, grandchildren in children:
        if child_key == "StringFileInfo":
            for table_key, _, _, entries in grandchildren:
                for name, _, value, _ in entries:
                    strings[(table_key, name)] = value.decode("utf-16-le").rstrip("\0")
        elif child_key == "VarFileInfo":
            for _, _, value, _ in grandchildren:
                translations += [struct.unpack_from("<HH", value, i) for i in range(0, len(value), 4)]
    expected = {
        "ProductName": "quorvane",
        "ProductVersion": version,
        "FileVersion": version,
        "FileDescription": description,
        "LegalCopyright": copyright_line,
        "OriginalFilename": f"{program}.exe",
        "InternalName": program,
    }
    tables = {table for table, _ in strings}
    if len(tables) != 1:
        raise Fault(f"expected one string table, found {sorted(tables)}")
    table = tables.pop()
    for name, value in expected.items():
        if strings.get((table, name)) != value:
            raise Fault(f"{name} is {strings.get((table, name))!r}, expected {value!r}")
    # The string table's name is its language and code page, which the
    # Translation value must list for Explorer to find it.
    if (int(table[:4], 16), int(table[4:], 16)) not in translations:
        raise Fault(f"string table {table} is not among the translations {translations}")


def check_manifest(pe_resources):
    blocks = pe_resources.get((RT_MANIFEST, CREATEPROCESS_MANIFEST_RESOURCE_ID))
    if not blocks or len(blocks) != 1:
        raise Fault(f"expected one manifest as RT_MANIFEST resource 1, found {len(blocks or [])}")
    if len([key for key in pe_resources if key[0] == RT_MANIFEST]) != 1:
        raise Fault("more than one manifest resource")
    text = blocks[0][1]
    try:
        root = ET.fromstring(text)
    except ET.ParseError as error:
        # Windows refuses to start a program whose manifest is not well formed.
        raise Fault(f"the manifest is not well-formed XML: {error}") from None
    if root.tag != ASM_V1 + "assembly" or root.get("manifestVersion") != "1.0":
        raise Fault(f"the manifest's root is {root.tag} version {root.get('manifestVersion')}")

    levels = root.findall(f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/"
                          f"{ASM_V3}requestedExecutionLevel")
    if len(levels) != 1 or levels[0].attrib != {"level": "asInvoker", "uiAccess": "false"}:
        raise Fault(f"requestedExecutionLevel is {[level.attrib for level in levels]}, "
                    "expected level asInvoker, uiAccess false")

    systems = [element.get("Id", "") for element in
               root.findall(f"{COMPATIBILITY}compatibility/{COMPATIBILITY}application/{COMPATIBILITY}supportedOS")]
    named = {system.strip("{}").lower() for system in systems}
    if len(systems) != len(SUPPORTED_OS) or named != set(SUPPORTED_OS):
        missing = [SUPPORTED_OS[guid] for guid in SUPPORTED_OS if guid not in named]
        raise Fault(f"supportedOS lists {systems}; missing: {missing}")

    long_paths = root.findall(f"{ASM_V3}application/{ASM_V3}windowsSettings/{WINDOWS_SETTINGS_2016}longPathAware")
    if len(long_paths) != 1 or (long_paths[0].text or "").strip() != "true":
        raise Fault("longPathAware is not true")


def check_security_flags(pe):
    wanted = IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE | IMAGE_DLLCHARACTERISTICS_NX_COMPAT
    if pe.magic == 0x20B:
        wanted |= IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA
    if pe.dll_characteristics & wanted != wanted:
        raise Fault(f"DllCharacteristics {pe.dll_characteristics:#06x} lacks {wanted & ~pe.dll_characteristics:#06x} "
                    "(ASLR, DEP)")
    # Without base relocations Windows cannot move the image, whatever the flag says.
    if pe.directory(5)[1] == 0:
        raise Fault("no base relocations: the image cannot be moved, so ASLR does not apply")


def main(paths):
    if not paths:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        version, descriptions, copyright_line = expected_values()
    except Fault as fault:
        print(f"windows-exe.py: {fault}", file=sys.stderr)
        return 1
    for path in paths:
        try:
            program = Path(path).stem
            if program not in descriptions:
                raise Fault(f"no program {program} is built with resources")
            pe = PeFile(Path(path).read_bytes())
            resources = pe.resources()
            check_manifest(resources)
            check_version_info(resources, version, descriptions[program], copyright_line, program)
            check_security_flags(pe)
        except (Fault, struct.error, UnicodeDecodeError) as fault:
            print(f"windows-exe.py: FAILED: {path}: {fault}", file=sys.stderr)
            return 1
        width = "64-bit" if pe.magic == 0x20B else "32-bit"
        print(f"windows-exe.py: {path} ({width}): manifest (asInvoker, Vista to 10/11, long paths), "
              f"version {version}, ASLR and DEP")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
