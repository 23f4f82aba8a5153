#!/usr/bin/env python3
"""The third-party notices of a linked program, made from its link map.

    notices.py module MAP --deps DIR [--output FILE] [--title TEXT]
    notices.py relay MAP [--output FILE] [--title TEXT]

Reads the linker's map (GNU ld's, lld's ELF map or lld-link's /map), finds
every library and object linked in, names the Debian package each comes
from (dpkg -S) or the Windows dependency built from source (DIR/lib), and
finds the header-only libraries by their symbols (each one the Windows build
can see, in DIR/include/system, must have its entry). Every one must have an
entry in the table below, or this fails and names it, so that a library new
to the link cannot go out without its notice. With --output it writes the
notices: for each component its origin and version, then the licence texts,
as Debian's copyright files (or the source package's) give them.
"""
import argparse
import os
import re
import subprocess
import sys
import textwrap


# Where a component's licence text comes from:
#   ("debian", PACKAGE)           /usr/share/doc/PACKAGE/copyright, whole
#   ("deps", NAME)                DEPS/licenses/NAME.txt, kept by the Windows setup
#   ("stanza", PACKAGE, LICENSE)  the "Files: *" copyright and the License: LICENSE
#                                 paragraph of a machine-readable copyright file
#   ("common", NAME)              /usr/share/common-licenses/NAME, which a
#                                 copyright file refers to instead of quoting
class Component:
    def __init__(self, name, about, texts, packages=(), deps=(), symbols=None, headers=()):
        self.name = name
        self.about = about
        self.texts = texts
        self.packages = set(packages)  # Debian packages whose libraries are this
        self.deps = set(deps)  # Windows dependencies' archives (DEPS/lib/NAME.a)
        self.symbols = re.compile(symbols) if symbols else None  # header-only code
        self.headers = set(headers)  # its entries in DEPS/include/system


# Header-only libraries that the module and the relay both compile in.
JSON = Component("nlohmann/json", "the JSON library, from Debian's package nlohmann-json3-dev "
                 "{=nlohmann-json3-dev}", [("debian", "nlohmann-json3-dev")],
                 symbols=r"8nlohmann", headers=["nlohmann"])
FMT = Component("{fmt}", "the formatting library, from Debian's package libfmt-dev "
                "{=libfmt-dev}", [("debian", "libfmt-dev")], symbols=r"N3fmt|_ZN3fmt",
                headers=["fmt"])

MODULE_COMPONENTS = [
    Component("Opus", "the audio codec, built for Windows from Debian's source package {opus}",
              [("deps", "opus")], deps=["libopus"]),
    Component("RNNoise", "the noise suppressor with its model, built for Windows from the copy "
              "in Debian's source package {obs-studio}", [("deps", "rnnoise")],
              deps=["librnnoise"]),
    Component("Dear ImGui", "the user interface library (with stb's text and rectangle code), "
              "built for Windows from Debian's source package {imgui}", [("deps", "imgui")],
              deps=["libimgui"]),
    Component("miniaudio", "the audio device library, from Debian's package libminiaudio-dev "
              "{=libminiaudio-dev}", [("debian", "libminiaudio-dev")],
              symbols=r"\bma_device_init\b", headers=["miniaudio.h"]),
    JSON,
    FMT,
    Component("GCC's runtime libraries", "libstdc++, libgcc and libgcc_eh of Debian's mingw-w64 "
              "GCC {=g++-mingw-w64-x86-64-posix}, under the GCC Runtime Library Exception",
              [("debian", "gcc-mingw-w64-base"), ("common", "GPL-3")],
              packages=["g++-mingw-w64-x86-64-posix", "gcc-mingw-w64-x86-64-posix"]),
    Component("The mingw-w64 runtime and winpthreads", "the C runtime's start-up code and "
              "library, winpthreads and the import libraries of Windows' DLLs, from Debian's "
              "package mingw-w64-x86-64-dev {=mingw-w64-x86-64-dev}",
              [("debian", "mingw-w64-x86-64-dev")], packages=["mingw-w64-x86-64-dev"]),
]

RELAY_COMPONENTS = [
    Component("Boost", "Boost.Beast, Boost.Asio and the Boost headers they use, from Debian's "
              "package libboost1.74-dev {=libboost1.74-dev}",
              [("stanza", "libboost1.74-dev", "BSL-1.0")], symbols=r"N5boost"),
    JSON,
    FMT,
    Component("Start-up code of the C library and GCC", "the program's start and exit code "
              "from Debian's libc6-dev and libgcc-12-dev, under the licence exceptions for such "
              "code; the shared libraries it runs on are the package's dependencies, each "
              "with its own copyright file", [],
              packages=["libc6-dev", "libgcc-12-dev"]),
]

