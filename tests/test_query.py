"""Queries on the catalog as whole commands: top, browse, search, growth,
duplicates and plan, against catalogs written here with the scanner's schema
and against a tree scanned by the engine itself."""

import json
import os
import sqlite3
import time
import unittest

from harness import EngineCase

NO_INDEX = "No completed index yet. Run tessary scan first."
MIB = 1048576

CREATE = (
    "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA temp_store=MEMORY; "
    "PRAGMA cache_size=-32768; DROP TABLE IF EXISTS entries; DROP TABLE IF EXISTS meta; "
    "CREATE TABLE entries(path TEXT PRIMARY KEY,parent TEXT,name TEXT,kind TEXT,"
    "logical INTEGER,allocated INTEGER,files INTEGER,mtime INTEGER,dev INTEGER,"
    "inode INTEGER,nlink INTEGER,category TEXT,risk TEXT); CREATE TABLE meta(value TEXT); "
    "BEGIN;")
FINISH = (
    "COMMIT; CREATE INDEX entries_parent ON entries(parent); CREATE INDEX entries_size "
    "ON entries(kind,allocated DESC); CREATE INDEX entries_cat ON entries(kind,category); "
    "ANALYZE;")
HISTORY = (
    "CREATE TABLE IF NOT EXISTS samples(at INTEGER,path TEXT,allocated INTEGER,"
    "PRIMARY KEY(at,path)); CREATE TABLE IF NOT EXISTS capacity(at INTEGER PRIMARY KEY,"
    "free INTEGER);")

ROW_KEYS = ["allocation_status", "category", "files", "kind", "logical", "mtime", "name",
            "path", "physical_data_bytes", "referenced_file_blocks_bytes", "risk"]


def entry(path, kind="file", allocated=0, logical=0, risk="keep", files=None, **extra):
    parent, name = os.path.split(path)
    row = dict(path=path, parent=parent, name=name, kind=kind, logical=logical,
               allocated=allocated, files=(1 if kind == "file" else 0) if files is None else files,
               mtime=0, dev=0, inode=0, nlink=1, category="Projects & other", risk=risk)
    row.update(extra)
    return row


def live_entry(path, allocated=4096):
    """The row a scan would write for `path` as it is now."""
    st = os.lstat(path)
    kind = ("directory" if os.path.isdir(path) and not os.path.islink(path)
            else "symlink" if os.path.islink(path) else "file")
    return entry(path, kind, allocated, st.st_size if kind == "file" else 0,
                 mtime=int(st.st_mtime), dev=st.st_dev, inode=st.st_ino, nlink=st.st_nlink)


COLUMNS = ["path", "parent", "name", "kind", "logical", "allocated", "files", "mtime", "dev",
           "inode", "nlink", "category", "risk"]


def write_catalog(data, rows, root="/"):
    os.makedirs(data, mode=0o700, exist_ok=True)
    db = sqlite3.connect(os.path.join(data, "index.sqlite"), isolation_level=None)
    try:
        # executescript() commits before it runs, so the batches are split
        # around the inserts at their BEGIN and COMMIT.
        db.executescript(CREATE.removesuffix("BEGIN;"))
        db.execute("BEGIN")
        db.executemany("INSERT INTO entries VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)",
                       [[r[c] for c in COLUMNS] for r in rows])
        db.execute("INSERT INTO meta VALUES(?1)",
                   (json.dumps({"root": root, "privileged": False}, separators=(",", ":")),))
        db.execute("COMMIT")
        db.executescript(FINISH.removeprefix("COMMIT; "))
    finally:
        db.close()


def write_history(data, samples):
    os.makedirs(data, mode=0o700, exist_ok=True)
    db = sqlite3.connect(os.path.join(data, "history.sqlite"))
    try:
        db.executescript(HISTORY)
        db.executemany("INSERT OR REPLACE INTO samples VALUES(?1,?2,?3)", samples)
        db.commit()
    finally:
        db.close()


