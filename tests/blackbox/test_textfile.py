# SPDX-License-Identifier: Apache-2.0
"""--textfile through the built binary: what the file holds against the
datagrams of the same ticks, that a reader never sees it torn, the start-up
refusals, and the run-time failures of the directory (full, removed,
stalled), which the datagrams never feel."""

import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from common import (Case, Plugin, ShimPlugin, event, exec_event, logins, state_text, syscall,
                    EXECVE, PATH, PROCTITLE)
from sandbox import children, textfile
from sandbox.textfile import NAME, TEMPORARY, dimension

ERR = 11      # LOG_USER with LOG_ERR
WARNING = 12
NOTICE = 13


def hexed(path):
    return path.encode("latin-1").hex().upper()


# Programs whose paths the file must carry as they are: a quote and a
# backslash, a byte that is not UTF-8, a control character, and a plain one.
EXES = {"/usr/bin/ls": "/usr/bin/ls",
        hexed('/tmp/a"b\\c'): '/tmp/a"b\\c',
        hexed("/tmp/\xff"): "/tmp/\\xff",
        hexed("/tmp/x\ny"): "/tmp/x\\x0ay"}


def exe_event(exe, key="exec"):
    record = syscall(exe="EXE")[1].replace('exe="EXE"', "exe=" + (
        '"%s"' % exe if exe.startswith("/") else exe)).replace('key="exec"', 'key="%s"' % key)
    return event(("SYSCALL", record), EXECVE, PATH, PROCTITLE)


def make_dir(mode=0o755):
    d = tempfile.mkdtemp(prefix="tallyport-textfile-")
    os.chmod(d, mode)
    return d


def writer_of(pid, directory):
    """The writer: the child of pid that holds directory open (known by the
    file itself: the path of another mount namespace may read otherwise)."""
    st = os.stat(directory)
    for child in children(pid):
        fds = "/proc/%d/fd" % child
        with contextlib.suppress(OSError):
            for fd in os.listdir(fds):
                held = os.stat(os.path.join(fds, fd))
                if (held.st_dev, held.st_ino) == (st.st_dev, st.st_ino):
                    return child
    return None


class TextfileCase(Case):
    def setUp(self):
        super().setUp()
        self.dir = make_dir()
        self.addCleanup(shutil.rmtree, self.dir, True)

    def plugin(self, extra=(), **kwargs):
        return Plugin(args=["--textfile=" + self.dir] + list(extra), **kwargs)

    def assertOnlyFile(self, directory=None):
        self.assertEqual([NAME], os.listdir(directory or self.dir))

    def ticks(self, p, n, feed=lambda i: ""):
        """Feeds feed(i) before each of n ticks; returns the datagram values
        and the file that followed each tick."""
        out, last = [], None
        breakdown = any(a.startswith("--breakdown") for a in p.args)
        for i in range(n):
            p.write(feed(i))
            if breakdown:
                whole = p.tick()
                self.assertIsNotNone(whole, "no whole tick")
                values = whole[0]
            else:
                values = self.next_report(p)
            samples = textfile.next_file(self.dir, last)
            self.assertIsNotNone(samples, "no file after tick %d" % i)
            last = textfile.stamp(samples)
            out.append((values, samples))
        return out


