#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The web page's decode in headless Chromium beside the native ku_decode.

Takes the real pictures of bench/pictures/ (16 and 256 colours, 640 x 400),
makes Ku files of them with kuconv, and times in interleaved rounds, each
round all of:
  - native: ku_decode (to colour numbers) and web_decode_rgba (the page's
    whole-file entry, to RGBA), compiled for this machine, the entry also
    cold (after 8 MB of other memory has been written);
  - wasm: web_decode_rgba in the page's own WebAssembly module, in Chromium;
  - page: each file dropped on the page, as a person drops it; the page
    reports the milliseconds it spent in the library (wasm) and around it
    (JavaScript: the file's bytes into the module's memory, the rows onto
    the canvas), and the sum is the page's decode; apart from it, the time the browser takes to make a new
    canvas's pixels, which the page has done before it reads the file.
Prints the median over the rounds of each, per picture, the page's decode
over the native ku_decode, and the median and the worst of that ratio for
the 16- and the 256-colour pictures.

The whole run (this script, chromedriver, Chromium and the native side) is
held to one processor (--core), so that the others' work on the machine
disturbs it less. The page is served cross-origin isolated, which gives the
browser's clock its fine resolution (5 us instead of 100 us).

Build first: cmake --preset web && cmake --build --preset web --target web_bench
Then run: python3 bench/web/decode.py [--build build/web] [--core 7]"""

import argparse
import base64
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

# Nothing compiled is left beside the sources imported here.
sys.dont_write_bytecode = True
root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(root, "tests", "web"))
from webdriver import Browser  # noqa: E402

# Puts the files into the page, as File objects for the drops and, for the
# wasm entry, in a module of its own made from the page's ku.js and ku.wasm.
SET_UP = """
const [files, done] = arguments;
window.benchFiles = files.map(([name, data]) => {
  const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
  return {name, bytes, file: new File([bytes], name)};
});
createKuModule().then((m) => {
  for (const f of window.benchFiles) {
    f.at = m._malloc(f.bytes.length);
    m.HEAPU8.set(f.bytes, f.at);
    const facts = m._malloc(64);
    if (m._web_read_header(f.at, f.bytes.length, facts, facts + 60) !== 0) throw new Error(f.name);
    f.rgbaSize = m.HEAPU32[facts >> 2] * m.HEAPU32[(facts >> 2) + 1] * 4;
    f.rgba = m._malloc(f.rgbaSize);
    m._free(facts);
  }
  window.benchModule = m;
  done(self.crossOriginIsolated === true);
});
"""

# One round of the wasm entry: each file decoded `batch` times, each decode
# timed; the median of them, in milliseconds.
WASM_ROUND = """
const [batch] = arguments;
const m = window.benchModule;
const offset = m._malloc(4);
const result = {};
for (const f of window.benchFiles) {
  const times = [];
  for (let i = 0; i < batch; i++) {
    const start = performance.now();
    const code = m._web_decode_rgba(f.at, f.bytes.length, f.rgba, f.rgbaSize, offset);
    times.push(performance.now() - start);
    if (code !== 0) throw new Error(f.name + ': ' + code);
  }
  times.sort((a, b) => a - b);
  result[f.name] = times[times.length >> 1];
}
m._free(offset);
return result;
"""

# Drops one file on the page and waits until its card is settled; returns
# the milliseconds the page counted in the library, around it (JavaScript:
# the bytes into the module's memory, the rows onto the canvas) and in
# making the canvas's pixels.
DROP = """
const [index, done] = arguments;
const f = window.benchFiles[index];
const transfer = new DataTransfer();
transfer.items.add(f.file);
const pictures = document.getElementById('pictures');
const before = document.querySelectorAll('.picture').length;
const look = () => {
  const cards = document.querySelectorAll('.picture');
  const card = cards[cards.length - 1];
  if (cards.length > before && pictures.getAttribute('aria-busy') === 'false') {
    const result = card.dataset.decoding === undefined ? null
        : [Number(card.dataset.decoding), Number(card.dataset.javascript), Number(card.dataset.preparing || 0)];
    document.getElementById('close-all').click();
    done(result);
  } else {
    setTimeout(look, 1);
  }
};
document.body.dispatchEvent(new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));
setTimeout(look, 0);
"""


class IsolatedServer:
    """Serves one folder on 127.0.0.1, cross-origin isolated."""

    def __init__(self, folder):
        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=folder, **kwargs)

            def end_headers(self):
                self.send_header("Cross-Origin-Opener-Policy", "same-origin")
                self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
                self.send_header("Cache-Control", "no-store")
                super().end_headers()

            def log_message(self, format, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def ku_files(source, kuconv, folder):
    """The Ku files to time, by name: those in source, and those kuconv
    makes of its PNG files."""
    names = sorted(os.listdir(source))
    pngs = [os.path.join(source, n) for n in names if n.lower().endswith(".png")]
    if pngs:
        if not kuconv or not os.access(kuconv, os.X_OK):
            sys.exit("decode.py: kuconv is needed to make Ku files of %s (--kuconv)" % source)
        subprocess.run([kuconv, "-o", folder] + pngs, check=True, stderr=subprocess.DEVNULL)
    files = {}
    for n in names:
        stem, extension = os.path.splitext(n)
        if extension.lower() == ".ku":
            files[stem] = os.path.join(source, n)
        elif extension.lower() == ".png":
            files[stem] = os.path.join(folder, stem + ".Ku")
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(root, "build", "web"), help="the web preset's build folder")
    parser.add_argument("--pictures", default=os.path.join(root, "bench", "pictures"),
                        help="a folder of PNG pictures (made into Ku files) or of Ku files")
    parser.add_argument("--native", help="the native side (default: web_native_decode of the build)")
    parser.add_argument("--kuconv", help="the converter (default: kuconv of the build)")
    parser.add_argument("--rounds", type=int, default=15, help="interleaved rounds (default 15)")
    parser.add_argument("--batch", type=int, default=15, help="decodes a round of each native and wasm one")
    parser.add_argument("--drops", type=int, default=3, help="drops on the page of each file a round")
    parser.add_argument("--core", type=int, default=7, help="the processor to run on; -1: any")
    parser.add_argument("--only", help="only the pictures whose name matches this pattern")
    parser.add_argument("--json", help="also write every round's figures to this file")
    options = parser.parse_args()

    build = options.build
    native_program = options.native or os.path.join(build, "web", "web_native_decode")
    kuconv = options.kuconv or os.path.join(build, "apps", "kuconv", "kuconv")
    page_folder = os.path.join(build, "page")
    for path in [native_program, os.path.join(page_folder, "ku.wasm")]:
        if not os.path.exists(path):
            sys.exit("decode.py: %s is missing; build the web_bench target first" % path)
    chromium, chromedriver = shutil.which("chromium"), shutil.which("chromedriver")
    if not chromium or not chromedriver:
        sys.exit("decode.py: needs chromium and chromedriver")
    if options.core >= 0:
        # Inherited by everything started from here on.
        os.sched_setaffinity(0, {options.core})

    folder = tempfile.mkdtemp(prefix="ku-web-bench-")
    try:
        files = ku_files(options.pictures, kuconv, folder)
        if options.only:
            files = {n: p for n, p in files.items() if re.search(options.only, n)}
        if not files:
            sys.exit("decode.py: no pictures")
        names = list(files)
        encoded = [[n + ".Ku", base64.b64encode(open(files[n], "rb").read()).decode()] for n in names]
        colours = {}
        rounds = {n: {"native": [], "native_rgba": [], "native_cold": [], "wasm": [], "page_wasm": [], "page_js": [], "canvas": []} for n in names}

        server = IsolatedServer(page_folder)
        browser = Browser(chromium, chromedriver)
        try:
            browser.open(server.url)
            browser.wait("return document.readyState === 'complete'")
            isolated = browser.run_async(SET_UP, encoded)
            # Round 0 warms up (the browser compiles the hot code again,
            # optimised, once it has run) and is not counted.
            for r in range(options.rounds + 1):
                lines = subprocess.run([native_program, str(options.batch)] + [files[n] for n in names],
                                       check=True, capture_output=True, text=True).stdout.splitlines()
                wasm = browser.run(WASM_ROUND, options.batch)
                page = {}
                for i, n in enumerate(names):
                    drops = [browser.run_async(DROP, i) for _ in range(options.drops)]
                    if any(d is None for d in drops):
                        sys.exit("decode.py: the page did not decode %s" % n)
                    page[n] = [median([d[k] for d in drops]) for k in range(3)]
                if r == 0:
                    continue
                for n, line in zip(names, lines):
                    values = line.split()
                    colours[n] = int(values[1])
                    rounds[n]["native"].append(float(values[2]))
                    rounds[n]["native_rgba"].append(float(values[3]))
                    rounds[n]["native_cold"].append(float(values[4]))
                    rounds[n]["wasm"].append(wasm[n + ".Ku"])
                    rounds[n]["page_wasm"].append(page[n][0])
                    rounds[n]["page_js"].append(page[n][1])
                    rounds[n]["canvas"].append(page[n][2])
                print("round %d of %d" % (r, options.rounds), file=sys.stderr, flush=True)
            version = browser.run("return navigator.userAgent")
        finally:
            browser.close()
            server.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    if options.json:
        with open(options.json, "w") as out:
            json.dump({"browser": version, "core": options.core, "isolated": isolated, "colours": colours,
                       "rounds": rounds}, out,
                      indent=1)

    print("%s; core %s; browser clock %s; %d rounds, medians" % (
        version, options.core if options.core >= 0 else "any", "5 us (isolated)" if isolated else "100 us",
        options.rounds))
    print()
    print("| picture | native ku_decode | native entry | native entry cold | wasm entry | page: wasm | page: JS | page "
          "| page / native | page / native entry | wasm entry / native | wasm entry / native entry "
          "| canvas set-up |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    # The page against ku_decode, and against the same work (decode and
    # RGBA) done natively: what the WebAssembly and the browser add.
    ratios = {16: [], 256: []}
    entry_ratios = {16: [], 256: []}
    for n in names:
        f = {k: median(v) for k, v in rounds[n].items()}
        # The page's decode: its median time in the library plus its median
        # time in JavaScript, each over the rounds.
        page_ms = f["page_wasm"] + f["page_js"]
        ratio = page_ms / f["native"]
        entry_ratio = page_ms / f["native_rgba"]
        ratios[colours[n]].append((ratio, n))
        entry_ratios[colours[n]].append((entry_ratio, n))
        print("| %s | %.3f ms | %.3f ms | %.3f ms | %.3f ms | %.3f ms | %.3f ms | %.3f ms | %.2f | %.2f | %.2f "
              "| %.2f | %.3f ms |" % (
                  n, f["native"], f["native_rgba"], f["native_cold"], f["wasm"], f["page_wasm"], f["page_js"], page_ms, ratio,
                  entry_ratio, f["wasm"] / f["native"], f["wasm"] / f["native_rgba"], f["canvas"]))
    print()
    for count in ratios:
        for label, found in [("native", ratios[count]), ("native entry", entry_ratios[count])]:
            if found:
                worst = max(found)
                print("%d colours: page / %s median %.2f, worst %.2f (%s)" % (
                    count, label, median([r for r, _ in found]), worst[0], worst[1]))


if __name__ == "__main__":
    main()
