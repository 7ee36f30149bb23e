# SPDX-License-Identifier: Apache-2.0
"""Start-up of the built binary: the root check and every way start-up can
fail, with the exact messages, exit status and what is closed on the way."""

import os
import pwd
import subprocess

from common import CONFIG, Case, ShimPlugin, closes

CONFIG_PATH = "/etc/audit/tallyport.conf"
ERR = 11  # LOG_USER with LOG_ERR
WARNING = 12
INFO = 14


def config_files(calls):
    """The opens of the configuration as (descriptor, pid), and those of them
    closed by the process that opened them: by fclose of the stream made on
    the descriptor, or by close of the descriptor itself (a sampling
    process's stream or descriptor may come with the same number)."""
    opened, closed, streams = [], [], {}
    for c in calls:
        if c[0] == "open" and c[1] == CONFIG_PATH:
            opened.append((c[2], c[3]))
        elif c[0] == "fdopen" and (c[1], c[3]) in opened:
            streams[(c[2], c[3])] = (c[1], c[3])
        elif c[0] == "fclose" and (c[1], c[2]) in streams:
            closed.append(streams.pop((c[1], c[2])))
        elif c[0] == "close" and (c[1], c[2]) in opened and (c[1], c[2]) not in closed:
            closed.append((c[1], c[2]))
    return opened, closed


class OddConfigPlugin(ShimPlugin):
    """A plugin whose configuration path is made by make(path) instead of
    written as a file."""

    def __init__(self, case, make):
        self._make = make
        super().__init__(case, config=None)

    def _start(self):
        self._make(os.path.join(self.etc, "tallyport.conf"))
        super()._start()


class RootCheck(Case):
    def test_unprivileged_user_is_refused_before_the_configuration(self):
        try:
            pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("no user nobody on this machine")
        # The file is there but root's alone: opening it would give
        # "Cannot open config file" instead of the root message.
        with ShimPlugin(self, user="nobody") as p:
            status, err = p.wait()
            self.assertEqual((status, err), (1, "You need to be root to run this\n"))
            self.assertEqual(p.syslog(0.3), [])
            self.assertIsNone(p.recv(0.2))
            self.assertEqual(p.sigconts, 0)
            calls = p.calls()
            self.assertIn(["start"], calls, "shim record not written")
            self.assertEqual([c for c in calls if CONFIG_PATH in c], [])
            self.assertFalse(any(c[0] == "socket" for c in calls))


