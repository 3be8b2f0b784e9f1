# SPDX-License-Identifier: MIT
"""The installed Python package on the system's Python: ku98.read, and
Pillow opening and saving Ku files after `import ku98.pillow`."""

import dataclasses
import io
import os
import sys
import unittest

from desktop_test import (LONG_LENGTH_CODE, LONG_LENGTH_CODE_AT, PICTURES, PREFIX, PYTHON_DIR, TempFolderTest,
                          damaged_fixture, make_fixture, needs, optional_module, read_ppm)

sys.path.insert(0, PYTHON_DIR)
import ku98  # noqa: E402

Image = optional_module("PIL.Image")
if Image is not None:
    import ku98.pillow  # noqa: E402,F401

KU_ERROR_STREAM_TRUNCATED = -8


def shown_colours(picture):
    return b"".join(bytes(picture.palette[p]) for p in picture.pixels)


def _reads_header(data):
    try:
        ku98.read_header(data)
        return True
    except ku98.KuError:
        return False


class ContainerTest(TempFolderTest):
    def test_open_container_yields_the_pictures_inside_with_their_bytes(self):
        import tarfile
        import zipfile
        girl, _ = make_fixture(self.folder, "girl", 16, 8, 4, comment="girl")
        cat, _ = make_fixture(self.folder, "cat", 256, 6, 5)
        inner = self.path("inner.tar")
        with tarfile.open(inner, "w") as t:
            t.add(cat, "DEEP/CAT.KU")
        with zipfile.ZipFile(self.path("pics.zip"), "w") as z:
            z.write(girl, "A/GIRL.KU")
            z.writestr("NOTES.TXT", "not a picture")
            z.write(inner, "IN.TAR")
        members = list(ku98.open_container(self.path("pics.zip")))
        self.assertEqual([(m.container, m.path) for m in members],
                         [(self.path("pics.zip"), "A/GIRL.KU"), (self.path("pics.zip") + "//IN.TAR", "DEEP/CAT.KU")])
        with open(girl, "rb") as f:
            self.assertEqual(members[0].data, f.read())
        self.assertEqual(ku98.decode(members[1].data, members[1].name).colours, 256)
        self.assertEqual([m.path for m in ku98.open_container(girl)], [""])
        with self.assertRaises(OSError):
            list(ku98.open_container(self.path("pics") + "-missing.zip"))


