# SPDX-License-Identifier: Apache-2.0
"""Runs the tallyport binary the way the audit daemon does, with nothing of
the host's touched.

The test process is tallyport's parent (so it receives the SIGCONTs), feeds
its standard input, listens as its StatsD collector on loopback and as the
system log, on the tree of sandbox/namespace.py.
"""

import contextlib
import os
import shlex
import shutil
import signal
import socket
import subprocess

from sandbox.namespace import Namespace, default_binary, tallyport_conf


class Plugin(Namespace):
    """One tallyport process. Use as a context manager; on leaving, the
    process is killed if it still runs and the temporary files are removed.

    config: the text of tallyport.conf, with {port} standing for the
      collector's UDP port; None leaves the file out.
    state: the text of the daemon state file, or None for no file.
    collector: "ipv4" (127.0.0.1), "ipv6" (::1) or None for no collector.
    stdin_kind: "pipe" or "socket" (the daemon hands a socket).
    preload: a shared object to load into tallyport, with env for its settings.
    user: run as this user name instead of root.
    args: tallyport's arguments, as the descriptor's args line gives them.
    mounts: further mount commands (shell words), run in the namespace before
      the tree's own.
    """

    def __init__(self, config=tallyport_conf(interval=1), state=None, collector="ipv4",
                 stdin_kind="pipe", preload=None, env=None, user=None, binary=None, args=(),
                 mounts=()):
        self.binary = binary or default_binary()
        self.args = list(args)
        self.mounts = list(mounts)
        self.config = config
        self.state = state
        self.collector_kind = collector
        self.stdin_kind = stdin_kind
        self.preload = preload
        self.env = env or {}
        self.user = user
        self.sigconts = 0
        self.proc = None
        self._stdin = None

    # -- life -------------------------------------------------------------
    def __enter__(self):
        self._make_tree("tallyport-")
        if self.config is not None:
            self.write_config(self.config.replace("{port}", str(self.port)))
        if self.state is not None:
            self.write_state(self.state)

        self._old_cont = signal.signal(signal.SIGCONT, self._on_sigcont)
        self._start()
        return self

    def __exit__(self, *exc):
        self.kill()
        signal.signal(signal.SIGCONT, self._old_cont)
        if self._stdin is not None:
            with contextlib.suppress(OSError):
                self._stdin.close()
        self._remove_tree()
        return False

    def _on_sigcont(self, signum, frame):
        self.sigconts += 1
        # As auditd does, answer with a state file written afresh.
        with contextlib.suppress(OSError):
            os.utime(self.state_path)

    def _start(self):
        binary, preload = self.binary, self.preload
        if self.user:
            # Another user may not reach into the build tree (a clone under
            # root's own 0700 home, say): run copies from our open directory.
            binary, preload = (self._copy_in(path) for path in (binary, preload))
        launch = ["/usr/bin/env", "-i"]
        env = dict(self.env)
        # A sanitized build reads its options from the environment.
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ and k not in env:
                env[k] = os.environ[k]
        if self.preload:
            opts = env.get("ASAN_OPTIONS", "")
            env["ASAN_OPTIONS"] = (opts + ":" if opts else "") + "verify_asan_link_order=0"
        for k, v in sorted(env.items()):
            launch.append("%s=%s" % (k, v))
        if preload:
            launch.append("LD_PRELOAD=%s" % preload)
        if self.user:
            launch = ["setpriv", "--reuid=%s" % self.user, "--regid=nogroup", "--clear-groups"] + launch
        launch.append(binary)
        launch += [shlex.quote(a) for a in self.args]

        if self.stdin_kind == "socket":
            ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            stdin = theirs
            self._stdin = ours
        else:
            r, w = os.pipe()
            stdin = r
            self._stdin = os.fdopen(w, "wb", buffering=0)
        # tallyport's parent is this process.
        self.proc = subprocess.Popen(self._launch(" ".join(launch), first=self.mounts), stdin=stdin,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd="/")
        if self.stdin_kind == "socket":
            stdin.close()
        else:
            os.close(stdin)

    def _copy_in(self, path):
        if not path:
            return path
        copy = os.path.join(self.dir, os.path.basename(path))
        shutil.copy(path, copy)
        os.chmod(copy, 0o755)
        return copy

    # -- files ------------------------------------------------------------
    def write_state(self, text):
        """Replaces the state file in one step, as a whole."""
        with open(self.state_path + ".new", "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        os.replace(self.state_path + ".new", self.state_path)

    def remove_state(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.state_path)

    # -- standard input ---------------------------------------------------
    @property
    def stdin_fd(self):
        """Our end of tallyport's standard input, to write to it directly."""
        return self._stdin.fileno()

    def write(self, data):
        if isinstance(data, str):
            data = data.encode()
        if self.stdin_kind == "socket":
            self._stdin.sendall(data)
        else:
            # A signal (our SIGCONT) can cut a large write short.
            view = memoryview(data)
            while view:
                view = view[self._stdin.write(view):]

    def close_stdin(self):
        if self.stdin_kind == "socket":
            self._stdin.shutdown(socket.SHUT_WR)
        self._stdin.close()
        self._stdin = None

    # -- the process --------------------------------------------------------
    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=5.0):
        """Waits for the exit; returns (status, stderr text)."""
        _, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, err.decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            with contextlib.suppress(Exception):
                self.proc.communicate(timeout=5)
