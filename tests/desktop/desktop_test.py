# SPDX-License-Identifier: MIT
"""Shared by the desktop tests: the installed tree, fixtures, runs.

Every test works on the tree that the install test put under a temporary
prefix (KU98_PREFIX), with the real programs that use each piece."""

import ctypes
import importlib
import importlib.util
import os
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ["KU98_BUILD_DIR"]
PREFIX = os.environ["KU98_PREFIX"]
MAKE_FIXTURE = os.environ["KU98_MAKE_FIXTURE"]
BINDIR = os.path.join(PREFIX, os.environ["KU98_BINDIR"])
LIBDIR = os.path.join(PREFIX, os.environ["KU98_LIBDIR"])
DATADIR = os.path.join(PREFIX, os.environ["KU98_DATADIR"])
MANDIR = os.path.join(PREFIX, os.environ["KU98_MANDIR"])
PYTHON_DIR = os.path.join(PREFIX, os.environ["KU98_PYTHON_DIR"])
PIXBUF_LOADER_DIR = os.path.join(PREFIX, os.environ.get("KU98_PIXBUF_LOADER_DIR", "none"))

# The pictures the tests use: name, colours, width, height, aspect x, y.
PICTURES = [
    ("sixteen", 16, 96, 60, 1, 1),
    ("many", 256, 80, 50, 1, 1),
    ("tall", 16, 40, 900, 1, 1),
    ("wide-pixels", 16, 64, 40, 2, 1),
]

# A damaged file: 64 x 16 pixels of 16 colours without a palette, whose
# stream is the first unit (1 0 1 0), a copy from one line up (0 1) and a
# length code of 26 one bits. Its 25th one bit, the first past the most
# allowed, lies in the stream's fourth byte, after the 18 header bytes.
LONG_LENGTH_CODE = (b"Ku\x1a\x00\x80\x01\x01\x04PC98\x00\x00\x00\x40\x00\x10"
                    b"\xa7\xff\xff\xff\x00\x00\x00\x00")
LONG_LENGTH_CODE_AT = 18 + 3


def every_test_must_run():
    """True when the environment variable CI is set (to anything but the
    empty text): CI must run every test, and a skip there would hide a
    missing package."""
    return os.environ.get("CI", "") != ""


def cannot_run(why):
    """Ends a test that cannot run here, saying why: a skip, or with CI set
    a failure."""
    if every_test_must_run():
        raise AssertionError(why + " (CI is set: a test that cannot run fails)")
    raise unittest.SkipTest(why)


def needs(programs=(), modules=()):
    """A class decorator: the class's tests need these programs on the PATH
    and these Python modules. When one is missing, they cannot run (see
    cannot_run), and say which."""
    def wrap(cls):
        earlier = cls.__dict__.get("setUpClass")

        @classmethod
        def set_up_class(klass):
            missing = [p for p in programs if shutil.which(p) is None]
            missing += [m for m in modules if importlib.util.find_spec(m) is None]
            if missing:
                cannot_run("%s needs %s, not found here" % (klass.__name__, ", ".join(missing)))
            if earlier is not None:
                earlier.__func__(klass)
            else:
                super(cls, klass).setUpClass()

        cls.setUpClass = set_up_class
        return cls
    return wrap


def optional_module(name):
    """The module, or None when it is not installed; a test class that uses
    it says so with needs(modules=...)."""
    if importlib.util.find_spec(name.split(".")[0]) is None:
        return None
    return importlib.import_module(name)


def run(args, env=None, cwd=None, check=True):
    """Runs a program; its exit code, standard output and error (bytes)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    done = subprocess.run(args, env=full_env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120)
    if check and done.returncode != 0:
        raise AssertionError("%s ended with %d:\n%s%s" % (args, done.returncode, done.stdout.decode(errors="replace"),
                                                         done.stderr.decode(errors="replace")))
    return done


def make_fixture(folder, name, colours, width, height, aspect_x=1, aspect_y=1, comment=None, extension=".Ku"):
    """Writes NAME.Ku (or NAME + extension) and NAME.ppm, the colours it shows."""
    ku = os.path.join(folder, name + extension)
    ppm = os.path.join(folder, name + ".ppm")
    args = [MAKE_FIXTURE, ku, ppm, str(colours), str(width), str(height), str(aspect_x), str(aspect_y)]
    if comment is not None:
        args.append(comment)
    run(args)
    return ku, ppm


def damaged_fixture(folder, name, colours, width, height, keep):
    """A Ku file cut short: keep(size) of its bytes stay."""
    ku, _ = make_fixture(folder, name, colours, width, height)
    with open(ku, "rb") as f:
        data = f.read()
    with open(ku, "wb") as f:
        f.write(data[:keep(len(data))])
    return ku


def mime_data_folder(folder):
    """A data folder below `folder` with the installed MIME package in its
    database; the environment that puts it before the system's."""
    packages = os.path.join(folder, "data/mime/packages")
    os.makedirs(packages)
    shutil.copy(os.path.join(DATADIR, "mime/packages/ku98.xml"), packages)
    run(["update-mime-database", os.path.join(folder, "data/mime")])
    return {
        "XDG_DATA_DIRS": os.path.join(folder, "data") + ":/usr/share",
        "XDG_DATA_HOME": os.path.join(folder, "home"),
        "XDG_CURRENT_DESKTOP": "",
    }


def read_ppm(path):
    """Width, height and the RGB bytes of a binary PPM."""
    with open(path, "rb") as f:
        data = f.read()
    magic, width, height, top, pixels = data.split(maxsplit=4)
    assert magic == b"P6" and top == b"255"
    return int(width), int(height), pixels


def exec_words(line):
    """The words of a desktop entry's Exec line, split by GLib's
    g_shell_parse_argv as GNOME's file manager splits a thumbnailer's."""
    glib = ctypes.CDLL("libglib-2.0.so.0")
    glib.g_shell_parse_argv.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int),
                                        ctypes.POINTER(ctypes.POINTER(ctypes.c_char_p)), ctypes.c_void_p]
    glib.g_shell_parse_argv.restype = ctypes.c_int
    glib.g_strfreev.argtypes = [ctypes.POINTER(ctypes.c_char_p)]
    count = ctypes.c_int()
    words = ctypes.POINTER(ctypes.c_char_p)()
    if not glib.g_shell_parse_argv(line.encode(), ctypes.byref(count), ctypes.byref(words), None):
        raise AssertionError("GLib cannot split the Exec line %r" % line)
    try:
        return [words[i].decode() for i in range(count.value)]
    finally:
        glib.g_strfreev(words)


def mean_colour(width, height, rgb, linear=False):
    """The mean red, green and blue of a picture, from 0 to 1: of the sRGB
    levels, or of the light they stand for (what a scaler that averages
    in linear light keeps)."""
    level = [(v / 255 / 12.92 if v <= 10 else ((v / 255 + 0.055) / 1.055) ** 2.4) if linear else v / 255
             for v in range(256)]
    count = width * height
    return tuple(sum(level[v] for v in rgb[k::3]) / count for k in range(3))


class TempFolderTest(unittest.TestCase):
    """A test with a temporary folder of its own, removed after it."""

    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="ku98-desktop-")
        self.folder = self._folder.name

    def tearDown(self):
        self._folder.cleanup()

    def path(self, name):
        return os.path.join(self.folder, name)
