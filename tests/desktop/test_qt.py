# SPDX-License-Identifier: MIT
"""The installed Qt image plug-in, as Qt programs use it: found through
QT_PLUGIN_PATH, reading a folder of Ku files against PNG templates and
JSON texts (from a file, a sequential device and nameless memory),
writing, refusing damaged files with the library's sentence, and shown
by a real Qt viewer (qimgv) under Xvfb."""

import os
import shutil
import struct
import subprocess
import sys
import time
import unittest

from desktop_test import (BINDIR, LONG_LENGTH_CODE, PREFIX, TempFolderTest, needs, optional_module, run)
import editor_pictures
from editor_pictures import CASES, Case, ku98

Image = optional_module("PIL.Image")
PngImagePlugin = optional_module("PIL.PngImagePlugin")

QT_CHECK = os.environ["KU98_QT_CHECK"]
PLUGIN_DIR = os.path.join(PREFIX, os.environ["KU98_QT_PLUGIN_DIR"])


def qt_environment(folder):
    return {"QT_PLUGIN_PATH": PLUGIN_DIR, "QT_QPA_PLATFORM": "offscreen", "HOME": folder,
            "XDG_CONFIG_HOME": os.path.join(folder, "config"), "XDG_RUNTIME_DIR": folder}


def refusal(data):
    """The library's sentence for a damaged file, as the Python package gives it."""
    try:
        ku98.decode(data)
    except ku98.KuError as error:
        return error.detail
    except ValueError as error:
        return str(error)
    raise AssertionError("the data decodes")