# Where a library named without a folder (lld-link's map) is looked for.
LIBRARY_DIRS = ["/usr/lib/gcc/x86_64-w64-mingw32/12-posix", "/usr/x86_64-w64-mingw32/lib"]
# The project's own code: its libraries and the objects CMake compiles.
OWN_ARCHIVE = re.compile(r"^lib(murmelo|module)_[a-z_]+$")
OWN_OBJECT = re.compile(r"\.(c|cc|cpp)\.(o|obj)$|\.res$")


class Failure(Exception):
    pass


def linked_inputs(text):
    """The archives (by path where the map gives one, else by name) and the
    loose objects that the map shows linked."""
    archives, objects = set(), set()
    if "Publics by Value" in text:
        # lld-link's /map: past the section table, each symbol's last column
        # is "library:object" or "object".
        for line in text[text.index("Publics by Value"):].splitlines():
            fields = line.split()
            if len(fields) < 4 or not re.match(r"^[0-9a-f]{4}:[0-9a-f]{8}$", fields[0]):
                continue
            where = fields[-1]
            if where.startswith("<"):
                continue  # <absolute>, <linker-defined>, <common>
            if ":" in where:
                archives.add(where.split(":", 1)[0])
            else:
                objects.add(where)
        return archives, objects
    # GNU ld's map and lld's ELF map name archive members as PATH.a(MEMBER).
    for match in re.finditer(r"(?:^|[\s(])(/?[^\s()]*?\.a)\(", text, re.M):
        archives.add(match.group(1))
    for match in re.finditer(r"^LOAD (\S+\.(?:o|obj|res))$", text, re.M):
        objects.add(match.group(1))
    # lld's ELF map lists loose objects as PATH:(SECTION).
    for match in re.finditer(r"\s(/?[^\s()]+\.(?:o|obj)):\(", text):
        objects.add(match.group(1))
    return archives, objects


def locate(name, deps):
    """The file of an archive or object the map names, or None."""
    if os.path.isabs(name):
        return name if os.path.exists(name) else None
    base = name if name.endswith((".a", ".o")) else name + ".a"
    folders = ([os.path.join(deps, "lib")] if deps else []) + LIBRARY_DIRS
    for folder in folders:
        path = os.path.join(folder, base)
        if os.path.exists(path):
            return path
    return None


def owning_packages(paths):
    """The Debian package of each path (dpkg -S), None where dpkg knows none."""
    owners = {path: None for path in paths}
    if not paths:
        return owners
    # dpkg knows the paths it installed, which may differ from the linker's
    # by a symbolic link or a "..": ask for the resolved path too.
    queries = {path: os.path.realpath(path) for path in paths}
    result = subprocess.run(["dpkg", "-S"] + sorted(set(queries.values())),
                            capture_output=True, text=True)
    found = {}
    for line in result.stdout.splitlines():
        package, _, path = line.partition(": ")
        found[path.strip()] = package.split(":")[0].split(",")[0].strip()
    for path, real in queries.items():
        owners[path] = found.get(real)
    return owners


def classify(text, components, deps):
    """The components linked in, and what is linked in without an entry."""
    archives, objects = linked_inputs(text)
    deps_lib = os.path.realpath(os.path.join(deps, "lib")) if deps else None
    used, unknown, located = [], [], {}
    for archive in sorted(archives):
        name = os.path.basename(archive)
        name = name[:-2] if name.endswith(".a") else name
        if OWN_ARCHIVE.match(name):
            continue
        path = locate(archive, deps)
        if path is None:
            unknown.append(f"{name} (no such library on this machine)")
        elif deps_lib and os.path.dirname(os.path.realpath(path)) == deps_lib:
            owner = [c for c in components if name in c.deps]
            used += owner
            if not owner:
                unknown.append(f"{name} (built from source into {deps_lib})")
        else:
            located[path] = name
    for obj in sorted(objects):
        if OWN_OBJECT.search(obj):
            continue
        path = locate(obj, deps)
        if path is None:
            unknown.append(f"{obj} (no such object on this machine)")
        else:
            located[path] = os.path.basename(obj)
    for path, package in owning_packages(list(located)).items():
        owner = [c for c in components if package in c.packages]
        used += owner
        if not owner:
            origin = f"package {package}" if package else "no Debian package"
            unknown.append(f"{located[path]} ({path}, from {origin})")
    used += [c for c in components if c.symbols and c.symbols.search(text)]
    # Header-only libraries leave no library in the map: the Windows build
    # sees them only through DEPS/include/system, so each entry there needs
    # its component, whose symbols then say whether it was compiled in.
    system = os.path.join(deps, "include", "system") if deps else None
    if system and os.path.isdir(system):
        for entry in sorted(os.listdir(system)):
            if not any(entry in c.headers for c in components):
                unknown.append(f"{entry} (a header library in {system})")
    return [c for c in components if c in used], sorted(set(unknown))


