#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fails when an #include crosses the rooms of the tree the wrong way.

Each room (a top folder, or apps/NAME and bindings/NAME) is one library and
may include its own headers and those of the rooms listed for it below,
nothing else. The lowest rooms first:

    codec        the Ku format itself (libku, ku.h); includes nothing else
    host         replacing files whole, the interrupt watch; nothing else
    imaging      pictures other than Ku files: PNG, reduction, scaling
    containers   disk images, partition tables, FAT, archives
    platform     the modelled PC-9801 and MS-DOS; knows nothing of the Ku
                 format, only the host facilities it saves through and the
                 containers, whose disk images it mounts as DOS drives
                 (containers use only host, so there is no cycle)
    runtime display palette format encode driver
                 the DOS program, each on the ones before it; it reaches
                 the machine only through display/pc98.h and platform/dos.h
                 (the model's own headers in platform_private stay out)
    apps/pc98    the machine tool and its window, on the model and imaging
    apps/kuconv  the converter: only ku.h of the codec, imaging, host,
                 containers, never the model or the DOS program
    bindings/*   the loader module, the Python package, the editors'
                 plug-ins: ku.h alone
    web          the page's glue: ku.h alone
    scripts      developer programs (the sample maker, on the model)
    tests, bench, fuzz   on top; they may include everything

A folder with sources that has no place here fails the check too: add it
where it belongs. Run from anywhere: python3 scripts/check_layers.py [ROOT]
"""

import os
import re
import subprocess
import sys

program = ["runtime", "display", "palette", "format", "encode", "driver"]
# The rooms each room may include, besides its own.
may_include = {
    "codec": set(),
    "host": set(),
    "imaging": {"host"},
    "containers": {"host"},
    "platform": {"host", "containers"},
    "apps/pc98": {"codec", "host", "imaging", "containers", "platform"},
    "apps/kuconv": {"codec/ku.h", "host", "imaging", "containers"},
    "web": {"codec/ku.h"},
    "scripts": {"platform"},
}
for n, folder in enumerate(program):
    may_include[folder] = {"codec", "platform"} | set(program[:n])
# Every binding: the library's C interface alone.
binding_rule = {"codec/ku.h"}
everything = {"tests", "bench", "fuzz"}
# The model's internals, which the DOS program does not include.
platform_private = {"platform/machine.h", "platform/platform_internal.h"}
source_suffixes = (".h", ".hpp", ".c", ".cc", ".cpp")
include_line = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def room_of(path):
    """The room a path lies in: apps/NAME and bindings/NAME, else the top folder."""
    parts = path.split("/")
    if parts[0] in ("apps", "bindings") and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0]


def allowed(room):
    if room in everything:
        return None
    if room.startswith("bindings/"):
        return binding_rule
    return may_include.get(room)


def source_files(root):
    try:
        listed = subprocess.run(
            ["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard"],
            check=True, capture_output=True, text=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        listed = []
        for base, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")]
            listed += [os.path.relpath(os.path.join(base, f), root) for f in files]
    return sorted(p for p in listed if p.endswith(source_suffixes) and "/" in p
                  and os.path.isfile(os.path.join(root, p)))


def target_of(root, path, included):
    """The include as a path from the root: next to the file first, then from the root."""
    beside = os.path.normpath(os.path.join(os.path.dirname(path), included))
    if os.path.isfile(os.path.join(root, beside)):
        return beside
    return os.path.normpath(included)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    faults = []
    for path in source_files(root):
        room = room_of(path)
        if room not in everything and allowed(room) is None:
            faults.append(f"{path}: the room {room}/ has no place in the layers")
            continue
        rule = allowed(room)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = include_line.match(line)
                if not match:
                    continue
                target = target_of(root, path, match.group(1))
                if not os.path.isfile(os.path.join(root, target)):
                    continue  # a system or generated header
                to = room_of(target)
                if to == room or rule is None:
                    continue
                where = f"{path}:{number}: includes {match.group(1)}"
                if to not in rule and target not in rule:
                    faults.append(f"{where}, from {to}/, which {room}/ may not use"
                                  f" (it may use: {', '.join(sorted(rule)) or 'nothing else'})")
                elif room in program and target in platform_private:
                    faults.append(f"{where}, the model's own header; "
                                  "use display/pc98.h or platform/dos.h")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"check_layers: {len(faults)} include(s) against the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