@needs(modules=["PIL"])
class QtPluginTest(TempFolderTest):
    def setUp(self):
        super().setUp()
        self.env = qt_environment(self.folder)

    def test_the_plugin_is_installed_with_its_format(self):
        self.assertTrue(os.path.isfile(os.path.join(PLUGIN_DIR, "imageformats/libqku.so")))

    def test_reads_every_picture_as_its_template_on_every_device(self):
        pictures = os.path.join(self.folder, "pictures")
        os.mkdir(pictures)
        editor_pictures.write_folder(pictures, Image)
        run([QT_CHECK, "read", pictures], env=self.env)

    def test_writes_the_file_kuconv_writes_from_the_same_png(self):
        for case in [CASES[0], CASES[1], Case("aspect", 16, 24, 10, aspect=(1, 2))]:
            with self.subTest(name=case.name):
                _, picture = case.write(self.folder)
                png = self.path(case.name + ".png")
                image = Image.frombytes("P", (case.width, case.height), picture.pixels)
                image.putpalette([level for entry in picture.palette for level in entry])
                # A 16-colour palette of 16 entries, as an indexed PNG of 4 bits.
                options = {"bits": 4} if case.colours == 16 else {}
                if case.scale != (1, 1):
                    # The pixel aspect as dots per metre, exactly 1:2 or 2:1.
                    info = PngImagePlugin.PngInfo()
                    info.add(b"pHYs", struct.pack(">IIB", 2834 // case.scale[0], 2834 // case.scale[1], 1))
                    options["pnginfo"] = info
                image.save(png, **options)
                run([QT_CHECK, "write", png, self.path("qt.Ku")], env=self.env)
                run([os.path.join(BINDIR, "kuconv"), png, self.path("kuconv.Ku")])
                with open(self.path("qt.Ku"), "rb") as a, open(self.path("kuconv.Ku"), "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_writes_a_picture_of_few_colours_and_refuses_one_of_many(self):
        few = Image.new("RGB", (20, 10), (255, 0, 0))
        few.paste((0, 0, 255), (0, 0, 10, 10))
        few.save(self.path("few.png"))
        run([QT_CHECK, "write", self.path("few.png"), self.path("few.Ku")], env=self.env)
        picture = ku98.read(self.path("few.Ku"))
        self.assertEqual(picture.colours, 16)
        self.assertEqual({picture.palette[p] for p in picture.pixels}, {(255, 0, 0), (0, 0, 255)})

        many = Image.frombytes("RGB", (300, 1), bytes(v for i in range(300) for v in (i % 256, i // 256, 7)))
        many.save(self.path("many.png"))
        done = run([QT_CHECK, "write", self.path("many.png"), self.path("many.Ku")], env=self.env, check=False)
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"more than 256 colours", done.stderr)
        self.assertFalse(os.path.exists(self.path("many.Ku")) and os.path.getsize(self.path("many.Ku")) > 0)

    def test_a_damaged_file_is_refused_with_the_librarys_sentence(self):
        path, _ = Case("good", 256, 80, 50).write(self.folder)
        with open(path, "rb") as f:
            good = f.read()
        mode = good.index(b"\x1a\x00") + 2
        cases = [
            ("cut in the header", good[:mode + 12]),
            ("cut in the pixels", good[:len(good) - 200]),
            ("reserved mode bit", good[:mode] + b"\x01" + good[mode + 1:]),
            ("aspect 3", good[:mode + 1] + b"\x03\x01" + good[mode + 3:]),
            ("length code too long", LONG_LENGTH_CODE),
            ("65535 x 65535", good[:mode + 10] + b"\xff\xff\xff\xff" + good[mode + 14:]),
        ]
        for name, data in cases:
            with self.subTest(name=name):
                damaged = self.path("damaged.Ku")
                with open(damaged, "wb") as f:
                    f.write(data)
                done = run([QT_CHECK, "fail", damaged], env=self.env, check=False)
                self.assertEqual(done.returncode, 0, done.stderr)
                if name == "65535 x 65535":
                    self.assertIn(b"The picture has more pixels than the limit this program takes. "
                                  b"It is 65535 x 65535 pixels as shown.", done.stderr)
                else:
                    self.assertIn(refusal(data).encode(), done.stderr)


def free_display(folder):
    """Starts Xvfb on a display it picks; the process and the display name."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten",
                               "tcp"], pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              cwd=folder)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number:
        server.kill()
        server.wait()
        raise AssertionError("Xvfb did not start")
    return server, ":" + number


def red_box(image):
    """The bounding box of the pure red pixels of a screenshot."""
    red = image.convert("RGB").point(lambda v: 255 if v > 250 else 0)
    r, g, b = red.split()
    from PIL import ImageChops
    only = ImageChops.subtract(ImageChops.subtract(r, g), b)
    return only.getbbox()


@needs(programs=["Xvfb", "qimgv", "import"], modules=["PIL"])
class QtViewerTest(TempFolderTest):
    def test_qimgv_shows_a_1_to_2_and_a_2_to_1_picture_in_their_shown_shape(self):
        # A red picture with a black frame, so that the viewer's own colours
        # cannot be taken for it.
        for name, aspect, stored, shown in [("tall", (1, 2), (160, 50), (160, 100)),
                                            ("wide", (2, 1), (80, 100), (160, 100))]:
            with self.subTest(name=name):
                width, height = stored
                pixels = bytes(0 if x in (0, width - 1) or y in (0, height - 1) else 1
                               for y in range(height) for x in range(width))
                path = self.path(name + ".Ku")
                ku98.write(path, ku98.Picture(width=width, height=height, colours=16,
                                              palette=[(0, 0, 0), (255, 0, 0)] + [(0, 0, 0)] * 14,
                                              aspect_x=aspect[0], aspect_y=aspect[1], pixels=pixels))
                # Shown one to one inside a frame of one stored pixel.
                across, down = shown[0] // width, shown[1] // height
                want = (shown[0] - 2 * across, shown[1] - 2 * down)
                box = self.screenshot_box(path, name, want)
                self.assertIsNotNone(box, "no red in the screenshot")
                self.assertEqual((box[2] - box[0], box[3] - box[1]), want)

    def screenshot_box(self, path, name, want):
        """The red area of the screen once the viewer shows it at the size
        wanted, or as it is when 30 seconds have passed."""
        server, display = free_display(self.folder)
        env = dict(os.environ)
        env.update(qt_environment(self.folder))
        env.update({"DISPLAY": display, "QT_QPA_PLATFORM": "xcb"})
        viewer = subprocess.Popen(["qimgv", path], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            shot = self.path(name + "-screen.png")
            box = None
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and (box is None or (box[2] - box[0], box[3] - box[1]) != want):
                time.sleep(1)
                if viewer.poll() is not None:
                    raise AssertionError("qimgv ended with %d" % viewer.returncode)
                subprocess.run(["import", "-display", display, "-window", "root", shot], env=env, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
                with Image.open(shot) as image:
                    box = red_box(image)
            artefacts = os.path.join(os.environ["KU98_BUILD_DIR"], "artefacts")
            os.makedirs(artefacts, exist_ok=True)
            shutil.copy(shot, os.path.join(artefacts, "qimgv-%s.png" % name))
            return box
        finally:
            viewer.kill()
            viewer.wait()
            server.kill()
            server.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
