# SPDX-License-Identifier: MIT
"""The installed GIMP plug-in, in GIMP itself: gimp-console in batch mode,
with a GIMP folder of its own whose gimprc adds the prefix's plug-in folder.
One GIMP run opens every picture (by extension and by its first bytes),
tells what it made of it, exports it again and as PNG, exports PNGs GIMP
opened as Ku files, and tries files it must refuse; the checks follow on
what it wrote."""

import os
import re
import struct
import unittest

from desktop_test import BINDIR, LONG_LENGTH_CODE, PREFIX, TempFolderTest, needs, optional_module, run
import editor_pictures
from editor_pictures import CASES, Case, ku98

Image = optional_module("PIL.Image")
PngImagePlugin = optional_module("PIL.PngImagePlugin")

PLUGIN_DIR = os.path.join(PREFIX, os.environ["KU98_GIMP_PLUGIN_DIR"])
GIMP = "gimp-console-2.10"


def scheme_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def parse_scheme(text):
    """The values of what Script-Fu's `write` printed: lists and vectors as
    Python lists, strings, numbers, and other atoms as text."""
    tokens = re.findall(r'#\(|\(|\)|"(?:\\.|[^"\\])*"|[^\s()"]+', text)
    at = 0

    def value():
        nonlocal at
        token = tokens[at]
        at += 1
        if token in ("(", "#("):
            items = []
            while tokens[at] != ")":
                items.append(value())
            at += 1
            return items
        if token.startswith('"'):
            return re.sub(r"\\(.)", r"\1", token[1:-1])
        try:
            return float(token) if "." in token else int(token)
        except ValueError:
            return token

    values = []
    while at < len(tokens):
        values.append(value())
    return values


def png_facts(path):
    """The palette, colour numbers and pixel aspect (pHYs, x and y) of an indexed PNG."""
    with Image.open(path) as image:
        assert image.mode == "P", image.mode
        phys = None
        with open(path, "rb") as f:
            data = f.read()
        at = data.find(b"pHYs")
        if at > 0:
            phys = struct.unpack(">II", data[at + 4:at + 12])
        return image.tobytes(), image.getpalette(), phys


