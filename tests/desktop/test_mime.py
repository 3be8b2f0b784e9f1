# SPDX-License-Identifier: MIT
"""The installed MIME package names Ku files image/x-ku for GIO and for
xdg-mime, by extension in any case and by content when the name says
nothing."""

import os
import shutil
import unittest

from desktop_test import TempFolderTest, make_fixture, mime_data_folder, needs, run


@needs(programs=["gio", "xdg-mime", "update-mime-database"])
class MimeTest(TempFolderTest):
    def setUp(self):
        super().setUp()
        self.env = mime_data_folder(self.folder)
        os.makedirs(self.path("pictures"))

    def gio_type(self, path):
        out = run(["gio", "info", "--attributes=standard::content-type", path], env=self.env).stdout.decode()
        for line in out.splitlines():
            if "standard::content-type:" in line:
                return line.split(":", 3)[-1].strip()
        self.fail("gio info gave no content type:\n" + out)

    def xdg_type(self, path):
        return run(["xdg-mime", "query", "filetype", path], env=self.env).stdout.decode().strip()

    def test_ku_files_are_image_x_ku_by_name_and_by_content(self):
        ku, _ = make_fixture(self.path("pictures"), "sixteen", 16, 96, 60)
        many, _ = make_fixture(self.path("pictures"), "many", 256, 80, 50)
        names = {
            "lower.ku": ku,
            "UPPER.KU": ku,
            "Mixed.Ku": many,
            "no-extension": ku,
            "other.dat": many,
        }
        for name, source in names.items():
            path = self.path("pictures/" + name)
            shutil.copy(source, path)
            for client, query in (("gio", self.gio_type), ("xdg-mime", self.xdg_type)):
                with self.subTest(name=name, client=client):
                    self.assertEqual(query(path), "image/x-ku")

    def test_text_that_begins_with_ku_is_not_a_picture(self):
        path = self.path("pictures/notes")
        with open(path, "w") as f:
            f.write("Kubernetes notes\nnothing else\n")
        self.assertEqual(self.gio_type(path), "text/plain")
        self.assertEqual(self.xdg_type(path), "text/plain")

    def test_the_type_is_described_in_english_and_japanese(self):
        with open(self.path("data/mime/image/x-ku.xml"), encoding="utf-8") as f:
            description = f.read()
        self.assertIn("<comment>Ku image</comment>", description)
        self.assertIn('<comment xml:lang="ja">Ku 画像</comment>', description)
        out = run(["gio", "mime", "image/x-ku"], env=self.env, check=False)
        # No application is registered; gio still knows the type.
        self.assertNotIn(b"unknown", out.stderr.lower())


if __name__ == "__main__":
    unittest.main(verbosity=2)
