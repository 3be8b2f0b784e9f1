# SPDX-License-Identifier: MIT
"""file(1) with the installed magic entry names Ku files, their size and
colours, and leaves other files to the system's entries."""

import os
import unittest

from desktop_test import DATADIR, TempFolderTest, make_fixture, needs, optional_module, run

Image = optional_module("PIL.Image")

MAGIC = os.path.join(DATADIR, "file/magic/ku98")


@needs(programs=["file"], modules=["PIL"])
class MagicTest(TempFolderTest):
    def file(self, path, *options):
        magic = MAGIC + ":/usr/share/misc/magic"
        return run(["file", "-b", "-m", magic] + list(options) + [path]).stdout.decode().strip()

    def test_names_ku_files_with_size_and_colours(self):
        cases = [
            ("sixteen", 16, 96, 60, "", "Ku image data, 16 colours, 96 x 60"),
            ("many", 256, 80, 50, "a comment", "Ku image data, 256 colours, 80 x 50"),
            ("tall", 16, 40, 900, "x" * 300, "Ku image data, 16 colours, 40 x 900"),
        ]
        for name, colours, width, height, comment, description in cases:
            with self.subTest(name=name):
                ku, _ = make_fixture(self.folder, name, colours, width, height, comment=comment,
                                     extension="")
                self.assertEqual(self.file(ku), description)
                self.assertEqual(self.file(ku, "--mime-type"), "image/x-ku")

    def test_the_size_is_read_past_an_extension(self):
        # Header with a 9-byte extension (a position record and 4 more
        # bytes) before the width and height.
        header = b"Ku\x1a\x00" + bytes([0x80, 0, 0, 4]) + b"PC98" + b"\x00\x09" + b"\x01\x00\x10\x00\x20" \
            + b"\xff" * 4 + b"\x02\x80\x01\x90"
        path = self.path("extended")
        with open(path, "wb") as f:
            f.write(header + bytes(16))
        self.assertEqual(self.file(path), "Ku image data, 16 colours, 640 x 400")

    def test_other_files_are_not_ku(self):
        cases = {
            "text beginning with Ku": b"Kubernetes notes\n",
            "Ku and 1Ah but a bad depth": b"Ku\x1a\x00\x00\x00\x00\x05PC98\x00\x00\x00\x08\x00\x08",
            "reserved mode bits": b"Ku\x1a\x00\x01\x00\x00\x04PC98\x00\x00\x00\x08\x00\x08",
        }
        for name, data in cases.items():
            with self.subTest(name=name):
                path = self.path("other")
                with open(path, "wb") as f:
                    f.write(data)
                self.assertNotIn("Ku image", self.file(path))
        png = self.path("picture.png")
        Image.new("P", (8, 8)).save(png)
        self.assertIn("PNG image data, 8 x 8", self.file(png))

if __name__ == "__main__":
    unittest.main(verbosity=2)