@needs(programs=[GIMP], modules=["PIL"])
class GimpPluginTest(TempFolderTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.plugin = os.path.join(PLUGIN_DIR, "file-ku", "file-ku")

    def test_the_plugin_is_installed_in_a_folder_of_its_own(self):
        self.assertTrue(os.access(self.plugin, os.X_OK), self.plugin)

    def test_gimp_opens_and_exports_ku_pictures(self):
        folder = self.folder
        lines = ['(define out (open-output-file %s))' % scheme_string(self.path("report.txt")),
                 '(define (say . xs) (for-each (lambda (x) (write x out) (display " " out)) xs) (newline out))',
                 '(define (file-of name) (string-append %s name))' % scheme_string(folder + "/"),
                 '(define (parasite image name)',
                 '  (if (member name (cadr (gimp-image-get-parasite-list image)))',
                 '      (gimp-image-get-parasite image name) (list)))',
                 '(define (facts name file)',
                 '  (let* ((image (car (gimp-file-load RUN-NONINTERACTIVE (file-of file) (file-of file))))',
                 '         (drawable (car (gimp-image-get-active-drawable image))))',
                 '    (say name "type" (car (gimp-image-base-type image)))',
                 '    (say name "size" (car (gimp-image-width image)) (car (gimp-image-height image)))',
                 '    (say name "colormap" (gimp-image-get-colormap image))',
                 '    (say name "resolution" (gimp-image-get-resolution image))',
                 '    (say name "comment" (parasite image "gimp-comment"))',
                 '    (say name "position" (parasite image "ku-position"))',
                 '    (gimp-file-save RUN-NONINTERACTIVE image drawable (file-of (string-append name ".again.Ku"))',
                 '                    (file-of (string-append name ".again.Ku")))',
                 # GIMP's own PNG of the stored pixels, for the pictures of
                 # pixels that are not square.
                 '    (if (not (= (car (gimp-image-get-resolution image)) (cadr (gimp-image-get-resolution image))))',
                 '      (file-png-save-defaults RUN-NONINTERACTIVE image drawable',
                 '        (file-of (string-append name ".png")) (file-of (string-append name ".png"))))))',
                 # A PNG opened in GIMP and exported as a Ku file.
                 '(define (export name)',
                 '  (let* ((image (car (file-png-load RUN-NONINTERACTIVE (file-of (string-append name ".in.png"))',
                 '                                    (file-of (string-append name ".in.png")))))',
                 '         (drawable (car (gimp-image-get-active-drawable image))))',
                 '    (gimp-file-save RUN-NONINTERACTIVE image drawable (file-of (string-append name ".gimp.Ku"))',
                 '                    (file-of (string-append name ".gimp.Ku")))))',
                 # What must be refused: the call fails, GIMP goes on.
                 '(define (refused name thunk) (say name "refused" (catch "refused" (begin (thunk) "done"))))']

        for case in CASES:
            case.write(folder)
            lines.append('(facts "%s" "%s.Ku")' % (case.name, case.name))
        # By its first bytes, under a name that says nothing.
        magic = CASES[1]
        with open(self.path(magic.name + ".Ku"), "rb") as f, open(self.path("magic.bin"), "wb") as g:
            g.write(f.read())
        lines.append('(facts "magic" "magic.bin")')

        exports = [Case("export16", 16, 40, 20, aspect=(1, 2), comment="テスト".encode("cp932")),
                   Case("export256", 256, 30, 20, aspect=(2, 1))]
        for case in exports:
            self.indexed_png(case, self.path(case.name + ".in.png"))
            lines.append('(export "%s")' % case.name)

        damaged = self.damaged_files()
        for name in damaged:
            lines.append('(refused "%s" (lambda () (gimp-file-load RUN-NONINTERACTIVE (file-of "%s.Ku") '
                         '(file-of "%s.Ku"))))' % (name, name, name))
        lines += ['(refused "rgb" (lambda () (let* ((image (car (gimp-image-new 4 4 RGB)))',
                  '    (layer (car (gimp-layer-new image 4 4 RGB-IMAGE "rgb" 100 LAYER-MODE-NORMAL))))',
                  '  (gimp-image-insert-layer image layer 0 0)',
                  '  (gimp-file-save RUN-NONINTERACTIVE image layer (file-of "rgb.Ku") (file-of "rgb.Ku")))))',
                  # A FIFO at the name would wait for a reader for ever.
                  '(refused "fifo" (lambda () (let* ((image (car (gimp-file-load RUN-NONINTERACTIVE',
                  '    (file-of "sixteen.Ku") (file-of "sixteen.Ku"))))',
                  '    (drawable (car (gimp-image-get-active-drawable image))))',
                  '  (gimp-file-save RUN-NONINTERACTIVE image drawable (file-of "fifo.Ku") (file-of "fifo.Ku")))))',
                  '(close-output-port out)']
        os.mkfifo(self.path("fifo.Ku"))
        script = self.path("run.scm")
        with open(script, "w") as f:
            f.write("\n".join(lines) + "\n")

        # GIMP runs without the sanitizer runtime this test's Python may have
        # preloaded: the plug-in, a program of its own, brings what it needs.
        home = self.path("gimp")
        os.mkdir(home)
        with open(os.path.join(home, "gimprc"), "w") as f:
            f.write('(plug-in-path "${gimp_dir}/plug-ins:${gimp_plug_in_dir}/plug-ins:%s")\n' % PLUGIN_DIR)
        done = run([GIMP, "-i", "-d", "-f", "-b", "(load %s)" % scheme_string(script), "-b", "(gimp-quit 0)"],
                   env={"GIMP2_DIRECTORY": home, "LD_PRELOAD": ""}, cwd=self.folder)
        log = done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace")
        self.assertNotIn("crashed", log)
        self.assertNotIn("execution error", log)
        with open(self.path("report.txt"), encoding="utf-8") as f:
            report = {}
            for line in f:
                values = parse_scheme(line)
                report[(values[0], values[1])] = values[2:]

        for case in CASES + [Case("magic", magic.colours, magic.width, magic.height, magic.aspect, magic.origin,
                                  magic.comment)]:
            with self.subTest(name=case.name):
                self.check_opened(case, report, log)
        for case in exports:
            with self.subTest(name=case.name):
                run([os.path.join(BINDIR, "kuconv"), self.path(case.name + ".in.png"), self.path(case.name + ".Ku")])
                with open(self.path(case.name + ".gimp.Ku"), "rb") as a, open(self.path(case.name + ".Ku"), "rb") as b:
                    self.assertEqual(a.read(), b.read())
        for name, sentence in list(damaged.items()) + [("rgb", "make the image indexed"),
                                                       ("fifo", "not a regular file")]:
            with self.subTest(name=name):
                self.assertEqual(report[(name, "refused")], ["refused"])
                self.assertIn(sentence, log)
        self.assertFalse(os.path.exists(self.path("rgb.Ku")))

    def check_opened(self, case, report, log):
        source = CASES[1] if case.name == "magic" else case
        picture = ku98.read(self.path(source.name + ".Ku"))
        facts = lambda key: report.get((case.name, key), ["not reported"])  # noqa: E731
        self.assertEqual(facts("type"), [2], log)  # INDEXED
        self.assertEqual(facts("size"), [case.width, case.height])
        count, colormap = facts("colormap")[0]
        self.assertEqual(count, 3 * case.colours)
        self.assertEqual(colormap, [level for entry in picture.palette for level in entry])
        # The resolution shows the picture in its shape: finer across than
        # down for pixels twice as high as wide.
        x_dpi, y_dpi = facts("resolution")[0]
        self.assertAlmostEqual(x_dpi * case.scale[0], y_dpi * case.scale[1])
        comment = facts("comment")[0]
        self.assertEqual(comment, [["gimp-comment", 1, case.text]] if case.text else [])
        position = facts("position")[0]
        self.assertEqual(position, [["ku-position", 1, "%d,%d" % case.origin]] if case.has_position else [])
        # Exported again, the same file.
        with open(self.path(case.name + ".again.Ku"), "rb") as a, open(self.path(source.name + ".Ku"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        if case.scale == (1, 1):
            return
        # The stored pixels, and GIMP's PNG says their shape.
        pixels, palette, phys = png_facts(self.path(case.name + ".png"))
        self.assertEqual(bytes(palette[p * 3 + k] for p in pixels for k in range(3)),
                         bytes(level for p in picture.pixels for level in picture.palette[p]))
        self.assertIsNotNone(phys)
        self.assertAlmostEqual(phys[0] * case.scale[0] / (phys[1] * case.scale[1]), 1, delta=0.01)

    def indexed_png(self, case, path):
        """An indexed PNG of the case's pixels and palette, with its comment
        and pixel aspect, as GIMP and the converter read PNG files."""
        _, picture = case.write(self.folder, ".source.Ku")
        image = Image.frombytes("P", (case.width, case.height), picture.pixels)
        image.putpalette([level for entry in picture.palette for level in entry])
        info = PngImagePlugin.PngInfo()
        info.add(b"pHYs", struct.pack(">IIB", 2834 // case.scale[0], 2834 // case.scale[1], 1))
        if case.text:
            info.add_itxt("Comment", case.text)
        image.save(path, pnginfo=info, **({"bits": 4} if case.colours == 16 else {}))

    def damaged_files(self):
        """Damaged files and the library's sentence for each."""
        path, _ = Case("good", 256, 80, 50).write(self.folder)
        with open(path, "rb") as f:
            good = f.read()
        mode = good.index(b"\x1a\x00") + 2
        files = {
            "cut-header": good[:mode + 12],
            "cut-pixels": good[:len(good) - 200],
            "length-code": LONG_LENGTH_CODE,
            "huge": good[:mode + 10] + b"\xff\xff\xff\xff" + good[mode + 14:],
        }
        sentences = {}
        for name, data in files.items():
            with open(self.path(name + ".Ku"), "wb") as f:
                f.write(data)
            try:
                ku98.decode(data)
                raise AssertionError(name + " decodes")
            except ku98.KuError as error:
                sentences[name] = error.detail
            except ValueError:
                sentences[name] = "The picture has more pixels than the limit this program takes."
        return sentences


if __name__ == "__main__":
    unittest.main(verbosity=2)
