# SPDX-License-Identifier: MIT
"""The web page in headless Chromium: pictures opened and dropped are drawn
with the native decode's pixels and palette, row by row as the file is read,
the header facts and the reasons for damaged files are shown (with the rows
decoded before a fault in the stream), the saved PNG holds the true colours, and the
page can be used from the keyboard. A screenshot of the page is kept in the
artefacts folder."""

import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import Browser, PageServer  # noqa: E402

OPTIONS = None

GOOD = ["sixteen", "colours256", "tall", "narrow"]
DAMAGED = ["truncated", "not-ku", "short-header", "empty", "huge"]

CANVAS_PIXELS = """
const canvas = arguments[0];
const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
let text = '';
for (let i = 0; i < data.length; i += 0x8000) {
  text += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
}
return btoa(text);
"""

# Drops files on the page as a person does: arguments are [name, base64].
DROP = """
const transfer = new DataTransfer();
for (const [name, data] of arguments[0]) {
  const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
  transfer.items.add(new File([bytes], name));
}
document.body.dispatchEvent(new DragEvent('dragover', {dataTransfer: transfer, bubbles: true, cancelable: true}));
document.body.dispatchEvent(new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));
"""

# Records each band painted on a canvas as [first row, rows].
WATCH_PAINTS = """
window.paints = [];
const put = CanvasRenderingContext2D.prototype.putImageData;
CanvasRenderingContext2D.prototype.putImageData = function (data, x, y) {
  window.paints.push([y, data.height]);
  return put.apply(this, arguments);
};
"""

CARDS = """
return Array.from(document.querySelectorAll('.picture')).map((card) => {
  const facts = {};
  card.querySelectorAll('dd').forEach((dd) => { facts[dd.dataset.fact] = dd.textContent; });
  const canvas = card.querySelector('canvas');
  const reason = card.querySelector('.reason');
  return {
    name: card.querySelector('h2').textContent,
    facts,
    shown: !card.querySelector('.view').hidden,
    width: canvas.width, height: canvas.height,
    cssWidth: canvas.style.width, cssHeight: canvas.style.height,
    reason: reason.hidden ? null : reason.textContent,
    saves: !card.querySelector('.save').hidden,
    canvas,
  };
});
"""


def comment_text(hex_bytes):
    """The comment as the page shows it: Shift-JIS, control characters as
    their visible symbols."""
    text = bytes.fromhex(hex_bytes).decode("shift_jis")
    return "".join(chr(0x2400 + ord(c)) if c < " " else "\u2421" if c == "\x7f" else
                   "\ufffd" if "\x80" <= c <= "\x9f" else c for c in text)


class ViewerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="ku-web-")
        cls.fixtures = cls.folder.name
        subprocess.run([OPTIONS.fixtures, cls.fixtures], check=True)
        with open(os.path.join(cls.fixtures, "fixtures.json")) as f:
            cls.expected = {entry["name"]: entry for entry in json.load(f)}
        cls.server = PageServer(OPTIONS.page)
        cls.browser = Browser(OPTIONS.chromium, OPTIONS.chromedriver)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.close()
        cls.folder.cleanup()

    def setUp(self):
        self.browser.open(self.server.url)
        self.browser.wait("return document.readyState === 'complete'")
        self.browser.console()

    def tearDown(self):
        errors = [entry["message"] for entry in self.browser.console() if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [], "the page logged errors")
        page_files = {"/", "/index.html", "/viewer.css", "/viewer.js", "/ku.js", "/ku.wasm"}
        self.assertEqual(set(self.server.requests) - page_files, set(), "the page fetched more than itself")

    def path(self, name):
        return os.path.join(self.fixtures, self.expected[name]["file"])

    def open_files(self, names):
        self.browser.send_keys(self.browser.find("#files"), "\n".join(self.path(n) for n in names))
        return self.wait_for_cards(len(names))

    def add_files(self, names, count):
        """Opens more files beside those shown, until count cards are there."""
        self.browser.send_keys(self.browser.find("#files"), "\n".join(self.path(n) for n in names))
        return self.wait_for_cards(count)

    def wait_for_cards(self, count):
        self.browser.wait("return document.querySelectorAll('.picture').length === arguments[0] && "
                          "document.getElementById('pictures').getAttribute('aria-busy') === 'false'", count)
        return {card["name"]: card for card in self.browser.run(CARDS)}

    def native_rgba(self, name):
        with open(os.path.join(self.fixtures, name + ".rgba"), "rb") as f:
            return f.read()

    def check_picture(self, name, card):
        entry = self.expected[name]
        self.assertEqual(entry["result"], 0)
        self.assertTrue(card["shown"])
        self.assertIsNone(card["reason"])
        self.assertEqual((card["width"], card["height"]), (entry["width"], entry["height"]))
        pixels = base64.b64decode(self.browser.run(CANVAS_PIXELS, card["canvas"]))
        self.assertTrue(pixels == self.native_rgba(name), name + ": the canvas differs from the native decode")

    def test_opened_pictures_show_the_native_decode_and_the_header(self):
        cards = self.open_files(GOOD)
        self.assertEqual(list(cards), [self.expected[n]["file"] for n in GOOD])
        for name in GOOD:
            with self.subTest(name):
                entry = self.expected[name]
                card = cards[entry["file"]]
                self.check_picture(name, card)
                facts = card["facts"]
                # The words of kuconv --info.
                self.assertEqual(facts["size"], "%d x %d" % (entry["width"], entry["height"]))
                self.assertEqual(facts["colours"], "%d colours, %s" % (
                    entry["colours"], "palette" if entry["has_palette"] else "no palette"))
                self.assertEqual(facts["origin"], "%d,%d" % (entry["origin_x"], entry["origin_y"]))
                self.assertEqual(facts["comment"], comment_text(entry["comment"]) or "no comment")
                self.assertIn("%d:%d" % (entry["aspect_x"], entry["aspect_y"]), facts["aspect"])
        self.assertEqual(cards["sixteen.Ku"]["facts"]["comment"], "桜の絵 PC-9801")
        self.assertEqual(cards["colours256.Ku"]["facts"]["comment"], "ｶﾗｰ␉256")
        self.assertEqual(cards["colours256.Ku"]["facts"]["origin"], "32,48")
        # Square pixels at scale 1; the 256-colour picture's pixels are
        # twice as high; the tall one scrolls in its view.
        self.assertEqual((cards["sixteen.Ku"]["cssWidth"], cards["sixteen.Ku"]["cssHeight"]), ("640px", "400px"))
        self.assertEqual((cards["colours256.Ku"]["cssWidth"], cards["colours256.Ku"]["cssHeight"]),
                         ("320px", "400px"))
        self.assertTrue(self.browser.run(
            "const v = document.querySelectorAll('.view')[2]; return v.scrollHeight > v.clientHeight"))
        os.makedirs(OPTIONS.artefacts, exist_ok=True)
        self.browser.screenshot(os.path.join(OPTIONS.artefacts, "viewer.png"))

    def test_damaged_files_show_the_reason(self):
        cards = self.open_files(DAMAGED)
        results = {name: self.expected[name]["result"] for name in DAMAGED}
        # Each fault is the one meant, so that the table tests what it says.
        self.assertEqual(results, {"truncated": -8, "not-ku": -2, "short-header": -3, "empty": -3, "huge": 0})
        for name in DAMAGED:
            with self.subTest(name):
                card = cards[self.expected[name]["file"]]
                # A stream cut short shows the rows before the fault.
                self.assertEqual(card["shown"], name == "truncated")
                self.assertFalse(card["saves"])
                if name == "huge":
                    self.assertIn("too large to show here", card["reason"])
                    self.assertEqual(card["facts"]["size"], "65535 x 65535")
                else:
                    self.assertEqual(card["reason"], self.expected[name]["reason"])
        self.assertEqual(cards["truncated.Ku"]["facts"]["size"], "640 x 400")
        self.assertEqual(cards["not-ku.Ku"]["facts"], {})
        status = self.browser.run("return document.getElementById('status').textContent")
        self.assertEqual(status, "Opened 5 files; 5 could not be shown.")

    def test_a_file_read_in_pieces_is_painted_as_its_rows_come(self):
        self.browser.run(WATCH_PAINTS)
        cards = self.open_files(["noise"])
        self.check_picture("noise", cards["noise.Ku"])
        self.assertTrue(cards["noise.Ku"]["saves"])
        # Bands from the top down, each row once, more than one of them.
        paints = self.browser.run("return window.paints")
        self.assertGreater(len(paints), 1, paints)
        self.assertEqual(paints[0][0], 0)
        for (first, rows), (following, _) in zip(paints, paints[1:] + [[768, 0]]):
            self.assertEqual(first + rows, following, paints)

    def test_a_stream_cut_short_shows_the_rows_before_the_fault_and_the_reason(self):
        cards = self.open_files(["truncated", "cut-noise"])
        for name in ["truncated", "cut-noise"]:
            with self.subTest(name):
                entry = self.expected[name]
                card = cards[entry["file"]]
                self.assertEqual(entry["result"], -8)
                self.assertGreater(entry["rows"], 0)
                self.assertLess(entry["rows"], entry["height"])
                self.assertTrue(card["shown"])
                self.assertFalse(card["saves"])
                self.assertEqual(card["reason"], entry["reason"])
                self.assertEqual((card["width"], card["height"]), (entry["width"], entry["height"]))
                pixels = base64.b64decode(self.browser.run(CANVAS_PIXELS, card["canvas"]))
                self.assertTrue(pixels == self.native_rgba(name), name + ": the rows shown differ from the library's")
        status = self.browser.run("return document.getElementById('status').textContent")
        self.assertEqual(status, "Opened 2 files; 2 could not be shown.")

    def test_a_long_comment_is_shown_in_part_and_counted(self):
        cards = self.open_files(["long-comment"])
        card = cards["long-comment.Ku"]
        self.check_picture("long-comment", card)
        rest = (1 << 20) - 2000
        self.assertEqual(card["facts"]["comment"], "x" * 2000 + "… (%s more characters)" % format(rest, ","))

    def test_the_pictures_shown_at_once_are_bounded(self):
        # One picture as large as the page shows fits; a second does not
        # while the first is open, and says why; a small one still does.
        self.open_files(["large"])
        self.add_files(["large", "sixteen"], 3)
        cards = self.browser.run(CARDS)
        self.assertEqual([c["name"] for c in cards], ["large.Ku", "large.Ku", "sixteen.Ku"])
        self.assertTrue(cards[0]["shown"])
        self.assertFalse(cards[1]["shown"])
        self.assertIn("Close some pictures to open it", cards[1]["reason"])
        self.check_picture("sixteen", cards[2])
        # Closed, the first makes room again.
        self.browser.run("document.querySelector('.picture .close').click()")
        self.add_files(["large"], 3)
        self.assertTrue(self.browser.run(CARDS)[-1]["shown"])

    def test_the_status_counts_every_file_given(self):
        self.open_files(GOOD + ["truncated"])
        status = self.browser.run("return document.getElementById('status').textContent")
        self.assertEqual(status, "Opened %d files; 1 could not be shown." % (len(GOOD) + 1))

    def test_dropped_files_are_shown(self):
        # The second name holds an escape sequence, which is shown, not obeyed.
        names = {"colours256": "colours256.Ku", "truncated": "\x1b[2Jtruncated.Ku"}
        files = []
        for name, file_name in names.items():
            with open(self.path(name), "rb") as f:
                files.append([file_name, base64.b64encode(f.read()).decode()])
        self.browser.run(DROP, files)
        cards = self.wait_for_cards(2)
        self.check_picture("colours256", cards["colours256.Ku"])
        self.assertEqual(cards["\u241b[2Jtruncated.Ku"]["reason"], self.expected["truncated"]["reason"])

    def test_saved_png_holds_the_true_colours(self):
        self.open_files(GOOD)
        for name in GOOD:
            with self.subTest(name):
                self.browser.click(self.browser.find("button[aria-label='Save %s.Ku as PNG']" % name))
                path = os.path.join(self.browser.downloads, name + ".png")
                deadline = time.monotonic() + 30
                while not os.path.exists(path) and time.monotonic() < deadline:
                    time.sleep(0.05)
                saved = Image.open(path)
                entry = self.expected[name]
                self.assertEqual(saved.size, (entry["width"], entry["height"]))
                self.assertEqual(saved.convert("RGBA").tobytes(), self.native_rgba(name))
                if OPTIONS.kuconv:
                    converted = os.path.join(self.fixtures, name + ".kuconv.png")
                    subprocess.run([OPTIONS.kuconv, self.path(name), converted], check=True)
                    reference = Image.open(converted).convert("RGBA")
                    self.assertEqual(saved.convert("RGBA").tobytes(), reference.tobytes())

    def test_keyboard_scrolls_scales_and_reaches_every_control(self):
        self.open_files(["tall", "sixteen"])
        # After opening, the first picture has the focus: the arrow keys
        # scroll it, here at scale 2, where it is taller than the window.
        view = "document.querySelector('.view')"
        self.assertTrue(self.browser.run("return document.activeElement === %s" % view))
        self.browser.keys("+")
        top = "return %s.scrollTop" % view
        start = self.browser.run(top)
        self.browser.keys("ArrowDown", "ArrowDown", "ArrowDown")
        self.assertAlmostEqual(self.browser.run(top), start + 120, delta=1)
        self.browser.keys("ArrowUp")
        self.assertAlmostEqual(self.browser.run(top), start + 80, delta=1)

        width = "return document.querySelectorAll('canvas')[1].style.width"
        self.browser.keys("+")
        self.assertEqual(self.browser.run(width), "1920px")
        self.assertEqual(self.browser.run("return document.getElementById('scale').textContent"), "3×")
        self.browser.keys("-", "-", "-", "-")
        self.assertEqual(self.browser.run(width), "640px")

        # Tab goes through every control and view, each with a name.
        self.browser.run("document.activeElement.blur()")
        seen = []
        for _ in range(30):
            self.browser.keys("Tab")
            element = self.browser.run("return document.activeElement")
            key = self.browser.run("const e = arguments[0]; return e.id || e.className + ':' + "
                                   "(e.closest('.picture') ? e.closest('.picture').querySelector('h2').textContent : '')",
                                   element)
            if element == self.browser.run("return document.body"):
                continue  # Tab left the page for the browser's own controls
            if key in seen:
                break
            seen.append(key)
            self.assertNotEqual(self.browser.label(element).strip(), "", key + " has no accessible name")
        controls = self.browser.run(
            "return Array.from(document.querySelectorAll('button:not([disabled]):not([hidden]), input:not([hidden]), "
            "[tabindex]:not([hidden])')).length")
        self.assertEqual(len(seen), controls)
        for key in ["open", "smaller", "larger", "monitor", "close-all", "view:tall.Ku", "save:tall.Ku",
                    "close:sixteen.Ku"]:
            self.assertIn(key, seen)
        for canvas in self.browser.find_all("canvas"):
            self.assertNotEqual(self.browser.label(canvas).strip(), "")

    def test_monitor_choice_stretches_to_4_3(self):
        cards = self.open_files(["sixteen", "colours256"])
        self.browser.click(self.browser.find("#monitor"))
        heights = self.browser.run("return Array.from(document.querySelectorAll('canvas')).map((c) => c.style.height)")
        self.assertEqual(heights, ["480px", "480px"])
        self.assertEqual(cards["sixteen.Ku"]["cssWidth"], "640px")

    def test_close_removes_a_picture(self):
        self.open_files(["sixteen", "tall"])
        self.browser.click(self.browser.find("button[aria-label='Close sixteen.Ku']"))
        names = self.browser.run("return Array.from(document.querySelectorAll('.picture h2')).map((h) => h.textContent)")
        self.assertEqual(names, ["tall.Ku"])
        self.browser.click(self.browser.find("#close-all"))
        self.assertTrue(self.browser.run("return !document.getElementById('empty').hidden"))


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--page", required=True, help="the folder of the built page")
    parser.add_argument("--fixtures", required=True, help="the web_fixtures program")
    parser.add_argument("--chromium", required=True)
    parser.add_argument("--chromedriver", required=True)
    parser.add_argument("--artefacts", required=True, help="where the screenshot goes")
    parser.add_argument("--kuconv", help="the converter, whose PNG the saved one must equal")
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
