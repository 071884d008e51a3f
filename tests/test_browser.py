"""The dashboard page in a real browser: Debian's Chromium, driven by
playwright-core from tests/browser, against real `tessary serve` processes
run as an ordinary user on small generated trees."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER_DIR = os.path.join(HERE, "browser")
CHROMIUM = "/usr/bin/chromium"
MIB = 1024 * 1024

# File names that would turn into markup, or break quoting, if the page
# ever put disk text into innerHTML.
MARKUP_NAME = "<img src=x onerror=alert(1)>.txt"
QUOTE_NAME = "quote's \"double\" & <amp>.txt"
UNICODE_NAME = "naïve café 東京.txt"
GAP_NAME = "locked <i>gap"
BANNER = re.compile(r"^Korvane: http://127\.0\.0\.1:(\d+) ")


def write(path, data=b"x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def allocate(path, size):
    """A file of `size` bytes whose blocks are allocated without writing
    them, so a 100 MiB folder costs no I/O."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        os.posix_fallocate(fd, 0, size)
    finally:
        os.close(fd)


def sparse(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)


def build_tree(root):
    """The scanned tree: a project with a 110 MiB dependency folder (a
    recovery candidate and a growth sample), a folder of 45 files (more than
    one page), two same-size sparse files (a duplicate lead), names with
    markup, quotes and non-ASCII text, and one unreadable folder."""
    app = os.path.join(root, "projects", "app")
    os.makedirs(os.path.join(app, ".git"))
    write(os.path.join(app, "package.json"), b"{}\n")
    write(os.path.join(app, "src", "main.c"), b"int main(void) { return 0; }\n" * 200)
    allocate(os.path.join(app, "node_modules", "big.bin"), 110 * MIB)
    for i in range(45):
        write(os.path.join(root, "many", f"file-{i:02d}.txt"), b"data\n" * (i + 1))
    sparse(os.path.join(root, "media", "clip-a.mov"), 12 * MIB)
    sparse(os.path.join(root, "media", "clip-b.mov"), 12 * MIB)
    for name in (MARKUP_NAME, QUOTE_NAME, UNICODE_NAME):
        write(os.path.join(root, "odd", name), name.encode() * 10)
    os.makedirs(os.path.join(root, "odd", "<em>markup folder"))
    write(os.path.join(root, "odd", "<em>markup folder", "inner.txt"), b"inner\n")
    write(os.path.join(root, "gone.txt"), b"removed after the first scan\n")
    os.makedirs(os.path.join(root, GAP_NAME))
    write(os.path.join(root, GAP_NAME, "hidden.txt"), b"hidden\n")


