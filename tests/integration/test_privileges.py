# SPDX-License-Identifier: Apache-2.0
"""tallyport's processes under the real audit daemon, seen from outside: who
each one is and what it holds; and, from inside the process that parses the
records (a debugger attached to it calls into it), what it may not do."""

import os
import pwd
import re
import shutil
import subprocess
import unittest

from sandbox import Auditd, children, proc_status, wait_gone

CAP_DAC_READ_SEARCH = 2
CAP_AUDIT_CONTROL = 30
EACCES = 13


def unprivileged_user():
    """The user the package makes, else the one every system has."""
    for name in ("_tallyport", "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            pass
    raise unittest.SkipTest("neither _tallyport nor nobody exists here")


def audit_channels(pid):
    """How many kernel audit (netlink) sockets pid holds open."""
    NETLINK_AUDIT = 9
    with open("/proc/net/netlink") as f:
        audit = {"socket:[%s]" % line.split()[9] for line in list(f)[1:]
                 if int(line.split()[1]) == NETLINK_AUDIT}
    fds = "/proc/%d/fd" % pid
    return sum(os.readlink(os.path.join(fds, fd)) in audit for fd in os.listdir(fds))


class ProcessesTest(unittest.TestCase):
    def test_each_process_holds_only_the_capability_it_needs(self):
        user = unprivileged_user()
        # With --integrity, the widest the asks go: the kernel asker also
        # reads the rule list, on the same channel, with the same capability.
        with Auditd(interval=1, descriptor={"args": "--integrity"}) as d:
            d.add_rule("exit,always", "-F", "arch=b64", "-S", "mkdir", "-k", "tallyport-test")
            d.wait_report()
            parser = d.plugin_pids()[0]
            reader = children(parser)
            self.assertEqual(1, len(reader), "the parser's children")
            asker = children(reader[0])
            self.assertEqual(1, len(asker), "the state reader's children")
            # (process, the one capability in its permitted and effective
            # sets, the kernel audit channels it holds: only the kernel asker
            # uses one, and the others close theirs at the start)
            rows = [("parser", parser, None, 0),
                    ("state reader", reader[0], CAP_DAC_READ_SEARCH, 0),
                    ("kernel asker", asker[0], CAP_AUDIT_CONTROL, 1)]
            seen = {name: proc_status(pid) for name, pid, _, _ in rows}
            channels = {name: audit_channels(pid) for name, pid, _, _ in rows}
            # While they are so, the gauges still come: the state file's and
            # the kernel's, its rule list among them.
            values = d.wait_report()
        self.assertGreater(values["auditd.free_space"], 0)
        self.assertGreater(values["auditd.plugin_queue_size"], 0)
        self.assertEqual(1, values["kernel.daemon_connected"])
        self.assertGreaterEqual(values["kernel.rules"], 1)
        for name, _, cap, held_channels in rows:
            with self.subTest(name):
                self.assertEqual(held_channels, channels[name])
                s = seen[name]
                held = "%016x" % (0 if cap is None else 1 << cap)
                self.assertEqual([str(user.pw_uid)] * 4, s["Uid"].split())
                self.assertEqual([str(user.pw_gid)] * 4, s["Gid"].split())
                self.assertEqual("", s["Groups"])
                self.assertEqual({"CapInh": "0" * 16, "CapPrm": held, "CapEff": held,
                                  "CapBnd": "0" * 16, "CapAmb": "0" * 16},
                                 {k: s[k] for k in ("CapInh", "CapPrm", "CapEff", "CapBnd",
                                                    "CapAmb")})
                self.assertEqual(("1", "2"), (s["NoNewPrivs"], s["Seccomp"]))


def gdb(pid, *expressions):
    """Attaches gdb to pid, prints each expression (calls into the process),
    detaches; returns gdb's output. The libraries are read from our own
    root, which is the process's (in a chroot, the one gdb would find by
    entering the process's mount namespace is not); a call that faults is
    unwound."""
    command = ["gdb", "-nx", "-batch", "-iex", "set sysroot /", "-iex", "set unwind-on-signal on",
               "-p", str(pid)]
    for e in expressions:
        command += ["-ex", "print " + e]
    out = subprocess.run(command, capture_output=True, text=True, timeout=60)
    return out.stdout + out.stderr


ERRNO = "*((int *(*)(void))__errno_location)()"



class InsideTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("gdb") is None:
            self.skipTest("gdb is not installed")

    def test_no_file_no_socket_and_exec_is_fatal(self):
        with Auditd(interval=1) as d:
            d.wait_report()
            parser = d.plugin_pids()[0]
            # /etc/passwd any user may read: only the filter refuses it.
            # AF_INET datagram and AF_INET6 stream sockets.
            out = gdb(parser, '(int)open("/etc/shadow", 0)', ERRNO, '(int)open("/etc/passwd", 0)',
                      ERRNO, "(int)socket(2, 2, 0)", ERRNO, "(int)socket(10, 1, 0)", ERRNO)
            values = re.findall(r"^\$\d+ = (-?\d+)$", out, re.M)
            # In a chroot the parser's root shows under the root's own path
            # from here, and Debian 12's gdb (13) then finds no symbols in
            # it (Debian 13's does); on a machine it does.
            if (not values and "No symbol table is loaded" in out and
                    os.readlink("/proc/%d/root" % parser) != "/"):
                self.skipTest("this gdb cannot read the parser's symbols in a chroot")
            self.assertEqual(["-1", str(EACCES)] * 4, values, out)

            # It goes on counting.
            d.discard_reports()
            for _ in range(3):
                d.user_message("after the debugger")
            counted = sum(r["events.total_count"] for r in d.reports_until_quiet())
            self.assertGreaterEqual(counted, 3)
            self.assertEqual([parser], d.plugin_pids())

            out = gdb(parser, '(int)execve("/bin/true", (char **)0, (char **)0)')
            self.assertIn("SIGSYS", out)
            self.assertTrue(wait_gone(parser, 5), "the parser survived an exec")
            self.assertEqual(0, d.stop())


if __name__ == "__main__":
    unittest.main()
