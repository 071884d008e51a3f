"""The agent-facing commands: `agent` against a fake broker and the real one,
`invite` with its exact text, and `open` with a stand-in desktop app."""

import base64
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import TESSARY, EngineCase

NO_GRANT = "Set the private grant from the native app in KORVANE_GRANT"
NO_APP = "Open the standalone app and create an unexpired access grant"
EXPIRED = {"error": "Missing, revoked or expired access grant", "ok": False}


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True,
                      ensure_ascii=False)


def run_agent(data, request, grant=None, json_output=True, extra=()):
    """Runs `tessary --data DATA [--json] agent REQUEST` with KORVANE_GRANT
    set to `grant` (str or bytes) or removed when None."""
    env = {k.encode(): v.encode() for k, v in os.environ.items()
           if k != "KORVANE_GRANT"}
    if grant is not None:
        env[b"KORVANE_GRANT"] = grant if isinstance(grant, bytes) else grant.encode()
    args = [TESSARY, "--data", data, *(["--json"] if json_output else []),
            *extra, "agent", request]
    return subprocess.run(args, env=env, capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)


class FakeBroker:
    """Serves agent.sock in `data` like the desktop app would, one connection
    at a time: reads up to a line feed or the end of the request, then writes
    what `respond(request_bytes)` returns (bytes, or None to hang up without
    reading) and closes. Every request received is kept in `received`."""

    def __init__(self, data, respond):
        os.makedirs(data, mode=0o700, exist_ok=True)
        self.path = os.path.join(data, "agent.sock")
        self.respond = respond
        self.received = []
        self.connections = 0
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(8)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                self.connections += 1
                if self.respond is None:
                    continue  # hang up at once
                data = b""
                conn.settimeout(10)
                try:
                    while b"\n" not in data and len(data) <= 65536:
                        piece = conn.recv(4096)
                        if not piece:
                            break
                        data += piece
                except OSError:
                    pass
                self.received.append(data)
                try:
                    conn.sendall(self.respond(data))
                except OSError:
                    pass

    def received_after(self, start, count):
        """The requests from index `start` on, once `count` of them have
        arrived: the serving thread records a request only after the
        client has hung up, which may be after the client has exited."""
        deadline = time.monotonic() + 10
        while len(self.received) < start + count and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.received[start:]

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(5)
        os.unlink(self.path)