class Contents(TextfileCase):
    def test_counters_are_the_running_sums_of_the_datagrams_and_gauges_their_last_values(self):
        with self.plugin(state=state_text(12050, 3, 40)) as p:
            got = self.ticks(p, 3, lambda i: exec_event() * (i + 1) + logins(i) +
                             exec_event("no"))
            sums = {}
            for values, samples in got:
                for name, value in values.items():
                    sums[name] = sums.get(name, 0) + value
                want = {"tallyport_events_total": sums["events.total_count"],
                        "tallyport_failed_events_total": sums["events.total_failed"],
                        "tallyport_kernel_lost_records_total": values["kernel.lost"],
                        "tallyport_kernel_backlog_records": values["kernel.backlog"],
                        "tallyport_auditd_log_free_bytes": 12050 * 1048576,
                        "tallyport_auditd_plugin_queue_depth": 3,
                        "tallyport_auditd_plugin_queue_max_depth": 40,
                        "tallyport_report_interval_seconds": 1}
                self.assertEqual(want, {k: samples[(k, None, None)] for k in want})
                self.assertEqual(sums["events.logins_success"],
                                 samples[("tallyport_logins_total", "result", "success")])
            self.assertEqual(12, sums["events.total_count"])
            stamps = [textfile.stamp(samples) for _, samples in got]
            self.assertEqual(sorted(set(stamps)), stamps)
            self.assertAlmostEqual(time.time(), stamps[-1], delta=1.5)
            self.assertOnlyFile()
            self.stop(p)

    def test_values_that_could_not_be_sampled_are_left_out(self):
        # No state file at first, then one the daemon cut short after its
        # current-depth line; the kernel's values stay, and so do the
        # integrity gauges of the kernel.
        gone = {"tallyport_auditd_log_free_bytes", "tallyport_auditd_plugin_queue_depth",
                "tallyport_auditd_plugin_queue_max_depth", "tallyport_auditd_plugin_queue_size"}
        with self.plugin(["--integrity"]) as p:
            _, samples = self.ticks(p, 1)[0]
            self.assertEqual(set(), gone & {k[0] for k in samples})
            self.assertIn(("tallyport_kernel_backlog_limit_records", None, None), samples)
            full = state_text(500, 2, 9)
            p.write_state(full[:full.index("max plugin")])
            values, samples = self.ticks(p, 2)[1]
            self.assertEqual((500, 2, 0), (values["auditd.free_space"],
                                           values["auditd.plugin_current_depth"],
                                           values["auditd.plugin_max_depth"]))
            present = {k[0] for k in samples}
            self.assertEqual({"tallyport_auditd_log_free_bytes",
                              "tallyport_auditd_plugin_queue_depth"}, gone & present)
            self.assertEqual(500 * 1048576, samples[("tallyport_auditd_log_free_bytes", None,
                                                     None)])
            self.stop(p)

    def test_breakdown_labels_carry_the_real_values_and_each_dimension_sums_to_the_events(self):
        # Keys that would read as the buckets, programs whose paths need
        # escaping or making safe; promtool must find nothing in the file.
        feed = "".join(exe_event(exe, key) for exe, key in
                       zip(sorted(EXES), ("other", "none", "exec", "other")))
        with self.plugin(["--breakdown=3", "--integrity"]) as p:
            got = self.ticks(p, 3, lambda i: feed + logins(1))
            _, samples = got[-1]
            events = samples[("tallyport_events_total", None, None)]
            self.assertEqual(15, events)
            exes = dimension(samples, "tallyport_events_by_exe_total")
            # Three names shown a tick: the fourth program goes to other,
            # and the logins' sshd is one of them too.
            self.assertEqual(events, sum(exes.values()))
            self.assertLessEqual(set(exes) - {("bucket", "other"), ("bucket", "none")},
                                 set(EXES.values()) | {"/usr/sbin/sshd"})
            keys = dimension(samples, "tallyport_events_by_key_total")
            self.assertEqual(6, keys["other"])
            self.assertEqual(3, keys[("bucket", "none")])
            for family in ("tallyport_events_by_syscall_total", "tallyport_events_by_node_total"):
                self.assertEqual(events, sum(dimension(samples, family).values()), family)
            self.assertEqual(3, keys["none"])
            with open(os.path.join(self.dir, NAME), "rb") as f:
                text = f.read()
            check = subprocess.run(["promtool", "check", "metrics"], input=text,
                                   capture_output=True)
            self.assertEqual((0, b""), (check.returncode, check.stdout + check.stderr))
            self.stop(p)

    def test_every_label_is_written_escaped(self):
        # One program a tick, each shown by itself.
        values = sorted(EXES)
        with self.plugin(["--breakdown=1"]) as p:
            self.ticks(p, len(values), lambda i: exe_event(values[i]))
            with open(os.path.join(self.dir, NAME), "rb") as f:
                text = f.read().decode()
            samples = textfile.parse(text.encode())[0]
            exes = dimension(samples, "tallyport_events_by_exe_total")
            self.assertEqual({label: 1 for label in EXES.values()},
                             {k: v for k, v in exes.items() if not isinstance(k, tuple)})
            self.assertIn('exe="/tmp/a\\"b\\\\c"', text)
            self.assertIn('exe="/tmp/\\\\xff"', text)
            self.stop(p)


