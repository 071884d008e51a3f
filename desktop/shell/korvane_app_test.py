"""The Korvane executable's helper mode, run the way the broker runs it:
`Korvane --privileged-op PAYLOAD` as root performs one action and prints one
JSON line; anything else in the payload is refused with exit status 1.
KORVANE names the built program."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

KORVANE = os.environ.get("KORVANE", "")


def encode(payload):
    text = json.dumps(payload, separators=(",", ":"), sort_keys=True)
    return base64.b64encode(text.encode()).decode()


@unittest.skipUnless(KORVANE, "KORVANE is not set")
class HelperMode(unittest.TestCase):
    def setUp(self):
        self.base = os.path.realpath(tempfile.mkdtemp(prefix="korvane-app-"))
        self.addCleanup(shutil.rmtree, self.base, True)
        self.root = os.path.join(self.base, "grant")
        os.mkdir(self.root)
        st = os.stat(self.root)
        self.payload = {
            "action": "write_new", "path": os.path.join(self.root, "made.txt"),
            "text": "by the helper", "roots": [self.root], "edit": True,
            "identities": {self.root: [st.st_dev, st.st_ino]},
            "expires": time.time() + 600,
        }

    def helper(self, *args, user=None, program=KORVANE):
        cmd = [program, *args]
        if user is not None:
            cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *cmd]
        return subprocess.run(cmd, capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)

    @unittest.skipUnless(os.geteuid() == 0, "the helper runs as root")
    def test_performs_a_valid_payload_and_refuses_the_rest(self):
        made = os.path.join(self.root, "made.txt")
        r = self.helper("--privileged-op", encode(self.payload))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, json.dumps({
            "bytes_written": 13, "created": True,
            "notice": "Existing files are never overwritten.", "ok": True},
            separators=(",", ":")) + "\n")
        with open(made) as f:
            self.assertEqual(f.read(), "by the helper")
        os.unlink(made)

        cases = [
            ("two hours ahead", encode({**self.payload, "expires": time.time() + 7200}),
             "Expired or invalid helper deadline"),
            ("expired", encode({**self.payload, "expires": time.time() - 1}),
             "Expired or invalid helper deadline"),
            ("no identities", encode({k: v for k, v in self.payload.items()
                                      if k != "identities"}),
             "Folder identities required"),
            ("bad Base64", "%%not-base64%%", "Malformed scoped helper request"),
        ]
        for what, payload, error in cases:
            with self.subTest(what):
                r = self.helper("--privileged-op", payload)
                self.assertEqual((r.returncode, r.stdout),
                                 (1, json.dumps({"error": error, "ok": False},
                                                separators=(",", ":")) + "\n"))
        # A root renamed away and replaced by a new folder of the same name.
        os.rename(self.root, self.root + "-old")
        os.mkdir(self.root)
        r = self.helper("--privileged-op", encode(self.payload))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(json.loads(r.stdout)["error"],
                         "Selected folder identity changed; revoke and reselect it")
        self.assertFalse(os.path.exists(made))

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_helper_mode_needs_administrator(self):
        # A copy the ordinary user can reach wherever the build lies.
        os.chmod(self.base, 0o755)
        copy = os.path.join(self.base, "Korvane")
        shutil.copy2(KORVANE, copy)
        r = self.helper("--privileged-op", encode(self.payload), user=65534, program=copy)
        self.assertEqual((r.returncode, r.stdout),
                         (1, '{"error":"Administrator authorization is required","ok":false}\n'))

    def test_without_a_payload_no_helper_runs(self):
        # The flag without a value, or no flag: not helper mode, no JSON reply.
        for args in (["--privileged-op"], []):
            with self.subTest(args=args):
                r = self.helper(*args)
                self.assertEqual((r.returncode, r.stdout), (1, ""))
                self.assertIn("--privileged-op", r.stderr)


if __name__ == "__main__":
    unittest.main()
