# SPDX-License-Identifier: MIT
"""The Python package installed with pip into a virtual environment of a
Python other than the system's, offline (--no-index, with the venv's own
setuptools), finding the installed libku through pkg-config."""

import glob
import os
import shutil
import subprocess
import unittest

from desktop_test import LIBDIR, PREFIX, TempFolderTest, cannot_run, make_fixture, run

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bindings", "python")
# Debian's wheel package, which setuptools before 70.1 needs to build a
# wheel and which an offline venv has not got.
WHEELS = "/usr/share/python-wheels"


def other_python():
    """A Python 3.8 or later that is not the system's and whose venv comes
    with setuptools: one of pyenv's, or KU98_OTHER_PYTHON."""
    chosen = os.environ.get("KU98_OTHER_PYTHON")
    candidates = [chosen] if chosen else sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3")))
    for python in candidates:
        if not python or os.path.realpath(python).startswith("/usr/"):
            continue
        probe = subprocess.run([python, "-c", "import sys, ensurepip; sys.exit(sys.version_info < (3, 8) or "
                                "'setuptools' not in str(ensurepip._get_packages() if hasattr(ensurepip, "
                                "'_get_packages') else ensurepip._PROJECTS))"], capture_output=True)
        if probe.returncode == 0:
            return python
    return None


class PipInstallTest(TempFolderTest):
    def test_pip_installs_into_a_venv_of_another_python(self):
        python = other_python()
        wheel = sorted(glob.glob(os.path.join(WHEELS, "wheel-*.whl")))
        if python is None or not wheel:
            cannot_run("the pip test needs a non-system Python whose venv has setuptools (pyenv's) and "
                       "Debian's python3-wheel-whl")
        venv = self.path("venv")
        run([python, "-m", "venv", venv])
        pip = [os.path.join(venv, "bin", "python"), "-m", "pip", "--disable-pip-version-check"]
        run(pip + ["install", "--no-index", wheel[-1]])
        # The source is copied, so that the build leaves nothing in the tree.
        source = self.path("source")
        shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("__pycache__", "*.in", "CMakeLists.txt"))
        env = {"PKG_CONFIG_PATH": os.path.join(LIBDIR, "pkgconfig")}
        run(pip + ["install", "--no-build-isolation", "--no-index", source], env=env)

        ku, _ = make_fixture(self.folder, "pic", 16, 40, 20, 1, 2, comment="pip")
        script = ("import importlib.metadata, sys, ku98\n"
                  "p = ku98.read(sys.argv[1])\n"
                  "print(importlib.metadata.version('ku98'), ku98.library_version(), ku98._installed.LIBKU)\n"
                  "print(p.width, p.height, p.shown_size(), p.comment.decode())\n")
        out = run([os.path.join(venv, "bin", "python"), "-c", script, ku], env=env).stdout.decode().split("\n")
        version, library, path = out[0].split(" ")
        self.assertEqual(version, os.environ["KU98_VERSION"])
        self.assertRegex(library, r"^1\.\d+\.\d+$")
        self.assertTrue(path.startswith(PREFIX + "/"), path)
        self.assertEqual(out[1], "40 20 (40, 40) pip")
        # The package is the venv's own, and the source tree got nothing.
        where = run([os.path.join(venv, "bin", "python"), "-c", "import ku98; print(ku98.__file__)"],
                    env=env).stdout.decode()
        self.assertTrue(where.startswith(venv + "/"), where)
        self.assertFalse(glob.glob(os.path.join(SOURCE, "*.egg-info")) or os.path.exists(os.path.join(SOURCE, "build")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
