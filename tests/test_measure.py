"""`measure`: the union of physical data extents under a selection, on real
copy-on-write volumes (loop-mounted XFS with reflink, btrfs) that each test
class sets up and tears down itself."""

import fcntl
import json
import os
import shutil
import struct
import subprocess
import tempfile
import threading
import unittest

from harness import TESSARY, EngineCase, is_root, run

MIB = 1 << 20
FICLONERANGE = 0x4020940D
BUDGET = "Measurement budget reached; narrow the selection"
COMPRESSED = "Compressed data requires a different measurement method"
MISSING = "No such file or directory (os error 2)"
TIMEOUT_OBJECT = {"complete": False, "error": "Measurement timed out; narrow selection"}


def write_random(path, size):
    with open(path, "wb") as f:
        f.write(os.urandom(size))


def clone_range(src, dst, src_offset, length, dst_offset):
    s = os.open(src, os.O_RDONLY)
    d = os.open(dst, os.O_RDWR)
    try:
        fcntl.ioctl(d, FICLONERANGE, struct.pack("qQQQ", s, src_offset, length, dst_offset))
    finally:
        os.close(s)
        os.close(d)


class Volume:
    """A file system of `kind` in an image file, loop-mounted at `mnt`."""

    MKFS = {"xfs": ["mkfs.xfs", "-q", "-m", "reflink=1"], "btrfs": ["mkfs.btrfs", "-q"]}

    def __init__(self, kind, parent, size=320 * MIB):
        self.dir = tempfile.mkdtemp(prefix=f"korvane-{kind}-", dir=parent)
        self.mnt = os.path.join(self.dir, "mnt")
        self.mounted = False
        image = os.path.join(self.dir, "image")
        with open(image, "wb") as f:
            f.truncate(size)
        os.mkdir(self.mnt)
        made = subprocess.run([*self.MKFS[kind], image], capture_output=True, text=True)
        if made.returncode != 0:
            self.close()
            raise unittest.SkipTest(f"mkfs for {kind} failed: {made.stderr.strip()}")
        mounted = subprocess.run(["mount", "-o", "loop", image, self.mnt],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.close()
            raise unittest.SkipTest(f"cannot loop-mount {kind}: {mounted.stderr.strip()}")
        self.mounted = True

    def close(self):
        if self.mounted:
            subprocess.run(["umount", self.mnt], check=True)
            self.mounted = False
        shutil.rmtree(self.dir, ignore_errors=True)


def mount_volume(owner, kind, parent=None):
    """Mounts a fresh volume, unmounted by `owner`'s cleanup even on failure."""
    if not is_root():
        raise unittest.SkipTest("loop mounts need root")
    if shutil.which(Volume.MKFS[kind][0]) is None:
        raise unittest.SkipTest(f"{Volume.MKFS[kind][0]} is not installed")
    volume = Volume(kind, parent)
    owner.addCleanup(volume.close)
    return volume


class MeasureCase(EngineCase):
    def setUp(self):
        super().setUp()
        os.mkdir(self.data)

    def measure(self, selection, *extra, data=None):
        """Runs `measure` with --json; returns the parsed result."""
        r = run(["--data", data or self.data, "--json", "measure", selection, *extra])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        return json.loads(r.stdout)

    def assertComplete(self, result, unique, reported):
        self.assertEqual(result["errors"], [])
        self.assertIs(result["complete"], True)
        self.assertEqual(result["unique_data_bytes"], unique)
        self.assertEqual(result["observed_data_bytes"], unique)
        self.assertEqual(result["reported_file_blocks_bytes"], reported)
        self.assertEqual(result["shared_bytes_not_double_counted"], max(reported - unique, 0))


class CopyOnWrite(MeasureCase):
    """On XFS with reflink: clones, partial clones, links, holes."""

    def setUp(self):
        super().setUp()
        self.vol = mount_volume(self, "xfs")
        self.sel = os.path.join(self.vol.mnt, "sel")
        os.mkdir(self.sel)
        self.data = os.path.join(self.vol.mnt, "data")
        os.mkdir(self.data)

    def path(self, name):
        return os.path.join(self.sel, name)

    def test_two_clones_count_their_blocks_once(self):
        write_random(self.path("a"), MIB)
        subprocess.run(["cp", "--reflink=always", self.path("a"), self.path("b")], check=True)
        result = self.measure(self.sel)
        self.assertComplete(result, unique=MIB, reported=2 * MIB)
        self.assertEqual(result["shared_bytes_not_double_counted"], MIB)
        self.assertEqual((result["files_visited"], result["distinct_files_measured"]), (2, 2))
        self.assertEqual(result["method"], "physical_extent_union")
        self.assertIsNone(result["reclaimable_bytes"])
        self.assertTrue(result["scope"].startswith("Data extents referenced within this selection"))
        self.assertIsInstance(result["duration_seconds"], float)

    def test_partial_clone_shares_only_its_range(self):
        write_random(self.path("src"), MIB)
        write_random(self.path("part"), MIB)
        clone_range(self.path("src"), self.path("part"), 0, 256 * 1024, 256 * 1024)
        both = self.measure(self.sel)
        self.assertComplete(both, unique=2 * MIB - 256 * 1024, reported=2 * MIB)
        # Alone, the partly cloned file shares nothing with itself.
        self.assertComplete(self.measure(self.path("part")), unique=MIB, reported=MIB)

    def test_links_holes_and_empty_files(self):
        write_random(self.path("h"), 64 * 1024)
        os.link(self.path("h"), self.path("h2"))
        with open(self.path("sparse"), "wb") as f:
            f.truncate(10 * MIB)
            f.seek(4 * MIB)
            f.write(os.urandom(8192))
        open(self.path("empty"), "wb").close()
        outside = os.path.join(self.vol.mnt, "outside")
        write_random(outside, MIB)
        os.symlink(outside, self.path("link"))
        self.assertEqual(os.stat(self.path("sparse")).st_blocks * 512, 8192)

        result = self.measure(self.sel)
        self.assertComplete(result, unique=64 * 1024 + 8192, reported=64 * 1024 + 8192)
        # h and h2 are one file; the link is no file at all.
        self.assertEqual((result["files_visited"], result["distinct_files_measured"]), (4, 3))

        empty = self.measure(self.path("empty"))
        self.assertComplete(empty, unique=0, reported=0)
        self.assertEqual(empty["files_visited"], 1)


class Compressed(MeasureCase):
    def test_compressed_file_is_left_out_and_the_rest_measured(self):
        vol = mount_volume(self, "btrfs")
        sel = os.path.join(vol.mnt, "sel")
        os.mkdir(sel)
        packed = os.path.join(sel, "packed")
        open(packed, "wb").close()
        subprocess.run(["chattr", "+c", packed], check=True)
        write_random(packed, 200 * 1024)
        write_random(os.path.join(sel, "plain"), 200 * 1024)
        result = self.measure(sel)
        self.assertEqual(result["errors"], [COMPRESSED])
        self.assertIs(result["complete"], False)
        self.assertIsNone(result["unique_data_bytes"])
        self.assertIsNone(result["shared_bytes_not_double_counted"])
        self.assertEqual(result["distinct_files_measured"], 1)
        self.assertEqual(result["observed_data_bytes"], 200 * 1024)


class Selection(MeasureCase):
    """What the walk enters and counts. Empty files keep these independent of
    the file system under the temporary folder."""

    def files(self, directory, count):
        os.makedirs(directory, exist_ok=True)
        for i in range(count):
            open(os.path.join(directory, f"f{i}"), "wb").close()

    def test_state_directory_inside_selection_is_not_visited(self):
        state = os.path.join(self.root, "state")
        self.files(state, 3)
        self.files(self.root, 2)
        result = self.measure(self.root, data=state)
        self.assertIs(result["complete"], True)
        self.assertEqual(result["files_visited"], 2)

    def test_file_cap_boundary(self):
        self.files(self.root, 3)
        at_cap = self.measure(self.root, "--max-files", "3")
        self.assertIs(at_cap["complete"], True)
        self.assertEqual(at_cap["files_visited"], 3)
        self.files(self.root, 4)
        over = self.measure(self.root, "--max-files", "3")
        self.assertEqual((over["errors"], over["files_visited"]), ([BUDGET], 3))
        self.assertIsNone(over["unique_data_bytes"])
        zero = self.measure(self.root, "--max-files", "0")
        self.assertEqual((zero["errors"], zero["files_visited"]), ([BUDGET], 1))

    def test_mounted_volume_below_selection_is_not_entered(self):
        if not is_root():
            self.skipTest("mounting needs root")
        self.files(self.root, 1)
        inner = os.path.join(self.root, "inner")
        os.mkdir(inner)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "korvane-test", inner],
                       check=True)
        self.addCleanup(subprocess.run, ["umount", inner], check=True)
        self.files(inner, 5)
        result = self.measure(self.root)
        self.assertIs(result["complete"], True, result["errors"])
        self.assertEqual(result["files_visited"], 1)

    def test_unresolvable_paths_fail_with_the_system_error(self):
        missing = os.path.join(self.root, "missing")
        cases = [  # (selection, state directory)
            (missing, self.data),
            (self.root, os.path.join(self.root, "no-state")),
        ]
        for selection, state in cases:
            with self.subTest(selection=selection, state=state):
                compact = run(["--data", state, "--json", "measure", selection])
                self.assertEqual((compact.returncode, compact.stdout), (1, ""))
                self.assertEqual(json.loads(compact.stderr), {"error": MISSING})
                plain = run(["--data", state, "measure", selection])
                self.assertEqual((plain.returncode, plain.stderr), (1, f"Error: {MISSING}\n"))


