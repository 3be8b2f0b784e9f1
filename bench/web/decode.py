#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The web page's decode time in headless Chromium beside the native one.

For each picture the tests make (640 x 400 in 16 colours, 320 x 200 in 256,
640 x 800 in 16), prints the median time of
  - ku_decode, native;
  - web_decode_rgba (the page's entry: decode and palette to RGBA), native;
  - web_decode_rgba in WebAssembly in the browser;
  - the page from a dropped file to its canvas drawn, and to the frame that
    shows it.

Build first: cmake --preset web && cmake --build --preset web --target web_bench
Then run: python3 bench/web/decode.py [--build build/web]"""

import argparse
import base64
import os
import shutil
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(root, "tests", "web"))
from webdriver import Browser, PageServer  # noqa: E402

PICTURES = ["sixteen", "colours256", "tall"]

# Decodes each file in batches of `batch`, since the browser's clock is
# coarse, and returns the median time of one decode.
IN_BROWSER = """
const [files, samples, batch, done] = arguments;
createKuModule().then((m) => {
  const result = {};
  for (const [name, data] of files) {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const at = m._malloc(bytes.length);
    m.HEAPU8.set(bytes, at);
    const facts = m._malloc(40);
    m._web_read_header(at, bytes.length, facts);
    const rgba = m._malloc(m.HEAPU32[facts >> 2] * m.HEAPU32[(facts >> 2) + 1] * 4);
    const times = [];
    for (let s = 0; s < samples; s++) {
      const start = performance.now();
      for (let i = 0; i < batch; i++) {
        if (m._web_decode_rgba(at, bytes.length, rgba) !== 0) throw new Error(name + ' failed');
      }
      times.push((performance.now() - start) / batch);
    }
    times.sort((a, b) => a - b);
    result[name] = times[times.length >> 1];
    m._free(rgba); m._free(facts); m._free(at);
  }
  done(result);
});
"""

# Drops one file on the page and times it until its canvas is drawn, and
# until the frame that shows it.
DROP_TO_FRAME = """
const [name, data, done] = arguments;
const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
const transfer = new DataTransfer();
transfer.items.add(new File([bytes], name));
const main = document.getElementById('pictures');
const before = document.querySelectorAll('.picture').length;
const start = performance.now();
const watch = new MutationObserver(() => {
  if (document.querySelectorAll('.picture').length > before) {
    watch.disconnect();
    const drawn = performance.now() - start;
    requestAnimationFrame(() => done([drawn, performance.now() - start]));
  }
});
watch.observe(main, {childList: true});
document.body.dispatchEvent(new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));
"""


def median(values):
    return sorted(values)[len(values) // 2]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(root, "build", "web"), help="the web preset's build folder")
    parser.add_argument("--rounds", type=int, default=50)
    options = parser.parse_args()

    build = options.build
    folder = tempfile.mkdtemp(prefix="ku-web-bench-")
    try:
        subprocess.run([os.path.join(build, "tests", "web", "web_fixtures"), folder], check=True)
        files = {name: os.path.join(folder, name + ".Ku") for name in PICTURES}
        native = {}
        lines = subprocess.run([os.path.join(build, "web", "web_native_decode"), str(options.rounds)]
                               + list(files.values()), check=True, capture_output=True, text=True).stdout
        for name, line in zip(PICTURES, lines.splitlines()):
            native[name] = [float(v) for v in line.split()[1:]]

        encoded = [[name, base64.b64encode(open(path, "rb").read()).decode()] for name, path in files.items()]
        server = PageServer(os.path.join(build, "page"))
        browser = Browser(shutil.which("chromium"), shutil.which("chromedriver"))
        try:
            browser.open(server.url)
            browser.wait("return document.readyState === 'complete'")
            wasm = browser.run_async(IN_BROWSER, encoded, options.rounds, 10)
            page = {}
            for name, data in encoded:
                times = []
                for _ in range(10):
                    times.append(browser.run_async(DROP_TO_FRAME, name + ".Ku", data))
                    browser.run("document.getElementById('close-all').click()")
                page[name] = [median([t[0] for t in times]), median([t[1] for t in times])]
        finally:
            browser.close()
            server.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print("| picture | ku_decode, native | web_decode_rgba, native | web_decode_rgba, wasm "
          "| drop to drawn | drop to frame |")
    print("|---|---|---|---|---|---|")
    for name in PICTURES:
        print("| %s | %.2f ms | %.2f ms | %.2f ms | %.1f ms | %.1f ms |" % (
            name, native[name][0], native[name][1], wasm[name], page[name][0], page[name][1]))


if __name__ == "__main__":
    main()
