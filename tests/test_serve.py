"""The loopback dashboard end to end: `serve` runs as an ordinary user and
the tests talk raw HTTP to it on 127.0.0.1."""

import fcntl
import json
import os
import re
import select
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import NOBODY, TESSARY, EngineCase, is_root

POLICY = ("default-src 'self'; script-src 'self'; style-src 'self' "
          "'unsafe-inline'; connect-src 'self'; img-src 'self' data:; "
          "frame-ancestors 'none'; base-uri 'none'; form-action 'none'")
BANNER = re.compile(r"^Korvane: http://127\.0\.0\.1:(\d+) \| refresh every "
                    r"(\d+)s \| local metadata only$")


def raw_request(port, method, target, headers, timeout=10):
    """Sends one request with exactly these header fields on a fresh
    connection and reads the reply to its end. Returns (status, fields in
    order, body)."""
    lines = [f"{method} {target} HTTP/1.1"]
    lines += [f"{k}: {v}" for k, v in headers]
    lines.append("Connection: close")
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return parse_reply(data)


def parse_reply(data):
    head, _, body = data.partition(b"\r\n\r\n")
    status_line, *field_lines = head.decode("latin-1").split("\r\n")
    fields = [tuple(l.split(": ", 1)) for l in field_lines]
    return int(status_line.split()[1]), fields, body


def local(port, *extra):
    return [("Host", f"127.0.0.1:{port}"), *extra]


class Server:
    """A running `tessary serve` as the ordinary user, its standard output
    and error going to one pipe that the test reads (or leaves full)."""

    def __init__(self, case, *args, elevated=False, port=0, prefix=()):
        read_end, write_end = os.pipe()
        self.pipe_read = read_end
        self.pipe_write = write_end  # kept: lets a test fill the pipe
        cmd = [*prefix, "setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
               "--clear-groups", TESSARY, "--data", case.data,
               "--root", case.root, "serve", "--port", str(port),
               "--interval", "60", *(["--elevated-scan"] if elevated else []),
               *args]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                     stdout=write_end, stderr=write_end)
        self.output = b""
        self.reader = None
        try:
            self.read_until(b"\n")
            self.banner = self.output.split(b"\n")[0].decode()
            match = BANNER.match(self.banner)
            case.assertIsNotNone(match, self.banner)
            self.port = int(match.group(1))
        except BaseException:
            self.stop()
            raise

    def read_until(self, token, timeout=20):
        """Reads the pipe until `token` has appeared in the output."""
        deadline = time.monotonic() + timeout
        while token not in self.output:
            if time.monotonic() > deadline:
                raise AssertionError(f"no {token!r} in {self.output!r}")
            chunk = os.read(self.pipe_read, 65536)
            if not chunk:
                raise AssertionError(f"serve ended: {self.output!r}")
            self.output += chunk
        return self.output.decode(errors="replace")

    def fill_pipe(self):
        """Fills the output pipe so the next write to it blocks. The filler
        opens the pipe anew: non-blocking mode on the shared description
        would make the server's own writes non-blocking too."""
        filler = os.open(f"/proc/self/fd/{self.pipe_write}",
                         os.O_WRONLY | os.O_NONBLOCK)
        try:
            while True:
                os.write(filler, b"\0" * 65536)
        except BlockingIOError:
            pass
        finally:
            os.close(filler)

    def drain_in_background(self):
        def pump():
            while True:
                try:
                    chunk = os.read(self.pipe_read, 65536)
                except OSError:
                    return
                if not chunk:
                    return
                self.output += chunk
        self.reader = threading.Thread(target=pump, daemon=True)
        self.reader.start()

    def children(self):
        pids = []
        task_dir = f"/proc/{self.proc.pid}/task"
        for tid in os.listdir(task_dir):
            try:
                with open(f"{task_dir}/{tid}/children") as f:
                    pids += [int(p) for p in f.read().split()]
            except FileNotFoundError:
                pass
        return pids

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=20)
        os.close(self.pipe_write)
        if self.reader is None:
            os.close(self.pipe_read)


