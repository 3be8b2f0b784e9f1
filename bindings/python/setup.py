# SPDX-License-Identifier: MIT
"""The package's build (pyproject.toml holds its metadata): beside the
package's files it writes ku98/_installed.py, naming the libku that
KU98_LIBKU names or pkg-config finds, so that the installed package loads
that library wherever it is."""

import os
import subprocess

from setuptools import setup
from setuptools.command.build_py import build_py


def libku_path():
    path = os.environ.get("KU98_LIBKU")
    if path:
        if not os.path.isfile(path):
            raise SystemExit("KU98_LIBKU names %r, which is not a file" % path)
        return os.path.abspath(path)
    try:
        done = subprocess.run(["pkg-config", "--variable=libdir", "ku"], check=True, capture_output=True,
                              text=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    path = os.path.join(done.stdout.strip(), "libku.so.1")
    return os.path.abspath(path) if os.path.isfile(path) else None


class BuildWithLibraryPath(build_py):
    def run(self):
        super().run()
        path = libku_path()
        if path is None:
            print("ku98: libku not found by pkg-config; the package will load libku.so.1 from the library path")
            return
        with open(os.path.join(self.build_lib, "ku98", "_installed.py"), "w") as f:
            f.write("# Written by the package's build: where the ku library was found.\nLIBKU = %r\n" % path)


setup(cmdclass={"build_py": BuildWithLibraryPath})
