"""The scanner end to end: what a scan stores against an independent oracle
(find), the lock, ownership under sudo, mount points, scans killed at random
moments, readers during publication and the terminal progress line."""

import fcntl
import json
import os
import pty
import random
import select
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

from harness import EngineCase, NOBODY, TESSARY, is_root, run

LOCKED = "Another scan owns the index; no second scan started"
# The key sets of the progress file's three forms.
IDLE = ["completed", "entries", "errors", "state"]
RUNNING = ["elapsed_seconds", "entries", "errors", "files", "path", "pid",
           "started", "state"]
STARTING = [k for k in RUNNING if k != "path"]


def rows(data):
    """All entries rows of the published catalog, by path."""
    db = sqlite3.connect(f"file:{data}/index.sqlite?mode=ro", uri=True)
    try:
        cur = db.execute("SELECT path,parent,name,kind,logical,allocated,files,"
                         "dev,inode,nlink FROM entries")
        cols = [c[0] for c in cur.description]
        return {r[0]: dict(zip(cols, r)) for r in cur}
    finally:
        db.close()


def catalog_is_whole(path):
    """Opens a catalog read-only and checks it is a finished one."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        assert db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        assert db.execute("SELECT count(*) FROM meta").fetchone()[0] == 1
        indexes = {r[0] for r in db.execute(
            "SELECT name FROM sqlite_master WHERE type='index'")}
        assert {"entries_parent", "entries_size", "entries_cat"} <= indexes
        json.loads(db.execute("SELECT value FROM meta").fetchone()[0])
    finally:
        db.close()


def make_files(root, count, per_dir=500):
    for i in range(count):
        d = os.path.join(root, f"d{i // per_dir:03}")
        if i % per_dir == 0:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i}"), "wb") as f:
            f.write(b"x" * (i % 7))


class WhatAScanStores(EngineCase):
    def test_differential_against_find_as_ordinary_user(self):
        r = self.root
        os.makedirs(f"{r}/a/b/c")
        os.makedirs(f"{r}/other")
        os.makedirs(f"{r}/closed/inside")
        with open(f"{r}/a/b/c/data.bin", "wb") as f:
            f.write(os.urandom(10000))
        with open(f"{r}/a/small", "wb") as f:
            f.write(b"hello")
        open(f"{r}/a/empty", "wb").close()
        with open(f"{r}/other/sparse", "wb") as f:
            f.truncate(50 * 1024 * 1024)
            f.seek(1024 * 1024)
            f.write(b"y" * 8192)
        os.link(f"{r}/a/small", f"{r}/a/b/small-again")      # same tree
        os.link(f"{r}/a/b/c/data.bin", f"{r}/other/data.bin")  # across
        os.symlink(f"{r}/a/b/c/data.bin", f"{r}/other/to-file")
        os.symlink(f"{r}/a", f"{r}/other/to-dir")
        with open(f"{r}/closed/inside/hidden", "wb") as f:
            f.write(b"z" * 3000)
        os.mkfifo(f"{r}/other/fifo")
        self.chown_tree()
        os.chmod(f"{r}/closed", 0)

        user = NOBODY if is_root() else None
        scan = self.engine("--json", "scan", user=user)
        self.assertEqual(scan.returncode, 0, scan.stderr)
        self.assertEqual(scan.stderr, "")
        record = json.loads(scan.stdout)

        find = subprocess.run(
            (["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
              "--clear-groups"] if user else []) +
            ["find", r, "-xdev", "-type", "f", "-printf", "%s %b %i %n\\n"],
            capture_output=True, text=True)
        logical = allocated = files = 0
        seen = set()
        for line in find.stdout.split("\n"):
            if not line:
                continue
            size, blocks, inode, nlink = map(int, line.split())
            if int(nlink) >= 2 and inode in seen:
                continue
            seen.add(inode)
            logical += size
            allocated += blocks * 512
            files += 1

        entries = rows(self.data)
        top = entries[r]
        self.assertEqual((top["logical"], top["allocated"], top["files"]),
                         (logical, allocated, files))
        self.assertEqual(record["logical_bytes"], logical)
        self.assertEqual(record["referenced_file_blocks_bytes"], allocated)
        hidden = 0 if user else 1  # root reads the closed directory
        self.assertEqual(record["files"], 6 + hidden)
        self.assertEqual(record["hardlink_aliases"], 2)
        self.assertEqual(record["symlinks"], 2)
        self.assertEqual(record["directories"], 6 + hidden)
        # Every directory row is the sum over its subtree.
        for path, row in entries.items():
            if row["kind"] != "directory":
                continue
            below = [e for p, e in entries.items()
                     if e["kind"] != "directory" and p.startswith(path + "/")]
            self.assertEqual(
                (row["logical"], row["allocated"], row["files"]),
                (sum(e["logical"] for e in below),
                 sum(e["allocated"] for e in below),
                 sum(e["files"] for e in below)), path)
        self.assertEqual(entries[f"{r}/other/to-dir"]["kind"], "symlink")
        self.assertNotIn(f"{r}/other/to-dir/small", entries)
        self.assertEqual(entries[f"{r}/other/fifo"]["kind"], "special")

        if user:
            # The unreadable directory has its own row, nothing below it.
            closed = entries[f"{r}/closed"]
            self.assertEqual((closed["files"], closed["logical"]), (0, 0))
            self.assertNotIn(f"{r}/closed/inside", entries)
            self.assertEqual(record["errors"], 1)
            self.assertIn(f"{r}/closed", record["error_examples"][0])
            self.assertIn("Permission denied", record["error_examples"][0])
        os.chmod(f"{r}/closed", 0o755)

    def test_state_directory_inside_the_root_is_not_indexed(self):
        self.data = os.path.join(self.root, "private-state")
        with open(os.path.join(self.root, "kept"), "wb") as f:
            f.write(b"1")
        self.ok_json("scan")
        record = self.ok_json("scan")  # the second scan sees the first's files
        self.assertEqual(record["errors"], 0)
        self.assertEqual(record["files"], 1)
        self.assertEqual(sorted(rows(self.data)),
                         [self.root, os.path.join(self.root, "kept")])

    @unittest.skipUnless(is_root(), "mounting needs root")
    def test_mount_point_is_a_zero_total_row(self):
        mnt = os.path.join(self.root, "mnt")
        os.mkdir(mnt)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs",
                           mnt]).returncode != 0:
            self.skipTest("cannot mount tmpfs here")
        self.addCleanup(subprocess.run, ["umount", "-l", mnt])
        with open(os.path.join(mnt, "inside"), "wb") as f:
            f.write(b"x" * 5000)
        record = self.ok_json("scan")
        entries = rows(self.data)
        self.assertEqual(
            (entries[mnt]["kind"], entries[mnt]["logical"], entries[mnt]["files"]),
            ("directory", 0, 0))
        self.assertNotIn(os.path.join(mnt, "inside"), entries)
        self.assertEqual(record["directories"], 2)


class Lifecycle(EngineCase):
    def test_second_scan_refused_while_the_lock_is_held(self):
        os.makedirs(self.data, mode=0o700)
        with open(os.path.join(self.data, "scan.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            plain = self.engine("scan")
            as_json = self.engine("--json", "scan")
        cause = os.strerror(11)  # EWOULDBLOCK
        self.assertEqual((plain.returncode, plain.stdout, plain.stderr),
                         (1, "", f"Error: {LOCKED}: {cause}\n"))
        self.assertEqual(json.loads(as_json.stderr), {"error": f"{LOCKED}: {cause}"})
        self.assertEqual(as_json.returncode, 1)
        self.assertEqual(sorted(os.listdir(self.data)), ["scan.lock"])
        self.ok_json("scan")  # the lock went with its holder

    @unittest.skipUnless(is_root(), "ownership under sudo needs root")
    def test_sudo_user_owns_every_state_file(self):
        with open(os.path.join(self.root, "f"), "wb") as f:
            f.write(b"data")
        env = {"SUDO_UID": "501", "SUDO_GID": "20"}
        self.ok_json("scan", env=env)
        self.ok_json("scan", env=env)  # reuses what the first one made
        names = sorted(os.listdir(self.data))
        self.assertEqual(names, ["history.sqlite", "index.sqlite",
                                 "progress.json", "scan.lock"])
        for name in ["", *names]:
            st = os.stat(os.path.join(self.data, name))
            self.assertEqual((st.st_uid, st.st_gid), (501, 20), name or "data")

        bad = self.engine("scan", env={"SUDO_UID": "abc", "SUDO_GID": "20"})
        self.assertEqual(bad.returncode, 1)
        self.assertIn("SUDO_UID", bad.stderr)


class BusyTree(unittest.TestCase):
    """One tree of 45,000 files (three commits' worth of rows) shared by
    the tests that interrupt or watch running scans."""

    @classmethod
    def setUpClass(cls):
        if not TESSARY:
            raise unittest.SkipTest("TESSARY is not set")
        cls.tmp = tempfile.mkdtemp(prefix="korvane-e2e-busy-")
        cls.root = os.path.join(cls.tmp, "root")
        os.mkdir(cls.root)
        make_files(cls.root, 45000)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="state-", dir=self.tmp)
        self.addCleanup(shutil.rmtree, self.data, True)

    def scan(self, *extra):
        r = run(["--data", self.data, "--root", self.root, "--json", *extra, "scan"])
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def progress(self):
        r = run(["--data", self.data, "--root", self.root, "--json", "progress"])
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def launch(self, terminal):
        """Starts a scan; with `terminal` its standard error is one, so that
        it shows its live line. Returns the process and the terminal."""
        if not terminal:
            return subprocess.Popen(
                [TESSARY, "--data", self.data, "--root", self.root, "--json",
                 "scan"], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL), None
        leader, follower = pty.openpty()
        p = subprocess.Popen([TESSARY, "--data", self.data, "--root",
                              self.root, "scan"],
                             stdout=subprocess.DEVNULL, stderr=follower)
        os.close(follower)
        self.addCleanup(os.close, leader)
        return p, leader

    @staticmethod
    def walk_ended(leader):
        """Reads the live line until it is erased for good, which a scan
        does when its walk is over and the finishing work begins."""
        tail = b""
        while select.select([leader], [], [], 60)[0]:
            try:
                chunk = os.read(leader, 65536)
            except OSError:
                return
            if not chunk:
                return
            tail = (tail + chunk)[-8:]
            if tail.endswith(b"\r\x1b[K"):
                return

    def test_killed_scans_leave_the_previous_catalog(self):
        first = self.scan()
        self.assertEqual(first["files"], 45000)
        index = os.path.join(self.data, "index.sqlite")
        # A rescan like those killed below, timed: it walks for `walking`
        # seconds after launch, then the finishing script (commit, indexes,
        # ANALYZE), publication and history take `finishing` seconds.
        t0 = time.monotonic()
        p, terminal = self.launch(terminal=True)
        self.walk_ended(terminal)
        walking = time.monotonic() - t0
        self.assertEqual(p.wait(), 0)
        finishing = time.monotonic() - t0 - walking
        rng = random.Random(7)
        # Five kills from launch to the end of the walk (commits included),
        # five in the finishing work, which a moment timed from launch
        # easily misses.
        for after_walk in [False] * 5 + [True] * 5:
            p, terminal = self.launch(terminal=after_walk)
            if after_walk:
                self.walk_ended(terminal)
                time.sleep(rng.uniform(0.0, finishing))
            else:
                time.sleep(rng.uniform(0.0, walking))
            p.send_signal(signal.SIGKILL)
            p.wait()
            catalog_is_whole(index)
            with open(os.path.join(self.data, "progress.json")) as f:
                stored = json.load(f)
            if stored["state"] == "scanning":
                self.assertEqual(stored["pid"], p.pid)
                self.assertIn(sorted(stored), [STARTING, RUNNING])
                self.assertEqual(self.progress()["state"], "interrupted")
            self.assertEqual(self.scan()["files"], 45000)
            self.assertEqual(self.progress()["state"], "idle")

    def test_readers_never_see_a_partial_catalog(self):
        self.scan()
        failures = []
        forms = set()
        stop = threading.Event()
        index = os.path.join(self.data, "index.sqlite")
        progress = os.path.join(self.data, "progress.json")

        def read():
            reads = 0
            while not stop.is_set():
                try:
                    catalog_is_whole(index)
                    with open(progress) as f:
                        forms.add(tuple(sorted(json.load(f))))
                    reads += 1
                except Exception as e:  # any failure is the finding
                    failures.append(repr(e))
            failures.append(None if reads else "no reads")

        reader = threading.Thread(target=read)
        reader.start()
        try:
            for _ in range(3):
                self.scan()
        finally:
            stop.set()
            reader.join()
        self.assertEqual([f for f in failures if f], [])
        self.assertIn(tuple(IDLE), forms)
        self.assertLessEqual(forms, {tuple(IDLE), tuple(RUNNING),
                                     tuple(STARTING)})

    def test_live_line_only_on_a_terminal(self):
        leader, follower = pty.openpty()
        p = subprocess.Popen([TESSARY, "--data", self.data, "--root", self.root,
                              "scan"], stdout=subprocess.PIPE, stderr=follower)
        os.close(follower)
        shown = b""
        while True:
            ready, _, _ = select.select([leader], [], [], 60)
            if not ready:
                break
            try:
                chunk = os.read(leader, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        out, _ = p.communicate(timeout=120)
        os.close(leader)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(json.loads(out)["files"], 45000)
        # Counts, elapsed time and as much of the current path as fits.
        self.assertRegex(shown, rb"\r\x1b\[K\d+ entries, \d+ files, 0 errors, "
                                rb"\d+s (\.\.\.)?\S*/root/d\d{3}/f\d+")
        self.assertTrue(shown.endswith(b"\r\x1b[K"), shown[-80:])

        quiet = run(["--data", self.data, "--root", self.root, "scan"])
        self.assertEqual((quiet.returncode, quiet.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