class Watchdog(MeasureCase):
    """A mapping call that hangs: data written to a volume whose backing file
    lies on a frozen volume cannot be flushed, so the synced mapping call
    waits until the outer volume thaws."""

    def test_measure_past_twenty_seconds_ends_124_in_both_modes(self):
        if shutil.which("fsfreeze") is None:
            self.skipTest("fsfreeze is not installed")
        outer = mount_volume(self, "xfs")
        inner = mount_volume(self, "xfs", parent=outer.mnt)
        targets = [os.path.join(inner.mnt, name) for name in ("plain", "compact")]
        for path in targets:
            open(path, "wb").close()
        os.sync()

        subprocess.run(["fsfreeze", "-f", outer.mnt], check=True)
        lock = threading.Lock()
        frozen = [True]

        def thaw():
            with lock:
                if frozen[0]:
                    frozen[0] = False
                    subprocess.run(["fsfreeze", "-u", outer.mnt], check=True)

        self.addCleanup(thaw)  # runs before the unmounts registered earlier
        # Whatever happens, thaw in time for the processes to end.
        guard = threading.Timer(60, thaw)
        guard.start()
        self.addCleanup(guard.cancel)
        # Written after the freeze, so no flush can have finished already.
        for path in targets:
            with open(path, "wb") as f:
                f.write(os.urandom(64 * 1024))

        procs = [
            subprocess.Popen([TESSARY, "--data", self.data, *mode, "measure", path],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for mode, path in (([], targets[0]), (["--json"], targets[1]))
        ]
        # The timeout line is written before the process tries to exit; it
        # cannot finish exiting while its mapping call waits on the freeze.
        lines = [p.stderr.readline() for p in procs]
        thaw()
        for p, line in zip(procs, lines):
            out, rest = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 124)
            self.assertEqual(out, "")
            self.assertEqual(line + rest, json.dumps(TIMEOUT_OBJECT, separators=(",", ":")) + "\n")


if __name__ == "__main__":
    unittest.main()
