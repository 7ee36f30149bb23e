# SPDX-License-Identifier: Apache-2.0
"""The audit daemon's part for one tallyport, played by this process where
the real auditd cannot run: there is one kernel audit connection, so only
one real daemon, however many hosts are simulated.

It does to tallyport what auditd 3.0.9 and 4.0.2 do (sandbox/auditd.py says
how they were seen to): starts it as its child with an empty environment,
working directory /, a Unix stream socket on standard input and /dev/null
on standard output and error; writes record text to the socket; answers
each SIGCONT by truncating the state file and writing it afresh; stops it
with SIGTERM. The process must already stand on the host's tree (its own
/etc/audit/tallyport.conf and /var/run/auditd.state).

    daemon = StandIn(binary, state=text)
    daemon.start()
    daemon.write(restamp(event, time.time(), serial))   # False once it is gone
    daemon.state = other_text                           # sent from the next SIGCONT on
    daemon.stop()
"""

import contextlib
import signal
import socket
import subprocess

from sandbox.processes import descendants, processes, stop

STATE_PATH = "/var/run/auditd.state"


class StandIn:
    """One tallyport, this process its daemon.

    binary: the tallyport to start.
    state: the text written to the state file at start and on each SIGCONT.
    args: tallyport's arguments, as the descriptor's args line gives them.
    """

    def __init__(self, binary, state, state_path=STATE_PATH, args=()):
        self.binary = binary
        self.args = list(args)
        self.state = state
        self.state_path = state_path
        self.proc = None
        self.sigconts = 0
        self._sock = None
        signal.signal(signal.SIGCONT, self._on_sigcont)
        # A write to a plugin that died must fail, not end this process.
        signal.signal(signal.SIGPIPE, signal.SIG_IGN)

    def _on_sigcont(self, signum, frame):
        self.sigconts += 1
        self.write_state()

    def write_state(self):
        # As the daemon does: truncated, then written, in place.
        with open(self.state_path, "w") as f:
            f.write(self.state)

    def start(self):
        """Starts tallyport (again, after it died), as the daemon does."""
        self.write_state()
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self.proc = subprocess.Popen([self.binary] + self.args, stdin=theirs, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, cwd="/", env={})
        theirs.close()
        if self._sock is not None:
            self._sock.close()
        self._sock = ours

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def pids(self):
        """tallyport's processes now running: the plugin, then its sampling
        processes."""
        if not self.alive():
            return []
        return [self.proc.pid] + sorted(descendants(self.proc.pid, processes()))

    def write(self, text):
        """Hands record text to tallyport; False if it is gone."""
        if not self.alive():
            return False
        try:
            self._sock.sendall(text.encode(errors="surrogateescape"))
        except OSError:
            return False
        return True

    def kill(self, sig=signal.SIGKILL):
        """Ends tallyport as a crash would; its sampling processes follow it."""
        if self.alive():
            self.proc.send_signal(sig)
            self.proc.wait()

    def hang(self, on):
        """Stops tallyport where it is (SIGSTOP), or lets it go on (SIGCONT)."""
        if self.alive():
            self.proc.send_signal(signal.SIGSTOP if on else signal.SIGCONT)

    def stop(self, timeout=5):
        """SIGTERM, as the daemon stops its plugin, then SIGKILL if need be."""
        if self.proc is not None:
            stop(self.proc, timeout)
        if self._sock is not None:
            with contextlib.suppress(OSError):
                self._sock.close()
            self._sock = None