def package_version(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                            capture_output=True, text=True)
    if result.returncode != 0 or not result.stdout:
        raise Failure(f"the Debian package {package} is not installed")
    return result.stdout


def expand(about, deps):
    """Puts versions into an "about" text: {=PACKAGE} is an installed
    package's version, {SOURCE} a source package the Windows setup fetched."""
    sources = {}
    if deps and os.path.exists(os.path.join(deps, "licenses", "sources.txt")):
        for line in open(os.path.join(deps, "licenses", "sources.txt")):
            name, _, version = line.strip().partition("_")
            sources[name] = version

    def one(match):
        key = match.group(1)
        if key.startswith("="):
            return package_version(key[1:])
        if key not in sources:
            raise Failure(f"no source package {key} in {deps}/licenses/sources.txt")
        return f"{key} {sources[key]}"

    return re.sub(r"\{(=?[a-z0-9.+-]+)\}", one, about)


def stanza_text(path, license_name):
    """The "Files: *" copyright and one License paragraph of a
    machine-readable copyright file, for a file too large to quote whole."""
    paragraphs = open(path, encoding="utf-8").read().split("\n\n")
    holders, text = None, None
    for paragraph in paragraphs:
        lines = paragraph.strip("\n").splitlines()
        if not lines:
            continue
        if lines[0] == "Files: *":
            holders = [line for line in lines if line.startswith("Copyright:")]
        if lines[0] == f"License: {license_name}" and len(lines) > 1:
            text = "\n".join(line[1:] if line.startswith(" ") else line for line in lines[1:])
            text = text.replace("\n.\n", "\n\n")
    if holders is None or text is None:
        raise Failure(f"{path} has no Files: * paragraph or no License: {license_name} text")
    return "\n".join(holders) + f"\nLicense: {license_name}\n\n" + text + "\n"


def licence_text(source, deps):
    kind = source[0]
    if kind == "debian":
        path = f"/usr/share/doc/{source[1]}/copyright"
    elif kind == "deps":
        path = os.path.join(deps or "", "licenses", source[1] + ".txt")
    elif kind == "common":
        path = f"/usr/share/common-licenses/{source[1]}"
    elif kind == "stanza":
        path = f"/usr/share/doc/{source[1]}/copyright"
        if not os.path.exists(path):
            raise Failure(f"{path} is missing")
        return path, stanza_text(path, source[2])
    if not os.path.exists(path):
        raise Failure(f"{path} is missing")
    return path, open(path, encoding="utf-8").read()


def source_label(source, path):
    if source[0] == "debian":
        return f"Debian's copyright file {path}"
    if source[0] == "deps":
        return f"the copyright file of the source package, kept as {os.path.basename(path)}"
    if source[0] == "stanza":
        return f"from Debian's copyright file {path}: the copyright of all its files and " \
               f"their licence"
    return f"the licence that the file above refers to, {path}"


def write_notices(output, title, components, deps):
    rule = "=" * 78
    parts = [f"{title}\n\n",
             "It contains the following software, each followed below by the licence under "
             "which\nit is used, as the copyright files of Debian's packages give them.\n\n"]
    for component in components:
        line = f"- {component.name}: {expand(component.about, deps)}"
        parts.append(textwrap.fill(line, 78, initial_indent="  ", subsequent_indent="    ") + "\n")
    for component in components:
        for source in component.texts:
            path, text = licence_text(source, deps)
            parts.append(f"\n{rule}\n{component.name}\n({source_label(source, path)})\n"
                         f"{rule}\n\n{text.rstrip()}\n")
    with open(output, "w", encoding="utf-8", newline="\n") as file:
        file.write("".join(parts))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("kind", choices=["module", "relay"])
    parser.add_argument("map")
    parser.add_argument("--deps", help="the Windows dependencies' folder (module)")
    parser.add_argument("--output", help="write the notices here; without it, only check")
    parser.add_argument("--title", default="Third-party notices")
    args = parser.parse_args(argv[1:])
    components = MODULE_COMPONENTS if args.kind == "module" else RELAY_COMPONENTS
    if args.kind == "module" and not args.deps:
        parser.error("the module's notices need --deps")
    try:
        text = open(args.map, encoding="utf-8", errors="replace").read()
        used, unknown = classify(text, components, args.deps)
        if unknown:
            for item in unknown:
                print(f"notices: {item} is linked in but has no notice: add it to the table "
                      f"in {os.path.basename(argv[0])}", file=sys.stderr)
            return 1
        for component in used:
            expand(component.about, args.deps)
            for source in component.texts:
                licence_text(source, args.deps)
        if args.output:
            write_notices(args.output, args.title, used, args.deps)
        print(f"notices: {', '.join(c.name for c in used)}")
        return 0
    except (Failure, OSError) as failure:
        print(f"notices: {failure}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