class AgentCommand(EngineCase):
    def broker(self, respond):
        b = FakeBroker(self.data, respond)
        self.addCleanup(b.close)
        return b

    def assert_error(self, r, text):
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, compact({"error": text}) + "\n")

    def test_refused_before_connecting(self):
        broker = self.broker(lambda req: compact({"ok": True}).encode())
        # (request, grant, error); a malformed request wins over a missing
        # grant because the request is parsed first.
        cases = [
            ('{"action":"list"}', None, NO_GRANT),
            ('{"action":"list"}', b"\xff\xfeT", NO_GRANT),
            ("[1]", "T", "The agent request must be a JSON object"),
            ('"list"', "T", "The agent request must be a JSON object"),
        ]
        for request, grant, error in cases:
            with self.subTest(request=request, grant=grant):
                self.assert_error(run_agent(self.data, request, grant), error)
        for request in ['{"action":', "not json", ""]:
            with self.subTest(request=request):
                r = run_agent(self.data, request, grant=None)
                self.assertEqual(r.returncode, 1)
                error = json.loads(r.stderr)["error"]
                self.assertTrue(error.startswith("[json.exception.parse_error.101]"), error)
        self.assertEqual(broker.connections, 0)

    def test_no_broker_to_reach(self):
        long_data = os.path.join(self.tmp, "d" * 120)
        stale = os.path.join(self.tmp, "stale")
        os.mkdir(stale)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(os.path.join(stale, "agent.sock"))
        s.close()  # a socket file left behind by an app that is gone
        cases = [
            (self.data, "No such file or directory"),
            (stale, "Connection refused"),
            (long_data, "Private state path is too long for the local agent socket"),
        ]
        for data, cause in cases:
            with self.subTest(cause=cause):
                self.assert_error(run_agent(data, '{"action":"list"}', "T"),
                                  NO_APP + ": " + cause)

    def test_token_from_environment_and_reply_printed(self):
        broker = self.broker(lambda req: compact(EXPIRED).encode())
        # A forged token is replaced; null becomes an object with the token.
        cases = [
            ('{"action":"read","path":"/x","token":"forged"}',
             {"action": "read", "path": "/x", "token": "tok"}),
            ("null", {"token": "tok"}),
        ]
        for request, sent in cases:
            with self.subTest(request=request):
                r = run_agent(self.data, request, "tok")
                # A refusal by the broker is a reply, not a failure.
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertEqual(r.stdout, compact(EXPIRED) + "\n")
                self.assertEqual(broker.received[-1], (compact(sent) + "\n").encode())
        pretty = run_agent(self.data, "{}", "", json_output=False)
        self.assertEqual(pretty.returncode, 0, pretty.stderr)
        self.assertEqual(pretty.stdout, json.dumps(EXPIRED, indent=2, sort_keys=True) + "\n")
        self.assertEqual(broker.received[-1], b'{"token":""}\n')

    def test_request_limit(self):
        broker = self.broker(lambda req: b'{"ok":true}')

        def request_of(size):
            # {"pad":"...","token":"T"} encoded compactly is `size` bytes.
            pad = "p" * (size - len(compact({"pad": "", "token": "T"})))
            return compact({"pad": pad})

        exact = run_agent(self.data, request_of(65536), "T")
        self.assertEqual((exact.returncode, exact.stdout), (0, '{"ok":true}\n'), exact.stderr)
        self.assertEqual(len(broker.received[-1]), 65537)
        self.assertTrue(broker.received[-1].endswith(b'"token":"T"}\n'))

        before = len(broker.received)
        self.assert_error(run_agent(self.data, request_of(65537), "T"),
                          "Request exceeds limit")
        # The connection was made but nothing was sent on it.
        self.assertEqual(broker.received_after(before, 1), [b""])

    def test_replies_the_command_cannot_use(self):
        def padded(size):
            reply = compact({"ok": True, "text": ""})
            return compact({"ok": True, "text": "x" * (size - len(reply))}).encode()

        cases = [
            (padded(131072), None),
            (padded(131073), "Response exceeds limit"),
            (b'{"ok":tru', "[json.exception.parse_error.101]"),
            (b"", "[json.exception.parse_error.101]"),
        ]
        for reply, error in cases:
            with self.subTest(size=len(reply)):
                broker = FakeBroker(self.data, lambda req, reply=reply: reply)
                try:
                    r = run_agent(self.data, '{"action":"read"}', "T")
                finally:
                    broker.close()
                if error is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(len(r.stdout), 131073)
                else:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertTrue(json.loads(r.stderr)["error"].startswith(error),
                                    r.stderr)

    def test_broker_hanging_up_is_an_error_not_a_crash(self):
        self.broker(None)
        big = compact({"pad": "p" * 65000})
        for _ in range(5):
            r = run_agent(self.data, big, "T")
            # 1, not death by SIGPIPE (-13); the error names what failed.
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertTrue(json.loads(r.stderr)["error"], r.stderr)


def find_broker_host():
    """The broker's test host from the same build as the engine, or the
    BROKER_HOST variable."""
    if os.environ.get("BROKER_HOST"):
        return os.environ["BROKER_HOST"]
    build = os.path.dirname(os.path.dirname(os.path.abspath(TESSARY or ".")))
    return os.path.join(build, "desktop", "broker", "broker_host")


BROKER_HOST = find_broker_host()


@unittest.skipUnless(os.access(BROKER_HOST, os.X_OK),
                     f"the broker test host was not built ({BROKER_HOST})")
