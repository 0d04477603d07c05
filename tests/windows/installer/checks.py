"""File-format checks of the installer tests, each a subcommand that prints what it read or
the first fault it found (and then exits 1).

    checks.py lnk FILE.lnk
        Prints the shell link's target path (from its link information), description,
        working folder, arguments, icon location and icon index as JSON.
    checks.py icon ICON.ico PROGRAM.exe
        Checks that every image of the icon file is among the program's resources, byte for
        byte (a program carries an icon's images unchanged).
    checks.py version PROGRAM NAME VALUE [NAME VALUE...]
        Checks that the program's version resource holds each NAME with its VALUE (UTF-16,
        as the resource compiler and makensis write the string table).
    checks.py winget FOLDER INSTALLER VERSION BASE_URL
        Checks the three manifests in FOLDER against the installer: identifiers, versions,
        manifest types and version 1.6.0, the installer's address and SHA-256, its type,
        scope, silent switches, install location, product code and return codes.
"""
import hashlib
import json
import struct
import sys

import yaml


class Fault(Exception):
    pass


# ---- Shell links -----------------------------------------------------------------------------
LINK_HEADER_SIZE = 0x4C
LINK_CLSID = bytes.fromhex("0114020000000000c000000000000046")
HAS_ID_LIST, HAS_LINK_INFO, IS_UNICODE = 0x1, 0x2, 0x80
STRING_DATA = ((0x4, "description"), (0x8, "relative_path"), (0x10, "working_dir"),
               (0x20, "arguments"), (0x40, "icon_location"))
LOCAL_BASE_PATH = 0x1


def _c_string(data, offset, unicode):
    if unicode:
        end = offset
        while data[end:end + 2] != b"\0\0":
            end += 2
        return data[offset:end].decode("utf-16-le")
    return data[offset:data.index(b"\0", offset)].decode("cp1252", errors="replace")


def read_link(data):
    if (len(data) < LINK_HEADER_SIZE or struct.unpack_from("<I", data)[0] != LINK_HEADER_SIZE
            or data[4:20] != LINK_CLSID):
        raise Fault("not a shell link")
    flags = struct.unpack_from("<I", data, 0x14)[0]
    link = {"icon_index": struct.unpack_from("<i", data, 0x38)[0]}
    offset = LINK_HEADER_SIZE
    if flags & HAS_ID_LIST:
        offset += 2 + struct.unpack_from("<H", data, offset)[0]
    if flags & HAS_LINK_INFO:
        size, header, info_flags, _, base, _, suffix = struct.unpack_from("<7I", data, offset)
        if info_flags & LOCAL_BASE_PATH:
            if header >= 0x24:  # the Unicode forms follow the ANSI offsets
                base, suffix = struct.unpack_from("<2I", data, offset + 28)
            unicode = header >= 0x24
            link["target"] = (_c_string(data, offset + base, unicode)
                              + _c_string(data, offset + suffix, unicode))
        offset += size
    width = 2 if flags & IS_UNICODE else 1
    for flag, name in STRING_DATA:
        if flags & flag:
            count = struct.unpack_from("<H", data, offset)[0]
            raw = data[offset + 2:offset + 2 + count * width]
            # Some writers count the terminating NUL as one of the characters.
            link[name] = raw.decode("utf-16-le" if width == 2 else "cp1252").rstrip("\0")
            offset += 2 + count * width
    return link


def command_lnk(path):
    with open(path, "rb") as f:
        print(json.dumps(read_link(f.read()), ensure_ascii=False))


# ---- Icons -----------------------------------------------------------------------------------
def command_icon(icon_path, program_path):
    with open(icon_path, "rb") as f:
        icon = f.read()
    with open(program_path, "rb") as f:
        program = f.read()
    reserved, kind, count = struct.unpack_from("<3H", icon)
    if reserved != 0 or kind != 1 or count == 0:
        raise Fault(f"{icon_path} is not an icon file")
    for index in range(count):
        width, height, _, _, _, _, size, offset = struct.unpack_from("<4B2H2I", icon, 6 + 16 * index)
        if icon[offset:offset + size] not in program:
            raise Fault(f"image {index} ({width or 256}x{height or 256}) of {icon_path} is not in {program_path}")
    print(f"{count} images of the icon are in the program")