def get_json(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return json.loads(r.read())


class Server:
    """One `tessary serve` as an ordinary user; stopped with its process
    group (the server and any scan child). The interval is long so that no
    scheduled scan lands in the middle of the browser tests: they start
    every later scan themselves."""

    def __init__(self, data, root):
        # Port 0: serve takes a free port itself and names it in its banner,
        # so no other program running beside can take it first.
        self.port = None
        cmd = [harness.TESSARY, "--data", data, "--root", root,
               "serve", "--port", "0", "--interval", "3600"]
        if harness.is_root():
            cmd = ["setpriv", f"--reuid={harness.NOBODY}", f"--regid={harness.NOBODY}",
                   "--clear-groups", *cmd]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.lines = []
        self.banner = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)
            match = BANNER.match(line)
            if match and not self.banner.is_set():
                self.port = int(match.group(1))
                self.banner.set()

    def wait_banner(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.banner.wait(0.1):
                return True
            if self.proc.poll() is not None:
                time.sleep(0.2)  # let the reader collect the last lines
                return False
        return False

    def output(self):
        return "".join(self.lines)

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        self.reader.join(5)
        self.proc.stdout.close()


class BrowserTest(unittest.TestCase):
    def setUp(self):
        if not harness.TESSARY:
            self.skipTest("TESSARY is not set")
        node = shutil.which("node")
        if not node:
            self.skipTest("node is not installed (scripts/setup.sh installs it)")
        version = subprocess.run([node, "--version"], capture_output=True,
                                 text=True).stdout.strip()
        if int(version.lstrip("v").split(".")[0] or 0) < 20:
            self.skipTest(f"playwright-core needs Node.js 20 or later, found {version}")
        if not os.path.exists(CHROMIUM):
            self.skipTest("chromium is not installed (scripts/setup.sh installs it)")
        if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
            self.skipTest("tests/browser has no node_modules (scripts/setup.sh installs them)")
        self.node = node
        self.tmp = tempfile.mkdtemp(prefix="korvane-browser-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        os.chmod(self.tmp, 0o755)

    def start(self, name, root):
        data = os.path.join(self.tmp, name + "-data")
        server = Server(data, root)
        self.addCleanup(server.stop)
        if not server.wait_banner():
            out = server.output()
            if "not available in this build" in out:
                self.skipTest("tessary serve is not available in this build yet")
            self.fail("serve did not print its banner:\n" + out)
        return server, data

    def wait_for_index(self, server, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                status = get_json(server.port, "/api/status")
                if status.get("scan") is not None:
                    return status
            except (urllib.error.URLError, OSError, ValueError):
                pass
            time.sleep(0.3)
        self.fail("the first scan did not complete:\n" + server.output())

    def wait_for_progress_state(self, server, wanted, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if get_json(server.port, "/api/progress").get("state") in wanted:
                    return
            except (urllib.error.URLError, OSError, ValueError):
                pass
            time.sleep(0.3)
        self.fail(f"progress never reached {wanted}:\n" + server.output())

    def test_dashboard_in_chromium(self):
        root = os.path.join(self.tmp, "root")
        build_tree(root)
        # A root nobody may list: its first scan fails, so that server keeps
        # showing the first-launch display.
        unscannable = os.path.join(self.tmp, "unscannable")
        os.makedirs(unscannable)
        if harness.is_root():
            for dirpath, dirnames, filenames in os.walk(self.tmp):
                for n in [dirpath, *(os.path.join(dirpath, x) for x in dirnames + filenames)]:
                    os.lchown(n, harness.NOBODY, harness.NOBODY)
        for locked in (os.path.join(root, GAP_NAME), unscannable):
            os.chmod(locked, 0)
            self.addCleanup(os.chmod, locked, 0o755)

        first, _ = self.start("first", unscannable)
        main, data = self.start("main", root)
        status = self.wait_for_index(main)
        self.wait_for_progress_state(first, ("error", "interrupted"))
        # The file removed after the scan makes its dossier fail for real.
        os.unlink(os.path.join(root, "gone.txt"))

        artifacts = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(harness.TESSARY))),
                                 "browser-artifacts")
        os.makedirs(artifacts, exist_ok=True)
        env = dict(os.environ,
                   KORVANE_URL=f"http://127.0.0.1:{main.port}",
                   KORVANE_FIRST_URL=f"http://127.0.0.1:{first.port}",
                   KORVANE_ROOT=status["scan"]["root"],
                   KORVANE_ARTIFACTS=artifacts,
                   KORVANE_CHROMIUM=CHROMIUM)
        args = [self.node, "--test", "--test-reporter=spec", "--test-concurrency=1"]
        # KORVANE_BROWSER_ONLY=pattern runs only the browser tests whose
        # names match, when working on one of them.
        if os.environ.get("KORVANE_BROWSER_ONLY"):
            args.append("--test-name-pattern=" + os.environ["KORVANE_BROWSER_ONLY"])
        result = subprocess.run([*args, "dashboard.test.mjs"],
                                cwd=BROWSER_DIR, env=env, capture_output=True, text=True,
                                timeout=840)
        sys.stdout.write(result.stdout)
        sys.stderr.write(result.stderr)
        self.assertEqual(result.returncode, 0, "browser tests failed (output above)\n"
                         + "main serve:\n" + main.output() + "first serve:\n" + first.output())


if __name__ == "__main__":
    unittest.main()
