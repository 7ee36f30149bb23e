# SPDX-License-Identifier: Apache-2.0
"""tallyport's processes under the real audit daemon, seen from outside: who
each one is and what it holds; and, from inside the process that parses the
records (a debugger attached to it calls into it), what it may not do."""

import os
import pwd
import re
import shutil
import subprocess
import tempfile
import unittest

from sandbox import Auditd, children, proc_status, wait_gone

CAP_DAC_OVERRIDE = 1
CAP_DAC_READ_SEARCH = 2
CAP_AUDIT_CONTROL = 30
EACCES = 13
ENOSYS = 38
AT_FDCWD = -100
# How the textfile writer opens its temporary, the one open its filter lets
# through: O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC.
WRITER_OPEN = 0o1 | 0o100 | 0o1000 | 0o400000 | 0o2000000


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


def textfile_dir(case, owner=None):
    d = tempfile.mkdtemp(prefix="tallyport-privileges-")
    os.chmod(d, 0o755)
    if owner is not None:
        os.chown(d, owner.pw_uid, owner.pw_gid)
    case.addCleanup(shutil.rmtree, d, True)
    return d


def writer_and_fd(parser, directory):
    """The textfile writer (the parser's child that holds directory open)
    and the number of its descriptor of it, known by the file itself: the
    path of another mount namespace may read otherwise."""
    st = os.stat(directory)
    for child in children(parser):
        fds = "/proc/%d/fd" % child
        for fd in os.listdir(fds):
            held = os.stat(os.path.join(fds, fd))
            if (held.st_dev, held.st_ino) == (st.st_dev, st.st_ino):
                return child, int(fd)
    raise AssertionError("no process holds %s open" % directory)


class WriterTest(unittest.TestCase):
    def test_the_writer_keeps_a_capability_only_where_its_user_cannot_write(self):
        user = unprivileged_user()
        # Debian's own directory is root's, 0755: the writer needs
        # CAP_DAC_OVERRIDE there, and none in one its user owns.
        for owner, cap in ((None, CAP_DAC_OVERRIDE), (user, None)):
            with self.subTest(owner="root" if owner is None else owner.pw_name):
                directory = textfile_dir(self, owner)
                with Auditd(interval=1, descriptor={"args": "--textfile=" + directory}) as d:
                    d.wait_report()
                    writer, _ = writer_and_fd(d.plugin_pids()[0], directory)
                    s = proc_status(writer)
                    held = "%016x" % (0 if cap is None else 1 << cap)
                    self.assertEqual([str(user.pw_uid)] * 4, s["Uid"].split())
                    self.assertEqual([str(user.pw_gid)] * 4, s["Gid"].split())
                    self.assertEqual("", s["Groups"])
                    self.assertEqual((held, held, "0" * 16, "0" * 16, "0" * 16),
                                     (s["CapPrm"], s["CapEff"], s["CapInh"], s["CapBnd"],
                                      s["CapAmb"]))
                    self.assertEqual(("1", "2"), (s["NoNewPrivs"], s["Seccomp"]))
                    self.assertEqual(0, audit_channels(writer))
                    self.assertEqual(0, d.stop())
                self.assertEqual(["tallyport.prom"], os.listdir(directory))
                with open(os.path.join(directory, "tallyport.prom")) as f:
                    self.assertIn("tallyport_events_total ", f.read())


class WriterInsideTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("gdb") is None:
            self.skipTest("gdb is not installed")

    def test_the_writer_can_create_nothing_outside_its_directory(self):
        # With CAP_DAC_OVERRIDE, which only Landlock then holds in.
        parent = textfile_dir(self)
        directory = os.path.join(parent, "textfile")
        os.mkdir(directory)
        os.chmod(directory, 0o755)
        with Auditd(interval=1, descriptor={"args": "--textfile=" + directory}) as d:
            d.wait_report()
            parser = d.plugin_pids()[0]
            writer, dir_fd = writer_and_fd(parser, directory)
            # (call, what it returns, errno or None)
            calls = [
                # The open its filter allows, beside the directory: Landlock.
                ('(int)openat(%d, "../escape", %d, 0644)' % (dir_fd, WRITER_OPEN), -1, EACCES),
                ('(int)openat(%d, "%s/escape", %d, 0644)' % (AT_FDCWD, parent, WRITER_OPEN),
                 -1, EACCES),
                ('(int)renameat(%d, "tallyport.prom", %d, "../stolen")' % (dir_fd, dir_fd), -1,
                 None),
                ('(int)mkdirat(%d, "sub", 0755)' % dir_fd, -1, ENOSYS),
                ('(int)open("/etc/shadow", 0)', -1, EACCES),
                # Inside it, that open makes a file, which it may remove.
                ('(int)openat(%d, "inside", %d, 0644)' % (dir_fd, WRITER_OPEN), None, None),
                ('(int)unlinkat(%d, "inside", 0)' % dir_fd, 0, None),
            ]
            expressions = []
            for call, _, error in calls:
                expressions += [call, ERRNO]
            out = gdb(writer, *expressions)
            values = [int(v) for v in re.findall(r"^\$\d+ = (-?\d+)$", out, re.M)]
            if (not values and "No symbol table is loaded" in out and
                    os.readlink("/proc/%d/root" % writer) != "/"):
                self.skipTest("this gdb cannot read the writer's symbols in a chroot")
            self.assertEqual(2 * len(calls), len(values), out)
            for (call, want, error), got, got_errno in zip(calls, values[::2], values[1::2]):
                with self.subTest(call):
                    if want is None:
                        self.assertGreaterEqual(got, 0)
                    else:
                        self.assertEqual(want, got)
                    if error is not None:
                        self.assertEqual(error, got_errno)
            self.assertEqual(["textfile"], os.listdir(parent))

            # The parser still can write nowhere, the textfile's directory
            # included.
            out = gdb(parser, '(int)openat(%d, "%s/x", %d, 0644)' % (AT_FDCWD, directory,
                                                                   WRITER_OPEN), ERRNO)
            values = re.findall(r"^\$\d+ = (-?\d+)$", out, re.M)
            if values:
                self.assertEqual(["-1", str(EACCES)], values, out)

            # It goes on writing the file.
            before = os.stat(os.path.join(directory, "tallyport.prom")).st_mtime_ns
            d.wait_report()
            d.wait_report()
            self.assertGreater(os.stat(os.path.join(directory, "tallyport.prom")).st_mtime_ns,
                               before)
            self.assertEqual([writer], [w for w, _ in [writer_and_fd(parser, directory)]])
            self.assertEqual(0, d.stop())
        self.assertEqual(["tallyport.prom"], os.listdir(directory))


if __name__ == "__main__":
    unittest.main()