class PackageTest(TempFolderTest):
    def test_the_package_and_its_library_come_from_the_prefix(self):
        self.assertTrue(ku98.__file__.startswith(PREFIX + "/"), ku98.__file__)
        self.assertTrue(ku98._installed.LIBKU.startswith(PREFIX + "/"), ku98._installed.LIBKU)
        self.assertRegex(ku98.library_version(), r"^\d+\.\d+\.\d+$")
        self.assertEqual(ku98.__version__, os.environ["KU98_VERSION"])

    def test_read_gives_the_header_and_the_pixels(self):
        for name, colours, width, height, aspect_x, aspect_y in PICTURES:
            with self.subTest(name=name):
                ku, ppm = make_fixture(self.folder, name, colours, width, height, aspect_x, aspect_y,
                                       comment="pic " + name)
                picture = ku98.read(ku)
                self.assertEqual((picture.width, picture.height, picture.colours), (width, height, colours))
                self.assertEqual((picture.aspect_x, picture.aspect_y), (aspect_x, aspect_y))
                self.assertEqual(picture.comment, b"pic " + name.encode())
                self.assertTrue(picture.has_palette)
                self.assertEqual(len(picture.palette), colours)
                self.assertEqual(shown_colours(picture), read_ppm(ppm)[2])

    def test_write_then_read_keeps_everything(self):
        ku, _ = make_fixture(self.folder, "many", 256, 80, 50, 1, 2, comment="x")
        picture = ku98.read(ku)
        picture.comment = "テスト"
        picture.origin_x, picture.origin_y = 8, 16
        ku98.write(self.path("copy.Ku"), picture)
        again = ku98.read(self.path("copy.Ku"))
        self.assertEqual(again.comment, "テスト".encode("cp932"))
        self.assertEqual(again.comment_text(), "テスト")
        self.assertEqual(again, dataclasses.replace(picture, comment=again.comment))

    def test_a_position_record_of_0_0_is_written_back(self):
        ku, _ = make_fixture(self.folder, "sixteen", 16, 24, 10)
        picture = ku98.read(ku)
        data = ku98.encode(dataclasses.replace(picture, has_position=True))
        placed = ku98.decode(data)
        self.assertTrue(placed.has_position)
        self.assertEqual((placed.origin_x, placed.origin_y), (0, 0))
        self.assertEqual(ku98.encode(placed), data)
        self.assertFalse(ku98.decode(ku98.encode(picture)).has_position)

    def test_the_decoder_in_pieces_gives_what_read_gives(self):
        ku, _ = make_fixture(self.folder, "tall", 256, 644, 900, 1, 2, comment="rows")
        whole = ku98.read(ku)
        with open(ku, "rb") as f:
            data = f.read()
        for piece in (1, 7, 4096):
            with self.subTest(piece=piece):
                seen = []
                headers = []
                decoder = ku98.Decoder(on_header=headers.append,
                                       on_rows=lambda first, rows: seen.append((first, len(rows))))
                for at in range(0, len(data), piece):
                    decoder.feed(data[at:at + piece])
                before = decoder.rows
                picture = decoder.finish()
                self.assertEqual(picture, whole)
                self.assertEqual(picture.pixels, whole.pixels)
                self.assertEqual([h.width for h in headers], [644])
                self.assertGreater(before, 0)  # rows came before the data was complete
                # Every row once, in order.
                at = 0
                for first, size in seen:
                    self.assertEqual(first, at)
                    at += size // 644
                self.assertEqual(at, 900)
        decoder = ku98.Decoder()
        decoder.feed(data[:len(data) // 2])
        with self.assertRaises(ku98.KuError) as raised:
            decoder.finish()
        self.assertEqual(raised.exception.offset, len(data) // 2)

    def test_pictures_show_their_facts_in_short(self):
        ku, _ = make_fixture(self.folder, "many", 256, 640, 200, 1, 2, comment="x" * 500)
        picture = ku98.read(ku)
        text = repr(picture)
        self.assertLess(len(text), 200)
        self.assertTrue(text.startswith("Picture(640 x 200, 256 colours, aspect 1:2"), text)
        self.assertIn("128000 pixels", text)
        self.assertEqual(picture.shown_size(), (640, 400))
        # A position record of 0, 0 is known from none.
        self.assertFalse(picture.has_position)
        picture.origin_x, picture.origin_y = 8, 0
        ku98.write(self.path("placed.Ku"), picture)
        self.assertTrue(ku98.read(self.path("placed.Ku")).has_position)

    def test_a_library_of_another_layout_or_version_is_refused(self):
        class Library:
            def __init__(self, version, size):
                self.ku_version_number = lambda: version
                self.ku_info_size = lambda: size

        real = ku98._lib
        size = ku98.ctypes.sizeof(ku98._Info)
        try:
            for version, info_size, refused in [(10100, size, False), (10203, size, False), (10000, size, True),
                                                (20000, size, True), (10100, size + 8, True)]:
                with self.subTest(version=version, size=info_size):
                    ku98._lib = Library(version, info_size)
                    if refused:
                        with self.assertRaises(ImportError):
                            ku98._check_library()
                    else:
                        ku98._check_library()
            ku98._lib = object()
            with self.assertRaisesRegex(ImportError, "older than 1.1"):
                ku98._check_library()
        finally:
            ku98._lib = real
        self.assertEqual(ku98.__version__, ku98.library_version())

    def test_errors_name_the_file_and_the_librarys_reason(self):
        ku = damaged_fixture(self.folder, "cut", 16, 96, 60, lambda size: size - 100)
        with self.assertRaises(ku98.KuError) as raised:
            ku98.read(ku)
        self.assertEqual(raised.exception.code, KU_ERROR_STREAM_TRUNCATED)
        self.assertIn(ku, str(raised.exception))
        self.assertIn("truncated", raised.exception.reason)
        size = os.path.getsize(ku)
        self.assertEqual(raised.exception.offset, size)
        self.assertTrue(str(raised.exception).endswith(" The file ends after %d bytes." % size), raised.exception)
        # An empty file says so.
        with open(self.path("empty.Ku"), "wb"):
            pass
        with self.assertRaisesRegex(ku98.KuError, "empty.Ku: The file is empty"):
            ku98.read(self.path("empty.Ku"))
        # A fault inside the data names its byte, in the header as in the
        # stream; with no name the text is the reason and the place.
        with self.assertRaises(ku98.KuError) as raised:
            ku98.decode(LONG_LENGTH_CODE)
        self.assertEqual(raised.exception.offset, LONG_LENGTH_CODE_AT)
        self.assertEqual(str(raised.exception), "%s Found at offset 21 (0x15)." % raised.exception.reason)
        with self.assertRaises(ku98.KuError) as raised:
            ku98.read_header(LONG_LENGTH_CODE[:4] + b"\x01" + LONG_LENGTH_CODE[5:])
        self.assertEqual(raised.exception.offset, 4)
        self.assertIn("reserved mode bits", str(raised.exception))
        # A few bytes that claim 65535 x 65535 pixels are refused before
        # any memory is taken for them.
        with open(make_fixture(self.folder, "huge", 16, 8, 8)[0], "rb") as f:
            huge = bytearray(f.read())
        size_at = huge.index(b"PC98") + 6
        huge[size_at:size_at + 4] = b"\xff\xff\xff\xff"
        with self.assertRaisesRegex(ValueError, "65535 x 65535 is larger"):
            ku98.decode(bytes(huge))
        bad = [
            ("a pixel above the colours", dict(pixels=bytes([16]) * 16)),
            ("a palette level above 255", dict(palette=[(256, 0, 0)])),
            ("pixels that do not fill the picture", dict(pixels=bytes(15))),
        ]
        bad += [
            ("an aspect above 255", dict(aspect_x=256)),
            ("a negative aspect", dict(aspect_y=-1)),
            ("an origin beyond 32 bits", dict(origin_x=2 ** 32 + 5)),
            ("a negative origin", dict(origin_y=-1)),
            ("no width and height", dict(width=0, height=0, pixels=b"")),
            ("no pixels", dict(pixels=None)),
        ]
        for name, change in bad:
            with self.subTest(name=name):
                fields = dict(width=4, height=4, colours=16, palette=[(0, 0, 0)], pixels=bytes(16))
                fields.update(change)
                with self.assertRaises(ValueError):
                    ku98.encode(ku98.Picture(**fields))


@needs(modules=["PIL"])
class PillowTest(TempFolderTest):
    def test_open_gives_a_palette_image_with_the_true_colours(self):
        for name, colours, width, height, aspect_x, aspect_y in PICTURES:
            with self.subTest(name=name):
                ku, ppm = make_fixture(self.folder, name, colours, width, height, aspect_x, aspect_y,
                                       comment="c")
                with Image.open(ku) as image, Image.open(ppm) as expected:
                    self.assertEqual((image.format, image.mode, image.size), ("KU", "P", (width, height)))
                    self.assertEqual(len(image.getpalette()), 3 * colours)
                    self.assertEqual(image.convert("RGB").tobytes(), expected.tobytes())
                    self.assertEqual(image.info["comment"], b"c")
                    self.assertEqual(image.info["ku_aspect"], (aspect_x, aspect_y))
                    self.assertEqual(image.info["ku_shown_size"], (width * aspect_x, height * aspect_y))

    def test_open_reads_a_long_header(self):
        ku, ppm = make_fixture(self.folder, "long", 16, 16, 8, comment="x" * 4000)
        with Image.open(ku) as image, Image.open(ppm) as expected:
            self.assertEqual(image.info["comment"], b"x" * 4000)
            self.assertEqual(image.convert("RGB").tobytes(), expected.tobytes())

    def test_only_what_the_desktop_takes_for_ku_is_opened_and_little_of_it_is_read(self):
        # "Ku" and the comment's end (1Ah) within the first 4 KB, as the MIME
        # type's rule; a header that never ends is given up on.
        class Counting(io.BytesIO):
            taken = 0

            def read(self, size=-1):
                data = super().read(size)
                Counting.taken += len(data)
                return data

        cases = [
            ("a log that begins with Ku", b"Kubernetes: " + b"a line of the log\n" * 600000, 64 << 10),
            ("a comment end after 4 KB", b"Ku" + b"x" * 5000 + b"\x1a\x00" + bytes(100), 64 << 10),
            ("filler that never ends", b"Ku\x1a" + b"\x01" * (8 << 20), 2 << 20),
        ]
        for name, data, most in cases:
            with self.subTest(name=name):
                Counting.taken = 0
                with self.assertRaises(Image.UnidentifiedImageError):
                    Image.open(Counting(data))
                self.assertLess(Counting.taken, most)

    def test_verify_fails_on_a_damaged_file_and_passes_a_whole_one(self):
        ku, _ = make_fixture(self.folder, "whole", 16, 64, 40)
        with open(ku, "rb") as f:
            data = f.read()
        header_size = next(n for n in range(len(data)) if _reads_header(data[:n]))
        cases = [
            ("cut in half", data[:len(data) // 2]),
            ("the stream all FF", data[:header_size] + b"\xff" * (len(data) - header_size)),
            ("no stream", data[:header_size]),
        ]
        with Image.open(ku) as image:
            image.verify()
        for name, damaged in cases:
            with self.subTest(name=name):
                path = self.path("damaged.Ku")
                with open(path, "wb") as f:
                    f.write(damaged)
                with Image.open(path) as image:
                    with self.assertRaises(SyntaxError):
                        image.verify()

    def test_save_writes_a_ku_file_that_reads_back(self):
        cases = [
            ("16 colours", "sixteen", 16, 96, 60),
            ("256 colours", "many", 256, 80, 50),
        ]
        for name, fixture, colours, width, height in cases:
            with self.subTest(name=name):
                ku, _ = make_fixture(self.folder, fixture, colours, width, height, 2, 1, comment="keep")
                out = self.path(fixture + "-copy.Ku")
                with Image.open(ku) as image:
                    image.save(out)
                    original = image.tobytes()
                picture = ku98.read(out)
                self.assertEqual(picture.colours, colours)
                self.assertEqual(picture.pixels, original)
                self.assertEqual(picture, ku98.read(ku))  # palette, aspect, comment kept

    def test_save_makes_the_depth_from_the_colours_used(self):
        image = Image.new("P", (16, 8))
        image.putpalette([level for i in range(256) for level in (i, i, 255 - i)])
        image.putdata([x % 16 for x in range(16 * 8)])
        image.save(self.path("low.Ku"))
        self.assertEqual(ku98.read(self.path("low.Ku")).colours, 16)
        image.putpixel((3, 3), 16)  # the first colour number beyond 16 colours
        image.save(self.path("just.ku"))
        self.assertEqual(ku98.read(self.path("just.ku")).colours, 256)
        image.putpixel((3, 3), 200)
        image.save(self.path("high.ku"))
        picture = ku98.read(self.path("high.ku"))
        self.assertEqual(picture.colours, 256)
        self.assertEqual(picture.palette[200], (200, 200, 55))
        image.save(self.path("forced.Ku"), colours=256, comment="テスト")
        self.assertEqual(ku98.read(self.path("forced.Ku")).comment.decode("cp932"), "テスト")

    def test_save_converts_grey_and_refuses_true_colour(self):
        Image.new("L", (8, 8), 128).save(self.path("grey.Ku"))
        with Image.open(self.path("grey.Ku")) as grey:
            self.assertEqual(grey.convert("RGB").getpixel((0, 0)), (128, 128, 128))
        with self.assertRaisesRegex(OSError, "convert"):
            Image.new("RGB", (8, 8)).save(self.path("rgb.Ku"))

    def test_a_picture_cut_short_loads_as_far_as_it_goes_when_asked(self):
        ku, _ = make_fixture(self.folder, "tall", 16, 640, 1200)
        with open(ku, "rb") as f:
            data = f.read()
        with open(self.path("cut.Ku"), "wb") as f:
            f.write(data[:len(data) * 3 // 4])
        whole = ku98.read(ku)
        ImageFile = optional_module("PIL.ImageFile")
        ImageFile.LOAD_TRUNCATED_IMAGES = True
        try:
            with Image.open(self.path("cut.Ku")) as image:
                image.load()
                got = image.tobytes()
        finally:
            ImageFile.LOAD_TRUNCATED_IMAGES = False
        # The rows decoded before the data ended are the picture's.
        rows = next(y for y in range(1200) if got[y * 640:(y + 1) * 640] != whole.pixels[y * 640:(y + 1) * 640])
        self.assertGreater(rows, 100)

    def test_a_damaged_file_fails_with_the_librarys_reason(self):
        ku = damaged_fixture(self.folder, "cut", 256, 80, 50, lambda size: size - 100)
        with Image.open(ku) as image:
            with self.assertRaisesRegex(OSError, r"truncated.* The file ends after %d bytes\.$" % os.path.getsize(ku)):
                image.load()
        with open(self.path("text.Ku"), "w") as f:
            f.write("Kubernetes notes, not a picture")
        with self.assertRaises(Image.UnidentifiedImageError):
            Image.open(self.path("text.Ku"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