def key_order(text):
    """The keys of every object in `text`, in the order written."""
    orders = []
    json.loads(text, object_pairs_hook=lambda pairs: orders.append([k for k, _ in pairs]) or {})
    return orders


class BeforeFirstScan(EngineCase):
    def test_every_query_fails_without_creating_state(self):
        cases = [
            (["top"], NO_INDEX + ": unable to open database file"),
            (["top", "--kind", "candidates"], NO_INDEX + ": unable to open database file"),
            (["browse", "/x"], NO_INDEX + ": unable to open database file"),
            (["search", "x"], NO_INDEX + ": unable to open database file"),
            (["duplicates"], NO_INDEX + ": unable to open database file"),
            (["plan", self.root], NO_INDEX + ": unable to open database file"),
            (["growth"], "unable to open database file"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                r = self.engine("--json", *args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(json.loads(r.stderr), {"error": error})
                plain = self.engine(*args)
                self.assertEqual(plain.stderr, "Error: " + error + "\n")
        self.assertFalse(os.path.exists(self.data))

    def test_growth_never_creates_the_history(self):
        write_catalog(self.data, [entry("/a", "directory")])
        r = self.engine("growth")
        self.assertEqual(r.returncode, 1)
        self.assertFalse(os.path.exists(os.path.join(self.data, "history.sqlite")))


class Listings(EngineCase):
    def setUp(self):
        super().setUp()
        rows = [
            entry("/v", "directory", 900 * MIB, 900 * MIB),
            entry("/v/Library", "directory", 300 * MIB, 300 * MIB, risk="review"),
            entry("/v/Library/Caches", "directory", 99 * MIB, risk="review"),
            entry("/v/Library/x.db", "file", 201 * MIB, 201 * MIB),
            entry("/v/a_b", "file", 5, 5),
            entry("/v/a%b", "file", 5, 5),
            entry("/v/axb", "file", 5, 5),
        ]
        rows += [entry(f"/v/many/f{i:03}", "file", 1 + i) for i in range(230)]
        write_catalog(self.data, rows)

    def test_rows_are_relabelled_in_fixed_key_order(self):
        r = self.engine("--json", "browse", "/v/Library")
        self.assertEqual(r.returncode, 0, r.stderr)
        orders = key_order(r.stdout)
        self.assertEqual(orders[-1], ["entries", "has_more", "limit", "mode", "offset"])
        self.assertEqual(orders[0], ROW_KEYS)
        reply = json.loads(r.stdout)
        self.assertEqual(reply["entries"][0], {
            "allocation_status": "not_measured", "category": "Projects & other", "files": 1,
            "kind": "file", "logical": 201 * MIB, "mtime": 0, "name": "x.db",
            "path": "/v/Library/x.db", "physical_data_bytes": None,
            "referenced_file_blocks_bytes": 201 * MIB, "risk": "keep"})
        self.assertEqual([e["path"] for e in reply["entries"]],
                         ["/v/Library/x.db", "/v/Library/Caches"])

    def test_query_text_is_literal(self):
        cases = [
            (["search", "%"], ["/v/a%b"]),
            (["search", "_"], ["/v/a_b"]),
            (["search", "' OR '1'='1"], []),
            (["search", "x') OR 1=1 --"], []),
            (["search", "LIBRARY"], ["/v/Library", "/v/Library/x.db", "/v/Library/Caches"]),
            (["top", "--query", "LIBRARY"], []),
            (["top", "--query", "Library"], ["/v/Library", "/v/Library/Caches"]),
            (["top", "--kind", "files", "--query", "a_", "--limit", "5"], ["/v/a_b"]),
            (["top", "--kind", "candidates"], ["/v/Library"]),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                reply = self.ok_json(*args)
                self.assertEqual([e["path"] for e in reply["entries"]], want)

    def test_limit_clamp_and_paging(self):
        cases = [
            (["--limit", "0"], 1, 1, True),
            (["--limit", "1000"], 200, 200, True),
            (["--limit", "230"], 200, 200, True),
            (["--limit", "100", "--offset", "130"], 100, 100, False),
            (["--limit", "100", "--offset", "131"], 100, 99, False),
            (["--limit", "100", "--offset", "129"], 100, 100, True),
            (["--limit", "100", "--offset", "4294967295"], 100, 0, False),
        ]
        for extra, limit, rows, more in cases:
            with self.subTest(extra=extra):
                reply = self.ok_json("browse", "/v/many", *extra)
                self.assertEqual((reply["limit"], len(reply["entries"]), reply["has_more"]),
                                 (limit, rows, more))
        # Each listing command has its own default page size.
        for args, limit in ((["browse", "/v/many"], 100), (["top"], 50),
                            (["search", "f"], 50)):
            self.assertEqual(self.ok_json(*args)["limit"], limit, args)
        first = self.ok_json("browse", "/v/many", "--limit", "3")
        self.assertEqual([e["path"] for e in first["entries"]],
                         ["/v/many/f229", "/v/many/f228", "/v/many/f227"])


class Growth(EngineCase):
    def test_snapshots(self):
        notice = ("Directory growth compares retained top-directory samples, not file event "
                  "history. Requires two scans; nested rows overlap.")
        write_history(self.data, [(10, "/a", 5)])
        self.assertEqual(self.ok_json("growth"),
                         {"entries": [], "notice": notice, "snapshots": 1})
        write_history(self.data, [(20, "/a", 999), (30, "/a", 2), (30, "/b", 7), (10, "/c", 1),
                                  (30, "/c", 4)])
        r = self.engine("--json", "growth")
        self.assertEqual(key_order(r.stdout)[-1], ["entries", "notice", "snapshots"])
        self.assertEqual(json.loads(r.stdout)["entries"], [
            {"delta": 3, "from": 10, "path": "/c", "to": 30},
            {"delta": -3, "from": 10, "path": "/a", "to": 30}])


class Duplicates(EngineCase):
    def test_groups(self):
        write_catalog(self.data, [
            entry("/x/one", "file", 12 * MIB, 12 * MIB),
            entry("/x/two", "file", 12 * MIB, 12 * MIB),
            entry("/x/alias-of-one", "file", 0, 12 * MIB, files=0),
            entry("/h/orig", "file", 20 * MIB, 20 * MIB),
            entry("/h/alias", "file", 0, 20 * MIB, files=0),
            entry("/s/open", "file", 30 * MIB, 30 * MIB),
            entry("/s/.ssh/key", "file", 30 * MIB, 30 * MIB, risk="protected"),
        ])
        r = self.engine("--json", "duplicates")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(key_order(r.stdout)[-1], ["groups", "notice", "verified"])
        reply = json.loads(r.stdout)
        reply["groups"][0]["examples"].sort()  # the catalog's order is not fixed
        self.assertEqual(reply, {
            "groups": [{"count": 2, "examples": ["/x/one", "/x/two"], "logical_each": 12 * MIB,
                        "referenced_file_blocks_bytes": 24 * MIB}],
            "notice": ("Same-size candidates only, NOT verified duplicates. No reclaim "
                       "estimate; content hashing is not performed."),
            "verified": False})


class Plan(EngineCase):
    def test_dossier_deep_in_a_git_work_tree(self):
        repo = os.path.join(self.root, "repo")
        deep = os.path.join(repo, "pkg", "a", "b")
        os.makedirs(deep)
        with open(os.path.join(repo, ".git"), "w") as f:
            f.write("gitdir: /elsewhere\n")
        for name in ("go.mod", "Cargo.toml"):
            open(os.path.join(repo, "pkg", name), "w").close()
        target = os.path.join(deep, "data.bin")
        with open(target, "wb") as f:
            f.write(b"x" * 100)
        write_catalog(self.data, [live_entry(target, allocated=8192)])
        dossier = self.ok_json("plan", target)
        self.assertEqual(dossier["path"], target)
        self.assertIs(dossier["indexed_metadata_matches"], True)
        self.assertEqual(dossier["referenced_file_blocks_bytes"], 8192)
        self.assertEqual(dossier["ownership_clues"], {
            "git_cleanliness_verified": False, "live_usage_verified": False,
            "manifests": [os.path.join(repo, "pkg", "Cargo.toml"),
                          os.path.join(repo, "pkg", "go.mod")],
            "nearest_git_root": repo})
        for key in ("physical_data_bytes", "guaranteed_reclaim_bytes"):
            self.assertIsNone(dossier[key])

        # Same modification time, different size: no longer matches.
        st = os.stat(target)
        with open(target, "ab") as f:
            f.write(b"y")
        os.utime(target, ns=(st.st_atime_ns, st.st_mtime_ns))
        self.assertIs(self.ok_json("plan", target)["indexed_metadata_matches"], False)

    def test_errors(self):
        gone = os.path.join(self.root, "gone")
        open(gone, "w").close()
        write_catalog(self.data, [live_entry(gone)])
        os.unlink(gone)
        cases = [
            (gone, "Path no longer exists; refresh the index: No such file or directory"),
            (os.path.join(self.root, "never"), "Query returned no rows"),
        ]
        for path, error in cases:
            with self.subTest(path=path):
                r = self.engine("--json", "plan", path)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(json.loads(r.stderr), {"error": error})


class ScannedTree(EngineCase):
    """The queries on a catalog and history that the engine's own scan wrote."""

    def write(self, rel, size=0):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            if size:
                os.posix_fallocate(f.fileno(), 0, size)
        return path

    def scan(self):
        r = self.engine("--json", "scan")
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_queries_after_scans(self):
        os.makedirs(os.path.join(self.root, "proj", ".git"))
        self.write("proj/package.json")
        src = self.write("proj/src/Main.c")
        self.write("media/one.bin", 11 * MIB)
        self.write("media/two.bin", 11 * MIB)
        os.link(self.write("media/orig.bin", 12 * MIB), os.path.join(self.root, "media", "hard"))
        self.write("app/node_modules/blob", 101 * MIB)
        self.scan()
        root = os.path.realpath(self.root)

        top = self.ok_json("top", "--limit", "2")
        self.assertEqual([e["path"] for e in top["entries"]], [root, root + "/app"])
        self.assertTrue(top["has_more"])
        deps = root + "/app/node_modules"
        candidates = self.ok_json("top", "--kind", "candidates")["entries"]
        self.assertEqual([(e["path"], e["risk"]) for e in candidates], [(deps, "review")])

        children = self.ok_json("browse", root + "/media")["entries"]
        self.assertEqual(sorted(e["name"] for e in children),
                         ["hard", "one.bin", "orig.bin", "two.bin"])
        self.assertEqual(sum(e["files"] for e in children), 3)

        found = self.ok_json("search", "MAIN.C")["entries"]
        self.assertEqual([e["path"] for e in found], [root + "/proj/src/Main.c"])

        groups = self.ok_json("duplicates")["groups"]
        self.assertEqual([(g["count"], g["logical_each"]) for g in groups], [(2, 11 * MIB)])

        dossier = self.ok_json("plan", src)
        self.assertIs(dossier["indexed_metadata_matches"], True)
        self.assertEqual(dossier["ownership_clues"]["nearest_git_root"], root + "/proj")
        self.assertEqual(dossier["ownership_clues"]["manifests"], [root + "/proj/package.json"])

        # A second scan a second later, after the dependencies grew.
        self.assertEqual(self.ok_json("growth")["snapshots"], 1)
        time.sleep(1.1)
        more = self.write("app/node_modules/more", 10 * MIB)
        # What the file system allocated: a fragmented 10 MiB (others write
        # beside this test) can take a block more for its extent index.
        grown = os.stat(more).st_blocks * 512
        self.assertGreaterEqual(grown, 10 * MIB)
        self.scan()
        growth = self.ok_json("growth")
        self.assertEqual(growth["snapshots"], 2)
        deltas = {e["path"]: e["delta"] for e in growth["entries"]}
        self.assertEqual(deltas, {root: grown, root + "/app": grown, deps: grown})


if __name__ == "__main__":
    unittest.main()