class Atomicity(TextfileCase):
    def test_a_reader_polling_the_file_never_sees_it_torn(self):
        # Many programs, so that each file takes several writes.
        feed = "".join(exe_event("/usr/bin/prog-%03d" % i) for i in range(200))
        reads, bad, others = [0], [], []
        done = threading.Event()

        def poll():
            while not done.is_set():
                with contextlib.suppress(FileNotFoundError):
                    with open(os.path.join(self.dir, NAME), "rb") as f:
                        data = f.read()
                    try:
                        textfile.parse(data)
                    except ValueError as e:
                        bad.append(str(e))
                    reads[0] += 1
                names = set(os.listdir(self.dir)) - {NAME, TEMPORARY}
                if names:
                    others.append(names)

        with self.plugin(["--breakdown=50"]) as p:
            reader = threading.Thread(target=poll)
            reader.start()
            try:
                self.ticks(p, 4, lambda i: feed)
            finally:
                done.set()
                reader.join()
            self.assertEqual([], bad[:3])
            self.assertEqual([], others)
            self.assertGreater(reads[0], 100)
            self.assertOnlyFile()
            self.stop(p)

    def test_a_stop_leaves_the_last_whole_file_and_a_start_removes_a_temporary_left(self):
        for how in ("SIGTERM", "end of input"):
            with self.subTest(how):
                with open(os.path.join(self.dir, TEMPORARY), "w") as f:
                    f.write("# left by a writer that was killed\n")
                with self.plugin() as p:
                    last = self.ticks(p, 2)[-1][1]
                    if how == "SIGTERM":
                        p.signal(signal.SIGTERM)
                    else:
                        p.close_stdin()
                    self.assertEqual((0, ""), p.wait(5))
                self.assertOnlyFile()
                # Whole, and of the last tick before the stop.
                self.assertGreaterEqual(textfile.stamp(textfile.read(self.dir)),
                                        textfile.stamp(last))


class Refusals(Case):
    def test_each_directory_that_cannot_serve_is_refused_at_start_up(self):
        base = make_dir()
        self.addCleanup(shutil.rmtree, base, True)
        missing = os.path.join(base, "missing")
        a_file = os.path.join(base, "file")
        open(a_file, "w").close()
        read_only = os.path.join(base, "ro")
        os.mkdir(read_only)
        # (what, directory, mounts, message)
        rows = [("missing", missing, [],
                 "the textfile directory %s does not exist" % missing),
                ("a file", a_file, [],
                 "the textfile directory %s is not a directory" % a_file),
                ("read-only", read_only, ["mount -t tmpfs -o ro tmpfs %s" % read_only],
                 "the textfile directory %s cannot be written: Read-only file system"
                 % read_only)]
        for what, directory, mounts, message in rows:
            with self.subTest(what), Plugin(args=["--textfile=" + directory],
                                            mounts=mounts) as p:
                status, err = p.wait()
                self.assertEqual((1, message + "\n"), (status, err))
                self.assertEqual([(ERR, "tallyport", message)], p.syslog(0.5))
                self.assertIsNone(p.recv(0.1), "a datagram was sent")
        self.assertEqual(["file", "ro"], sorted(os.listdir(base)))

    def test_a_kernel_without_landlock_or_a_writer_that_cannot_confine_itself_is_refused(self):
        directory = make_dir()
        self.addCleanup(shutil.rmtree, directory, True)
        for brk, message in (("landlock", "--textfile needs Landlock, which this kernel does "
                                          "not offer"),
                             ("landlock_restrict_self", "unable to start the textfile writer")):
            with self.subTest(brk), ShimPlugin(self, brk=brk,
                                               args=["--textfile=" + directory]) as p:
                status, err = p.wait()
                self.assertEqual((1, message + "\n"), (status, err))
                self.assertEqual([(ERR, "tallyport", message)], p.syslog(0.5))
                self.assertEqual([], os.listdir(directory))


