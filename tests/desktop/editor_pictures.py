# SPDX-License-Identifier: MIT
"""Pictures for the editor and viewer tests (Qt, GIMP, ImageMagick), made
with the installed Python package: a Ku file each, and what a viewer
should show for it."""

import json
import os
import sys

from desktop_test import PYTHON_DIR

sys.path.insert(0, PYTHON_DIR)
import ku98  # noqa: E402


class Case:
    """A picture: its size, colours, aspect bytes (x, y), position (and
    whether its file has a position record also at 0,0), comment (bytes as
    stored), whether it carries its palette, and whether a writer given its
    stored pixels and facts writes the same file."""

    def __init__(self, name, colours, width, height, aspect=(0, 0), origin=(0, 0), comment=b"", text=None,
                 has_palette=True, rewrites=True, has_position=False):
        self.name = name
        self.colours = colours
        self.width = width
        self.height = height
        self.aspect = aspect
        self.origin = origin
        self.comment = comment
        self.text = comment.decode("cp932") if text is None else text
        self.has_palette = has_palette
        self.rewrites = rewrites
        self.has_position = has_position or origin != (0, 0)

    @property
    def scale(self):
        """How many times a stored pixel is repeated across and down when shown."""
        ax, ay = self.aspect
        return (1, 1) if ax == 0 or ay == 0 else (ax, ay)

    @property
    def shown_size(self):
        return self.width * self.scale[0], self.height * self.scale[1]

    def palette(self):
        if not self.has_palette:
            return None
        if self.colours == 16:
            return [(i * 17, (15 - i) * 17, (5 * i) % 16 * 17) for i in range(16)]
        return [(i, 255 - i, (37 * i) % 256) for i in range(256)]

    def pixels(self):
        return bytes((x // 3 + (y // 2) * 5 + (x * y) % 7) % self.colours
                     for y in range(self.height) for x in range(self.width))

    def picture(self):
        return ku98.Picture(width=self.width, height=self.height, colours=self.colours, palette=self.palette(),
                            has_palette=self.has_palette, aspect_x=self.aspect[0], aspect_y=self.aspect[1],
                            origin_x=self.origin[0], origin_y=self.origin[1], comment=self.comment,
                            pixels=self.pixels(), has_position=self.has_position)

    def write(self, folder, extension=".Ku"):
        """Writes NAME.Ku; its path and the decoded picture (with the palette
        the file gives, also when it carries none)."""
        path = os.path.join(folder, self.name + extension)
        ku98.write(path, self.picture())
        return path, ku98.read(path)


# A 1:2 and a 2:1 picture, both depths, a comment in Shift-JIS, a position
# record (one at 0,0, which a file may hold too), a file without a palette,
# and a comment with a control character.
CASES = [
    Case("sixteen", 16, 96, 60, comment=b"pic"),
    Case("many", 256, 80, 50, origin=(8, 16), comment="テスト".encode("cp932")),
    Case("tall-pixels", 16, 64, 40, aspect=(1, 2), comment=b"1:2"),
    Case("wide-pixels", 256, 40, 30, aspect=(2, 1), origin=(24, 0)),
    Case("position-0-0", 16, 24, 10, has_position=True, comment=b"0,0"),
    Case("no-palette", 16, 33, 7, has_palette=False, rewrites=False),
    Case("controls", 16, 16, 8, comment=b"a\x1b[31mb", text="a\ufffd[31mb", rewrites=False),
]


def shown_image(case, picture, image_module):
    """The colours a viewer shows for the picture, in its shown shape, as a
    Pillow RGB image."""
    rgb = b"".join(bytes(picture.palette[p]) for p in picture.pixels)
    image = image_module.frombytes("RGB", (case.width, case.height), rgb)
    return image.resize(case.shown_size, image_module.NEAREST)


def write_folder(folder, image_module, cases=CASES):
    """NAME.Ku, NAME.png (what is shown) and NAME.json (the texts and facts
    a reader should give) for every case, as image format tests keep them."""
    for case in cases:
        _, picture = case.write(folder)
        shown_image(case, picture, image_module).save(os.path.join(folder, case.name + ".png"))
        facts = {"colours": case.colours, "StoredSize": "%dx%d" % (case.width, case.height),
                 "rewrites": case.rewrites}
        if case.text:
            facts["Comment"] = case.text
        if case.has_position:
            facts["Position"] = "%d,%d" % case.origin
        with open(os.path.join(folder, case.name + ".json"), "w") as f:
            json.dump(facts, f, ensure_ascii=False)