@unittest.skipUnless(is_root(), "needs root to switch to the ordinary user")
class ServeCase(EngineCase):

    def setUp(self):
        super().setUp()
        for name in ("k-a~1", "k-b~1", "50% off.txt"):
            with open(os.path.join(self.root, name), "w") as f:
                f.write("x" * 5000)
        self.chown_tree()

    def scan_first(self):
        """Builds a real catalog as the ordinary user, as a previous serve
        would have."""
        r = self.engine("--json", "scan", user=NOBODY)
        self.assertEqual(r.returncode, 0, r.stderr)

    def start(self, *args, **kw):
        server = Server(self, *args, **kw)
        self.addCleanup(server.stop)
        return server

    def get(self, server, target, *extra):
        return raw_request(server.port, "GET", target, local(server.port, *extra))

    def wait_for(self, predicate, timeout=60, what=""):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting for {what}")
            time.sleep(0.1)

    def test_origin_checks_methods_static_files_and_headers(self):
        self.scan_first()
        server = self.start()
        p = server.port
        cases = [
            ("localhost", [("Host", f"localhost:{p}")], 200),
            ("127 with origin", [("Host", f"127.0.0.1:{p}"),
                                 ("Origin", f"http://127.0.0.1:{p}")], 200),
            ("other origin", [("Host", f"127.0.0.1:{p}"),
                              ("Origin", f"http://localhost:{p}")], 200),
            ("upper-case host", [("Host", f"LOCALHOST:{p}")], 403),
            ("no port", [("Host", "localhost")], 403),
            ("ipv6 loopback", [("Host", f"[::1]:{p}")], 403),
            ("no host", [], 403),
            ("null origin", [("Host", f"localhost:{p}"), ("Origin", "null")], 403),
            ("trailing slash", [("Host", f"localhost:{p}"),
                                ("Origin", f"http://localhost:{p}/")], 403),
        ]
        for what, headers, expected in cases:
            status, fields, body = raw_request(p, "GET", "/", headers)
            self.assertEqual(status, expected, what)
            if expected == 403:
                self.assertEqual(json.loads(body), {"error": "Local origin required"})
                self.assertEqual(fields[0], ("Content-Type", "application/json"))

        for method in ("HEAD", "PUT", "DELETE", "OPTIONS", "BREW", "M-SEARCH"):
            status, fields, body = raw_request(p, method, "/", local(p))
            self.assertEqual((status, json.loads(body)),
                             (405, {"error": "Method not allowed"}), method)
        self.assertEqual(raw_request(p, "POST", "/api/rescan?x=1", local(
            p, ("X-Tessary-Action", "rescan")))[0], 405)
        # A body is never read, yet its reply arrives whole.
        with socket.create_connection(("127.0.0.1", p), timeout=10) as s:
            s.sendall(f"POST /api/status HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n"
                      f"Content-Length: 300000\r\n\r\n".encode() + b"x" * 300000)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        status, _, body = parse_reply(data)
        self.assertEqual((status, json.loads(body)),
                         (405, {"error": "Method not allowed"}))

        for target, type_ in (("/", "text/html; charset=utf-8"),
                              ("/app.js", "text/javascript; charset=utf-8"),
                              ("/style.css", "text/css; charset=utf-8")):
            status, fields, body = self.get(server, target)
            self.assertEqual(status, 200)
            self.assertTrue(body)
            self.assertEqual(fields[:5], [
                ("Content-Type", type_), ("Cache-Control", "no-store"),
                ("X-Content-Type-Options", "nosniff"),
                ("Referrer-Policy", "no-referrer"),
                ("Content-Security-Policy", POLICY)], target)

        # With a catalog, a query string makes a static path an API miss: 400.
        for target in ("/?x=1", "/app.js?v=2", "/api/rescan", "/api/status/"):
            status, fields, body = self.get(server, target)
            self.assertEqual((status, json.loads(body)),
                             (400, {"error": "Unknown endpoint"}), target)
            self.assertEqual(fields[4], ("Content-Security-Policy", POLICY))

    def test_connections_are_kept_alive_except_after_head(self):
        server = self.start()
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
            request = f"GET /style.css HTTP/1.1\r\nHost: localhost:{server.port}\r\n\r\n"
            # Two requests in one write, then a third: all answered in order.
            s.sendall(request.encode() * 2)
            time.sleep(0.2)
            s.sendall(f"HEAD / HTTP/1.1\r\nHost: localhost:{server.port}\r\n\r\n"
                      .encode())
            data = b""
            while chunk := s.recv(65536):  # the server closes after HEAD
                data += chunk
        self.assertEqual(data.count(b"HTTP/1.1 200 OK\r\n"), 2)
        self.assertEqual(data.count(b"HTTP/1.1 405 Method Not Allowed\r\n"), 1)
        self.assertTrue(data.endswith(b'{"error":"Method not allowed"}'), data[-80:])

    def test_query_strings_reach_the_listing_as_decoded(self):
        self.scan_first()
        server = self.start()
        cases = [
            ("/api/list", {"mode": "dirs", "limit": 60, "offset": 0}),
            ("/api/list?limit=abc", {"limit": 60}),
            ("/api/list?limit=-5&offset=x", {"limit": 60, "offset": 0}),
            ("/api/list?offset=%2B7&limit=%2b3", {"offset": 7, "limit": 3}),
            ("/api/list?mode=files&mode=search&q=k-a~&q=k-b~",
             {"mode": "search", "names": ["k-b~1"]}),
            ("/api/list?mode=search&q=50%25+off", {"names": ["50% off.txt"]}),
        ]
        for target, expected in cases:
            status, _, body = self.get(server, target)
            self.assertEqual(status, 200, (target, body))
            reply = json.loads(body)
            reply["names"] = [e["name"] for e in reply["entries"]]
            self.assertEqual({k: reply[k] for k in expected}, expected, target)
        for target, error in (("/api/status?x=%4", "Invalid percent encoding"),
                              ("/api/status?x=%zz", "invalid digit found in string"),
                              ("/api/nothing?x=%4", "Invalid percent encoding"),
                              ("/api/%73tatus", "Unknown endpoint")):
            status, _, body = self.get(server, target)
            self.assertEqual((status, json.loads(body)), (400, {"error": error}),
                             target)

    def test_measure_runs_a_child_only_for_catalogued_paths(self):
        self.scan_first()
        server = self.start()
        status, _, body = self.get(server, "/api/measure")
        self.assertEqual((status, json.loads(body)),
                         (400, {"error": "No such file or directory"}))
        outside = os.path.join(self.tmp, "outside")
        os.mkdir(outside)
        status, _, body = self.get(server, "/api/measure?q=" + outside)
        self.assertEqual(status, 400)
        self.assertNotIn("Measurement could not complete", body.decode())
        target = os.path.join(self.root, "k-a~1")
        status, _, body = self.get(server, "/api/measure?q=" + target)
        self.assertEqual(status, 200, body)
        self.assertIn("scope", json.loads(body))
        self.assertEqual(server.children(), [])

    def test_first_scan_starts_at_once_and_errors_turn_from_503_to_400(self):
        server = self.start()
        self.assertEqual(self.get(server, "/api/capacity")[0], 200)
        # The invitation is the `invite` command's own object, before any scan.
        status, _, body = self.get(server, "/api/invite")
        self.assertEqual((status, json.loads(body)), (200, self.ok_json("invite")))
        self.wait_for(lambda: os.path.exists(os.path.join(self.data, "index.sqlite")),
                      what="the first scan")
        status, _, body = self.get(server, "/api/list?mode=nonsense")
        self.assertEqual((status, json.loads(body)),
                         (400, {"error": "Unknown list mode"}))
        status, _, body = self.get(server, "/api/status")
        self.assertIsInstance(json.loads(body)["scan"], dict)

    def test_elevated_scan_without_sudo_permission_is_recorded_and_503_stays(self):
        server = self.start(elevated=True)
        out = server.read_until(b"Scan failed: ")
        self.assertIn("Scan failed: Metadata scanner failed (exit status: 1); "
                      "previous complete index retained.", out)
        with open(os.path.join(self.data, "progress.json")) as f:
            record = json.load(f)
        self.assertEqual(record["state"], "error")
        self.assertTrue(record["error"].startswith("Metadata scanner failed ("))
        self.assertIsInstance(record["at"], int)
        for target in ("/api/list", "/api/nothing", "/?q"):
            status, fields, body = self.get(server, target)
            self.assertEqual(status, 503, target)
            self.assertEqual(fields[0], ("Content-Type", "application/json"))
        self.assertEqual(json.loads(self.get(server, "/api/progress")[2])["state"],
                         "error")

    def test_rescan_while_scanning_gets_409_and_no_extra_scan(self):
        self.scan_first()
        server = self.start(elevated=True)
        # The catalog is fresh, so nothing scans until asked. A full output
        # pipe holds the next scan child (sudo) at its first message.
        server.fill_pipe()
        rescan = local(server.port, ("x-tessary-action", "rescan"))
        status, fields, body = raw_request(server.port, "POST", "/api/rescan", rescan)
        self.assertEqual((status, json.loads(body)), (202, {"queued": True}))
        self.assertEqual(fields[4], ("Content-Security-Policy", POLICY))
        self.wait_for(lambda: server.children(), what="the scan child")
        time.sleep(1)
        status, _, body = raw_request(server.port, "POST", "/api/rescan", rescan)
        self.assertEqual((status, json.loads(body)),
                         (409, {"error": "A scan is already running"}))
        status, _, body = raw_request(server.port, "POST", "/api/rescan", local(
            server.port, ("X-Tessary-Action", "Rescan")))
        self.assertEqual((status, json.loads(body)),
                         (403, {"error": "Explicit rescan header required"}))

        # The scan child inherits no socket of the server.
        def sockets(pid):
            found = set()
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    target = os.readlink(f"/proc/{pid}/fd/{fd}")
                except FileNotFoundError:
                    continue
                if target.startswith("socket:"):
                    found.add(target)
            return found
        server_sockets = sockets(server.proc.pid)
        self.assertTrue(server_sockets)
        for child in server.children():
            self.assertFalse(sockets(child) & server_sockets)

        # The dashboard keeps answering from the previous catalog meanwhile.
        status, _, body = self.get(server, "/api/status")
        self.assertEqual(status, 200)
        self.assertIsInstance(json.loads(body)["scan"], dict)

        server.drain_in_background()
        self.wait_for(lambda: b"Scan failed: " in server.output, what="the failure")
        time.sleep(3)
        self.assertEqual(server.output.count(b"Scan failed: "), 1, server.output)
        with open(os.path.join(self.data, "progress.json")) as f:
            self.assertEqual(json.load(f)["state"], "error")
        status, _, body = self.get(server, "/api/list?mode=nonsense")
        self.assertEqual(status, 400)

    def test_ninth_concurrent_request_gets_429_without_dashboard_headers(self):
        self.scan_first()
        server = self.start()
        # A progress file that is a FIFO blocks every reader until a writer
        # comes: eight progress requests stay in flight.
        fifo = os.path.join(self.data, "progress.json")
        os.unlink(fifo)
        os.mkfifo(fifo, 0o600)
        os.chown(fifo, NOBODY, NOBODY)

        def hold():
            s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
            s.sendall(f"GET /api/progress HTTP/1.1\r\nHost: 127.0.0.1:{server.port}"
                      f"\r\nConnection: close\r\n\r\n".encode())
            return s

        def read_reply(s):
            data = b""
            while chunk := s.recv(65536):
                data += chunk
            s.close()
            return parse_reply(data)

        # The server takes up the eight in its own time; until it has, a
        # probe is still answered, and a probe holding a slot may get one
        # of the eight refused, which is then sent again. A refused probe
        # means all eight are in (nothing else takes a slot).
        held = [hold() for _ in range(8)]
        deadline = time.monotonic() + 60
        while self.get(server, "/")[0] != 429:
            for i, s in enumerate(held):
                if select.select([s], [], [], 0)[0]:
                    self.assertEqual(read_reply(s)[0], 429, "answered while the FIFO holds it")
                    held[i] = hold()
            if time.monotonic() > deadline:
                self.fail("the eight requests were never all in flight")
            time.sleep(0.05)
        for target in ("/", "/api/capacity"):
            status, fields, body = self.get(server, target)
            self.assertEqual((status, body), (429, b"Too many concurrent requests"))
            self.assertEqual(fields[0], ("Content-Type", "text/plain; charset=UTF-8"))
            self.assertNotIn("Content-Security-Policy", [k for k, _ in fields])
        # Releasing the readers answers all eight and frees the slots. A
        # reader may hold its slot before it reaches the FIFO, so writers
        # keep coming until every reply is in.
        done = threading.Event()

        def release():
            while not done.is_set():
                try:
                    fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                except OSError:  # no reader waiting right now
                    pass
                else:
                    try:
                        os.write(fd, b'{"state":"idle"}')
                    except OSError:
                        pass
                    os.close(fd)
                done.wait(0.05)
        releaser = threading.Thread(target=release, daemon=True)
        releaser.start()
        try:
            for s in held:
                self.assertEqual(read_reply(s)[0], 200)
        finally:
            done.set()
            releaser.join()
        self.assertEqual(self.get(server, "/")[0], 200)

    def test_silent_and_oversized_clients_cannot_hold_the_server(self):
        self.scan_first()
        server = self.start()
        silent = socket.create_connection(("127.0.0.1", server.port))
        partial = socket.create_connection(("127.0.0.1", server.port))
        partial.sendall(b"GET / HTTP/1.1\r\nHo")
        started = time.monotonic()
        self.assertEqual(self.get(server, "/api/status", )[0], 200)
        # Waiting on either of them would take their 15 s idle timeout.
        self.assertLess(time.monotonic() - started, 10)

        # An oversized header is refused by closing, and serving goes on.
        huge = [("X-Pad", "a" * 40000)]
        with self.assertRaises((ConnectionError, IndexError, ValueError)):
            raw_request(server.port, "GET", "/", local(server.port, *huge))
        self.assertEqual(self.get(server, "/")[0], 200)

        # Beyond the connection cap a new connection is refused at once.
        idle = [socket.create_connection(("127.0.0.1", server.port))
                for _ in range(70)]
        # Refused without being read: a 429 when the request had arrived
        # before the refusal, else the connection is simply reset.
        try:
            status, _, body = self.get(server, "/")
            self.assertEqual((status, body), (429, b"Too many concurrent requests"))
        except ConnectionResetError:
            pass
        for s in idle:
            s.close()

        def answered():
            # Refused (429 or reset) while the server has yet to see the
            # closed ones go.
            try:
                return self.get(server, "/")[0] == 200
            except ConnectionError:
                return False
        self.wait_for(answered, what="connections to be released")

        # Idle connections are closed by the server after its timeout.
        silent.settimeout(30)
        self.assertEqual(silent.recv(1), b"")
        partial.settimeout(30)
        self.assertEqual(partial.recv(1), b"")
        silent.close()
        partial.close()

    def test_running_out_of_descriptors_does_not_end_serve(self):
        self.scan_first()
        server = self.start(prefix=("prlimit", "--nofile=16", "--"))
        idle = [socket.create_connection(("127.0.0.1", server.port))
                for _ in range(20)]
        time.sleep(1)  # accept now fails with "too many open files"
        replies = []
        waiting = threading.Thread(
            target=lambda: replies.append(self.get(server, "/", )[0]))
        waiting.start()
        time.sleep(1)
        self.assertIsNone(server.proc.poll())
        for s in idle:
            s.close()
        waiting.join(timeout=30)
        self.assertEqual(replies, [200])
        self.assertIsNone(server.proc.poll())

    def test_stopping_serve_releases_the_port_and_leaves_no_process(self):
        server = self.start()
        port = server.port
        self.wait_for(lambda: os.path.exists(os.path.join(self.data, "index.sqlite")),
                      what="the first scan")
        self.wait_for(lambda: not server.children(), what="the scan child to end")
        server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(server.proc.wait(timeout=10), -signal.SIGTERM)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5)

    def start_on_a_free_port(self):
        """A server on a port chosen here. The port is free when chosen but
        any program running beside may take it before serve binds it, so a
        few ports are tried."""
        for attempt in range(5):
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            try:
                return self.start(port=port), port
            except AssertionError as e:
                if attempt == 4 or "Address already in use" not in str(e):
                    raise

    def test_banner_port_in_use_and_short_interval(self):
        server, port = self.start_on_a_free_port()
        self.assertEqual(server.banner, f"Korvane: http://127.0.0.1:{port} | "
                                        "refresh every 60s | local metadata only")
        # The same port again fails with the system's message.
        r = self.engine("serve", "--port", str(port), user=NOBODY)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Address already in use", r.stderr)

        r = self.engine("serve", "--interval", "59", user=NOBODY)
        self.assertEqual(r.returncode, 2, r.stderr)



if __name__ == "__main__":
    unittest.main()
