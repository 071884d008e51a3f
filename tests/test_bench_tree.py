"""The benchmark tree generator: deterministic per seed, with the traits the
benchmark relies on, and a manifest whose figures are the tree's truth."""

import errno
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unicodedata
import unittest

GENERATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench",
                         "make_tree.py")
FILES = 3000


def generate(root, files=FILES, seed="7"):
    subprocess.run([sys.executable, GENERATOR, root, "-n", str(files), "--seed", seed],
                   check=True, capture_output=True)
    with open(root + ".manifest.json") as f:
        return json.load(f)


def listing(root):
    """Everything a build must reproduce: names, types, modes, sizes, file mtimes,
    link targets, and which names share an inode."""
    rows, inodes = [], {}
    root = os.fsencode(root)
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            row = [rel, stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode)]
            if stat.S_ISREG(st.st_mode):
                row += [st.st_size, st.st_mtime_ns, st.st_nlink]
                inodes.setdefault(st.st_ino, []).append(rel)
            elif stat.S_ISLNK(st.st_mode):
                row.append(os.readlink(path))
            rows.append(row)
    links = sorted(sorted(names) for names in inodes.values() if len(names) > 1)
    return rows, links


class GeneratorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="bench-tree-")
        cls.root = os.path.join(cls.tmp, "a")
        cls.manifest = generate(cls.root)
        cls.rows, cls.links = listing(cls.root)

    @classmethod
    def tearDownClass(cls):
        for dirpath, dirnames, _ in os.walk(cls.tmp):
            for d in dirnames:
                p = os.path.join(dirpath, d)
                if not os.path.islink(p):
                    os.chmod(p, 0o755)
        shutil.rmtree(cls.tmp)

    def test_same_seed_same_tree_other_seed_other_tree(self):
        again = os.path.join(self.tmp, "b")
        generate(again)
        self.assertEqual(listing(again), (self.rows, self.links))
        other = os.path.join(self.tmp, "c")
        generate(other, seed="8")
        self.assertNotEqual(listing(other)[0], self.rows)

    def test_manifest_is_the_truth(self):
        fig = self.manifest["figures"]
        du = subprocess.run(["du", "-s", "-B1", self.root], capture_output=True, text=True,
                            check=True)
        self.assertEqual(int(du.stdout.split()[0]), fig["du_bytes"])
        du = subprocess.run(["du", "-s", "-b", self.root], capture_output=True, text=True,
                            check=True)
        self.assertEqual(int(du.stdout.split()[0]), fig["du_apparent_bytes"])
        kinds = [r[1] for r in self.rows]
        self.assertEqual(fig["files"], FILES)
        self.assertEqual(kinds.count(stat.S_IFREG), FILES)
        self.assertEqual(fig["dirs"], kinds.count(stat.S_IFDIR) + 1)  # with the root
        self.assertEqual(fig["symlinks"], kinds.count(stat.S_IFLNK))
        self.assertEqual(fig["other"], kinds.count(stat.S_IFIFO))
        self.assertEqual(fig["entries"], len(self.rows) + 1)

    def test_traits_the_benchmark_relies_on(self):
        root = os.fsencode(self.root)
        names = {os.path.basename(r[0]) for r in self.rows}
        # Hard links, some across directories, one inode with three or more names.
        self.assertTrue(any(len({os.path.dirname(n) for n in group}) > 1
                            for group in self.links))
        self.assertTrue(any(len(group) >= 3 for group in self.links))
        # Symbolic links: to a file, to a directory, dangling, absolute, looping.
        seen = set()
        for rel, kind, *rest in self.rows:
            if kind != stat.S_IFLNK:
                continue
            path = os.path.join(root, rel)
            if os.path.isabs(rest[-1]):
                seen.add("absolute")
            try:
                st = os.stat(path)
                seen.add("directory" if stat.S_ISDIR(st.st_mode) else "file")
            except OSError as e:
                seen.add({errno.ENOENT: "dangling", errno.ELOOP: "loop"}.get(e.errno, "other"))
        self.assertLessEqual({"absolute", "directory", "file", "dangling", "loop"}, seen)
        # Awkward names: not UTF-8 (file and directory), newline, quote, NFC/NFD twins.
        self.assertTrue(any(not _utf8(r[0]) and r[1] == stat.S_IFREG for r in self.rows))
        self.assertTrue(any(not _utf8(os.path.basename(r[0])) and r[1] == stat.S_IFDIR
                            for r in self.rows))
        self.assertTrue(any(b"\n" in n for n in names))
        self.assertTrue(any(b'"' in n for n in names))
        nfc = unicodedata.normalize("NFC", "Résumé café.txt").encode()
        nfd = unicodedata.normalize("NFD", "Résumé café.txt").encode()
        self.assertTrue(nfc in names and nfd in names)
        # Unreadable directories with the three modes, and the named subtrees.
        modes = {oct(r[2]) for r in self.rows if r[1] == stat.S_IFDIR and r[2] & 0o555 != 0o555}
        self.assertLessEqual({"0o0", "0o311", "0o444"}, modes)
        for wanted in [b"node_modules", b".git", b"Caches", b".cache", b"Library"]:
            self.assertTrue(wanted in names, wanted)
        # Copies: distinct large files of one length (what same-size searches look for).
        by_length = {}
        for rel, kind, *rest in self.rows:
            if kind == stat.S_IFREG and rest[1] >= 10 << 20:
                ino = os.lstat(os.path.join(root, rel)).st_ino
                by_length.setdefault(rest[1], set()).add(ino)
        self.assertTrue(any(len(inodes) > 1 for inodes in by_length.values()))
        # Mostly sparse: far fewer bytes allocated than the files claim.
        fig = self.manifest["figures"]
        self.assertLess(fig["file_alloc_bytes"] * 20, fig["du_apparent_bytes"])


def _utf8(b):
    try:
        b.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


if __name__ == "__main__":
    unittest.main()
