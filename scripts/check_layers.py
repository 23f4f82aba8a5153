#!/usr/bin/env python3
"""Checks that the module's includes run one way.

    python3 scripts/check_layers.py [SRC_DIR]

SRC_DIR/layers.txt is the table of layers: every folder of SRC_DIR that it
names is a layer (a folder inside a layer's folder that the table names too is
a layer of its own), and each line lists what that layer may include besides
itself. A file may include its own layer and those, nothing else. The table
must be acyclic, so no two layers can reach each other through includes. The
build runs this before it compiles the module, and a ctest runs it too. Exits
1 and names each include that breaks the table, with the rule it breaks.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SOURCES = (".h", ".hpp", ".c", ".cc", ".cpp")


def read_table(path):
    """The table: layer -> the set of layers it may include."""
    table = {}
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            layer, colon, below = line.partition(":")
            if not colon or not layer.strip():
                raise ValueError(f"{path}:{number}: a line is 'LAYER: LAYERS BELOW IT'")
            table[layer.strip()] = set(below.split())
    for layer, below in table.items():
        unknown = sorted(below - table.keys())
        if unknown:
            raise ValueError(f"{path}: {layer} names {', '.join(unknown)}, which the table lacks")
    return table


def layer_of(table, relative_path):
    """The header's own layer if the table names it, else the innermost layer
    whose folder holds the path, or None."""
    path = relative_path.replace(os.sep, "/")
    if path in table:
        return path
    parts = path.split("/")
    for length in range(len(parts) - 1, 0, -1):
        folder = "/".join(parts[:length])
        if folder in table:
            return folder
    return None


def target_layer(table, src, including_file, kind, name):
    """The layer an include names, or None for a header from outside the module."""
    if kind == '"':
        beside = os.path.join(os.path.dirname(including_file), name)
        if os.path.isfile(beside):
            return layer_of(table, os.path.relpath(os.path.normpath(beside), src))
    if "/" not in name:
        return None
    return layer_of(table, name)


def find_circle(table):
    """A circle the table allows, as a list of layers, or None."""
    state = {}

    def visit(layer, path):
        if state.get(layer) == "done":
            return None
        if state.get(layer) == "open":
            return path + [layer]
        state[layer] = "open"
        for below in sorted(table[layer]):
            circle = visit(below, path + [layer])
            if circle:
                return circle
        state[layer] = "done"
        return None

    for layer in sorted(table):
        circle = visit(layer, [])
        if circle:
            return circle
    return None


def main():
    src = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.join(os.path.dirname(__file__), "..", "src"))
    table_path = os.path.join(src, "layers.txt")
    try:
        table = read_table(table_path)
    except (OSError, ValueError) as error:
        print(f"check_layers: {error}")
        return 1
    circle = find_circle(table)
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
            layer = layer_of(table, relative)
            if layer is None:
                problems.append(f"{relative}: its folder is no layer of {table_path}")
                continue
            with open(path, encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = target_layer(table, src, path, match.group(1), match.group(2))
                    if target is None or target == layer or target in table[layer]:
                        continue
                    problems.append(f"{relative}:{number}: {layer} includes {target} "
                                    f"({match.group(2)}); {layer} may include "
                                    f"{', '.join(sorted(table[layer])) or 'nothing'}")

    for problem in sorted(problems):
        print(problem)
    if problems:
        print(f"check_layers: {len(problems)} include(s) run against the layers")
        return 1
    print("check_layers: the includes run one way")
    return 0


if __name__ == "__main__":
    sys.exit(main())