# ---- Version resources ----------------------------------------------------------------------
def command_version(program_path, *pairs):
    if not pairs or len(pairs) % 2:
        raise Fault("version needs NAME VALUE pairs")
    with open(program_path, "rb") as f:
        program = f.read()
    for name, value in zip(pairs[::2], pairs[1::2]):
        # A String structure: the key, NUL-ended, padded to four bytes, then the value.
        key = (name + "\0").encode("utf-16-le")
        found = False
        start = program.find(key)
        while start >= 0 and not found:
            value_at = start + len(key)
            value_at += (-value_at) % 4
            found = program[value_at:value_at + 2 * (len(value) + 1)] == (value + "\0").encode("utf-16-le")
            start = program.find(key, start + 1)
        if not found:
            raise Fault(f"{program_path}: the version resource has no {name} {value!r}")
    print(f"{program_path}: " + ", ".join(f"{n} {v}" for n, v in zip(pairs[::2], pairs[1::2])))


# ---- winget ----------------------------------------------------------------------------------
IDENTIFIER = "Ferrowick.KestrunLauncher"


def _expect(document, key, expected, where):
    if document.get(key) != expected:
        raise Fault(f"{where}: {key} is {document.get(key)!r}, not {expected!r}")


def command_winget(folder, installer_path, version, base_url):
    with open(installer_path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest().upper()
    name = installer_path.rsplit("/", 1)[-1]
    manifests = {}
    for kind, suffix in (("version", ""), ("installer", ".installer"), ("defaultLocale", ".locale.pt-BR")):
        path = f"{folder}/{IDENTIFIER}{suffix}.yaml"
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if "\r" in text:
            raise Fault(f"{path} has CR characters")
        document = yaml.safe_load(text)
        for key, expected in (("PackageIdentifier", IDENTIFIER), ("PackageVersion", version),
                              ("ManifestType", kind), ("ManifestVersion", "1.6.0")):
            _expect(document, key, expected, path)
        manifests[kind] = (path, text, document)

    path, _, document = manifests["version"]
    _expect(document, "DefaultLocale", "pt-BR", path)

    path, _, document = manifests["defaultLocale"]
    for key, expected in (("PackageLocale", "pt-BR"), ("Publisher", "Ferrowick"),
                          ("PackageName", "Kestrun Launcher")):
        _expect(document, key, expected, path)
    for key in ("License", "ShortDescription"):
        if not isinstance(document.get(key), str) or not document[key].strip():
            raise Fault(f"{path}: {key} is missing or empty")

    path, text, document = manifests["installer"]
    for key, expected in (("InstallerType", "nullsoft"), ("Scope", "user"),
                          ("ProductCode", IDENTIFIER), ("UpgradeBehavior", "install"),
                          ("ElevationRequirement", "elevationProhibited")):
        _expect(document, key, expected, path)
    _expect(document, "InstallerSwitches",
            {"Silent": "/S", "SilentWithProgress": "/S", "InstallLocation": "/D=<INSTALLPATH>"}, path)
    _expect(document, "InstallationMetadata",
            {"DefaultInstallLocation": "%LOCALAPPDATA%\\Programs\\Kestrun Launcher"}, path)
    _expect(document, "AppsAndFeaturesEntries",
            [{"DisplayName": "Kestrun Launcher", "Publisher": "Ferrowick", "DisplayVersion": version,
              "ProductCode": IDENTIFIER}], path)
    codes = {entry["InstallerReturnCode"]: entry["ReturnResponse"] for entry in document["ExpectedReturnCodes"]}
    _expect({"codes": codes}, "codes",
            {1: "cancelledByUser", 3: "packageInUse", 4: "downgrade", 5: "custom"}, path)
    installers = document.get("Installers")
    if not isinstance(installers, list) or len(installers) != 1:
        raise Fault(f"{path}: Installers is not one installer")
    _expect(installers[0], "Architecture", "x64", path)
    _expect(installers[0], "InstallerUrl", f"{base_url}/{name}", path)
    _expect(installers[0], "InstallerSha256", digest, path)
    if f"\n    InstallerSha256: {digest}\n" not in text:
        raise Fault(f"{path}: InstallerSha256 is not written unquoted")
    print(f"{folder}: {version}, {digest}")


def main():
    commands = {"lnk": (command_lnk, 1), "icon": (command_icon, 2), "version": (command_version, None),
                "winget": (command_winget, 4)}
    if (len(sys.argv) < 2 or sys.argv[1] not in commands
            or commands[sys.argv[1]][1] not in (None, len(sys.argv) - 2)):
        print(__doc__, file=sys.stderr)
        return 2
    command, _ = commands[sys.argv[1]]
    try:
        command(*sys.argv[2:])
    except (Fault, OSError, ValueError, KeyError, TypeError, struct.error, yaml.YAMLError) as fault:
        print(f"checks.py {sys.argv[1]}: {fault}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
