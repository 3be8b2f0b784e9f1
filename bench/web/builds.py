#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Several builds of the page's WebAssembly module side by side: each
folder given holds a ku.js and ku.wasm (built with other flags, say). All
of them are loaded into one headless Chromium, and each round decodes every
picture with every build (web_decode_rgba, the page's whole-file entry) in
turn, so that the builds share the machine's state; prints the median of
the rounds per picture and build, and each build's median ratio to the
first.

    python3 bench/web/builds.py [--core 7] FOLDER FOLDER...

The pictures are those of bench/pictures/ made into Ku files with kuconv
(--kuconv, default: the web build's)."""

import argparse
import base64
import os
import re
import shutil
import sys
import tempfile

# Nothing compiled is left beside the sources imported here.
sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(os.path.dirname(here))
sys.path.insert(0, os.path.join(root, "tests", "web"))
sys.path.insert(0, here)
from webdriver import Browser  # noqa: E402
from decode import IsolatedServer, ku_files, median  # noqa: E402

PAGE = "<!doctype html><meta charset='utf-8'><title>builds</title>"

# Loads build `index` (its ku.js) and makes a module of it, with the files
# in its memory.
LOAD = """
const [index, files, done] = arguments;
const script = document.createElement('script');
script.src = 'build' + index + '/ku.js';
script.onload = () => {
  const create = createKuModule;
  create().then((m) => {
    const loaded = files.map(([name, data]) => {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      const f = {name, size: bytes.length, at: m._malloc(bytes.length)};
      m.HEAPU8.set(bytes, f.at);
      const facts = m._malloc(64);
      if (m._web_read_header(f.at, f.size, facts, facts + 60) !== 0) throw new Error(name);
      f.rgbaSize = m.HEAPU32[facts >> 2] * m.HEAPU32[(facts >> 2) + 1] * 4;
      f.rgba = m._malloc(f.rgbaSize);
      f.offset = facts;
      return f;
    });
    (window.builds = window.builds || [])[index] = {m, files: loaded};
    done(true);
  });
};
document.head.append(script);
"""

# One round: every picture, every build in turn, `batch` decodes each; the
# median of each batch.
ROUND = """
const [batch] = arguments;
const result = window.builds.map(() => []);
const count = window.builds[0].files.length;
for (let i = 0; i < count; i++) {
  window.builds.forEach(({m, files}, b) => {
    const f = files[i];
    const times = [];
    for (let k = 0; k < batch; k++) {
      const start = performance.now();
      if (m._web_decode_rgba(f.at, f.size, f.rgba, f.rgbaSize, f.offset) !== 0) throw new Error(f.name);
      times.push(performance.now() - start);
    }
    times.sort((x, y) => x - y);
    result[b].push(times[times.length >> 1]);
  });
}
return result;
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folders", nargs="+", help="folders each holding a ku.js and ku.wasm")
    parser.add_argument("--pictures", default=os.path.join(root, "bench", "pictures"))
    parser.add_argument("--kuconv", default=os.path.join(root, "build", "web", "apps", "kuconv", "kuconv"))
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--batch", type=int, default=9)
    parser.add_argument("--core", type=int, default=7, help="the processor to run on; -1: any")
    parser.add_argument("--only", help="only the pictures whose name matches this pattern")
    options = parser.parse_args()
    if options.core >= 0:
        os.sched_setaffinity(0, {options.core})

    serve = tempfile.mkdtemp(prefix="ku-web-builds-")
    try:
        with open(os.path.join(serve, "index.html"), "w") as out:
            out.write(PAGE)
        for i, folder in enumerate(options.folders):
            for name in ["ku.js", "ku.wasm"]:
                if not os.path.exists(os.path.join(folder, name)):
                    sys.exit("builds.py: %s has no %s" % (folder, name))
            os.symlink(os.path.abspath(folder), os.path.join(serve, "build%d" % i))
        files = ku_files(options.pictures, options.kuconv, serve)
        if options.only:
            files = {n: p for n, p in files.items() if re.search(options.only, n)}
        if not files:
            sys.exit("builds.py: no pictures")
        names = list(files)
        encoded = [[n, base64.b64encode(open(files[n], "rb").read()).decode()] for n in names]
        times = [{n: [] for n in names} for _ in options.folders]
        server = IsolatedServer(serve)
        browser = Browser(shutil.which("chromium"), shutil.which("chromedriver"))
        try:
            browser.open(server.url)
            for i in range(len(options.folders)):
                browser.run_async(LOAD, i, encoded)
            for r in range(options.rounds + 1):
                result = browser.run(ROUND, options.batch)
                if r == 0:
                    continue  # warming up
                for b, row in enumerate(result):
                    for n, t in zip(names, row):
                        times[b][n].append(t)
                print("round %d of %d" % (r, options.rounds), file=sys.stderr, flush=True)
        finally:
            browser.close()
            server.close()
    finally:
        shutil.rmtree(serve, ignore_errors=True)

    # A build's name: its folder's, or the one above for a folder "page".
    labels = []
    for f in options.folders:
        path = os.path.normpath(os.path.abspath(f))
        labels.append(os.path.basename(os.path.dirname(path) if os.path.basename(path) == "page" else path))
    print("| picture | " + " | ".join(labels) + " |")
    print("|---" * (len(labels) + 1) + "|")
    ratios = [[] for _ in labels]
    for n in names:
        row = [median(times[b][n]) for b in range(len(labels))]
        for b in range(len(labels)):
            ratios[b].append(row[b] / row[0])
        print("| %s | " % n + " | ".join("%.3f ms" % t for t in row) + " |")
    print("| median ratio to %s | " % labels[0] + " | ".join("%.3f" % median(r) for r in ratios) + " |")


if __name__ == "__main__":
    main()
