#!/usr/bin/env python3
"""Fails when an #include points against the direction of the layers.

The layers, lowest first. Each folder may include its own headers and those
of the folders below it, never those above:

    codec      the Ku format itself; includes nothing else of the project
    containers disk images, partition tables, FAT volumes and archives; knows
               no picture format, the DOS program or the machine
    platform   the modelled PC-9801 and MS-DOS; knows nothing of the Ku format,
               so it includes only itself
    runtime    the DOS program's services: console, memory, fatal exit
    display    PC-98 operations (pc98.h), line output, dither, display control
    palette    palette table, .rgb file, palette choice, resident palette
    format     the DOS program's decoder
    encode     the save
    driver     command line, load, palette export, main
    tools      pc98, the converter and the other programs beside ku98
    web        the web page's glue to the library
    tests, bench, fuzz   on top; they may include everything

The DOS program (runtime up to driver) reaches the machine only through
display/pc98.h and platform/dos.h: the model's own headers listed in
platform_private stay with platform, tools, tests, bench and fuzz.

A folder with sources that is not in the list fails the check too: add it
where it belongs. Run from anywhere: python3 tools/check_layers.py [ROOT]
"""

import os
import re
import subprocess
import sys

layers = [
    ["codec"],
    ["containers"],
    ["platform"],
    ["runtime"],
    ["display"],
    ["palette"],
    ["format"],
    ["encode"],
    ["driver"],
    ["tools", "web"],
    ["tests", "bench", "fuzz"],
]
# Folders that may include no other folder, whatever their rank.
self_contained = {"codec", "platform"}
# The model's internals, which the DOS program does not include.
platform_private = {"platform/machine.h", "platform/platform_internal.h"}
program_folders = {"runtime", "display", "palette", "format", "encode", "driver"}

rank = {folder: n for n, group in enumerate(layers) for folder in group}
source_suffixes = (".h", ".hpp", ".c", ".cc", ".cpp")
include_line = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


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
        folder = path.split("/")[0]
        if folder not in rank:
            faults.append(f"{path}: the folder {folder}/ has no place in the layers")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = include_line.match(line)
                if not match:
                    continue
                target = target_of(root, path, match.group(1))
                to = target.split("/")[0]
                if to == folder or to not in rank:
                    continue
                where = f"{path}:{number}: includes {match.group(1)}"
                if folder in self_contained:
                    faults.append(f"{where}, but {folder}/ includes nothing of another folder")
                elif rank[to] > rank[folder]:
                    faults.append(f"{where}, from {to}/, which lies above {folder}/")
                elif folder in program_folders and target in platform_private:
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
