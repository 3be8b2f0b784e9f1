# SPDX-License-Identifier: MIT
"""A static file server on localhost and a small WebDriver client for
headless Chromium, for the web page's tests and benchmark.

The client speaks the W3C WebDriver protocol to chromedriver over plain
HTTP, so it needs nothing beyond Python's own library."""

import base64
import http.server
import json
import os
import queue
import re
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

# WebDriver's codes for keys that are not characters.
KEYS = {
    "Tab": "\ue004",
    "Shift": "\ue008",
    "ArrowLeft": "\ue012",
    "ArrowUp": "\ue013",
    "ArrowRight": "\ue014",
    "ArrowDown": "\ue015",
}


class PageServer:
    """Serves one folder on 127.0.0.1 at a free port, in a thread, and keeps
    the path of every request."""

    def __init__(self, folder):
        self.requests = []
        server = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=folder, **kwargs)

            def log_message(self, format, *args):
                server.requests.append(self.path)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class WebDriverError(Exception):
    pass


class Browser:
    """Headless Chromium driven through chromedriver, with a fresh profile
    and downloads going to a folder of its own."""

    def __init__(self, chromium, chromedriver, window=(1400, 1000)):
        self.profile = tempfile.mkdtemp(prefix="ku-web-profile-")
        self.downloads = tempfile.mkdtemp(prefix="ku-web-downloads-")
        self.session = None
        self.driver = subprocess.Popen([chromedriver, "--port=0", "--log-level=SEVERE"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            self._start_session(chromium, window)
        except BaseException:
            self.close()
            raise

    def _start_session(self, chromium, window):
        self.base = "http://127.0.0.1:%d" % self._driver_port()
        args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + self.profile,
                "--window-size=%d,%d" % window, "--force-device-scale-factor=1",
                "--force-color-profile=srgb"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        capabilities = {
            "browserName": "chrome",
            "goog:chromeOptions": {
                "binary": chromium,
                "args": args,
                "prefs": {
                    "download.default_directory": self.downloads,
                    "download.prompt_for_download": False,
                },
            },
            "goog:loggingPrefs": {"browser": "ALL"},
        }
        value = self._call("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}})
        self.session = "/session/" + value["sessionId"]

    def _driver_port(self):
        """The port chromedriver chose, from the line it prints once it
        listens; the rest of its output is read and dropped."""
        found = queue.Queue()

        def read():
            for line in self.driver.stdout:
                match = re.search(r"started successfully on port (\d+)", line)
                if match:
                    found.put(int(match.group(1)))
            found.put(None)

        threading.Thread(target=read, daemon=True).start()
        try:
            port = found.get(timeout=30)
        except queue.Empty:
            port = None
        if port is None:
            raise WebDriverError("chromedriver did not start")
        return port

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as response:
                reply = json.load(response)
        except urllib.error.HTTPError as error:
            reply = json.load(error)
            value = reply.get("value", {})
            raise WebDriverError("%s %s: %s: %s" % (method, path, value.get("error"),
                                                    value.get("message", "").splitlines()[0]))
        return reply.get("value")

    def command(self, method, path, body=None):
        return self._call(method, self.session + path, body)

    def close(self):
        try:
            if self.session:
                self._call("DELETE", self.session)
        finally:
            self.driver.terminate()
            try:
                self.driver.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
            shutil.rmtree(self.profile, ignore_errors=True)
            shutil.rmtree(self.downloads, ignore_errors=True)

    def open(self, url):
        self.command("POST", "/url", {"url": url})

    def find(self, selector):
        return self.command("POST", "/element", {"using": "css selector", "value": selector})

    def find_all(self, selector):
        return self.command("POST", "/elements", {"using": "css selector", "value": selector})

    def click(self, element):
        self.command("POST", "/element/%s/click" % element[ELEMENT], {})

    def send_keys(self, element, text):
        self.command("POST", "/element/%s/value" % element[ELEMENT], {"text": text})

    def label(self, element):
        """The accessible name the browser computes for the element."""
        return self.command("GET", "/element/%s/computedlabel" % element[ELEMENT])

    def run(self, script, *args):
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args, timeout=120):
        """Runs script with a callback as its last argument and returns
        what the script passes to it."""
        self.command("POST", "/timeouts", {"script": int(timeout * 1000)})
        return self.command("POST", "/execute/async", {"script": script, "args": list(args)})

    def keys(self, *names):
        """Presses and releases each key in turn: a name of KEYS or a character."""
        actions = []
        for name in names:
            key = KEYS.get(name, name)
            actions += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
        self.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def screenshot(self, path):
        with open(path, "wb") as out:
            out.write(base64.b64decode(self.command("GET", "/screenshot")))

    def console(self):
        """The browser's console entries since the last call."""
        return self.command("POST", "/se/log", {"type": "browser"})

    def wait(self, script, *args, timeout=30):
        """Runs script until it returns something true, and returns that."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.run(script, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                raise WebDriverError("timed out waiting for: " + script)
            time.sleep(0.05)
