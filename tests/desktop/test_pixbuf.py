# SPDX-License-Identifier: MIT
"""The installed gdk-pixbuf loader, as GTK programs use it: registered in a
loader cache by gdk-pixbuf-query-loaders, then opening Ku files for a
program on gdk-pixbuf and for gdk-pixbuf-thumbnailer."""

import os
import unittest

from desktop_test import (LONG_LENGTH_CODE, LONG_LENGTH_CODE_AT, PICTURES, PIXBUF_LOADER_DIR, TempFolderTest,
                          damaged_fixture, make_fixture, mean_colour, mime_data_folder, needs, optional_module,
                          read_ppm, run)

Image = optional_module("PIL.Image")

QUERY_LOADERS = os.environ["KU98_QUERY_LOADERS"]
PIXBUF_CHECK = os.environ["KU98_PIXBUF_CHECK"]
MODULE = os.path.join(PIXBUF_LOADER_DIR, "libpixbufloader-ku.so")

# The library's error codes (ku.h) that the damaged files below give.
KU_ERROR_HEADER_TRUNCATED = -3
KU_ERROR_MODE = -4
KU_ERROR_ASPECT = -5
KU_ERROR_DEPTH = -6
KU_ERROR_STREAM_TRUNCATED = -8
KU_ERROR_LENGTH_CODE = -9


