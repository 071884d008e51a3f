"""End-to-end checks of broker_host: the socket, the data-directory lock,
the real privileged helper as a child process, and helper mode as another
user. BROKER_HOST names the built program."""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

HOST = os.environ.get("BROKER_HOST", "")


def ask(sock_path, request):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(60)
        s.connect(sock_path)
        s.sendall(json.dumps(request).encode() + b"\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return json.loads(data)


class BrokerHostTest(unittest.TestCase):
    def setUp(self):
        self.base = os.path.realpath(tempfile.mkdtemp(prefix="korvane-host-"))
        self.addCleanup(shutil.rmtree, self.base, True)
        self.data = os.path.join(self.base, "data")
        self.root = os.path.join(self.base, "grant")
        os.mkdir(self.root)
        with open(os.path.join(self.root, "note.txt"), "w") as f:
            f.write("hello")

    def start(self, *extra):
        proc = subprocess.Popen(
            [HOST, "--data", self.data, "--grant", self.root, *extra],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        line = proc.stdout.readline()
        token = json.loads(line)["token"]
        return proc, token

    def test_serves_then_removes_socket_and_guards_the_directory(self):
        proc, token = self.start()
        sock = os.path.join(self.data, "agent.sock")
        self.assertEqual(os.stat(self.data).st_mode & 0o777, 0o700)
        reply = ask(sock, {"token": token, "action": "list", "path": self.root})
        self.assertEqual(reply["entries"], ["note.txt"])
        # A second host on the same directory must not take the live socket.
        second = subprocess.run(
            [HOST, "--data", self.data, "--grant", self.root],
            capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 1)
        self.assertIn("error", json.loads(second.stdout))
        self.assertEqual(ask(sock, {"token": token, "action": "stat", "path": self.root})["ok"], True)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertFalse(os.path.exists(sock))

    def test_revoke_after(self):
        proc, token = self.start("--revoke-after-ms", "300")
        expired = {"error": "Missing, revoked or expired access grant", "ok": False}
        # The revoking timer thread may run late on a loaded machine: ask
        # until it has, within a bound far beyond the 300 ms.
        deadline = time.monotonic() + 30
        while True:
            reply = ask(os.path.join(self.data, "agent.sock"),
                        {"token": token, "action": "stat", "path": self.root})
            if reply == expired or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(reply, expired)

    @unittest.skipUnless(os.geteuid() == 0, "the helper runs as root")
    def test_elevated_request_runs_the_real_helper(self):
        proc, token = self.start("--edit", "--elevated", "--approve")
        sock = os.path.join(self.data, "agent.sock")
        reply = ask(sock, {"token": token, "action": "write_new",
                           "path": os.path.join(self.root, "made.txt"), "text": "elevated"})
        self.assertEqual(reply["ok"], True, reply)
        with open(os.path.join(self.root, "made.txt")) as f:
            self.assertEqual(f.read(), "elevated")
        refused = ask(sock, {"token": token, "action": "write_new",
                             "path": os.path.join(self.root, "made.txt"), "text": "again"})
        self.assertEqual(refused, {"error": "File exists", "ok": False})
        with open(os.path.join(self.data, "agent-audit.jsonl")) as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual([(l["elevated"], l["ok"]) for l in lines], [(True, True), (True, False)])

    def test_elevated_denied_without_approval(self):
        proc, token = self.start("--elevated")
        reply = ask(os.path.join(self.data, "agent.sock"),
                    {"token": token, "action": "stat", "path": self.root})
        self.assertEqual(reply, {"error": "Elevated action denied", "ok": False})

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_helper_mode_needs_administrator(self):
        payload = base64.b64encode(json.dumps({
            "action": "stat", "path": self.root, "roots": [self.root],
            "identities": {}, "expires": time.time() + 60}).encode()).decode()
        run = subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
             HOST, "--privileged-op", payload],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, '{"error":"Administrator authorization is required","ok":false}\n')


if __name__ == "__main__":
    unittest.main()
