# SPDX-License-Identifier: MIT
"""The installed bash completion, loaded into a real bash, offers what the
programs take; and it knows every command and option their --help lists."""

import os
import re
import shlex
import unittest

from desktop_test import BINDIR, DATADIR, TempFolderTest, make_fixture, needs, run

COMPLETIONS = os.path.join(DATADIR, "bash-completion/completions")


def complete(program, line, cwd):
    """What bash offers for the last word of `line` (which ends where the
    cursor is), with the installed completion of `program` loaded."""
    words = shlex.split(line) + ([""] if line.endswith(" ") else [])
    script = "source %s\nCOMP_WORDS=(%s)\nCOMP_CWORD=%d\nCOMP_LINE=%s\nCOMP_POINT=${#COMP_LINE}\n" \
             "_%s\nprintf '%%s\\n' \"${COMPREPLY[@]}\"\n" % (
                 shlex.quote(os.path.join(COMPLETIONS, program)), " ".join(shlex.quote(w) for w in words),
                 len(words) - 1, shlex.quote(line), program)
    out = run(["bash", "--norc", "--noprofile", "-c", script], cwd=cwd).stdout.decode()
    return sorted(w for w in out.split("\n") if w)


def words_of(script):
    with open(script) as f:
        return set(re.findall(r"[\w:-]+", f.read()))


@needs(programs=["bash"])
class Pc98CompletionTest(TempFolderTest):
    def setUp(self):
        super().setUp()
        for name in ("shot.png", "other.PNG", "notes.txt", "my picture.png"):
            open(self.path(name), "w").close()
        os.mkdir(self.path("pics"))

    def test_offers_commands_options_and_values(self):
        cases = [
            ("pc98 ", ["--help", "--machine", "--version", "export", "grcg", "import", "info", "keys", "memory",
                       "monitor", "mount", "reset", "screenshot", "tsr", "unmount"]),
            ("pc98 mount ", ["A:", "B:", "C:", "D:"]),
            ("pc98 mount A: n", ["notes.txt"]),
            ("pc98 u", ["unmount"]),
            ("pc98 s", ["screenshot"]),
            ("pc98 --machine m.pc98 i", ["import", "info"]),
            ("pc98 screenshot --", ["--4:3", "--scale", "--scan-lines"]),
            ("pc98 screenshot --scale ", [str(n) for n in range(1, 9)]),
            ("pc98 import --", ["--aspect", "--colours", "--dither", "--exact", "--fit", "--page", "--palette",
                                "--reduce", "--rgb", "--tall"]),
            ("pc98 import x.png --reduce --dither ",
             ["compact", "diffuse", "none", "ordered", "ordered=2", "ordered=4", "ordered=8"]),
            ("pc98 export out.png --page ", ["0", "1"]),
            ("pc98 grcg ", ["off", "on"]),
            ("pc98 tsr ", ["palette-driver"]),
            ("pc98 tsr palette-driver --", ["--dump", "--remove"]),
            ("pc98 memory --", ["--free"]),
            ("pc98 keys e", ["enter", "esc", "esc-held"]),
        ]
        for line, offered in cases:
            with self.subTest(line=line):
                self.assertEqual(complete("pc98", line, self.folder), offered)

    def test_offers_png_files_and_folders_where_a_picture_is_named(self):
        self.assertEqual(complete("pc98", "pc98 import ", self.folder),
                         ["my picture.png", "other.PNG", "pics", "shot.png"])
        self.assertEqual(complete("pc98", "pc98 --machine ", self.folder),
                         ["my picture.png", "notes.txt", "other.PNG", "pics", "shot.png"])

    def test_knows_every_command_and_option_of_the_help(self):
        help_text = run([os.path.join(BINDIR, "pc98"), "--help"]).stdout.decode()
        commands = re.findall(r"^  ([a-z][a-z-]*)\b", help_text, re.M)
        options = set(re.findall(r"--[a-z0-9-]+(?::\d+)?", help_text))
        offered = words_of(os.path.join(COMPLETIONS, "pc98"))
        for word in commands + sorted(options):
            with self.subTest(word=word):
                self.assertIn(word, offered)


@needs(programs=["bash"])
class KuconvCompletionTest(TempFolderTest):
    def setUp(self):
        super().setUp()
        for name in ("a.Ku", "b.KU", "c.png", "d.txt"):
            open(self.path(name), "w").close()
        os.mkdir(self.path("out"))

    def test_offers_options_values_and_pictures(self):
        cases = [
            ("kuconv --co", ["--colours"]),
            ("kuconv --colours ", ["16", "2", "256", "4", "8"]),
            ("kuconv --reduce ", ["a.Ku", "b.KU", "c.png", "compact", "diffuse", "none", "ordered", "out"]),
            ("kuconv -o ", ["out"]),
            ("kuconv ", ["a.Ku", "b.KU", "c.png", "out"]),
        ]
        for line, offered in cases:
            with self.subTest(line=line):
                self.assertEqual(complete("kuconv", line, self.folder), offered)

    def test_offers_containers_and_the_pictures_inside_them(self):
        import zipfile
        ku, _ = make_fixture(self.folder, "girl", 16, 8, 4)
        with zipfile.ZipFile(self.path("pics.zip"), "w") as z:
            z.write(ku, "A/GIRL.KU")
            z.write(ku, "TOP.KU")
            z.writestr("NOTES.TXT", "not a picture")
        os.remove(ku)
        # The completion runs the kuconv the line names.
        kuconv = os.path.join(BINDIR, "kuconv")
        self.assertEqual(complete("kuconv", kuconv + " --list p", self.folder), ["pics.zip"])
        self.assertEqual(complete("kuconv", kuconv + " pics.zip//", self.folder),
                         ["pics.zip//A/GIRL.KU", "pics.zip//TOP.KU"])
        self.assertEqual(complete("kuconv", kuconv + " pics.zip//A", self.folder), ["pics.zip//A/GIRL.KU"])

    def test_knows_every_option_of_the_help(self):
        help_text = run([os.path.join(BINDIR, "kuconv"), "--help"]).stdout.decode()
        options = set(re.findall(r"(?<![\w-])--?[a-z][a-z0-9-]*", help_text))
        offered = words_of(os.path.join(COMPLETIONS, "kuconv"))
        for option in sorted(options):
            with self.subTest(option=option):
                self.assertIn(option, offered)


if __name__ == "__main__":
    unittest.main(verbosity=2)
