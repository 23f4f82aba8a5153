#!/usr/bin/env python3
"""Checks that the module's includes run one way.

    python3 scripts/check_layers.py [SRC_DIR]

Every folder under src/ is a layer: the ground floor base/, the platform
layer, the subsystems, and the shell on top. A file may include its own
layer and the layers that ALLOWED lists for it, nothing else. The table is
acyclic, so no two subsystems can reach each other through includes. Exits 1
and names each include that breaks the table.
"""

import os
import re
import sys

# What each layer may include besides itself. Bottom to top:
#   base      the log, the clock, the hand-off records: nothing below it
#   platform  the operating system: only the ground floor
#   settings, game, audio, relay
#             the subsystems: the floor and the platform, never each other
#   ui        the options panel shows every subsystem's state, so it may
#             include each of them, but not the shell
#   shell     the addon on top wires everything together at load
ALLOWED = {
    "base": set(),
    "platform": {"base"},
    "settings": {"base", "platform"},
    "game": {"base", "platform"},
    "audio": {"base", "platform"},
    "relay": {"base", "platform"},
    "ui": {"base", "platform", "settings", "game", "audio", "relay"},
    "shell": {"base", "platform", "settings", "game", "audio", "relay", "ui"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SOURCES = (".h", ".hpp", ".c", ".cc", ".cpp")


def layer_of(relative_path):
    return relative_path.replace(os.sep, "/").split("/", 1)[0]


def target_layer(src, including_file, kind, name):
    """The layer an include names, or None for a header from outside the module."""
    if kind == '"':
        beside = os.path.join(os.path.dirname(including_file), name)
        if os.path.isfile(beside):
            return layer_of(os.path.relpath(os.path.normpath(beside), src))
    first = name.split("/", 1)[0]
    if "/" in name and first in ALLOWED:
        return first
    return None


def check_table():
    """The table itself must be acyclic, or it would allow a circle."""
    state = {}

    def visit(layer, path):
        if state.get(layer) == "done":
            return None
        if state.get(layer) == "open":
            return path + [layer]
        state[layer] = "open"
        for below in sorted(ALLOWED[layer]):
            circle = visit(below, path + [layer])
            if circle:
                return circle
        state[layer] = "done"
        return None

    for layer in sorted(ALLOWED):
        circle = visit(layer, [])
        if circle:
            return circle
    return None


def main():
    src = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.join(os.path.dirname(__file__), "..", "src"))
    circle = check_table()
    if circle:
        print("check_layers: the table allows a circle: " + " -> ".join(circle))
        return 1

    problems = []
    for folder, _, files in os.walk(src):
        for file_name in sorted(files):
            if not file_name.endswith(SOURCES):
                continue
            path = os.path.join(folder, file_name)
            relative = os.path.relpath(path, src)
            layer = layer_of(relative)
            if layer not in ALLOWED:
                problems.append(f"{relative}: the folder {layer}/ is no layer of the table")
                continue
            with open(path, encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = target_layer(src, path, match.group(1), match.group(2))
                    if target is None or target == layer or target in ALLOWED[layer]:
                        continue
                    problems.append(f"{relative}:{number}: {layer} includes {target} "
                                    f"({match.group(2)}); {layer} may include "
                                    f"{', '.join(sorted(ALLOWED[layer])) or 'nothing'}")

    for problem in sorted(problems):
        print(problem)
    if problems:
        print(f"check_layers: {len(problems)} include(s) run against the layers")
        return 1
    print("check_layers: the includes run one way")
    return 0


if __name__ == "__main__":
    sys.exit(main())