@needs(programs=[QUERY_LOADERS, "update-mime-database", "gdk-pixbuf-thumbnailer"], modules=["PIL"])
class PixbufLoaderTest(TempFolderTest):
    def setUp(self):
        super().setUp()
        cache = self.path("loaders.cache")
        with open(cache, "wb") as f:
            f.write(run([QUERY_LOADERS, MODULE]).stdout)
        with open(cache) as f:
            self.cache = f.read()
        # gdk-pixbuf finds a file's loader by its MIME type, so the MIME
        # package is installed too, as on a desktop.
        self.env = mime_data_folder(self.folder)
        self.env["GDK_PIXBUF_MODULE_FILE"] = cache

    def test_the_cache_registers_the_type_the_extension_and_the_signature(self):
        self.assertIn('"%s"\n"ku" ' % MODULE, self.cache)
        self.assertIn('"image/x-ku" ""\n"ku" ""\n"Ku" "" 80\n', self.cache)

    def test_opens_pictures_with_their_true_colours_shape_and_comment(self):
        # Each pixel is shown as the aspect says: twice across at 2:1,
        # twice down at 1:2 (a 640 x 200 picture of 1:2 is 640 x 400).
        shapes = PICTURES + [("half-height", 16, 640, 200, 1, 2), ("both-doubled", 256, 30, 20, 2, 2),
                             ("zero-is-square", 16, 24, 10, 0, 2)]
        for name, colours, width, height, aspect_x, aspect_y in shapes:
            with self.subTest(name=name):
                ku, ppm = make_fixture(self.folder, name, colours, width, height, aspect_x, aspect_y)
                square = aspect_x == 0 or aspect_y == 0
                run([PIXBUF_CHECK, "load", ku, ppm, str(1 if square else aspect_x), str(1 if square else aspect_y)],
                    env=self.env)
        # Shift-JIS text becomes UTF-8; a control character, which could
        # reach a terminal, becomes U+FFFD.
        ku, ppm = make_fixture(self.folder, "comment", 16, 16, 8,
                               comment=os.fsdecode(b"Ku \x83e\x83X\x83g \x1b[31m red \x81\x9b"))
        run([PIXBUF_CHECK, "load", ku, ppm, "1", "1", "Ku テスト \ufffd[31m red ○"], env=self.env)
        # A header far longer than the pieces it arrives in.
        ku, ppm = make_fixture(self.folder, "long", 16, 16, 8, comment="x" * 100000)
        run([PIXBUF_CHECK, "load", ku, ppm, "1", "1", "x" * 100000], env=self.env)

    def test_reports_rows_as_the_data_arrives(self):
        for name, colours, width, height, aspect_x, aspect_y in [("tall-16", 16, 640, 1200, 1, 1),
                                                                  ("tall-256-half", 256, 644, 900, 1, 2)]:
            with self.subTest(name=name):
                ku, _ = make_fixture(self.folder, name, colours, width, height, aspect_x, aspect_y)
                run([PIXBUF_CHECK, "progressive", ku], env=self.env)

    def test_a_damaged_file_gives_the_librarys_reason(self):
        ku, _ = make_fixture(self.folder, "good", 256, 80, 50)
        with open(ku, "rb") as f:
            good = f.read()
        mode = good.index(b"\x1a\x00") + 2   # mode byte, aspect y, aspect x, bits per pixel
        at = "Found at offset {0} (0x{0:X}).".format
        ends = "The file ends after {} bytes.".format
        cases = [
            ("cut in the header", good[:mode + 12], KU_ERROR_HEADER_TRUNCATED, ends(mode + 12)),
            ("cut in the pixels", good[:len(good) - 200], KU_ERROR_STREAM_TRUNCATED, ends(len(good) - 200)),
            ("reserved mode bit", good[:mode] + b"\x01" + good[mode + 1:], KU_ERROR_MODE, at(mode)),
            ("aspect 3", good[:mode + 1] + b"\x03\x01" + good[mode + 3:], KU_ERROR_ASPECT, at(mode + 1)),
            ("5 bits per pixel", good[:mode + 3] + b"\x05" + good[mode + 4:], KU_ERROR_DEPTH, at(mode + 3)),
            # The first unit, a copy from one line up, and a length code
            # of 26 one bits: the 25th, one too many, is in the stream's
            # fourth byte.
            ("length code too long", LONG_LENGTH_CODE, KU_ERROR_LENGTH_CODE, at(LONG_LENGTH_CODE_AT)),
            # A few bytes that claim 65535 x 65535 pixels are refused
            # before any memory is taken for them.
            ("65535 x 65535", good[:mode + 10] + b"\xff\xff\xff\xff" + good[mode + 14:],
             "A picture of 65535 x 65535 pixels is larger than", None),
        ]
        for name, data, code, place in cases:
            with self.subTest(name=name):
                path = self.path("damaged.Ku")
                with open(path, "wb") as f:
                    f.write(data)
                run([PIXBUF_CHECK, "fail", path, str(code)] + ([place] if place else []), env=self.env)

    def test_an_empty_file_is_said_to_be_empty(self):
        path = self.path("empty.Ku")
        with open(path, "wb"):
            pass
        run([PIXBUF_CHECK, "fail-loader", path, "The file is empty: it holds no Ku picture."], env=self.env)

    def test_gdk_pixbuf_thumbnailer_makes_thumbnails(self):
        for name, colours, width, height, aspect_x, aspect_y in PICTURES + [("half-height", 16, 640, 200, 1, 2)]:
            with self.subTest(name=name):
                ku, ppm = make_fixture(self.folder, name, colours, width, height, aspect_x, aspect_y)
                png = self.path(name + ".png")
                run(["gdk-pixbuf-thumbnailer", "-s", "128", ku, png], env=self.env)
                with Image.open(png) as thumbnail:
                    self.assertLessEqual(max(thumbnail.size), 128)
                    # In the shape the picture is shown in.
                    shown = (width * aspect_x, height * aspect_y)
                    self.assertAlmostEqual(thumbnail.size[0] / thumbnail.size[1], shown[0] / shown[1], delta=0.05)
                    shown = thumbnail.convert("RGB")
                    got = mean_colour(shown.width, shown.height, shown.tobytes())
                want = mean_colour(*read_ppm(ppm))
                for k in range(3):
                    self.assertAlmostEqual(got[k], want[k], delta=0.03)

    def test_gdk_pixbuf_thumbnailer_fails_cleanly_on_a_damaged_file(self):
        ku = damaged_fixture(self.folder, "good", 16, 96, 60, lambda size: size // 2)
        png = self.path("damaged.png")
        done = run(["gdk-pixbuf-thumbnailer", "-s", "128", ku, png], env=self.env, check=False)
        self.assertGreater(done.returncode, 0)  # a failure, not a signal
        self.assertIn(b"truncated", done.stderr)
        self.assertFalse(os.path.exists(png))


if __name__ == "__main__":
    unittest.main(verbosity=2)
