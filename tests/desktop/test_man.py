# SPDX-License-Identifier: MIT
"""The installed manual pages render with man, and man finds them by name
below the prefix."""

import os
import re
import unittest

from desktop_test import BINDIR, MANDIR, needs, run

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

PROGRAMS = ["ku98", "pc98", "kuconv"]


def render(args):
    env = {"MANWIDTH": "80", "LC_ALL": "C.UTF-8", "MAN_KEEP_FORMATTING": "", "MANPAGER": "cat", "PAGER": "cat"}
    done = run(["man"] + args, env=env)
    return done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


@needs(programs=["man"])
class ManTest(unittest.TestCase):
    def test_each_page_renders_the_programs_help_and_its_own_text(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                page, warnings = render(["-l", os.path.join(MANDIR, "man1", program + ".1")])
                self.assertEqual(warnings, "")
                for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "SEE ALSO"):
                    self.assertIn("\n" + heading + "\n", page)
                self.assertRegex(page, r"\n\s+%s\s+-\s+\w" % program)
                # The usage line of the program's --help is the synopsis.
                usage = run([os.path.join(BINDIR, program), "--help"]).stdout.decode().splitlines()[0]
                synopsis = page.split("\nSYNOPSIS\n")[1].split("\nDESCRIPTION\n")[0]
                self.assertIn(" ".join(usage.split()[1:]), " ".join(synopsis.split()))
                # The page's own text: the other programs are named.
                for other in ("ku98", "pc98", "kuconv"):
                    if other != program:
                        self.assertIn(other + "(1)", page)

    def test_ku98_lists_every_message_it_ends_with(self):
        page, warnings = render(["-l", os.path.join(MANDIR, "man1", "ku98.1")])
        self.assertEqual(warnings, "")
        self.assertIn("\nDIAGNOSTICS\n", page)
        diagnostics = page.split("\nDIAGNOSTICS\n")[1]
        with open(os.path.join(SOURCE_DIR, "runtime", "messages.h"), encoding="utf-8") as f:
            source = f.read()
        # Each message's text as its comment gives it, with its meaning after it.
        messages = re.findall(r'// "(?:\\r\\n)?([^"\\]+)(?:\\r\\n)?"\n// means: ', source)
        self.assertGreaterEqual(len(messages), 1)
        for text in messages:
            with self.subTest(message=text):
                self.assertIn(text, diagnostics)
        self.assertIn("What to do:", diagnostics)

    def test_the_programs_and_their_pages_give_the_projects_version(self):
        version = os.environ["KU98_VERSION"]
        library = run([os.path.join(BINDIR, "kuconv"), "--version"]).stdout.decode()
        self.assertRegex(library, r"^kuconv %s \(libku \d+\.\d+\.\d+\)\n$" % re.escape(version))
        for program in PROGRAMS:
            with self.subTest(program=program):
                line = run([os.path.join(BINDIR, program), "--version"]).stdout.decode().splitlines()[0]
                self.assertTrue(line.startswith("%s %s" % (program, version)), line)
                with open(os.path.join(MANDIR, "man1", program + ".1"), encoding="utf-8") as f:
                    title = next(t for t in f if t.startswith(".TH "))
                self.assertIn('"Ku98 %s"' % version, title)

    def test_man_finds_the_pages_by_name(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                page, _ = render(["-M", MANDIR, program])
                self.assertIn(program.upper() + "(1)", page)


if __name__ == "__main__":
    unittest.main(verbosity=2)
