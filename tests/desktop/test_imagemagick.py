# SPDX-License-Identifier: MIT
"""The installed ImageMagick delegates, with Debian's ImageMagick 6 and
MAGICK_CONFIGURE_PATH: convert and identify read Ku files in their shown
shape (and as stored pixels through kustored:), convert writes them, a
damaged file fails with the library's sentence, and hostile file names
stay names."""

import os
import unittest

from desktop_test import DATADIR, LONG_LENGTH_CODE, TempFolderTest, needs, optional_module, run
import editor_pictures
from editor_pictures import CASES, Case, ku98

Image = optional_module("PIL.Image")

DELEGATES = os.path.join(DATADIR, "ku98", "imagemagick")


@needs(programs=["convert", "identify"], modules=["PIL"])
class ImageMagickTest(TempFolderTest):
    def setUp(self):
        super().setUp()
        self.temporary = self.path("magick-temporary")
        os.mkdir(self.temporary)
        self.env = {"MAGICK_CONFIGURE_PATH": DELEGATES, "MAGICK_TEMPORARY_PATH": self.temporary}

    def tearDown(self):
        # ImageMagick and the delegates leave nothing behind.
        self.assertEqual(os.listdir(self.temporary), [])
        super().tearDown()

    def magick(self, *args, check=True):
        return run(list(args), env=self.env, cwd=self.folder, check=check)

    def test_convert_and_identify_show_the_shape_and_kustored_the_stored_pixels(self):
        for case in CASES:
            with self.subTest(name=case.name):
                path, picture = case.write(self.folder)
                png = self.path(case.name + ".png")
                self.magick("convert", path, png)
                with Image.open(png) as image:
                    self.assertEqual(image.size, case.shown_size)
                    self.assertEqual(image.convert("RGB").tobytes(),
                                     editor_pictures.shown_image(case, picture, Image).tobytes())
                identified = self.magick("identify", "-format", "%w %h", path).stdout.decode()
                self.assertEqual(identified, "%d %d" % case.shown_size)

                stored = self.path(case.name + ".stored.png")
                self.magick("convert", "kustored:" + path, stored)
                with Image.open(stored) as image:
                    self.assertEqual(image.size, (case.width, case.height))
                    self.assertEqual(image.convert("RGB").tobytes(),
                                     b"".join(bytes(picture.palette[p]) for p in picture.pixels))
                # The stored pixels keep their shape in the resolution.
                x, y = map(float, self.magick("identify", "-format", "%x %y", stored).stdout.split())
                self.assertAlmostEqual(x * case.scale[0], y * case.scale[1])

    def test_convert_writes_ku_files(self):
        for case in [CASES[0], CASES[1], Case("few", 16, 30, 10, aspect=(1, 2))]:
            with self.subTest(name=case.name):
                _, picture = case.write(self.folder, ".source.Ku")
                png = self.path(case.name + ".png")
                image = Image.frombytes("P", (case.width, case.height), picture.pixels)
                image.putpalette([level for entry in picture.palette for level in entry])
                image.save(png)
                ku = self.path(case.name + ".Ku")
                self.magick("convert", png, ku)
                written = ku98.read(ku)
                self.assertEqual(written.colours, case.colours)
                self.assertEqual(b"".join(bytes(written.palette[p]) for p in written.pixels),
                                 b"".join(bytes(picture.palette[p]) for p in picture.pixels))
        # A true-colour picture of many colours is reduced by ImageMagick.
        self.magick("convert", "rose:", self.path("rose.Ku"))
        rose = ku98.read(self.path("rose.Ku"))
        self.assertEqual((rose.width, rose.height, rose.colours), (70, 46, 256))

    def test_a_damaged_file_fails_with_the_librarys_sentence(self):
        path, _ = CASES[0].write(self.folder)
        with open(path, "rb") as f:
            good = f.read()
        for name, data in [("cut", good[:len(good) // 2]), ("length code", LONG_LENGTH_CODE)]:
            with self.subTest(name=name):
                damaged = self.path("damaged.Ku")
                with open(damaged, "wb") as f:
                    f.write(data)
                try:
                    ku98.decode(data)
                    raise AssertionError("the file decodes")
                except ku98.KuError as error:
                    sentence = error.detail
                done = self.magick("convert", damaged, self.path("damaged.png"), check=False)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(sentence.encode(), done.stderr)
                self.assertFalse(os.path.exists(self.path("damaged.png")))
        # A few bytes that claim 65535 x 65535 pixels are refused before
        # any memory is taken for them.
        mode = good.index(b"\x1a\x00") + 2
        with open(self.path("huge.Ku"), "wb") as f:
            f.write(good[:mode + 10] + b"\xff\xff\xff\xff" + good[mode + 14:])
        done = self.magick("convert", self.path("huge.Ku"), self.path("huge.png"), check=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(b"65535 x 65535 is more than", done.stderr)
        self.assertFalse(os.path.exists(self.path("huge.png")))

    def test_hostile_file_names_are_only_names(self):
        # Names that would run commands if a shell took them as code.
        hostile = ["a'$(touch injected-1)'b", 'c"`touch injected-2`"d', "e;touch injected-3;f", "-g h"]
        path, _ = CASES[0].write(self.folder)
        for name in hostile:
            with self.subTest(name=name):
                ku = self.path(name + ".Ku")
                os.rename(path, ku)
                png = self.path(name + ".png")
                self.magick("convert", ku, png)
                again = self.path(name + " again.Ku")
                self.magick("convert", png, again)
                self.assertTrue(os.path.getsize(again) > 0)
                path = ku
        self.assertFalse(any(os.path.exists(self.path("injected-%d" % n)) for n in (1, 2, 3)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
