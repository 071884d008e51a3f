"""The engine's front door: output forms, errors, exit statuses, the state
directory's privacy and the status family of commands."""

import json
import os
import re
import socket
import stat
import unittest

from harness import EngineCase, NOBODY, is_root, run

REFUSAL = ("Refusing to run the HTTP dashboard as root. Use serve "
           "--elevated-scan with an unprivileged dashboard instead.")


def keys_sorted_everywhere(value):
    if isinstance(value, dict):
        keys = list(value)
        return keys == sorted(keys, key=lambda k: k.encode()) and all(
            keys_sorted_everywhere(v) for v in value.values())
    if isinstance(value, list):
        return all(keys_sorted_everywhere(v) for v in value)
    return True


class OutputForms(EngineCase):
    def test_first_launch_status_both_forms(self):
        compact = self.engine("--json", "status")
        after = self.engine("status", "--json")
        self.assertEqual(compact.returncode, 0, compact.stderr)
        # Capacity is live and may move between the two runs.
        live = re.compile(r'"capacity":\{[^}]*\}')
        self.assertEqual(live.sub("", compact.stdout), live.sub("", after.stdout))
        status = json.loads(compact.stdout)
        self.assertEqual(status["state"], "awaiting_first_scan")
        self.assertIs(status["index_ready"], False)
        self.assertIsNone(status["scan"])
        self.assertEqual(status["categories"], [])
        self.assertEqual(status["progress"], {"state": "not_started"})
        self.assertGreater(status["capacity"]["total_bytes"], 0)
        storage = status["index_storage"]
        self.assertEqual(storage["allocation_status"], "not_measured")
        self.assertIsNone(storage["physical_data_bytes"])
        self.assertNotIn("allocated", storage)
        self.assertTrue(keys_sorted_everywhere(status))
        # Queries never create the state directory.
        self.assertFalse(os.path.exists(self.data))

        pretty = self.engine("status")
        self.assertEqual(pretty.returncode, 0)
        self.assertTrue(pretty.stdout.startswith('{\n  "capacity": {\n    "as_of": '))
        self.assertEqual(json.loads(pretty.stdout)["state"], "awaiting_first_scan")

    def test_global_options_before_or_after_subcommand(self):
        a = run(["--data", self.data, "--root", self.root, "--json", "progress"])
        b = run(["progress", "--root", self.root, "--json", "--data", self.data])
        self.assertEqual((a.returncode, a.stdout), (0, '{"state":"not_started"}\n'))
        self.assertEqual(a.stdout, b.stdout)

    def test_errors_plain_and_json(self):
        os.makedirs(os.path.join(self.data, "index.sqlite"))
        plain = self.engine("status")
        self.assertEqual(plain.returncode, 1)
        self.assertEqual(plain.stdout, "")
        self.assertTrue(plain.stderr.startswith(
            "Error: No completed index yet. Run tessary scan first.: "), plain.stderr)
        js = self.engine("--json", "status")
        self.assertEqual(js.returncode, 1)
        self.assertEqual(js.stdout, "")
        self.assertEqual(js.stderr.count("\n"), 1)
        self.assertEqual(list(json.loads(js.stderr)), ["error"])

    def test_usage_errors_exit_2_even_with_json(self):
        for args in (["top", "--kind", "folders"], ["browse"], ["--json", "nosuch"],
                     ["plan"], ["measure"], ["agent"], ["search"]):
            r = self.engine(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(r.stdout, "", args)

    def test_version(self):
        r = run(["--version"])
        self.assertEqual((r.returncode, r.stdout), (0, "tessary 0.2.2\n"))


class Progress(EngineCase):
    def write_progress(self, record):
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "progress.json"), "w") as f:
            json.dump(record, f)

    def test_dead_scanner_reads_interrupted_file_unchanged(self):
        dead = os.fork()
        if dead == 0:
            os._exit(0)
        os.waitpid(dead, 0)
        record = {"state": "scanning", "pid": dead, "started": 5, "entries": 0,
                  "errors": 0, "files": 0, "elapsed_seconds": 0}
        self.write_progress(record)
        shown = self.ok_json("progress")
        self.assertEqual(shown, dict(record, state="interrupted"))
        with open(os.path.join(self.data, "progress.json")) as f:
            self.assertEqual(json.load(f)["state"], "scanning")

    def test_live_scanner_and_idle_form_unchanged(self):
        self.write_progress({"state": "scanning", "pid": os.getpid()})
        self.assertEqual(self.ok_json("progress")["state"], "scanning")
        idle = {"completed": 9, "entries": 3, "errors": 0, "state": "idle"}
        self.write_progress(idle)
        self.assertEqual(self.ok_json("progress"), idle)


class Capacity(EngineCase):
    def test_live_capacity_of_configured_root(self):
        cap = self.ok_json("capacity")
        st = os.statvfs(self.root)
        self.assertEqual(cap["total_bytes"], st.f_frsize * st.f_blocks)
        self.assertLessEqual(cap["free_bytes"] + cap["used_bytes"], cap["total_bytes"])
        r = run(["--json", "--root", os.path.join(self.root, "missing"), "capacity"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(json.loads(r.stderr)["error"],
                         "Capacity unavailable: No such file or directory")


class StateDirectory(EngineCase):
    @unittest.skipUnless(is_root(), "needs root")
    def test_serve_as_root_refuses_and_creates_nothing(self):
        r = self.engine("serve")
        self.assertEqual((r.returncode, r.stderr), (1, "Error: " + REFUSAL + "\n"))
        r = self.engine("--json", "serve")
        self.assertEqual(json.loads(r.stderr), {"error": REFUSAL})
        self.assertFalse(os.path.exists(self.data))

    @unittest.skipUnless(is_root(), "needs root to switch users")
    def test_created_state_is_private_whatever_the_umask(self):
        self.chown_tree()
        nested = os.path.join(self.data, "deeper")
        # serve creates the state directory before it starts listening; a
        # port that is already taken (or an unbuilt server) makes it stop.
        # The port is held here: a low port is no refusal where ordinary
        # users may bind any port (as in many containers).
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = str(taken.getsockname()[1])
            run(["--data", nested, "--root", self.root, "serve", "--port", port],
                user=NOBODY, umask=0, timeout=20)
        for path in (self.data, nested):
            self.assertTrue(os.path.isdir(path), path)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o700, path)

    def test_scanned_state_is_private_whatever_the_umask(self):
        with open(os.path.join(self.root, "f"), "wb") as f:
            f.write(b"data")
        nested = os.path.join(self.data, "deeper")
        r = run(["--data", nested, "--root", self.root, "scan"], umask=0)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(nested)), ["history.sqlite", "index.sqlite",
                                                      "progress.json", "scan.lock"])
        for folder, _, names in os.walk(self.data):
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, folder)
            for name in names:
                path = os.path.join(folder, name)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)

    @unittest.skipUnless(is_root(), "needs root to switch users")
    def test_slash_as_state_directory_is_refused(self):
        for data in ("/", "//", "/."):
            r = run(["--data", data, "serve"], user=NOBODY)
            self.assertEqual(r.returncode, 1, data)
            self.assertEqual(r.stderr, "Error: Use a dedicated private state "
                             "directory, not the scan root\n", data)
        self.chown_tree()
        r = run(["--data", self.root, "--root", self.root + "/.", "serve"], user=NOBODY)
        self.assertIn("not the scan root", r.stderr)


if __name__ == "__main__":
    unittest.main()
