#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the DIAGNOSTICS section of ku98's manual page from the program's
messages (runtime/messages.h): every message that ends a run, in Japanese as
the program prints it, with the "means:" and "do:" lines written above it.
A message without them fails, so the page cannot fall behind the program.

    python3 scripts/diagnostics.py runtime/messages.h OUT.h2m
"""

import re
import sys

literal = re.compile(r'"((?:[^"\\]|\\.)*)"')
message = re.compile(r"inline constexpr char (msg_\w+)\[\] = (.*?);\s*$", re.M)


def c_bytes(text):
    """The bytes of concatenated C string literals."""
    out = bytearray()
    for part in literal.findall(text):
        i = 0
        while i < len(part):
            c = part[i]
            if c != "\\":
                out += c.encode("ascii")
                i += 1
                continue
            e = part[i + 1]
            if e == "x":
                m = re.match(r"[0-9A-Fa-f]+", part[i + 2:])
                out.append(int(m.group(0), 16))
                i += 2 + len(m.group(0))
                continue
            out += {"r": b"\r", "n": b"\n", "t": b"\t", "\\": b"\\", '"': b'"', "'": b"'"}[e]
            i += 2
    return bytes(out)


def notes_above(lines, index):
    """The means: and do: texts in the comment lines above line index."""
    notes = {}
    key = None
    i = index - 1
    block = []
    while i >= 0 and lines[i].startswith("//"):
        block.insert(0, lines[i][2:].strip())
        i -= 1
    for line in block:
        m = re.match(r"(means|do): (.*)", line)
        if m:
            key = m.group(1)
            notes[key] = m.group(2)
        elif key:
            notes[key] += " " + line
    return notes


def roff(text):
    """Text for a roff line; characters beyond ASCII as glyph names, so the
    page needs no encoding of its own."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    text = "".join(c if ord(c) < 128 else "\\[u%04X]" % ord(c) for c in text)
    return "\\&" + text if text[:1] in (".", "'") else text


def main():
    source, output = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        text = f.read()
    lines = text.splitlines()
    entries, faults = [], []
    for m in message.finditer(text):
        index = text.count("\n", 0, m.start())
        notes = notes_above(lines, index)
        shown = c_bytes(m.group(2)).decode("cp932").replace("\r", "").replace("\n", "").strip()
        if "means" not in notes or "do" not in notes:
            faults.append(f"{source}: {m.group(1)} has no means: and do: lines")
            continue
        entries.append((shown, notes["means"], notes["do"]))
    if faults or not entries:
        for fault in faults or [f"{source}: no messages found"]:
            print(fault, file=sys.stderr)
        return 1
    page = ["[DIAGNOSTICS]",
            "The program speaks Japanese, as it always has. Each of these messages ends",
            "the run with exit code 1, after a bell; a picture already shown stays.", ""]
    for shown, means, do in entries:
        page += [".TP", ".B " + roff(shown), roff(means), ".br", roff("What to do: " + do)]
    page += [".PP",
             "Messages in English that begin with",
             ".B pc98:",
             "come from the modelled machine: a machine file that is damaged, foreign or",
             "busy (another program holds it for more than 30 seconds), or a key wanted",
             "where there is no keyboard (queue keys with",
             ".BR \"pc98 keys\" ,",
             "open",
             ".BR \"pc98 monitor\" ,",
             "or run in a terminal). Each names what it is about."]
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(page) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
