#!/usr/bin/env python3
"""Fails when a source file includes a header from a layer it may not see.

Each layer names the layers it builds on; a file may include headers of its own layer and of
every layer below it, directly or through the layers it builds on. The platform interfaces (the
headers directly in src/platform) see only what is below them, so core code can include them and
the backends implement them without either seeing the other: core and the backends are siblings.
The GTK backend is split into rooms with an order of their own. Every file under src/ must
belong to a layer; a file directly in src/platform/gtk, outside every room, belongs to none.

Usage: check-layers.py [SOURCE_FOLDER]   (default: the src folder beside this script's folder)
"""

import pathlib
import re
import sys

# (layer name, folders relative to src, the layers it builds on); "platform/" alone means the
# files directly in it. Listed lowest first.
LAYERS = [
    ("base", ["base"], []),
    ("rules", ["rules"], ["base"]),
    ("relay core", ["relay/core"], ["base"]),
    ("settings", ["settings"], ["rules"]),
    ("platform interfaces", ["platform/"], ["settings"]),
    ("core", ["app", "window", "helper", "relay", "update"], ["platform interfaces", "relay core"]),
    ("posix backend", ["platform/posix"], ["platform interfaces"]),
    ("gtk glib", ["platform/gtk/glib"], ["posix backend"]),
    ("gtk webext", ["platform/gtk/webext"], ["gtk glib", "relay core"]),
    ("gtk net", ["platform/gtk/net"], ["gtk glib"]),
    ("gtk desktop", ["platform/gtk/desktop"], ["gtk glib"]),
    ("gtk relay", ["platform/gtk/relay"], ["gtk net", "gtk webext"]),
    ("gtk web", ["platform/gtk/web"], ["gtk relay", "gtk desktop"]),
    ("gtk shell", ["platform/gtk/shell"], ["gtk web"]),
]


def visible_layers():
    """For each layer, the names of the layers it may include: itself and all below it."""
    seen = {}
    for name, _, below in LAYERS:
        names = {name}
        for lower in below:
            names |= seen[lower]
        seen[name] = names
    return seen


VISIBLE = visible_layers()

SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".h", ".hh", ".hpp", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(relative):
    """The rank and name of the layer a path (relative to src) belongs to, or None."""
    parts = relative.parts
    for rank, (name, folders, _) in enumerate(LAYERS):
        for folder in folders:
            prefix = tuple(folder.rstrip("/").split("/"))
            if parts[: len(prefix)] != prefix or len(parts) <= len(prefix):
                continue
            if folder.endswith("/") and len(parts) != len(prefix) + 1:
                continue
            return rank, name
    return None


def resolve(source_root, including, quote, target):
    """The path (relative to src) an include names, or None when it names nothing in src.

    Quoted includes are looked up beside the including file first, then from src; angle
    includes only from src. A path counts as resolved when its first folder exists there, so
    headers generated into the build folder (relay/relay_js.hpp) are placed too."""
    bases = [including.parent, source_root] if quote == '"' else [source_root]
    first = pathlib.PurePosixPath(target).parts[0]
    for base in bases:
        if (base / first).exists():
            candidate = (base / target).resolve()
            try:
                return candidate.relative_to(source_root)
            except ValueError:
                return None
    return None


def check(source_root):
    source_root = source_root.resolve()
    problems = []
    for path in sorted(source_root.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(source_root)
        own = layer_of(relative)
        if own is None:
            problems.append(f"{relative}: in no layer; add its folder to LAYERS in {__file__}")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quote, target = match.groups()
            included = resolve(source_root, path, quote, target)
            if included is None:
                continue
            theirs = layer_of(included)
            if theirs is None:
                problems.append(f"{relative}:{number}: includes {target}, which is in no layer")
            elif theirs[1] not in VISIBLE[own[1]]:
                allowed = [name for name, _, _ in LAYERS if name in VISIBLE[own[1]]]
                problems.append(
                    f"{relative}:{number}: {own[1]} must not include {target} ({theirs[1]}): "
                    f"{own[1]} sees {', '.join(allowed)}"
                )
    return problems


def main(argv):
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    if not root.is_dir():
        print(f"{root}: not a folder", file=sys.stderr)
        return 2
    problems = check(root)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
