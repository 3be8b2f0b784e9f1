#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fails when a library of the Ku format or of the DOS program keeps state.

The engines (codec) keep what they need in the contexts their callers own,
and the DOS program (runtime up to driver) keeps its records in the Ku98Run
that run_program owns and passes down. Neither has a writable variable of
its own: no namespace-scope variable, no static member, no function-local
static. The modelled machine (platform) is the one exception below the
tools, and it is not checked here: a process has one machine, as a PC-98
is one machine.

The check reads the symbol tables of the built static libraries: any object
in a writable data section (.data, .bss and thread-local storage) is state,
apart from what the compiler itself puts there (type information, guard
variables, exception-handling references, the sanitizers' and the
profiler's own records). Constants the compiler places in relocated
read-only data (.data.rel.ro) are not state.

    python3 scripts/check_state.py LIBRARY.a [LIBRARY.a ...]
"""

import subprocess
import sys

writable_sections = (".data", ".bss", ".tdata", ".tbss")
read_only_sections = (".data.rel.ro",)
compiler_own = ("DW.ref.", "typeinfo ", "vtable for ", "guard variable for ", ".", "__", "_ZTI", "_ZTV", "_ZTS", "_ZGV")


def state_symbols(library):
    # The System V form gives each symbol's section: name|value|class|type|size|line|section.
    out = subprocess.run(["nm", "-C", "-f", "sysv", library], check=True, capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        fields = [f.strip() for f in line.split("|")]
        if len(fields) != 7:
            continue
        name, kind, section = fields[0], fields[3], fields[6]
        if kind != "OBJECT" or not section.startswith(writable_sections) or section.startswith(read_only_sections):
            continue
        if name.startswith(compiler_own) or "asan" in name or "__sancov" in name or "__llvm" in name:
            continue
        found.append(name)
    return found


def main(libraries):
    if not libraries:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    failed = False
    for library in libraries:
        for name in state_symbols(library):
            print(f"{library}: keeps state: {name}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
