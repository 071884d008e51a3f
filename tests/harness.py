"""Shared helpers for the end-to-end tests: run the built programs against
private temporary folders, as root or as an ordinary user."""

import atexit
import json
import os
import shutil
import subprocess
import tempfile
import unittest

NOBODY = 65534


def is_root():
    return os.geteuid() == 0


def _reachable_by(uid, path):
    # Through a shell: setpriv's own exec may still pass with root's
    # capabilities, while the program it starts (and its children) cannot.
    return subprocess.run(
        ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
         "/bin/sh", "-c", 'exec "$0" --version', path],
        capture_output=True).returncode == 0


def _engine_for_everyone(path):
    """The engine itself, or, when an ordinary user cannot reach it (a clone
    under a private home), a copy in a world-readable temporary folder."""
    if not path or not is_root() or _reachable_by(NOBODY, path):
        return path
    folder = tempfile.mkdtemp(prefix="korvane-engine-")
    atexit.register(shutil.rmtree, folder, True)
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, "tessary")
    shutil.copy2(path, copy)
    os.chmod(copy, 0o755)
    return copy


TESSARY = _engine_for_everyone(os.environ.get("TESSARY", ""))


def run(args, env=None, user=None, umask=None, timeout=120, stdin=None):
    """Runs tessary with `args`; returns the CompletedProcess (text mode).

    `user` runs it as that uid/gid through setpriv; `umask` sets the
    caller's file-creation mask first.
    """
    cmd = [TESSARY, *args]
    if user is not None:
        cmd = ["setpriv", f"--reuid={user}", f"--regid={user}",
               "--clear-groups", *cmd]
    # Launched through sudo, the caller's SUDO_UID/SUDO_GID would make every
    # scan run as root hand its state to that user; only `env` sets them.
    full_env = {k: v for k, v in os.environ.items() if k not in ("SUDO_UID", "SUDO_GID")}
    full_env.update(env or {})
    preexec = (lambda: os.umask(umask)) if umask is not None else None
    return subprocess.run(cmd, env=full_env, capture_output=True, text=True,
                          timeout=timeout, preexec_fn=preexec,
                          stdin=subprocess.DEVNULL if stdin is None else stdin)


class EngineCase(unittest.TestCase):
    """Gives each test a fresh temporary folder holding `data` (the
    StateDirectory, not yet created) and `root` (a tree to scan)."""

    def setUp(self):
        if not TESSARY:
            self.skipTest("TESSARY is not set")
        self.tmp = tempfile.mkdtemp(prefix="korvane-e2e-")
        os.chmod(self.tmp, 0o755)
        self.data = os.path.join(self.tmp, "data")
        self.root = os.path.join(self.tmp, "root")
        os.mkdir(self.root)
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def engine(self, *args, **kw):
        """Runs tessary with this test's --data and --root."""
        return run(["--data", self.data, "--root", self.root, *args], **kw)

    def ok_json(self, *args, **kw):
        """Runs with --json, requires success, returns the parsed output."""
        r = self.engine("--json", *args, **kw)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.count("\n"), 1, r.stdout)
        return json.loads(r.stdout)

    def chown_tree(self, uid=NOBODY):
        for dirpath, dirnames, filenames in os.walk(self.tmp):
            for name in [dirpath, *(os.path.join(dirpath, n) for n in dirnames + filenames)]:
                os.lchown(name, uid, uid)
