# SPDX-License-Identifier: MIT
"""The installed thumbnailer entry, run the way a file manager runs it: the
Exec line split into words, %s, %i and %o filled in, for Ku files of both
depths, a tall one and one with wide pixels."""

import configparser
import os
import unittest

from desktop_test import (DATADIR, PICTURES, TempFolderTest, damaged_fixture, exec_words, make_fixture, mean_colour,
                          needs, optional_module, read_ppm, run)

Image = optional_module("PIL.Image")

ENTRY = os.path.join(DATADIR, "thumbnailers/ku98.thumbnailer")


def thumbnailer_command(size, input_path, output_path):
    entry = configparser.ConfigParser(interpolation=None)
    entry.read(ENTRY)
    section = entry["Thumbnailer Entry"]
    assert "image/x-ku" in section["MimeType"].split(";"), section["MimeType"]
    assert os.access(section["TryExec"], os.X_OK), section["TryExec"]
    fill = {"%s": str(size), "%i": input_path, "%o": output_path, "%u": "file://" + input_path, "%%": "%"}
    return [fill.get(word, word) for word in exec_words(section["Exec"])]


@needs(modules=["PIL"])
class ThumbnailerTest(TempFolderTest):
    def thumbnail(self, ku, size):
        png = self.path("thumbnail %d.png" % size)
        run(thumbnailer_command(size, ku, png))
        return Image.open(png)

    def test_thumbnails_keep_the_shape_and_the_colours(self):
        for name, colours, width, height, aspect_x, aspect_y in PICTURES:
            # The shape a viewer shows: wide pixels count twice across.
            shown_width, shown_height = width * aspect_x, height * aspect_y
            for size in (32, 128):
                with self.subTest(name=name, size=size):
                    ku, ppm = make_fixture(self.folder, "in " + name, colours, width, height, aspect_x, aspect_y)
                    with self.thumbnail(ku, size) as thumbnail:
                        self.assertEqual(thumbnail.format, "PNG")
                        got_width, got_height = thumbnail.size
                        self.assertLessEqual(max(got_width, got_height), size)
                        self.assertEqual(max(got_width, got_height), min(size, max(shown_width, shown_height)))
                        self.assertAlmostEqual(got_width / got_height, shown_width / shown_height,
                                               delta=2.0 * max(shown_width, shown_height) / size)
                        rgb = thumbnail.convert("RGB")
                        got = rgb.tobytes()
                        if (got_width, got_height) == (shown_width, shown_height):
                            # Not scaled: each pixel exact, wide pixels twice.
                            with Image.open(ppm) as expected:
                                shown = expected.resize((shown_width, shown_height), Image.NEAREST)
                                self.assertEqual(got, shown.tobytes())
                    # The true colours, scaled down: their mean stays, taken
                    # over the levels or over the light, as the scaler
                    # averages.
                    self.assertTrue(any(
                        max(abs(a - b) for a, b in zip(mean_colour(got_width, got_height, got, linear),
                                                       mean_colour(*read_ppm(ppm), linear))) < 0.03
                        for linear in (False, True)), "the thumbnail's colours are not the picture's")

    def test_a_damaged_file_gives_a_failure_and_no_thumbnail(self):
        ku = damaged_fixture(self.folder, "cut", 16, 96, 60, lambda size: size // 2)
        png = self.path("cut.png")
        done = run(thumbnailer_command(128, ku, png), check=False)
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"truncated", done.stderr)
        self.assertFalse(os.path.exists(png))


if __name__ == "__main__":
    unittest.main(verbosity=2)