class RuntimeFailures(TextfileCase):
    def messages(self, p, wait=0.0):
        return [(prio, m) for prio, who, m in p.syslog(wait) if who == "tallyport"]

    def assertTicksKept(self, p, seconds):
        """Datagrams come every second throughout."""
        times = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertIsNotNone(p.recv(2.5), "a tick was missed")
            times.append(time.monotonic())
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertLess(max(gaps), 1.8, gaps)

    def test_a_full_disk_keeps_the_last_whole_file_and_is_logged_once_with_its_end(self):
        with self.plugin(mounts=["mount -t tmpfs -o size=64k tmpfs %s" % self.dir],
                         state=state_text(1, 2, 3)) as p:
            inside = "/proc/%d/root%s" % (p.proc.pid, self.dir)
            last = self.ticks_inside(p, inside)
            filler = os.path.join(inside, "filler")
            fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
            with contextlib.suppress(OSError):
                os.write(fd, b"\0" * 65536)
            os.close(fd)
            p.write(logins(5))
            self.assertTicksKept(p, 3.5)
            self.assertEqual(last, textfile.read(inside))
            self.assertEqual(["filler", NAME], sorted(os.listdir(inside)))
            os.unlink(filler)
            after = textfile.next_file(inside, textfile.stamp(last))
            self.assertEqual(5, after[("tallyport_logins_total", "result", "success")])
            msgs = self.messages(p, 0.3)
            self.assertEqual([(ERR, "unable to write the textfile in %s: No space left on "
                                    "device; the last whole file stays" % self.dir),
                              (NOTICE, "the textfile in %s is written again" % self.dir)], msgs)
            self.assertEqual([NAME], os.listdir(inside))
            self.stop(p)

    def ticks_inside(self, p, inside):
        self.next_report(p)
        samples = textfile.next_file(inside, None)
        self.assertIsNotNone(samples)
        return samples

    def test_a_removed_directory_is_logged_once_and_the_datagrams_go_on(self):
        sub = os.path.join(self.dir, "sub")
        os.mkdir(sub)
        os.chmod(sub, 0o755)
        with Plugin(args=["--textfile=" + sub]) as p:
            self.next_report(p)
            self.assertIsNotNone(textfile.next_file(sub, None))
            shutil.rmtree(sub)
            self.assertTicksKept(p, 2.5)
            # Made again at the same path: another directory, out of the
            # writer's reach until the plugin is restarted.
            os.mkdir(sub)
            self.assertTicksKept(p, 2.5)
            self.assertEqual([], os.listdir(sub))
            self.assertEqual([(ERR, "the textfile directory %s was removed: restart the plugin "
                                    "to write it" % sub)], self.messages(p))
            self.stop(p)

    def test_the_writers_death_ends_the_plugin(self):
        with self.plugin() as p:
            self.next_report(p)
            writer = writer_of(p.proc.pid, self.dir)
            self.assertIsNotNone(writer)
            os.kill(writer, signal.SIGKILL)
            status, _ = p.wait(5)
            self.assertEqual(1, status)
            self.assertEqual([(ERR, "the textfile writer died - exiting")], self.messages(p, 0.3))


class Stall(TextfileCase):
    def setUp(self):
        super().setUp()
        for tool in ("fsfreeze", "mkfs.ext4", "losetup"):
            if shutil.which(tool) is None:
                self.skipTest("%s is not installed" % tool)
        self.image = os.path.join(self.dir, "..", os.path.basename(self.dir) + ".img")
        subprocess.run(["truncate", "-s", "8M", self.image], check=True)
        self.addCleanup(os.unlink, self.image)
        subprocess.run(["mkfs.ext4", "-q", "-F", self.image], check=True)
        probe = subprocess.run(["losetup", "-f"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no loop device here")

    def test_a_stalled_file_system_never_delays_a_datagram(self):
        mount = "mount -o loop %s %s && chmod 755 %s" % (self.image, self.dir, self.dir)
        with self.plugin(mounts=[mount]) as p:
            inside = "/proc/%d/root%s" % (p.proc.pid, self.dir)
            self.next_report(p)
            last = textfile.next_file(inside, None)
            self.assertIsNotNone(last)
            # Through the plugin's own view of its mount, from any root.
            freeze = ["fsfreeze"]
            subprocess.run(freeze + ["-f", inside], check=True)
            try:
                p.write(logins(3))
                times = []
                for _ in range(4):
                    self.assertIsNotNone(p.recv(2.5), "a tick was missed")
                    times.append(time.monotonic())
                self.assertLess(max(b - a for a, b in zip(times, times[1:])), 1.8)
            finally:
                subprocess.run(freeze + ["-u", inside], check=True)
            after = textfile.next_file(inside, textfile.stamp(last))
            self.assertIsNotNone(after)
            later = textfile.next_file(inside, textfile.stamp(after))
            self.assertEqual(3, later[("tallyport_logins_total", "result", "success")])
            msgs = [(prio, m) for prio, who, m in p.syslog(0.3) if who == "tallyport"]
            self.assertEqual([(WARNING, "the textfile writer is still busy: a tick's file is left "
                                        "out"),
                              (NOTICE, "the textfile writer has caught up")], msgs)
            self.assertEqual(sorted([NAME, "lost+found"]), sorted(os.listdir(inside)))
            self.stop(p)


if __name__ == "__main__":
    import unittest
    unittest.main()
