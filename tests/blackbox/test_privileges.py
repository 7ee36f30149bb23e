# SPDX-License-Identifier: Apache-2.0
"""The privilege drop through the built binary: its start-up failures, and
counting records whose user names the sandboxed parser cannot look up."""

import subprocess

from common import (CONFIG, CONFIG_NO_TIMER, Case, Plugin, ShimPlugin, counts, event,
                    zero_counts)

ERR = 11  # LOG_USER with LOG_ERR


def filtered(binary):
    """Whether the binary was built with its system call filters."""
    linked = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    return "libseccomp" in linked


class DropFailures(Case):
    # (what, configuration, shim break, the message on standard error and in
    #  the system log). At interval 0 there are no sampling processes, so
    #  the break reaches the plugin's own drop.
    ROWS = [
        ("a sampling process cannot load its filter", CONFIG, "seccomp_load",
         "unable to start the sampling processes"),
        ("a sampling process cannot change its user", CONFIG, "capng_change_id",
         "unable to start the sampling processes"),
        ("the plugin cannot load its filter", CONFIG_NO_TIMER, "seccomp_load",
         "unable to load the system call filter"),
        ("the plugin cannot change its user", CONFIG_NO_TIMER, "capng_change_id",
         "unable to drop privileges"),
    ]

    def test_each_failure_is_said_on_both_and_exits_1(self):
        for what, config, brk, message in self.ROWS:
            with self.subTest(what):
                with ShimPlugin(self, brk=brk, config=config) as p:
                    if brk == "seccomp_load" and not filtered(p.binary):
                        self.skipTest("built without the filters")
                    status, err = p.wait()
                    self.assertEqual((status, err), (1, message + "\n"))
                    self.assertEqual(p.syslog(0.5), [(ERR, "tallyport", message)])
                    self.assertIsNone(p.recv(0.1), "a datagram was sent")


# Logins whose account, uid and auid exist on no system: the normaliser's
# look-ups of them fail (under the filter, at the open of the user database)
# and the events count as any others.
NOWHERE = ("USER_LOGIN",
           "pid=2240 uid=3999999001 auid=3999999002 ses=4 subj=unconfined msg='op=login "
           "acct=\"tallyport-no-such-user\" exe=\"/usr/sbin/sshd\" hostname=203.0.113.9 "
           "addr=203.0.113.9 terminal=ssh res=%s'")
NOWHERE_ID = ("USER_LOGIN",
              "pid=2241 uid=0 auid=3999999003 ses=5 subj=unconfined msg='op=login "
              "id=3999999004 exe=\"/usr/sbin/sshd\" hostname=203.0.113.9 addr=203.0.113.9 "
              "terminal=ssh res=success'")


class UnknownNames(Case):
    def test_names_that_exist_nowhere_count_as_any_others(self):
        with Plugin() as p:
            self.next_report(p)
            p.write(event((NOWHERE[0], NOWHERE[1] % "failed")) + event(NOWHERE_ID)
                    + event((NOWHERE[0], NOWHERE[1] % "success")))
            self.assertEqual(counts(self.next_report(p)),
                             zero_counts(total_count=3, total_failed=1, logins_success=2,
                                         logins_failed=1))
            self.stop(p)


if __name__ == "__main__":
    import unittest
    unittest.main()
