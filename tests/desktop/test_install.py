# SPDX-License-Identifier: MIT
"""`cmake --install` puts everything below the prefix it is given, also
when staged with DESTDIR; the desktop tests then use that tree."""

import configparser
import os
import shutil
import tempfile
import unittest

from desktop_test import BUILD_DIR, exec_words, PREFIX, BINDIR, LIBDIR, DATADIR, MANDIR, PYTHON_DIR, PIXBUF_LOADER_DIR, run

def install(prefix, destdir=None):
    env = {"DESTDIR": destdir} if destdir else {}
    if not destdir:
        env["DESTDIR"] = ""
    run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], env=env)
    with open(os.path.join(BUILD_DIR, "install_manifest.txt")) as f:
        return f.read().split("\n")


def expected_files(prefix):
    """Files that the install must write below `prefix`."""
    files = [
        (BINDIR, "ku98"), (BINDIR, "pc98"), (BINDIR, "kuconv"),
        (LIBDIR, "libku.so.1"), (LIBDIR, "pkgconfig/ku.pc"),
        (PIXBUF_LOADER_DIR, "libpixbufloader-ku.so"),
        (PYTHON_DIR, "ku98/__init__.py"), (PYTHON_DIR, "ku98/pillow.py"), (PYTHON_DIR, "ku98/_installed.py"),
        (DATADIR, "mime/packages/ku98.xml"),
        (DATADIR, "thumbnailers/ku98.thumbnailer"),
        (DATADIR, "file/magic/ku98"),
        (DATADIR, "bash-completion/completions/pc98"), (DATADIR, "bash-completion/completions/kuconv"),
        (MANDIR, "man1/ku98.1"), (MANDIR, "man1/pc98.1"), (MANDIR, "man1/kuconv.1"),
    ]
    return [os.path.join(prefix, os.path.relpath(folder, PREFIX), name) for folder, name in files]


def thumbnailer_entry(path):
    entry = configparser.ConfigParser(interpolation=None)
    entry.read(path)
    return entry["Thumbnailer Entry"]


def installed_libku(path):
    installed = {}
    with open(path) as f:
        exec(f.read(), installed)
    return installed["LIBKU"]


class InstallTest(unittest.TestCase):
    def test_a_staged_install_stays_below_destdir_and_names_the_final_prefix(self):
        with tempfile.TemporaryDirectory(prefix="ku98-stage-") as stage:
            # The manifest names the files without DESTDIR; every file
            # written is in it and below the staging folder.
            manifest = [f for f in install("/usr", destdir=stage) if f]
            self.assertEqual([f for f in manifest if not f.startswith("/usr/")], [])
            written = [os.path.join(top, name)[len(stage):] for top, _, names in os.walk(stage) for name in names]
            self.assertEqual(sorted(written), sorted(manifest))
            for f in expected_files(stage + "/usr"):
                self.assertTrue(os.path.isfile(f), f)
            # The files that name other installed files name them where the
            # package will put them, not in the staging folder.
            multiarch = os.path.relpath(LIBDIR, PREFIX)
            self.assertTrue(multiarch.startswith("lib/"), multiarch)
            entry = thumbnailer_entry(os.path.join(stage, "usr/share/thumbnailers/ku98.thumbnailer"))
            self.assertEqual(entry["TryExec"], "/usr/bin/kuconv")
            python_dir = os.path.join(stage, "usr", os.path.relpath(PYTHON_DIR, PREFIX))
            self.assertEqual(installed_libku(os.path.join(python_dir, "ku98/_installed.py")),
                             "/usr/%s/libku.so.1" % multiarch)

    def test_b_files_that_name_the_prefix_quote_it(self):
        prefix = "/opt/Ku \"98\" $pictures"
        with tempfile.TemporaryDirectory(prefix="ku98-stage-") as stage:
            install(prefix, destdir=stage)
            entry = thumbnailer_entry(stage + prefix + "/share/thumbnailers/ku98.thumbnailer")
            self.assertEqual(entry["TryExec"], prefix + "/bin/kuconv")
            self.assertEqual(exec_words(entry["Exec"])[:2], [prefix + "/bin/kuconv", "--thumbnail"])
            python_dir = stage + prefix + "/" + os.path.relpath(PYTHON_DIR, PREFIX)
            self.assertEqual(installed_libku(os.path.join(python_dir, "ku98/_installed.py")),
                             os.path.join(prefix, os.path.relpath(LIBDIR, PREFIX), "libku.so.1"))

    def test_z_install_below_the_prefix(self):
        # Runs last: it leaves the tree that the other desktop tests use.
        shutil.rmtree(PREFIX, ignore_errors=True)
        manifest = [f for f in install(PREFIX) if f]
        outside = [f for f in manifest if not f.startswith(PREFIX + "/")]
        self.assertEqual(outside, [])
        for f in expected_files(PREFIX):
            self.assertTrue(os.path.isfile(f), f)
        # Installed in place, the prefix's MIME database knows the type.
        self.assertTrue(os.path.isfile(os.path.join(DATADIR, "mime/image/x-ku.xml")))
        # What links libku finds the installed one, wherever the prefix is.
        for user in (os.path.join(PIXBUF_LOADER_DIR, "libpixbufloader-ku.so"), os.path.join(BINDIR, "kuconv")):
            found = [line for line in run(["ldd", user]).stdout.decode().splitlines() if "libku.so" in line]
            self.assertEqual(len(found), 1, user)
            self.assertIn("=> " + PREFIX + "/", found[0])
        for program in ("ku98", "pc98", "kuconv"):
            self.assertTrue(os.access(os.path.join(BINDIR, program), os.X_OK), program)


if __name__ == "__main__":
    unittest.main(verbosity=2)