class StartupFailures(Case):
    # (what, configuration or None, shim break, standard error, system log,
    #  the descriptors closed before exit)
    ROWS = [
        ("configuration missing", None, None,
         "Cannot open config file\n", ["Failed loading config - exiting"], []),
        ("line led by a blank", " address = 127.0.0.1\nport = {port}\ninterval = 1\n", None,
         "unknown option\n", ["Failed loading config - exiting"], []),
        ("line that is only a carriage return",
         "address = 127.0.0.1\n\r\nport = {port}\ninterval = 1\n", None,
         "unknown option\n", ["Failed loading config - exiting"], []),
        ("interval never given", "address = 127.0.0.1\nport = {port}\n# interval = 1\n", None,
         "Not all config options specified\n", ["Failed loading config - exiting"], []),
        ("port 0", "address = 127.0.0.1\nport = 0\ninterval = 1\n", None,
         "Invalid port number\n", ["Failed loading config - exiting"], []),
        ("port 70000", "address = 127.0.0.1\nport = 70000\ninterval = 1\n", None,
         "Invalid port number\n", ["Failed loading config - exiting"], []),
        ("port 2^32 + 8125", "address = 127.0.0.1\nport = 4294975421\ninterval = 1\n", None,
         "Invalid port number\n", ["Failed loading config - exiting"], []),
        ("name that does not resolve", "address = nonexistent.invalid\nport = {port}\ninterval = 1\n",
         None, "", ["error looking up statsd service", "Failed creating socket - exiting"], []),
        ("empty address from a lone a", "a\nport = {port}\ninterval = 1\n", None,
         "", ["error looking up statsd service", "Failed creating socket - exiting"], []),
        ("socket refused", CONFIG, "socket",
         "", ["Failed creating socket - exiting"], []),
        ("parser not created", CONFIG, "auparse_init",
         "", ["exiting due to auparse init errors"], ["socket"]),
        ("audit channel not opened", CONFIG, "audit_open",
         "", ["unable to open audit socket"], ["socket"]),
        ("sampling pipes not made", CONFIG, "pipe2",
         "", ["unable to make the sampling pipes"], ["audit_open", "socket"]),
        ("sampling processes not forked", CONFIG, "fork",
         "", ["unable to fork the sampling processes"], ["audit_open", "socket"]),
        ("timer not created", CONFIG, "timerfd_create",
         "", ["unable to open a timerfd"], ["audit_open"]),
    ]

    def test_each_failure_has_its_messages_and_exit_status(self):
        for what, config, brk, stderr, logged, closed in self.ROWS:
            with self.subTest(what):
                with ShimPlugin(self, brk=brk, config=config) as p:
                    status, err = p.wait()
                    self.assertEqual((status, err), (1, stderr))
                    self.assertEqual(p.syslog(0.5), [(ERR, "tallyport", m) for m in logged])
                    self.assertIsNone(p.recv(0.1), "a datagram was sent")
                    self.assertEqual(p.sigconts, 0)

                    calls = p.calls()
                    self.assertIn(["start"], calls, "shim record not written")
                    opened, closed_files = config_files(calls)
                    self.assertEqual(len(opened), 1, "configuration opened %d times" % len(opened))
                    if opened[0][0] != "-1":
                        self.assertEqual(closed_files, opened, "configuration left open")
                    self.assertEqual(closes(calls), closed)

    def test_a_configuration_that_is_no_regular_file_is_refused_at_once(self):
        # A FIFO would block the open, the sandbox's real /dev/zero be read
        # for ever, and a directory read as an empty file.
        for what, make in (("FIFO", os.mkfifo),
                           ("link to /dev/zero", lambda path: os.symlink("/dev/zero", path)),
                           ("directory", os.mkdir)):
            with self.subTest(what), OddConfigPlugin(self, make) as p:
                try:
                    status, err = p.wait(3)
                except subprocess.TimeoutExpired:
                    self.fail("still starting after 3 s")
                self.assertEqual((status, err), (1, "Cannot open config file\n"))
                self.assertEqual(p.syslog(0.3),
                                 [(ERR, "tallyport", "Failed loading config - exiting")])

    def test_an_unknown_argument_is_refused_before_the_configuration(self):
        # The daemon passes the words of the descriptor's args line; its
        # standard error goes to /dev/null, so the log names the argument.
        # A --breakdown whose number is out of range or no number is refused
        # alike, and so is a --textfile without a directory after its
        # equals sign.
        for args, bad in ((["--integrety"], "--integrety"),
                          (["--integrity", "--verbose"], "--verbose"),
                          (["--breakdown", "--breakdown=0"], "--breakdown=0"),
                          (["--breakdown=51", "--integrity"], "--breakdown=51"),
                          (["--integrity", "--breakdown=10x"], "--breakdown=10x"),
                          (["--breakdown="], "--breakdown="),
                          (["--textfile="], "--textfile="),
                          (["--textfile/tmp"], "--textfile/tmp")):
            with self.subTest(args=args), ShimPlugin(self, args=args) as p:
                status, err = p.wait()
                self.assertEqual((status, err), (1, 'Unknown argument "%s"; the arguments are '
                                                    '--integrity, --breakdown[=N], N from 1 to '
                                                    '50, and --textfile[=DIR]\n' % bad))
                self.assertEqual(p.syslog(0.5),
                                 [(ERR, "tallyport", 'Unknown argument "%s" - exiting' % bad)])
                calls = p.calls()
                self.assertIn(["start"], calls, "shim record not written")
                self.assertEqual(config_files(calls), ([], []))
                self.assertFalse(any(c[0] == "socket" for c in calls))

    def test_an_interval_of_0_is_said_once_at_start_up(self):
        # Whether written so or left by a line that does not read (a colon
        # for the equals sign, a letter O for a zero, a number out of
        # range): the plugin runs and reads, and says once that it will
        # never report.
        for line in ("interval = 0", "interval: 10", "interval = O1", "interval = -1",
                     "interval = 4294967297"):
            config = "address = 127.0.0.1\nport = {port}\n%s\n" % line
            with self.subTest(line), ShimPlugin(self, config=config) as p:
                self.assertIsNone(p.recv(1.6), "a datagram was sent")
                self.assertTrue(p.alive())
                self.stop(p)
                self.assertEqual(p.syslog(0.3), [
                    (WARNING, "tallyport", "interval is 0: no datagram will be sent"),
                    (INFO, "tallyport", "tallyport is exiting on stop request")])

    def test_the_last_matching_line_wins_and_others_pass_over(self):
        # The first port would fail the range test; a port line that does
        # not scan, or a key selected by its first letter only, changes
        # nothing; CRLF endings read cleanly.
        config = ("# collector\r\n"
                  "port = 70000\r\n"
                  "address = nonexistent.invalid\r\n"
                  "interval = 1\r\n"
                  "address=127.0.0.1\r\n"
                  "port = {port}\r\n"
                  "port = many\r\n"
                  "ivy\r\n")
        with ShimPlugin(self, config=config) as p:
            self.next_report(p)
            self.stop(p)


if __name__ == "__main__":
    import unittest
    unittest.main()