class AgentThroughTheBroker(EngineCase):
    """The agent command against the real broker hosted by broker_host."""

    def host(self, data, *flags):
        """Starts a broker over self.root and returns its grant token."""
        p = subprocess.Popen([BROKER_HOST, "--data", data, "--grant", self.root, *flags],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def stop():
            p.terminate()
            p.communicate(timeout=10)
        self.addCleanup(stop)
        line = p.stdout.readline()
        reply = json.loads(line)
        self.assertIn("token", reply, line)
        return reply["token"]

    def agent(self, token, **request):
        r = run_agent(self.data, compact(request), token)
        self.assertEqual((r.returncode, r.stderr), (0, ""), request)
        self.assertEqual(r.stdout.count("\n"), 1)
        return json.loads(r.stdout)

    def test_file_actions_through_the_command(self):
        token = self.host(self.data, "--edit")
        root = self.root
        with open(os.path.join(root, "a.txt"), "w") as f:
            f.write("hello")
        os.mkdir(os.path.join(root, "sub"))
        digest = hashlib.sha256(b"hello").hexdigest()

        listing = self.agent(token, action="list", path=root)
        self.assertEqual((listing["ok"], listing["entries"], listing["has_more"]),
                         (True, ["a.txt", "sub"], False))

        read = self.agent(token, action="read", path=f"{root}/a.txt")
        self.assertEqual(read, {"ok": True, "bytes_read": 5, "sha256": digest,
                                "data_base64": base64.b64encode(b"hello").decode()})

        written = self.agent(token, action="write_new", path=f"{root}/sub/new.txt",
                             text="new text")
        self.assertEqual((written["ok"], written["bytes_written"]), (True, 8))
        refused = self.agent(token, action="write_new", path=f"{root}/a.txt", text="x")
        self.assertEqual(refused, {"ok": False, "error": "File exists"})

        copied = self.agent(token, action="copy", path=f"{root}/a.txt",
                            destination=f"{root}/sub/copy.txt")
        self.assertEqual((copied["ok"], copied["sha256"]), (True, digest))
        moved = self.agent(token, action="move", path=f"{root}/sub/new.txt",
                           destination=f"{root}/moved.txt")
        self.assertIs(moved["ok"], True)

        replaced = self.agent(token, action="replace", path=f"{root}/a.txt",
                              text="changed", expected_sha256=digest)
        self.assertIs(replaced["ok"], True, replaced)
        self.assertEqual(replaced["previous_sha256"], digest)

        with open(replaced["backup_path"], "rb") as f:
            self.assertEqual(f.read(), b"hello")
        contents = {}
        for name in ["a.txt", "moved.txt", "sub/copy.txt"]:
            with open(os.path.join(root, name), "rb") as f:
                contents[name] = f.read()
        self.assertEqual(contents, {"a.txt": b"changed", "moved.txt": b"new text",
                                    "sub/copy.txt": b"hello"})
        self.assertFalse(os.path.exists(f"{root}/sub/new.txt"))

        # null carries only the token; the broker refuses the empty action.
        r = run_agent(self.data, "null", token)
        self.assertEqual((r.returncode, r.stdout), (0, compact({
            "error": "Unknown action; permanent deletion and arbitrary "
                     "commands are not exposed", "ok": False}) + "\n"))

    def test_unusable_tokens_are_printed_replies(self):
        token = self.host(self.data, "--revoke-after-ms", "1")
        # The host revokes on a timer thread of its own: asked directly
        # until it refuses the token, however late that thread runs.
        path = os.path.join(self.data, "agent.sock")
        request = (compact({"action": "stat", "path": self.root, "token": token})
                   + "\n").encode()
        deadline = time.monotonic() + 30
        while True:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(30)
                s.connect(path)
                s.sendall(request)
                reply = b""
                while chunk := s.recv(65536):
                    reply += chunk
            if json.loads(reply) == EXPIRED or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(json.loads(reply), EXPIRED)
        for t in [token, "not-a-token"]:
            r = run_agent(self.data, compact({"action": "list", "path": self.root}), t)
            self.assertEqual((r.returncode, r.stdout, r.stderr),
                             (0, compact(EXPIRED) + "\n", ""))


# The lines of the invitation text, with the CLI line left to the test.
INVITATION_LINES = [
    "You are helping me manage this Mac using Korvane. Run locally on this Mac "
    "or my separately authorized shell. Do not expose its index or filenames "
    "externally.",
    "",
    None,
    "Read: status --json; browse /absolute/indexed/path --json; top --kind dirs "
    "--json; search QUERY --json; plan /absolute/indexed/path --json; measure "
    "/absolute/indexed/path --json.",
    "Numbers named referenced_file_blocks_bytes are NOT physical disk usage. APFS "
    "clones can share blocks. Only complete physical_extent_union measurements "
    "report unique_data_bytes; unknown means unknown, never zero or proportional "
    "estimates. Volume capacity is live. Measurement is not predicted deletion "
    "savings.",
    "",
    "The native app separately grants View or Edit access to selected folders, "
    "either Ordinary or Elevated, with expiry and revocation. A copied grant "
    "invitation supplies KORVANE_GRANT; call agent "
    "'{\"action\":\"list\",\"path\":\"/selected/folder\"}' --json. Without a grant, "
    "the index is read-only and does not authorize file contents or changes. "
    "Keep tokens private.",
    "",
    "Identify active usage and unique files before proposing retirement. Present "
    "exact source/destination paths and a preservation plan. For backups verify "
    "the copy before retirement; use allowed copy/move/write actions only within "
    "the user's explicit grant. Never delete originals based on counted "
    "allocation, bypass macOS consent, request unrestricted sudo, or claim a "
    "backup/cleanup complete without readback. The user must review "
    "scopes/actions and accept the app's risk warning.",
]


class Invite(EngineCase):
    def test_exact_text_with_a_quote_in_the_state_path(self):
        data = os.path.join(self.tmp, "it's data")
        engine = os.path.realpath(TESSARY).replace("'", "'\\''")
        cli = f"CLI: '{engine}' --data '{self.tmp}/it'\\''s data'"
        expected = {
            "access": "index_only",
            "product": "Korvane",
            "schema_version": 2,
            "text": "\n".join(cli if line is None else line for line in INVITATION_LINES),
        }
        r = subprocess.run([TESSARY, "--data", data, "--json", "invite"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(r.stdout, compact(expected) + "\n")
        pretty = subprocess.run([TESSARY, "--data", data, "invite"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(pretty.stdout, json.dumps(expected, indent=2) + "\n")
        self.assertEqual(pretty.stdout.count("CLI: "), 1)
        self.assertFalse(os.path.exists(data))  # invite creates nothing


# A stand-in desktop app that reports how it was started and keeps running.
REPORTING_APP = f"""#!{sys.executable}
import json, os, sys, time
def target(fd):
    try:
        return os.readlink(f"/proc/self/fd/{{fd}}")
    except OSError:
        return None
inherited = []
for fd in range(3, 1024):
    try:
        os.fstat(fd)
        inherited.append(fd)
    except OSError:
        pass
report = {{"pid": os.getpid(), "sid": os.getsid(0), "argv": sys.argv,
           "stdio": [target(fd) for fd in range(3)], "inherited": inherited}}
path = os.path.join(os.path.dirname(sys.argv[0]), "report.json")
with open(path + ".tmp", "w") as f:
    json.dump(report, f)
os.rename(path + ".tmp", path)
time.sleep(60)
"""


def kill_quietly(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Open(EngineCase):
    def engine_with_app(self, script):
        """A copy of the engine in its own folder, with `script` (or nothing)
        beside it as the desktop executable."""
        folder = os.path.join(self.tmp, "bin")
        os.mkdir(folder)
        engine = os.path.join(folder, "tessary")
        shutil.copy2(TESSARY, engine)
        if script is not None:
            app = os.path.join(folder, "Korvane")
            with open(app, "w") as f:
                f.write(script)
            os.chmod(app, 0o755)
        return folder, engine

    def open(self, engine, *flags, **kw):
        return subprocess.run([engine, "--data", self.data, *flags, "open"],
                              capture_output=True, text=True, timeout=60, **kw)

    def test_app_that_fails_at_once_or_is_missing(self):
        _, failing = self.engine_with_app("#!/bin/sh\nexit 3\n")
        r = self.open(failing)
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "Error: Korvane could not be opened (exit status: 3)\n")
        r = self.open(failing, "--json")
        self.assertEqual(r.stderr, compact(
            {"error": "Korvane could not be opened (exit status: 3)"}) + "\n")

        shutil.rmtree(os.path.join(self.tmp, "bin"))
        folder, lonely = self.engine_with_app(None)
        r = self.open(lonely)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, f"Error: Cannot start {folder}/Korvane: "
                                   "No such file or directory\n")

    def test_running_app_is_detached_and_silent(self):
        folder, engine = self.engine_with_app(REPORTING_APP)
        report_path = os.path.join(folder, "report.json")
        leaked_r, leaked_w = os.pipe()  # the engine inherits this pair
        try:
            start = time.monotonic()
            r = self.open(engine, pass_fds=(leaked_r, leaked_w))
            took = time.monotonic() - start
        finally:
            os.close(leaked_r)
            os.close(leaked_w)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertLess(took, 10)
        for _ in range(100):
            if os.path.exists(report_path):
                break
            time.sleep(0.1)
        with open(report_path) as f:
            report = json.load(f)
        self.addCleanup(kill_quietly, report["pid"])
        self.assertEqual(report["sid"], report["pid"])  # its own session
        self.assertEqual(report["argv"], [os.path.join(folder, "Korvane")])
        self.assertEqual(report["stdio"], ["/dev/null"] * 3)
        self.assertEqual(report["inherited"], [])


if __name__ == "__main__":
    unittest.main()
